/*
 * corvantis-delta create: describes a new bundle as a delta against an old
 * one.
 */
#ifndef CORVANTIS_CREATE_H
#define CORVANTIS_CREATE_H

#define CREATE_FAILED_LINE "The update delta cannot be created.\n"

#include <stdint.h>

/* 1 when the delta was written to out_path (a new file) and its summary
 * printed; otherwise names the file and the rule it broke, when one did,
 * writes the failure line and returns 0. memory, unless 0, bounds what the
 * files encoded at once may cost. */
int create_delta(const char *old_path, const char *new_path, const char *out_path, uint64_t memory);

#endif
