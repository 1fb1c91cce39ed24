/*
 * The delta reader. Every count, length and size in the file is judged
 * against a fixed limit or against what is left of the file before it is
 * used, so that no field can make the patcher allocate, read or write
 * beyond those limits. The table is decompressed as it is read, a block of
 * entries at a time, never held whole.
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
	return reader->names != NULL && table_block_create(&reader->block);
}

void
delta_reader_close(struct delta_reader *reader)
{
	close_frame(&reader->table);
	close_frame(&reader->stream);
	name_table_release(reader->names);
	reader->names = NULL;
	table_block_release(&reader->block);
}

/* Only rebuilt files carry a payload of their own, and only files within
 * the prefix road's bound take it. */
static enum bundle_rule
file_rule(const struct delta_reader *reader, const struct delta_record *record)
{
	int acceptable;

	if (record->size > DELTA_MAXIMUM_TOTAL_BYTES - reader->total_bytes)
		return RULE_TOO_LARGE;
	switch (record->method) {
	case DELTA_KEEP:
	case DELTA_COMPRESSED:
		acceptable = record->payload_length == 0;
		break;
	case DELTA_PREFIX:
		acceptable = record->payload_length > 0 && record->size <= DELTA_PREFIX_MAXIMUM_SIZE;
		break;
	case DELTA_PATCH:
		acceptable = record->payload_length >= DELTA_PATCH_HEADER_SIZE;
		break;
	case DELTA_PATCH_MOVED:
		acceptable = record->payload_length >= DELTA_MOVED_HEADER_SIZE;
		break;
	default:
		acceptable = 0;
	}
	return acceptable ? RULE_HELD : RULE_RECORD;
}

static enum bundle_rule
fields_rule(const struct delta_reader *reader, const struct delta_record *record)
{
	/* Page hashes are computed only into a file that is rebuilt. */
	if (record->hash_range_count > 0 && (record->type != DELTA_FILE || record->method == DELTA_KEEP))
		return RULE_RECORD;
	switch (record->type) {
	case DELTA_DIRECTORY:
		return record->method == DELTA_NONE && record->size == 0 && record->payload_length == 0 ?
		    RULE_HELD : RULE_RECORD;
	case DELTA_LINK:
		return record->method == DELTA_NONE && record->size > 0 &&
		    record->size < DELTA_NAME_BUFFER_SIZE && record->payload_length == 0 ? RULE_HELD : RULE_RECORD;
	case DELTA_FILE:
		return file_rule(reader, record);
	default:
		return RULE_KIND;
	}
}

static enum bundle_rule
record_rule(const struct delta_reader *reader, const struct delta_record *record)
{
	enum bundle_rule rule;

	if (record->type < DELTA_DIRECTORY || record->type > DELTA_LINK)
		return RULE_KIND;
	if ((rule = mode_rule(record->type, record->mode)) != RULE_HELD)
		return rule;
	return fields_rule(reader, record);
}

/* Reads length bytes of a link target from its column into out, which
 * gets its terminating NUL; a target holding a NUL of its own fails. */
static int
read_target(struct delta_reader *reader, char *out, uint64_t length)
{
	if (length >= DELTA_NAME_BUFFER_SIZE)
		return 0;
	if (!table_take_bytes(&reader->block, COLUMN_LINK_TARGETS, out, (size_t)length))
		return 0;
	if (memchr(out, '\0', (size_t)length) != NULL)
		return 0;
	out[length] = '\0';
	return 1;
}

/* The first entry is the bundle root, a directory; every other entry lies
 * below it, under a directory listed before it, under a name not used
 * before. */
static enum bundle_rule
name_rule(struct delta_reader *reader, const struct delta_entry *entry)
{
	int root = strcmp(entry->path, DELTA_BUNDLE_ROOT) == 0;
	enum bundle_rule rule = path_rule(entry->path, entry->record.type == DELTA_DIRECTORY);

	if (rule != RULE_HELD)
		return rule;
	if ((reader->entries_read == 0) != root)
		return RULE_OUTSIDE_BUNDLE;
	if (root && entry->record.type != DELTA_DIRECTORY)
		return RULE_KIND;
	if (!parent_is_directory(reader->names, entry->path))
		return RULE_PARENT_NOT_DIRECTORY;
	return name_table_add(reader->names, entry->path, entry->record.type) ? RULE_HELD : RULE_NAME_TWICE;
}

/* Keeps the reason of a refusal for the caller; 1 when the rule held. */
static int
held(struct delta_reader *reader, enum bundle_rule rule)
{
	reader->refusal = rule;
	return rule == RULE_HELD;
}

static int
read_hash_ranges(struct delta_reader *reader, struct delta_entry *entry)
{
	unsigned char bytes[DELTA_HASH_RANGE_SIZE];
	unsigned count = entry->record.hash_range_count;

	if (count > DELTA_MAXIMUM_HASH_RANGES)
		return 0;
	for (unsigned i = 0; i < count; i++) {
		if (!table_take_bytes(&reader->block, COLUMN_HASH_RANGES, bytes, sizeof bytes))
			return 0;
		if (!delta_get_hash_range(bytes, &entry->hash_ranges[i]))
			return 0;
	}
	return acceptable_hash_ranges(entry->hash_ranges, count, entry->record.size);
}

/* Every source path of a block is a file's name below the bundle and
 * counts towards the name budget, whether or not it is ever opened. */
static enum bundle_rule
source_paths_rule(struct delta_reader *reader)
{
	const struct table_block *block = &reader->block;
	enum bundle_rule rule;

	if (block->source_bytes > DELTA_MAXIMUM_NAME_BYTES - reader->name_bytes)
		return RULE_NAMES_TOO_LONG;
	for (uint32_t i = 1; i <= block->source_count; i++) {
		const char *source = table_source_path(block, i);

		if ((rule = path_rule(source, 0)) != RULE_HELD)
			return rule;
		if (strcmp(source, DELTA_BUNDLE_ROOT) == 0)
			return RULE_SOURCE;
	}
	reader->name_bytes += block->source_bytes;
	return RULE_HELD;
}

/* The next block once the last one is used up, whole. */
static enum bundle_rule
block_rule(struct delta_reader *reader)
{
	struct table_block *block = &reader->block;

	if (block->taken < block->count)
		return RULE_HELD;
	if (!table_block_read(block, reader->table, reader->header.entry_count - reader->entries_read))
		return RULE_TABLE_FORM;
	return source_paths_rule(reader);
}

static enum bundle_rule
fixed_fields_rule(struct delta_reader *reader, struct delta_record *record)
{
	struct table_block *block = &reader->block;

	if (!table_take_byte(block, COLUMN_TYPES, &record->type) ||
	    !table_take_byte(block, COLUMN_METHODS, &record->method) ||
	    !table_take_u16(block, COLUMN_MODES, &record->mode) ||
	    !table_take_byte(block, COLUMN_HASH_RANGE_COUNTS, &record->hash_range_count) ||
	    !table_take_number(block, COLUMN_SIZES, &record->size) ||
	    !table_take_number(block, COLUMN_PAYLOAD_LENGTHS, &record->payload_length))
		return RULE_TABLE_FORM;
	return record_rule(reader, record);
}

static enum bundle_rule
path_fields_rule(struct delta_reader *reader, struct delta_entry *entry)
{
	size_t length;

	if (!table_take_path(&reader->block, entry->path))
		return RULE_NAME_FORM;
	length = strlen(entry->path);
	if (length > DELTA_MAXIMUM_NAME_BYTES - reader->name_bytes)
		return RULE_NAMES_TOO_LONG;
	entry->record.path_length = (uint16_t)length;
	return name_rule(reader, entry);
}

static enum bundle_rule
digests_rule(struct delta_reader *reader, struct delta_record *record)
{
	if (table_carries_digest(record) &&
	    !table_take_bytes(&reader->block, COLUMN_DIGESTS, record->digest, DELTA_DIGEST_SIZE))
		return RULE_TABLE_FORM;
	if (table_carries_old_digest(record) &&
	    !table_take_bytes(&reader->block, COLUMN_OLD_DIGESTS, record->old_digest, DELTA_DIGEST_SIZE))
		return RULE_TABLE_FORM;
	return RULE_HELD;
}

/* A source other than the entry's own path, named once for it. */
static enum bundle_rule
source_rule(struct delta_reader *reader, struct delta_entry *entry)
{
	const char *source;
	uint64_t index;

	if (!table_carries_source(&entry->record))
		return RULE_HELD;
	if (!table_take_number(&reader->block, COLUMN_SOURCES, &index))
		return RULE_TABLE_FORM;
	if (index == 0)
		return RULE_HELD;
	if ((source = table_source_path(&reader->block, index)) == NULL || strcmp(source, entry->path) == 0)
		return RULE_SOURCE;
	memcpy(entry->source, source, strlen(source) + 1);
	return RULE_HELD;
}

static enum bundle_rule
entry_rule(struct delta_reader *reader, struct delta_entry *entry)
{
	enum bundle_rule rule;

	if ((rule = block_rule(reader)) != RULE_HELD || (rule = fixed_fields_rule(reader, &entry->record)) != RULE_HELD ||
	    (rule = path_fields_rule(reader, entry)) != RULE_HELD || (rule = digests_rule(reader, &entry->record)) != RULE_HELD)
		return rule;
	if (entry->record.type == DELTA_LINK) {
		if (!read_target(reader, entry->target, entry->record.size) || !safe_components(entry->target, 0))
			return RULE_LINK_TARGET;
	}
	if (!read_hash_ranges(reader, entry))
		return RULE_RECORD;
	if ((rule = source_rule(reader, entry)) != RULE_HELD)
		return rule;
	/* A block ends with its columns: a value left over is not ignored. */
	if (++reader->block.taken == reader->block.count && !table_block_consumed(&reader->block))
		return RULE_TABLE_FORM;
	return RULE_HELD;
}

int
delta_reader_next(struct delta_reader *reader, struct delta_entry *entry)
{
	memset(entry, 0, offsetof(struct delta_entry, path));
	entry->path[0] = entry->target[0] = entry->source[0] = '\0';
	if (reader->entries_read >= reader->header.entry_count)
		return 0;
	if (!held(reader, entry_rule(reader, entry)))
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
