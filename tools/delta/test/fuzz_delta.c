/*
 * libFuzzer target for the delta reader and the payload decoders: the
 * input is a delta; every entry the reader accepts has its payload decoded
 * against a small installed file. Nothing may crash, hang or read or write
 * out of bounds, whatever the bytes.
 */
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "delta_reader.h"
#include "page_hashes.h"
#include "payload.h"

enum { OLD_SIZE = 8192 };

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

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static unsigned char old_bytes[OLD_SIZE];
	struct delta_reader reader = { 0 };
	static struct delta_entry entry;
	int delta = memory_file("delta", data, size);
	int old = memory_file("old", old_bytes, sizeof old_bytes);

	for (size_t i = 0; i < sizeof old_bytes; i++)
		old_bytes[i] = (unsigned char)(i * 7);
	if (delta >= 0 && old >= 0 && delta_reader_open(&reader, delta)) {
		while (delta_reader_next(&reader, &entry)) {
			if (entry.record.type == DELTA_FILE && entry.record.method != DELTA_KEEP)
				decode_payload(&reader, &entry, old, OLD_SIZE, discard, NULL);
		}
		delta_reader_complete(&reader);
	}
	delta_reader_close(&reader);
	if (delta >= 0)
		close(delta);
	if (old >= 0)
		close(old);
	return 0;
}
