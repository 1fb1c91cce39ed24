/*
 * libFuzzer target for the delta reader and the payload decoders: the
 * input is a delta; every entry the reader accepts has its payload decoded
 * against a small installed file. Nothing may crash, hang or read or write
 * out of bounds, whatever the bytes.
 *
 * The table and the stream are compressed, so a mutated delta mostly tests
 * the decompressor. Each input is therefore also read a second way: with
 * its table and stream taken as the uncompressed bytes and compressed here,
 * so that mutations reach the records, names and hash ranges themselves.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>

#include "delta_reader.h"
#include "page_hashes.h"
#include "payload.h"

enum { OLD_SIZE = 8192, LEVEL = 1 };

static int
discard(void *context, const unsigned char *data, size_t length)
{
	(void)context;
	(void)data;
	(void)length;
	return 1;
}

static int
memory_file(const char *name, const void *data, size_t size)
{
	int descriptor = memfd_create(name, MFD_CLOEXEC);

	if (descriptor >= 0 && size > 0 && write(descriptor, data, size) != (ssize_t)size) {
		close(descriptor);
		return -1;
	}
	return descriptor;
}

static void
read_delta(const uint8_t *data, size_t size, int old)
{
	struct delta_reader reader = { 0 };
	static struct delta_entry entry;
	int delta = memory_file("delta", data, size);

	if (delta >= 0 && delta_reader_open(&reader, delta)) {
		while (delta_reader_next(&reader, &entry)) {
			if (entry.record.type == DELTA_FILE && entry.record.method != DELTA_KEEP)
				decode_payload(&reader, &entry, old, OLD_SIZE, discard, NULL);
		}
		delta_reader_complete(&reader);
	}
	delta_reader_close(&reader);
	if (delta >= 0)
		close(delta);
}

/* Appends one frame of length bytes at data to out; its compressed size
 * goes into the header field at length_field. */
static size_t
compress_part(unsigned char *out, size_t room, const uint8_t *data, size_t length, unsigned char *length_field)
{
	size_t written = ZSTD_compress(out, room, data, length, LEVEL);

	if (ZSTD_isError(written))
		return 0;
	delta_put_u64(length_field, written);
	return written;
}

/* The input with the header's table and stream lengths read as the
 * uncompressed lengths of the bytes that follow. */
static void
read_with_parts_compressed(const uint8_t *data, size_t size, int old)
{
	uint64_t table, stream;
	size_t room, used = DELTA_HEADER_SIZE, rest;
	unsigned char *delta;

	if (size < DELTA_HEADER_SIZE)
		return;
	table = delta_get_u64(data + 16);
	stream = delta_get_u64(data + 24);
	if (table == 0 || table > size - DELTA_HEADER_SIZE || stream > size - DELTA_HEADER_SIZE - table)
		return;
	room = size + 2 * ZSTD_compressBound(0) + ZSTD_compressBound(table) + ZSTD_compressBound(stream);
	if ((delta = malloc(room)) == NULL)
		return;
	memcpy(delta, data, DELTA_HEADER_SIZE);
	used += compress_part(delta + used, room - used, data + DELTA_HEADER_SIZE, table, delta + 16);
	if (stream > 0)
		used += compress_part(delta + used, room - used, data + DELTA_HEADER_SIZE + table, stream, delta + 24);
	rest = size - DELTA_HEADER_SIZE - table - stream;
	memcpy(delta + used, data + size - rest, rest);
	read_delta(delta, used + rest, old);
	free(delta);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static unsigned char old_bytes[OLD_SIZE];
	int old;

	for (size_t i = 0; i < sizeof old_bytes; i++)
		old_bytes[i] = (unsigned char)(i * 7);
	old = memory_file("old", old_bytes, sizeof old_bytes);
	if (old < 0)
		return 0;
	read_delta(data, size, old);
	read_with_parts_compressed(data, size, old);
	close(old);
	return 0;
}
