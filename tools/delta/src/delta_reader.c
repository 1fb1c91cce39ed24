/*
 * The delta reader. Every count, length and size in the file is judged
 * against a fixed limit or against what is left of the file before it is
 * used, so that no field can make the patcher allocate, read or write
 * beyond those limits. The table is decompressed as it is read, never held
 * whole.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "bundle_rules.h"
#include "file_safety.h"
#include "frame_reader.h"
#include "full_io.h"
#include "page_hashes.h"
#include "delta_reader.h"

enum {
	PERMISSION_BITS = 0777,
	OWNER_ALL = 0700,
};

/* A frame in [offset, offset + length) of the delta, with the decoders'
 * window bound. */
static struct frame_reader *
open_frame(int descriptor, uint64_t offset, uint64_t length)
{
	struct frame_reader *frame = malloc(sizeof *frame);

	if (frame == NULL)
		return NULL;
	if (!frame_reader_open(frame, descriptor, offset, length, DELTA_WINDOW_LOG, ZSTD_CONTENTSIZE_UNKNOWN, NULL, 0)) {
		frame_reader_close(frame);
		free(frame);
		return NULL;
	}
	return frame;
}

static void
close_frame(struct frame_reader **frame)
{
	if (*frame == NULL)
		return;
	frame_reader_close(*frame);
	free(*frame);
	*frame = NULL;
}

int
delta_reader_open(struct delta_reader *reader, int descriptor)
{
	unsigned char header[DELTA_HEADER_SIZE];
	struct stat status;
	uint64_t left;

	memset(reader, 0, sizeof *reader);
	reader->descriptor = descriptor;
	if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < DELTA_HEADER_SIZE)
		return 0;
	reader->size = (uint64_t)status.st_size;
	if (!read_all_at(descriptor, header, sizeof header, 0))
		return 0;
	if (!delta_get_header(header, &reader->header))
		return 0;
	left = reader->size - DELTA_HEADER_SIZE;
	if (reader->header.table_length > left || reader->header.stream_length > left - reader->header.table_length)
		return 0;
	reader->table = open_frame(descriptor, DELTA_HEADER_SIZE, reader->header.table_length);
	if (reader->table == NULL)
		return 0;
	reader->offset = DELTA_HEADER_SIZE + reader->header.table_length;
	if (reader->header.stream_length > 0) {
		reader->stream = open_frame(descriptor, reader->offset, reader->header.stream_length);
		if (reader->stream == NULL)
			return 0;
		reader->offset += reader->header.stream_length;
	}
	reader->names = name_table_create();
	return reader->names != NULL;
}

void
delta_reader_close(struct delta_reader *reader)
{
	close_frame(&reader->table);
	close_frame(&reader->stream);
	name_table_release(reader->names);
	reader->names = NULL;
}

static const unsigned char NO_DIGEST[DELTA_DIGEST_SIZE];

static int
no_digest(const unsigned char digest[DELTA_DIGEST_SIZE])
{
	return memcmp(digest, NO_DIGEST, DELTA_DIGEST_SIZE) == 0;
}

/* Nothing an extracted bundle may not hold: no set-id or sticky bit, no
 * write permission for group or others, directories open to their owner. */
static int
acceptable_mode(const struct delta_record *record)
{
	/* Links carry no mode of their own. */
	if (record->type == DELTA_LINK)
		return record->mode == 0;
	if ((record->mode & ~PERMISSION_BITS) != 0 || (record->mode & GROUP_AND_OTHER_WRITE_BITS) != 0)
		return 0;
	return record->type != DELTA_DIRECTORY || (record->mode & OWNER_ALL) == OWNER_ALL;
}

/* Kept files are checked through the kept digest, and a compressed file
 * needs no installed one: the digests they do not use must be zero. */
static int
acceptable_file(const struct delta_reader *reader, const struct delta_record *record)
{
	if (record->size > DELTA_MAXIMUM_TOTAL_BYTES - reader->total_bytes)
		return 0;
	switch (record->method) {
	case DELTA_KEEP:
		return record->payload_length == 0 && no_digest(record->digest) &&
		    no_digest(record->old_digest);
	case DELTA_COMPRESSED:
		return record->payload_length == 0 && no_digest(record->old_digest);
	case DELTA_PREFIX:
		return record->payload_length > 0 && record->size <= DELTA_PREFIX_MAXIMUM_SIZE;
	case DELTA_PATCH:
		return record->payload_length >= DELTA_PATCH_HEADER_SIZE;
	default:
		return 0;
	}
}

static int
acceptable_record(const struct delta_reader *reader, const struct delta_record *record)
{
	/* Page hashes are computed only into a file that is rebuilt. */
	if (record->hash_range_count > 0 && (record->type != DELTA_FILE || record->method == DELTA_KEEP))
		return 0;
	if (record->path_length == 0 || record->path_length >= DELTA_NAME_BUFFER_SIZE)
		return 0;
	if (record->path_length > DELTA_MAXIMUM_NAME_BYTES - reader->name_bytes)
		return 0;
	if (!acceptable_mode(record))
		return 0;
	if (record->type != DELTA_FILE &&
	    (!no_digest(record->digest) || !no_digest(record->old_digest)))
		return 0;
	switch (record->type) {
	case DELTA_DIRECTORY:
		return record->method == DELTA_NONE && record->size == 0 && record->payload_length == 0;
	case DELTA_LINK:
		return record->method == DELTA_NONE && record->size > 0 &&
		    record->size < DELTA_NAME_BUFFER_SIZE && record->payload_length == 0;
	case DELTA_FILE:
		return acceptable_file(reader, record);
	default:
		return 0;
	}
}

/* Reads length bytes of text from the table into out, which gets its
 * terminating NUL; text holding a NUL of its own fails. */
static int
read_text(struct delta_reader *reader, char *out, uint64_t length)
{
	if (length >= DELTA_NAME_BUFFER_SIZE)
		return 0;
	if (!frame_reader_read(reader->table, (unsigned char *)out, (size_t)length))
		return 0;
	if (memchr(out, '\0', (size_t)length) != NULL)
		return 0;
	out[length] = '\0';
	return 1;
}

/* The first entry is the bundle root, a directory; every other entry lies
 * below it, under a directory listed before it, under a name not used
 * before. */
static int
acceptable_name(struct delta_reader *reader, const struct delta_entry *entry)
{
	int root = strcmp(entry->path, DELTA_BUNDLE_ROOT) == 0;

	if (!safe_components(entry->path, 0) || !inside_bundle(entry->path))
		return 0;
	/* A tree deeper than the walkers reach could never be flushed nor
	 * removed, and would block the staging directory for good. */
	if (!within_tree_depth(entry->path, entry->record.type == DELTA_DIRECTORY))
		return 0;
	if ((reader->entries_read == 0) != root)
		return 0;
	if (root && entry->record.type != DELTA_DIRECTORY)
		return 0;
	if (!parent_is_directory(reader->names, entry->path))
		return 0;
	return name_table_add(reader->names, entry->path, entry->record.type);
}

static int
read_hash_ranges(struct delta_reader *reader, struct delta_entry *entry)
{
	unsigned char bytes[DELTA_HASH_RANGE_SIZE];
	unsigned count = entry->record.hash_range_count;

	if (count > DELTA_MAXIMUM_HASH_RANGES)
		return 0;
	for (unsigned i = 0; i < count; i++) {
		if (!frame_reader_read(reader->table, bytes, sizeof bytes))
			return 0;
		if (!delta_get_hash_range(bytes, &entry->hash_ranges[i]))
			return 0;
	}
	return acceptable_hash_ranges(entry->hash_ranges, count, entry->record.size);
}

int
delta_reader_next(struct delta_reader *reader, struct delta_entry *entry)
{
	unsigned char bytes[DELTA_RECORD_SIZE];

	memset(entry, 0, offsetof(struct delta_entry, path));
	entry->path[0] = entry->target[0] = '\0';
	if (reader->entries_read >= reader->header.entry_count)
		return 0;
	if (!frame_reader_read(reader->table, bytes, sizeof bytes))
		return 0;
	delta_get_record(bytes, &entry->record);
	if (!acceptable_record(reader, &entry->record))
		return 0;
	if (!read_text(reader, entry->path, entry->record.path_length))
		return 0;
	if (!acceptable_name(reader, entry))
		return 0;
	if (entry->record.type == DELTA_LINK) {
		if (!read_text(reader, entry->target, entry->record.size))
			return 0;
		if (!safe_components(entry->target, 0))
			return 0;
	}
	if (!read_hash_ranges(reader, entry))
		return 0;
	if (entry->record.payload_length > reader->size - reader->offset)
		return 0;
	entry->payload_offset = reader->offset;
	reader->offset += entry->record.payload_length;
	if (entry->record.type == DELTA_FILE)
		reader->total_bytes += entry->record.size;
	reader->name_bytes += entry->record.path_length;
	reader->entries_read++;
	return 1;
}

int
delta_reader_stream_read(struct delta_reader *reader, unsigned char *out, size_t length)
{
	if (length == 0)
		return 1;
	if (reader->stream == NULL || !frame_reader_read(reader->stream, out, length))
		return 0;
	reader->stream_read += length;
	return 1;
}

int
delta_reader_complete(struct delta_reader *reader)
{
	if (reader->entries_read != reader->header.entry_count || reader->offset != reader->size)
		return 0;
	if (!frame_reader_finished(reader->table))
		return 0;
	/* A stream is written only for bytes to carry: an empty one is not
	 * what the writer makes. */
	return reader->stream == NULL || (reader->stream_read > 0 && frame_reader_finished(reader->stream));
}
