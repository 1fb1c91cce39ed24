/*
 * Reading the entry table in columns. The reader takes a block whole (its
 * columns are bounded) and hands out one value at a time; every read is held to its column's end,
 * so that a column shorter than its entries fails where it runs out and a
 * longer one fails when the block is done. Whether the values make sense
 * is for the reader's rules to judge.
 */
#include <stdlib.h>
#include <string.h>

#include "frame_reader.h"
#include "entry_table.h"

int
table_carries_digest(const struct delta_record *record)
{
	return record->type == DELTA_FILE && record->method != DELTA_KEEP;
}

int
table_carries_old_digest(const struct delta_record *record)
{
	return record->type == DELTA_FILE && record->method != DELTA_KEEP && record->method != DELTA_COMPRESSED;
}

int
table_carries_source(const struct delta_record *record)
{
	return record->type == DELTA_FILE && record->method != DELTA_COMPRESSED;
}

int
table_block_create(struct table_block *block)
{
	memset(block, 0, sizeof *block);
	return 1;
}

/* buffer with room for at least need bytes (need is at most
 * TABLE_BLOCK_MAXIMUM_BYTES), moved when it had to grow, which it does by
 * doubling; NULL when it cannot grow, and buffer is then unchanged. */
static void *
with_room(void *buffer, size_t *room, size_t need)
{
	size_t grown = *room > 0 ? *room : 4096;
	void *moved;

	if (buffer != NULL && need <= *room)
		return buffer;
	while (grown < need)
		grown *= 2;
	if (grown > TABLE_BLOCK_MAXIMUM_BYTES)
		grown = TABLE_BLOCK_MAXIMUM_BYTES;
	moved = realloc(buffer, grown);
	if (moved != NULL)
		*room = grown;
	return moved;
}

void
table_block_release(struct table_block *block)
{
	free(block->bytes);
	free(block->source_paths);
	block->bytes = NULL;
	block->source_paths = NULL;
	block->bytes_room = block->source_room = 0;
}

int
table_take_bytes(struct table_block *block, enum table_column column, void *out, size_t length)
{
	if (length > block->end[column] - block->at[column])
		return 0;
	memcpy(out, block->bytes + block->at[column], length);
	block->at[column] += length;
	return 1;
}

int
table_take_byte(struct table_block *block, enum table_column column, uint8_t *value)
{
	return table_take_bytes(block, column, value, 1);
}

int
table_take_u16(struct table_block *block, enum table_column column, uint16_t *value)
{
	unsigned char bytes[2];

	if (!table_take_bytes(block, column, bytes, sizeof bytes))
		return 0;
	*value = delta_get_u16(bytes);
	return 1;
}

/* One encoding for each number: no trailing byte of zeros, nothing past
 * 64 bits. */
int
table_take_number(struct table_block *block, enum table_column column, uint64_t *value)
{
	uint64_t number = 0;

	for (unsigned i = 0; i < TABLE_NUMBER_MAXIMUM_SIZE; i++) {
		uint8_t byte;

		if (!table_take_byte(block, column, &byte))
			return 0;
		if (i == TABLE_NUMBER_MAXIMUM_SIZE - 1 && byte > 1)
			return 0;
		number |= (uint64_t)(byte & 0x7f) << (7 * i);
		if ((byte & 0x80) == 0) {
			*value = number;
			return i == 0 || byte != 0;
		}
	}
	return 0;
}

/* A path front-coded against previous, which becomes it. */
static int
take_coded_path(struct table_block *block, enum table_column shared_column, enum table_column suffix_column,
    enum table_column bytes_column, char previous[DELTA_NAME_BUFFER_SIZE])
{
	uint64_t shared, suffix;

	if (!table_take_number(block, shared_column, &shared) || !table_take_number(block, suffix_column, &suffix))
		return 0;
	if (shared > strlen(previous) || suffix >= DELTA_NAME_BUFFER_SIZE - shared || shared + suffix == 0)
		return 0;
	if (!table_take_bytes(block, bytes_column, previous + shared, (size_t)suffix))
		return 0;
	if (memchr(previous + shared, '\0', (size_t)suffix) != NULL)
		return 0;
	previous[shared + suffix] = '\0';
	return 1;
}

int
table_take_path(struct table_block *block, char out[DELTA_NAME_BUFFER_SIZE])
{
	if (!take_coded_path(block, COLUMN_SHARED_LENGTHS, COLUMN_SUFFIX_LENGTHS, COLUMN_SUFFIXES,
	    block->previous_path))
		return 0;
	memcpy(out, block->previous_path, strlen(block->previous_path) + 1);
	return 1;
}

/* The source paths, decoded once: entries name them by index. */
static int
decode_source_paths(struct table_block *block)
{
	char previous[DELTA_NAME_BUFFER_SIZE] = "";
	size_t used = 0;
	char *grown;

	block->source_count = 0;
	block->source_bytes = 0;
	while (block->at[COLUMN_SOURCE_PATHS] < block->end[COLUMN_SOURCE_PATHS]) {
		size_t length;

		if (block->source_count == block->count ||
		    !take_coded_path(block, COLUMN_SOURCE_PATHS, COLUMN_SOURCE_PATHS, COLUMN_SOURCE_PATHS, previous))
			return 0;
		length = strlen(previous);
		if (length + 1 > TABLE_BLOCK_MAXIMUM_BYTES - used)
			return 0;
		grown = with_room(block->source_paths, &block->source_room, used + length + 1);
		if (grown == NULL)
			return 0;
		block->source_paths = grown;
		memcpy(block->source_paths + used, previous, length + 1);
		block->source_offsets[block->source_count++] = (uint32_t)used;
		block->source_bytes += length;
		used += length + 1;
	}
	return 1;
}

static int
read_u32(struct frame_reader *table, uint32_t *value)
{
	unsigned char bytes[4];

	if (!frame_reader_read(table, bytes, sizeof bytes))
		return 0;
	*value = delta_get_u32(bytes);
	return 1;
}

int
table_block_read(struct table_block *block, struct frame_reader *table, uint32_t most)
{
	uint32_t count, reserved, length;
	size_t total = 0;
	unsigned char *bytes;

	block->count = block->taken = 0;
	if (!read_u32(table, &count) || !read_u32(table, &reserved))
		return 0;
	if (count == 0 || count > most || count > TABLE_BLOCK_MAXIMUM_ENTRIES || reserved != 0)
		return 0;
	for (int i = 0; i < COLUMN_COUNT; i++) {
		if (!read_u32(table, &length) || length > TABLE_BLOCK_MAXIMUM_BYTES - total)
			return 0;
		block->at[i] = total;
		total += length;
		block->end[i] = total;
	}
	bytes = with_room(block->bytes, &block->bytes_room, total);
	if (bytes == NULL)
		return 0;
	block->bytes = bytes;
	if (!frame_reader_read(table, block->bytes, total))
		return 0;
	block->count = count;
	if (decode_source_paths(block))
		return 1;
	block->count = 0;
	return 0;
}

const char *
table_source_path(const struct table_block *block, uint64_t index)
{
	if (index == 0 || index > block->source_count)
		return NULL;
	return block->source_paths + block->source_offsets[index - 1];
}

int
table_block_consumed(const struct table_block *block)
{
	for (int i = 0; i < COLUMN_COUNT; i++)
		if (block->at[i] != block->end[i])
			return 0;
	return 1;
}
