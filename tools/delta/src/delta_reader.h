/*
 * Reads a delta entry by entry and holds every field to its bounds before
 * anything acts on it.
 */
#ifndef CORVANTIS_DELTA_READER_H
#define CORVANTIS_DELTA_READER_H

#include <stddef.h>
#include <stdint.h>

#include "bundle_rules.h"
#include "delta_format.h"
#include "entry_table.h"

#ifdef __cplusplus
extern "C" {
#endif

struct name_table;
struct frame_reader;

struct delta_entry {
	struct delta_record record;
	char path[DELTA_NAME_BUFFER_SIZE];
	char target[DELTA_NAME_BUFFER_SIZE];
	/* The installed file's path when it is not path: "" otherwise. */
	char source[DELTA_NAME_BUFFER_SIZE];
	struct delta_hash_range hash_ranges[DELTA_MAXIMUM_HASH_RANGES];
	uint64_t payload_offset;
};

struct delta_reader {
	int descriptor;
	uint64_t size;
	struct delta_header header;
	uint32_t entries_read;
	uint64_t offset; /* of the next payload */
	uint64_t total_bytes;
	uint64_t name_bytes;
	struct frame_reader *table;
	struct table_block block; /* the table's block being read */
	struct frame_reader *stream; /* NULL when no file is compressed */
	uint64_t stream_read;
	struct name_table *names;
	/* Which rule the last refused entry broke: for the tests, since the
	 * program only ever says that the delta cannot be applied. */
	enum bundle_rule refusal;
};

/* Reads the header of the delta behind descriptor, which must not change
 * while it is read (the program reads its own private copy), and opens its
 * table and stream. */
int delta_reader_open(struct delta_reader *reader, int descriptor);
void delta_reader_close(struct delta_reader *reader);

/* The next entry, checked: 0 at the end of the entries or for any entry
 * that breaks a rule. */
int delta_reader_next(struct delta_reader *reader, struct delta_entry *entry);

/* The next length bytes of the compressed files' stream. */
int delta_reader_stream_read(struct delta_reader *reader, unsigned char *out, size_t length);

/* 1 when every announced entry was read, the table and the stream hold
 * nothing more and nothing follows the last payload. */
int delta_reader_complete(struct delta_reader *reader);

#ifdef __cplusplus
}
#endif

#endif
