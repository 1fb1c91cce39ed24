/*
 * Streaming compression of one frame into the delta. The size is pledged
 * up front, so the frame declares it and the compressor sizes its window
 * to the data; a frame that is given more or fewer bytes fails.
 */
#include <string.h>

#include "candidates.h"
#include "frame_writer.h"
#include "full_io.h"

int
frame_writer_open(struct frame_writer *writer, int descriptor, int level, uint64_t size, unsigned threads)
{
	memset(writer, 0, offsetof(struct frame_writer, buffer));
	writer->descriptor = descriptor;
	writer->context = bounded_compression_context(level, size, threads);
	return writer->context != NULL && !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(writer->context, size));
}

/* Runs the compressor over input with directive and writes what it makes. */
static int
drive(struct frame_writer *writer, ZSTD_inBuffer *input, ZSTD_EndDirective directive)
{
	for (;;) {
		ZSTD_outBuffer output = { writer->buffer, sizeof writer->buffer, 0 };
		size_t left = ZSTD_compressStream2(writer->context, &output, input, directive);

		if (ZSTD_isError(left) || !write_all(writer->descriptor, writer->buffer, output.pos))
			return 0;
		writer->length += output.pos;
		/* continue: done once the input is taken; end: once nothing is
		 * left to flush. */
		if (directive == ZSTD_e_continue ? input->pos == input->size : left == 0)
			return 1;
	}
}

int
frame_writer_write(struct frame_writer *writer, const unsigned char *data, size_t length)
{
	ZSTD_inBuffer input = { data, length, 0 };

	return length == 0 || drive(writer, &input, ZSTD_e_continue);
}

int
frame_writer_finish(struct frame_writer *writer)
{
	ZSTD_inBuffer input = { NULL, 0, 0 };

	return drive(writer, &input, ZSTD_e_end);
}

void
frame_writer_close(struct frame_writer *writer)
{
	ZSTD_freeCCtx(writer->context);
	writer->context = NULL;
}
