/*
 * Whole-buffer reads and writes on a descriptor.
 */
#ifndef CORVANTIS_FULL_IO_H
#define CORVANTIS_FULL_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when all length bytes were written, retrying interrupted and short
 * writes; 0 on the first failure or a write that makes no progress. */
int write_all(int descriptor, const void *data, size_t length);

/* write_all at offset, without moving the descriptor's own offset. */
int write_all_at(int descriptor, const void *data, size_t length, uint64_t offset);

/* 1 when exactly length bytes were read at offset, without moving the
 * descriptor's own offset; 0 on a failure, or when the file ends first. */
int read_all_at(int descriptor, void *buffer, size_t length, uint64_t offset);

#ifdef __cplusplus
}
#endif

#endif
