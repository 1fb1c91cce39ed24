// Bounded reads from a file or a buffer; short reads are retried, EINTR too.
#include <string.h>

#include "byte_source.h"
#include "full_io.h"

int
source_read(const struct byte_source *source, uint64_t offset, void *buffer, size_t length)
{
	if (offset > source->size || length > source->size - offset)
		return 0;
	if (source->fd < 0) {
		memcpy(buffer, source->memory + offset, length);
		return 1;
	}
	return read_all_at(source->fd, buffer, length, offset);
}
