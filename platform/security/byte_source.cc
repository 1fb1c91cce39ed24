// Bounded reads from a file or a buffer; short reads are retried, EINTR too.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "byte_source.h"

int
source_read(const struct byte_source *source, uint64_t offset, void *buffer, size_t length)
{
	unsigned char *out = (unsigned char *)buffer;
	if (offset > source->size || length > source->size - offset)
		return 0;
	if (source->fd < 0) {
		memcpy(out, source->memory + offset, length);
		return 1;
	}
	while (length > 0) {
		ssize_t got = pread(source->fd, out, length, (off_t)offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return 0;
		out += got;
		offset += (uint64_t)got;
		length -= (size_t)got;
	}
	return 1;
}
