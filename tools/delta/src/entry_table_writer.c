/*
 * Writing the entry table in columns (create): each field of an entry goes
 * to its column, and a block is closed before the next entry could take
 * it past the bound a reader holds.
 */
#include <string.h>

#include "entry_table.h"

enum {
	/* The most one entry adds to a block's columns: the fixed fields, its
	 * numbers, a path, a link target, its digests and hash ranges, and a
	 * source path with its lengths. A block is closed before an entry
	 * could pass the bound. */
	ENTRY_MAXIMUM_BYTES = 5 + 2 * 4 * TABLE_NUMBER_MAXIMUM_SIZE + 3 * DELTA_NAME_BUFFER_SIZE +
	    2 * DELTA_DIGEST_SIZE + DELTA_MAXIMUM_HASH_RANGES * DELTA_HASH_RANGE_SIZE,
};

static int
put_number(struct byte_buffer *column, uint64_t value)
{
	unsigned char bytes[TABLE_NUMBER_MAXIMUM_SIZE];
	size_t length = 0;

	do {
		bytes[length] = (unsigned char)(value & 0x7f);
		value >>= 7;
		if (value != 0)
			bytes[length] |= 0x80;
		length++;
	} while (value != 0);
	return buffer_append(column, bytes, length);
}

static size_t
shared_length(const char *previous, const char *path)
{
	size_t length = 0;

	while (previous[length] != '\0' && previous[length] == path[length])
		length++;
	return length;
}

/* Shared length and suffix length into two columns, the suffix into a
 * third (the same column for source paths). */
static int
put_path(struct byte_buffer *shared_column, struct byte_buffer *suffix_column, struct byte_buffer *bytes_column,
    char previous[DELTA_NAME_BUFFER_SIZE], const char *path)
{
	size_t shared = shared_length(previous, path);
	size_t length = strlen(path);

	if (length == 0 || length >= DELTA_NAME_BUFFER_SIZE)
		return 0;
	if (!put_number(shared_column, shared) || !put_number(suffix_column, length - shared) ||
	    !buffer_append(bytes_column, path + shared, length - shared))
		return 0;
	memcpy(previous, path, length + 1);
	return 1;
}

static size_t
block_bytes(const struct table_writer *writer)
{
	size_t total = 0;

	for (int i = 0; i < COLUMN_COUNT; i++)
		total += writer->columns[i].length;
	return total;
}

/* The open block's header and columns, appended to the output. */
static int
flush_block(struct table_writer *writer)
{
	unsigned char header[TABLE_BLOCK_HEADER_SIZE] = { 0 };
	int flushed;

	if (writer->count == 0)
		return 1;
	delta_put_u32(header, writer->count);
	for (int i = 0; i < COLUMN_COUNT; i++)
		delta_put_u32(header + 8 + 4 * i, (uint32_t)writer->columns[i].length);
	flushed = buffer_append(writer->out, header, sizeof header);
	for (int i = 0; flushed && i < COLUMN_COUNT; i++)
		flushed = buffer_append(writer->out, writer->columns[i].data, writer->columns[i].length);
	for (int i = 0; i < COLUMN_COUNT; i++)
		writer->columns[i].length = 0;
	writer->count = 0;
	writer->source_count = 0;
	writer->source_bytes = 0;
	writer->previous_source[0] = '\0';
	return flushed;
}

void
table_writer_start(struct table_writer *writer, struct byte_buffer *out)
{
	memset(writer, 0, sizeof *writer);
	writer->out = out;
}

static int
put_source(struct table_writer *writer, const char *source)
{
	struct byte_buffer *paths = &writer->columns[COLUMN_SOURCE_PATHS];

	if (source == NULL || *source == '\0')
		return put_number(&writer->columns[COLUMN_SOURCES], 0);
	writer->source_count++;
	writer->source_bytes += strlen(source) + 1;
	return put_number(&writer->columns[COLUMN_SOURCES], writer->source_count) &&
	    put_path(paths, paths, paths, writer->previous_source, source);
}

static int
put_fixed_fields(struct table_writer *writer, const struct delta_record *record)
{
	unsigned char mode[2];

	delta_put_u16(mode, record->mode);
	return buffer_append(&writer->columns[COLUMN_TYPES], &record->type, 1) &&
	    buffer_append(&writer->columns[COLUMN_METHODS], &record->method, 1) &&
	    buffer_append(&writer->columns[COLUMN_MODES], mode, sizeof mode) &&
	    buffer_append(&writer->columns[COLUMN_HASH_RANGE_COUNTS], &record->hash_range_count, 1) &&
	    put_number(&writer->columns[COLUMN_SIZES], record->size) &&
	    put_number(&writer->columns[COLUMN_PAYLOAD_LENGTHS], record->payload_length);
}

static int
put_hash_ranges(struct table_writer *writer, const struct table_fields *fields)
{
	for (unsigned i = 0; i < fields->record->hash_range_count; i++) {
		unsigned char range[DELTA_HASH_RANGE_SIZE];

		delta_put_hash_range(range, &fields->hash_ranges[i]);
		if (!buffer_append(&writer->columns[COLUMN_HASH_RANGES], range, sizeof range))
			return 0;
	}
	return 1;
}

int
table_writer_add(struct table_writer *writer, const struct table_fields *fields)
{
	const struct delta_record *record = fields->record;
	struct byte_buffer *columns = writer->columns;

	if (writer->count == TABLE_BLOCK_MAXIMUM_ENTRIES ||
	    block_bytes(writer) > TABLE_BLOCK_MAXIMUM_BYTES - ENTRY_MAXIMUM_BYTES ||
	    writer->source_bytes > TABLE_BLOCK_MAXIMUM_BYTES - DELTA_NAME_BUFFER_SIZE) {
		if (!flush_block(writer))
			return 0;
	}
	if (!put_fixed_fields(writer, record) ||
	    !put_path(&columns[COLUMN_SHARED_LENGTHS], &columns[COLUMN_SUFFIX_LENGTHS], &columns[COLUMN_SUFFIXES],
	    writer->previous_path, fields->path))
		return 0;
	if (table_carries_digest(record) && !buffer_append(&columns[COLUMN_DIGESTS], record->digest, DELTA_DIGEST_SIZE))
		return 0;
	if (table_carries_old_digest(record) &&
	    !buffer_append(&columns[COLUMN_OLD_DIGESTS], record->old_digest, DELTA_DIGEST_SIZE))
		return 0;
	if (record->type == DELTA_LINK && !buffer_append(&columns[COLUMN_LINK_TARGETS], fields->target, record->size))
		return 0;
	if (!put_hash_ranges(writer, fields))
		return 0;
	if (table_carries_source(record) && !put_source(writer, fields->source))
		return 0;
	writer->count++;
	return 1;
}

int
table_writer_finish(struct table_writer *writer)
{
	return flush_block(writer);
}

void
table_writer_release(struct table_writer *writer)
{
	for (int i = 0; i < COLUMN_COUNT; i++)
		buffer_release(&writer->columns[i]);
}

