/*
 * One zstd frame written to the delta's descriptor as its data arrives:
 * the frame is never held whole in memory, whatever it carries.
 */
#ifndef CORVANTIS_FRAME_WRITER_H
#define CORVANTIS_FRAME_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <zstd.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FRAME_OUTPUT_SIZE = 1 << 17 };

struct frame_writer {
	int descriptor;
	ZSTD_CCtx *context;
	uint64_t length; /* bytes of the frame written so far */
	unsigned char buffer[FRAME_OUTPUT_SIZE];
};

/*
 * Starts a frame of exactly size bytes at the descriptor's position, at
 * level, with the decoders' window bound; threads bounds the compressor's
 * workers.
 */
int frame_writer_open(struct frame_writer *writer, int descriptor, int level, uint64_t size, unsigned threads);
int frame_writer_write(struct frame_writer *writer, const unsigned char *data, size_t length);
/* Ends the frame; length is then its size in the delta. */
int frame_writer_finish(struct frame_writer *writer);
void frame_writer_close(struct frame_writer *writer);

#ifdef __cplusplus
}
#endif

#endif
