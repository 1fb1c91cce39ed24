/*
 * Payload decoding. Memory stays bounded whatever the bundle's size: every
 * frame is streamed with a decoder whose window the format bounds, patch
 * streams and the installed file are read in pieces, and only the prefix
 * method maps the installed file, which the format bounds as well.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>

#include "frame_reader.h"
#include "full_io.h"
#include "patcher.h"
#include "payload.h"

enum {
	PIECE_SIZE = 65536,
	/* What one read of the installed file takes at least: the records of
	 * a patch mostly go on where the last one stopped, so the next few
	 * find their bytes already read. */
	OLD_WINDOW_SIZE = 4096,
};

struct patch_readers {
	struct frame_reader control;
	struct frame_reader difference;
	struct frame_reader extra;
};

struct old_file {
	int descriptor;
	uint64_t size;
	uint64_t window_start;
	size_t window_length;
	unsigned char window[OLD_WINDOW_SIZE];
};

/* Moves size bytes from a source to the writer in pieces. */
static int
copy_pieces(int (*read)(void *, unsigned char *, size_t), void *source, uint64_t size,
    payload_writer write, void *context)
{
	static _Thread_local unsigned char piece[PIECE_SIZE];

	while (size > 0) {
		size_t length = size < PIECE_SIZE ? (size_t)size : PIECE_SIZE;

		if (!read(source, piece, length) || !write(context, piece, length))
			return 0;
		size -= length;
	}
	return 1;
}

static int
copy_frame(struct frame_reader *reader, uint64_t size, payload_writer write, void *context)
{
	return copy_pieces(frame_reader_read, reader, size, write, context) && frame_reader_finished(reader);
}

static int
read_stream(void *reader, unsigned char *out, size_t length)
{
	return delta_reader_stream_read(reader, out, length);
}

/* The installed file is mapped, not read into the heap. Should it shrink
 * under the mapping, the program's SIGBUS handler ends the apply. */
static int
decode_prefixed(int delta, const struct delta_entry *entry, int old, uint64_t old_size,
    payload_writer write, void *context)
{
	static const unsigned char empty[1];
	struct frame_reader *reader;
	const void *prefix = empty;
	int decoded;

	if (old < 0 || old_size > DELTA_PREFIX_MAXIMUM_OLD_SIZE)
		return 0;
	if (old_size > 0) {
		prefix = mmap(NULL, (size_t)old_size, PROT_READ, MAP_PRIVATE, old, 0);
		if (prefix == MAP_FAILED)
			return 0;
	}
	reader = malloc(sizeof *reader);
	decoded = reader != NULL &&
	    frame_reader_open(reader, delta, entry->payload_offset, entry->record.payload_length,
	    DELTA_PREFIX_WINDOW_LOG, entry->record.size, prefix, (size_t)old_size) &&
	    copy_frame(reader, entry->record.size, write, context);
	if (reader != NULL) {
		frame_reader_close(reader);
		free(reader);
	}
	if (old_size > 0)
		munmap((void *)prefix, (size_t)old_size);
	return decoded;
}

static int
read_old(void *context, unsigned char *out, size_t length, uint64_t offset)
{
	struct old_file *old = context;
	uint64_t end = offset + length;

	if (offset >= old->window_start && end <= old->window_start + old->window_length) {
		memcpy(out, old->window + (offset - old->window_start), length);
		return 1;
	}
	if (length >= OLD_WINDOW_SIZE || end > old->size)
		return read_all_at(old->descriptor, out, length, offset);
	old->window_start = offset;
	old->window_length = old->size - offset < OLD_WINDOW_SIZE ? (size_t)(old->size - offset) : OLD_WINDOW_SIZE;
	if (!read_all_at(old->descriptor, old->window, old->window_length, offset)) {
		old->window_length = 0;
		return 0;
	}
	memcpy(out, old->window, length);
	return 1;
}

/* The three compressed lengths must add up to the payload exactly. */
static int
stream_lengths(int delta, const struct delta_entry *entry, uint64_t lengths[3])
{
	unsigned char header[DELTA_PATCH_HEADER_SIZE];
	uint64_t left = entry->record.payload_length - DELTA_PATCH_HEADER_SIZE;

	if (!read_all_at(delta, header, sizeof header, entry->payload_offset))
		return 0;
	for (int i = 0; i < 3; i++) {
		lengths[i] = delta_get_u64(header + 8 * i);
		if (lengths[i] > left)
			return 0;
		left -= lengths[i];
	}
	return left == 0;
}

static int
open_streams(int delta, const struct delta_entry *entry, struct patch_readers *readers)
{
	uint64_t lengths[3];
	uint64_t offset = entry->payload_offset + DELTA_PATCH_HEADER_SIZE;

	if (!stream_lengths(delta, entry, lengths))
		return 0;
	if (!frame_reader_open(&readers->control, delta, offset, lengths[0],
	    DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0))
		return 0;
	offset += lengths[0];
	if (!frame_reader_open(&readers->difference, delta, offset, lengths[1],
	    DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0))
		return 0;
	offset += lengths[1];
	return frame_reader_open(&readers->extra, delta, offset, lengths[2],
	    DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0);
}

static int
decode_patch(int delta, const struct delta_entry *entry, int old, uint64_t old_size,
    payload_writer write, void *context)
{
	struct patch_readers *readers = calloc(1, sizeof *readers);
	struct old_file *old_file = calloc(1, sizeof *old_file);
	int decoded;

	if (readers == NULL || old_file == NULL || old < 0)
		goto done;
	old_file->descriptor = old;
	old_file->size = old_size;
	decoded = open_streams(delta, entry, readers);
	if (decoded) {
		struct patch_io io = {
			{ frame_reader_read, frame_reader_finished, &readers->control },
			{ frame_reader_read, frame_reader_finished, &readers->difference },
			{ frame_reader_read, frame_reader_finished, &readers->extra },
			read_old, old_file, old_size, write, context, entry->record.size,
		};
		decoded = apply_patch(&io);
	}
	frame_reader_close(&readers->control);
	frame_reader_close(&readers->difference);
	frame_reader_close(&readers->extra);
	free(old_file);
	free(readers);
	return decoded;
done:
	free(old_file);
	free(readers);
	return 0;
}

int
decode_payload(struct delta_reader *reader, const struct delta_entry *entry,
    int old_descriptor, uint64_t old_size, payload_writer write, void *context)
{
	switch (entry->record.method) {
	case DELTA_COMPRESSED:
		/* A compressed file is the next stretch of the shared stream. */
		return copy_pieces(read_stream, reader, entry->record.size, write, context);
	case DELTA_PREFIX:
		return decode_prefixed(reader->descriptor, entry, old_descriptor, old_size, write, context);
	case DELTA_PATCH:
		return decode_patch(reader->descriptor, entry, old_descriptor, old_size, write, context);
	default:
		return 0;
	}
}
