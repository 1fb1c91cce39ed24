/*
 * Writing a whole buffer to a descriptor.
 */
#ifndef CORVANTIS_FULL_WRITE_H
#define CORVANTIS_FULL_WRITE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when all length bytes were written, retrying interrupted and short
 * writes; 0 on the first failure or a write that makes no progress. */
int write_all(int descriptor, const void *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
