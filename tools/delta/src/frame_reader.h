/*
 * One zstd frame inside the delta, read through pread from a region of the
 * delta's descriptor and decompressed on demand into the caller's buffers:
 * the frame is never held whole in memory.
 */
#ifndef CORVANTIS_FRAME_READER_H
#define CORVANTIS_FRAME_READER_H

#include <stddef.h>
#include <stdint.h>

#include <zstd.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FRAME_INPUT_SIZE = 65536, FRAME_AHEAD_SIZE = 65536 };

/* Small reads (a control record, a few bytes of a patch stream) are served
 * from bytes decoded ahead, so that a decoder step is taken for every
 * FRAME_AHEAD_SIZE bytes and not for every read. */
struct frame_reader {
	int descriptor;
	uint64_t offset;
	uint64_t remaining;
	ZSTD_DCtx *context;
	ZSTD_inBuffer input;
	int frame_ended;
	size_t ahead_at;
	size_t ahead_length;
	unsigned char buffer[FRAME_INPUT_SIZE];
	unsigned char ahead[FRAME_AHEAD_SIZE];
};

/*
 * Prepares a reader of length bytes at offset. window_log_max bounds the
 * decoder's window; content_size, unless ZSTD_CONTENTSIZE_UNKNOWN, is what
 * the frame's header must declare (so that the decoder's buffer is never
 * larger than the file it makes). prefix, when not NULL, is the content
 * the frame was compressed against.
 */
int frame_reader_open(struct frame_reader *reader, int descriptor, uint64_t offset, uint64_t length,
    int window_log_max, unsigned long long content_size, const void *prefix, size_t prefix_size);
void frame_reader_close(struct frame_reader *reader);

/* patch_stream callbacks: exactly length bytes; then nothing left at all. */
int frame_reader_read(void *reader, unsigned char *out, size_t length);
int frame_reader_finished(void *reader);

#ifdef __cplusplus
}
#endif

#endif
