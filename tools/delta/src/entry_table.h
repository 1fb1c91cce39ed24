/*
 * The entry table of a delta: the entries' fields in columns, a block of
 * entries at a time, inside the table's one compressed frame. A column
 * holds one field of every entry of the block (types beside types, paths
 * beside paths), so that the compressor finds runs where a record per
 * entry would interleave unlike fields. Paths are front-coded: the length
 * shared with the previous path, then the rest. Blocks bound what a reader
 * holds at once; the frame still compresses across them.
 */
#ifndef CORVANTIS_ENTRY_TABLE_H
#define CORVANTIS_ENTRY_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "delta_format.h"
#include "differ.h"

#ifdef __cplusplus
extern "C" {
#endif

struct frame_reader;

enum table_column {
	COLUMN_TYPES,             /* 1 byte an entry */
	COLUMN_METHODS,           /* 1 byte an entry */
	COLUMN_MODES,             /* u16 an entry */
	COLUMN_HASH_RANGE_COUNTS, /* 1 byte an entry */
	COLUMN_SHARED_LENGTHS,    /* number an entry: bytes shared with the previous path */
	COLUMN_SUFFIX_LENGTHS,    /* number an entry: bytes of the path after those */
	COLUMN_SUFFIXES,          /* those bytes, one entry after the other */
	COLUMN_SIZES,             /* number an entry */
	COLUMN_PAYLOAD_LENGTHS,   /* number an entry */
	COLUMN_DIGESTS,           /* 32 bytes a rebuilt file */
	COLUMN_OLD_DIGESTS,       /* 32 bytes a file rebuilt from an installed one */
	COLUMN_LINK_TARGETS,      /* size bytes a link */
	COLUMN_HASH_RANGES,       /* 32 bytes a hash range */
	COLUMN_SOURCES,           /* number a file taken from an installed one: 0 its own path, i the ith source path */
	COLUMN_SOURCE_PATHS,      /* front-coded paths, each as shared length, suffix length, suffix */
	COLUMN_COUNT
};

enum {
	/* A block header: u32 entry count, u32 reserved zero, then the byte
	 * length of every column as a u32. */
	TABLE_BLOCK_HEADER_SIZE = 8 + 4 * COLUMN_COUNT,
	TABLE_BLOCK_MAXIMUM_ENTRIES = 4096,
	/* The columns of a block together, and separately the source paths of
	 * a block once decoded (each with its terminating NUL): the reader
	 * holds one block. */
	TABLE_BLOCK_MAXIMUM_BYTES = 1 << 20,
	/* A number is LEB128: seven bits a byte, low bits first, at most ten
	 * bytes, no byte of zeros at its end. */
	TABLE_NUMBER_MAXIMUM_SIZE = 10,
};

/* Which columns an entry has a value in, decided by its type and method
 * alone, so that the reader knows before it reads them. */
int table_carries_digest(const struct delta_record *record);
int table_carries_old_digest(const struct delta_record *record);
int table_carries_source(const struct delta_record *record);

/* One entry as the writer takes it. source is NULL or "" when the entry's
 * installed file is at its own path. */
struct table_fields {
	const struct delta_record *record;
	const char *path;
	const char *target;
	const struct delta_hash_range *hash_ranges;
	const char *source;
};

struct table_writer {
	struct byte_buffer *out;
	struct byte_buffer columns[COLUMN_COUNT];
	uint32_t count;
	uint32_t source_count;
	size_t source_bytes;
	char previous_path[DELTA_NAME_BUFFER_SIZE];
	char previous_source[DELTA_NAME_BUFFER_SIZE];
};

/* Appends the table's bytes to out, uncompressed, a block at a time. */
void table_writer_start(struct table_writer *writer, struct byte_buffer *out);
int table_writer_add(struct table_writer *writer, const struct table_fields *fields);
int table_writer_finish(struct table_writer *writer);
void table_writer_release(struct table_writer *writer);

/* The block being read. Column i is [at[i], end[i]) of bytes. */
struct table_block {
	unsigned char *bytes;
	char *source_paths;
	/* Both grow to what the blocks read so far needed, at most
	 * TABLE_BLOCK_MAXIMUM_BYTES each: a small delta never pays for the
	 * largest block. */
	size_t bytes_room;
	size_t source_room;
	uint32_t source_offsets[TABLE_BLOCK_MAXIMUM_ENTRIES];
	uint32_t source_count;
	uint64_t source_bytes; /* their lengths, without the NULs */
	uint32_t count;
	uint32_t taken;
	size_t at[COLUMN_COUNT];
	size_t end[COLUMN_COUNT];
	char previous_path[DELTA_NAME_BUFFER_SIZE];
};

int table_block_create(struct table_block *block);
void table_block_release(struct table_block *block);

/* Reads the next block from the table frame: a header with an entry count
 * of 1 to most (and to TABLE_BLOCK_MAXIMUM_ENTRIES), a zero reserved word,
 * columns within the block's bound, and source paths that decode. */
int table_block_read(struct table_block *block, struct frame_reader *table, uint32_t most);

/* The next value of a column; 0 when the column has ended or the value is
 * malformed. */
int table_take_byte(struct table_block *block, enum table_column column, uint8_t *value);
int table_take_u16(struct table_block *block, enum table_column column, uint16_t *value);
int table_take_number(struct table_block *block, enum table_column column, uint64_t *value);
int table_take_bytes(struct table_block *block, enum table_column column, void *out, size_t length);
/* The entry's path, front-coded against the previous one: 0 when it
 * shares more than the previous path has, is empty, holds a NUL or is of
 * DELTA_NAME_BUFFER_SIZE bytes or more. */
int table_take_path(struct table_block *block, char out[DELTA_NAME_BUFFER_SIZE]);

/* Source path index (1 to source_count), or NULL. */
const char *table_source_path(const struct table_block *block, uint64_t index);

/* 1 when every column of the block was read to its end. */
int table_block_consumed(const struct table_block *block);

#ifdef __cplusplus
}
#endif

#endif
