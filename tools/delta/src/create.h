/*
 * corvantis-delta create: describes a new bundle as a delta against an old
 * one.
 */
#ifndef CORVANTIS_CREATE_H
#define CORVANTIS_CREATE_H

#define CREATE_FAILED_LINE "The update delta cannot be created.\n"

/* 1 when the delta was written to out_path (a new file) and its summary
 * printed; otherwise writes the failure line and returns 0. */
int create_delta(const char *old_path, const char *new_path, const char *out_path);

#endif
