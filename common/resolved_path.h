/*
 * The real path of a name, into a caller's fixed buffer.
 */
#ifndef CORVANTIS_RESOLVED_PATH_H
#define CORVANTIS_RESOLVED_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when path resolves (every link followed, "." and ".." taken away) and
 * the result with its terminating NUL fits in size bytes, which then hold
 * it; 0 otherwise, and the buffer is left as it was. */
int resolve_path(const char *path, char *resolved, size_t size);

/* The same for a relative path below the directory open as base (AT_FDCWD
 * for the working directory). */
int resolve_path_at(int base, const char *path, char *resolved, size_t size);

#ifdef __cplusplus
}
#endif

#endif
