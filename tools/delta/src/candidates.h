/*
 * The ways create can carry a changed file: compressed alone, compressed
 * against the installed file as a zstd prefix, or as a patch of
 * approximate matches, plain or with moved references predicted. Each
 * writes a complete payload.
 */
#ifndef CORVANTIS_CANDIDATES_H
#define CORVANTIS_CANDIDATES_H

#include <stddef.h>
#include <stdint.h>

#include <zstd.h>

#include "differ.h"

#ifdef __cplusplus
extern "C" {
#endif

/* threads bounds how many threads one candidate may use. */
int compress_plain(const unsigned char *data, size_t size, unsigned threads, struct byte_buffer *out);
int compress_prefixed(const unsigned char *old_data, size_t old_size,
    const unsigned char *data, size_t size, struct byte_buffer *out);
/* memory caps the differ's tables and streams (0 for no cap); a file whose
 * index does not fit is diffed in windows. moved, when not NULL, receives
 * a patch with moved references instead of the plain one in out when the
 * old file is an executable whose code can be scanned, the file fits one
 * window and that patch is the smaller; the other stays empty. 1 when
 * either was made. */
int compress_patch(const unsigned char *old_data, size_t old_size, const unsigned char *data, size_t size,
    unsigned threads, uint64_t memory, struct byte_buffer *out, struct byte_buffer *moved);

/* The level size bytes of data are worth compressing at. */
int compression_level_for(size_t size);

/* A compressor for size bytes at level: a window within what the decoders
 * accept and no larger than the data, the content size declared, and up to
 * threads workers for large data. */
ZSTD_CCtx *bounded_compression_context(int level, size_t size, unsigned threads);

/* Whether the prefix road may be taken for these sizes. */
int prefix_allowed(size_t old_size, size_t size);

#ifdef __cplusplus
}
#endif

#endif
