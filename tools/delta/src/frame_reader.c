/*
 * Streaming decompression of one frame from a region of the delta. The
 * region's bytes are read with pread, so that several readers share one
 * descriptor; a frame that ends early, runs past its region, is followed by
 * anything, or declares a window or size beyond the caller's bounds fails.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "frame_reader.h"

static int
refill(struct frame_reader *reader)
{
	size_t want = reader->remaining < FRAME_INPUT_SIZE ? (size_t)reader->remaining : FRAME_INPUT_SIZE;
	ssize_t got;

	do
		got = pread(reader->descriptor, reader->buffer, want, (off_t)reader->offset);
	while (got < 0 && errno == EINTR);
	if (got <= 0)
		return 0;
	reader->offset += (uint64_t)got;
	reader->remaining -= (uint64_t)got;
	reader->input.src = reader->buffer;
	reader->input.size = (size_t)got;
	reader->input.pos = 0;
	return 1;
}

static int
declared_size_matches(struct frame_reader *reader, unsigned long long content_size)
{
	if (content_size == ZSTD_CONTENTSIZE_UNKNOWN)
		return 1;
	/* Unknown and error answers are never a file's size. */
	return ZSTD_getFrameContentSize(reader->buffer, reader->input.size) == content_size;
}

int
frame_reader_open(struct frame_reader *reader, int descriptor, uint64_t offset, uint64_t length,
    int window_log_max, unsigned long long content_size, const void *prefix, size_t prefix_size)
{
	memset(reader, 0, offsetof(struct frame_reader, buffer));
	reader->descriptor = descriptor;
	reader->offset = offset;
	reader->remaining = length;
	reader->context = ZSTD_createDCtx();
	if (reader->context == NULL)
		return 0;
	if (ZSTD_isError(ZSTD_DCtx_setParameter(reader->context, ZSTD_d_windowLogMax, window_log_max)))
		return 0;
	if (prefix != NULL && ZSTD_isError(ZSTD_DCtx_refPrefix(reader->context, prefix, prefix_size)))
		return 0;
	return refill(reader) && declared_size_matches(reader, content_size);
}

void
frame_reader_close(struct frame_reader *reader)
{
	ZSTD_freeDCtx(reader->context);
	reader->context = NULL;
}

/* One step of the decoder into out; 0 when it fails or cannot go on. */
static int
step(struct frame_reader *reader, ZSTD_outBuffer *out)
{
	size_t before_out = out->pos, before_in = reader->input.pos, result;

	if (reader->input.pos == reader->input.size && reader->remaining > 0 && !refill(reader))
		return 0;
	before_in = reader->input.pos;
	result = ZSTD_decompressStream(reader->context, out, &reader->input);
	if (ZSTD_isError(result))
		return 0;
	if (result == 0) {
		reader->frame_ended = 1;
		return 1;
	}
	/* Neither input taken nor output made: the frame was cut short, and
	 * calling again would spin. */
	return out->pos != before_out || reader->input.pos != before_in;
}

/* Decodes exactly length bytes into data. */
static int
decode_into(struct frame_reader *reader, unsigned char *data, size_t length)
{
	ZSTD_outBuffer out = { data, length, 0 };

	while (out.pos < length) {
		if (reader->frame_ended || !step(reader, &out))
			return 0;
	}
	return 1;
}

/* Decodes at least wanted bytes ahead, and as many more as the decoder
 * gives at once, up to the buffer's size. */
static int
decode_ahead(struct frame_reader *reader, size_t wanted)
{
	ZSTD_outBuffer out = { reader->ahead, sizeof reader->ahead, 0 };

	reader->ahead_at = reader->ahead_length = 0;
	while (out.pos < wanted) {
		if (reader->frame_ended || !step(reader, &out))
			return 0;
	}
	reader->ahead_length = out.pos;
	return 1;
}

int
frame_reader_read(void *opaque, unsigned char *data, size_t length)
{
	struct frame_reader *reader = opaque;

	while (length > 0) {
		size_t held = reader->ahead_length - reader->ahead_at;
		size_t piece = length < held ? length : held;

		if (piece == 0 && length >= sizeof reader->ahead)
			return decode_into(reader, data, length);
		if (piece == 0) {
			if (!decode_ahead(reader, length))
				return 0;
			continue;
		}
		memcpy(data, reader->ahead + reader->ahead_at, piece);
		reader->ahead_at += piece;
		data += piece;
		length -= piece;
	}
	return 1;
}

int
frame_reader_finished(void *opaque)
{
	struct frame_reader *reader = opaque;
	unsigned char probe;

	/* Whatever the frame still holds must be nothing. */
	if (reader->ahead_at != reader->ahead_length)
		return 0;
	while (!reader->frame_ended) {
		ZSTD_outBuffer out = { &probe, 1, 0 };

		if (!step(reader, &out) || out.pos != 0)
			return 0;
	}
	return reader->input.pos == reader->input.size && reader->remaining == 0;
}
