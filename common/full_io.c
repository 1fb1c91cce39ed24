/*
 * The loops every reader and writer here needs: read and write may stop
 * short on a pipe, a full disk, a file that ends early or a signal, and a
 * caller that ignored it would judge or hash bytes it never had.
 */
#include <errno.h>
#include <unistd.h>

#include "full_io.h"

int
write_all(int descriptor, const void *data, size_t length)
{
	const unsigned char *bytes = data;

	while (length > 0) {
		ssize_t written = write(descriptor, bytes, length);

		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return 0;
		bytes += written;
		length -= (size_t)written;
	}
	return 1;
}

int
write_all_at(int descriptor, const void *data, size_t length, uint64_t offset)
{
	const unsigned char *bytes = data;

	while (length > 0) {
		ssize_t written = pwrite(descriptor, bytes, length, (off_t)offset);

		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return 0;
		bytes += written;
		offset += (uint64_t)written;
		length -= (size_t)written;
	}
	return 1;
}

/* pread, so that readers on several threads can share one descriptor. */
int
read_all_at(int descriptor, void *buffer, size_t length, uint64_t offset)
{
	unsigned char *bytes = buffer;

	while (length > 0) {
		ssize_t got = pread(descriptor, bytes, length, (off_t)offset);

		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return 0;
		bytes += got;
		offset += (uint64_t)got;
		length -= (size_t)got;
	}
	return 1;
}
