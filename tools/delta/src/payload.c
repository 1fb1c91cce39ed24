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

#include "code_references.h"
#include "frame_reader.h"
#include "full_io.h"
#include "patcher.h"
#include "payload.h"

enum {
	PIECE_SIZE = 65536,
	/* Small reads of the installed file are served from blocks of it
	 * kept in slots, each block in the slot its number picks. The records
	 * of a patch of an executable go on where the last one stopped, but
	 * between them they copy a few bytes from all over the file (tables
	 * that name functions, strings): a single window was read again for
	 * nearly every record, ten times the file's size for one patch. */
	OLD_BLOCK_SIZE = 16384,
	OLD_SLOT_COUNT = 256,
};

struct patch_readers {
	struct frame_reader control;
	struct frame_reader difference;
	struct frame_reader extra;
};

/* A slot's block number is stored plus one, so that a zero-filled slot
 * holds none. The blocks are allocated, not zero-filled: only the slots in
 * use are ever touched. */
struct old_file {
	int descriptor;
	uint64_t size;
	uint64_t held[OLD_SLOT_COUNT];
	unsigned char (*blocks)[OLD_BLOCK_SIZE];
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

/* The slot that holds block, read into it first when it holds another;
 * NULL when the read fails. */
static const unsigned char *
old_block(struct old_file *old, uint64_t block)
{
	size_t slot = (size_t)(block % OLD_SLOT_COUNT);
	uint64_t start = block * OLD_BLOCK_SIZE;

	if (old->held[slot] != block + 1) {
		size_t length = old->size - start < OLD_BLOCK_SIZE ? (size_t)(old->size - start) : OLD_BLOCK_SIZE;

		old->held[slot] = 0;
		if (!read_all_at(old->descriptor, old->blocks[slot], length, start))
			return NULL;
		old->held[slot] = block + 1;
	}
	return old->blocks[slot];
}

static int
read_old(void *context, unsigned char *out, size_t length, uint64_t offset)
{
	struct old_file *old = context;

	if (offset > old->size || length > old->size - offset)
		return 0;
	if (length >= OLD_BLOCK_SIZE)
		return read_all_at(old->descriptor, out, length, offset);
	while (length > 0) {
		const unsigned char *block = old_block(old, offset / OLD_BLOCK_SIZE);
		size_t within = (size_t)(offset % OLD_BLOCK_SIZE);
		size_t piece = OLD_BLOCK_SIZE - within < length ? OLD_BLOCK_SIZE - within : length;

		if (block == NULL)
			return 0;
		memcpy(out, block + within, piece);
		out += piece;
		offset += piece;
		length -= piece;
	}
	return 1;
}

/* Where a patch's frames start and how long each is. A patch with moved
 * references has its code ranges between its lengths and its frames. */
struct patch_layout {
	uint64_t lengths[3];
	uint64_t offset;
	int moved;
	struct delta_code_range ranges[DELTA_MAXIMUM_CODE_RANGES];
	size_t range_count;
};

static int
read_code_ranges(int delta, const struct delta_entry *entry, uint64_t old_size, struct patch_layout *layout)
{
	unsigned char bytes[DELTA_CODE_RANGE_SIZE];

	for (size_t i = 0; i < layout->range_count; i++) {
		if (!read_all_at(delta, bytes, sizeof bytes, entry->payload_offset + DELTA_MOVED_HEADER_SIZE +
		    i * DELTA_CODE_RANGE_SIZE) || !delta_get_code_range(bytes, &layout->ranges[i]))
			return 0;
	}
	return acceptable_code_ranges(layout->ranges, layout->range_count, old_size);
}

/* The three compressed lengths must add up to the rest of the payload
 * exactly. */
static int
read_layout(int delta, const struct delta_entry *entry, uint64_t old_size, struct patch_layout *layout)
{
	unsigned char header[DELTA_MOVED_HEADER_SIZE];
	int moved = entry->record.method == DELTA_PATCH_MOVED;
	uint64_t header_size = moved ? DELTA_MOVED_HEADER_SIZE : DELTA_PATCH_HEADER_SIZE, left;

	if (entry->record.payload_length < header_size ||
	    !read_all_at(delta, header, (size_t)header_size, entry->payload_offset))
		return 0;
	left = entry->record.payload_length - header_size;
	layout->moved = moved;
	if (moved) {
		uint64_t count = delta_get_u64(header + DELTA_PATCH_HEADER_SIZE);

		/* The count, then a reserved word that must be zero. */
		if (count > DELTA_MAXIMUM_CODE_RANGES || count * DELTA_CODE_RANGE_SIZE > left)
			return 0;
		layout->range_count = (size_t)count;
		left -= count * DELTA_CODE_RANGE_SIZE;
		header_size += count * DELTA_CODE_RANGE_SIZE;
		if (!read_code_ranges(delta, entry, old_size, layout))
			return 0;
	}
	for (int i = 0; i < 3; i++) {
		layout->lengths[i] = delta_get_u64(header + 8 * i);
		if (layout->lengths[i] > left)
			return 0;
		left -= layout->lengths[i];
	}
	layout->offset = entry->payload_offset + header_size;
	return left == 0;
}

static int
control_window_log(const struct patch_layout *layout)
{
	return layout->moved ? DELTA_MOVED_CONTROL_WINDOW_LOG : DELTA_WINDOW_LOG;
}

static int
open_streams(int delta, const struct patch_layout *layout, struct patch_readers *readers)
{
	uint64_t offset = layout->offset;

	if (!frame_reader_open(&readers->control, delta, offset, layout->lengths[0],
	    control_window_log(layout), ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0))
		return 0;
	offset += layout->lengths[0];
	if (!frame_reader_open(&readers->difference, delta, offset, layout->lengths[1],
	    DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0))
		return 0;
	offset += layout->lengths[1];
	return frame_reader_open(&readers->extra, delta, offset, layout->lengths[2],
	    DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0);
}

static int
add_to_map(void *map, uint64_t old_start, uint64_t new_start, uint64_t length)
{
	return reference_map_add(map, old_start, new_start, length);
}

/* Where each old byte went, from a first pass over the control frame
 * alone: a reference may point ahead of the stretch being written. */
static int
read_map(int delta, const struct patch_layout *layout, struct patch_io *io, struct frame_reader *control,
    struct reference_map *map)
{
	int read;

	map->old_size = io->old_size;
	if (!frame_reader_open(control, delta, layout->offset, layout->lengths[0],
	    control_window_log(layout), ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0)) {
		frame_reader_close(control);
		return 0;
	}
	io->control = (struct patch_stream){ frame_reader_read, frame_reader_finished, control };
	read = patch_stretches(io, DELTA_MOVED_MAXIMUM_RECORDS, add_to_map, map);
	frame_reader_close(control);
	if (!read)
		return 0;
	reference_map_finish(map);
	io->map = map;
	io->code_ranges = layout->ranges;
	io->code_range_count = layout->range_count;
	return 1;
}

static int
decode_patch(int delta, const struct delta_entry *entry, int old, uint64_t old_size,
    payload_writer write, void *context)
{
	struct patch_readers *readers = calloc(1, sizeof *readers);
	struct old_file *old_file = calloc(1, sizeof *old_file);
	struct patch_layout *layout = calloc(1, sizeof *layout);
	struct reference_map map = { 0 };
	struct patch_io io = {
		{ frame_reader_read, frame_reader_finished, NULL },
		{ frame_reader_read, frame_reader_finished, NULL },
		{ frame_reader_read, frame_reader_finished, NULL },
		read_old, old_file, old_size, write, context, entry->record.size, NULL, NULL, 0,
	};
	int decoded = 0;

	if (readers == NULL || old_file == NULL || layout == NULL || old < 0)
		goto done;
	if ((old_file->blocks = malloc(sizeof *old_file->blocks * OLD_SLOT_COUNT)) == NULL)
		goto done;
	old_file->descriptor = old;
	old_file->size = old_size;
	if (!read_layout(delta, entry, old_size, layout))
		goto done;
	if (layout->moved && !read_map(delta, layout, &io, &readers->control, &map))
		goto done;
	io.control.context = &readers->control;
	io.difference.context = &readers->difference;
	io.extra.context = &readers->extra;
	decoded = open_streams(delta, layout, readers) && apply_patch(&io);
	frame_reader_close(&readers->control);
	frame_reader_close(&readers->difference);
	frame_reader_close(&readers->extra);
done:
	reference_map_release(&map);
	free(layout);
	if (old_file != NULL)
		free(old_file->blocks);
	free(old_file);
	free(readers);
	return decoded;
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
	case DELTA_PATCH_MOVED:
		return decode_patch(reader->descriptor, entry, old_descriptor, old_size, write, context);
	default:
		return 0;
	}
}
