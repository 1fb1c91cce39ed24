/*
 * The checks made before a delta is applied and again afterwards: the
 * staging directory is empty and private, the delta is the file of the
 * effective user that the host authenticated.
 */
#ifndef CORVANTIS_DELTA_AUTHENTICATION_H
#define CORVANTIS_DELTA_AUTHENTICATION_H

#include <stdint.h>
#include <sys/stat.h>

#include "input_authentication.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Authenticates the delta (see verify_input) and copies it while hashing
 * into an unnamed file in the staging directory. Returns the copy's
 * descriptor, or -1. first receives the delta's status for the check
 * afterwards.
 */
int authenticated_copy(int delta, int staging, const char *digest, uint64_t byte_count, struct stat *first);

/* The same authentication again, and the delta's status still first. */
int still_authentic(int delta, const char *digest, uint64_t byte_count, const struct stat *first);

#ifdef __cplusplus
}
#endif

#endif
