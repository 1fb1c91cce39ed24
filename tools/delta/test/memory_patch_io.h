// The patcher's callbacks over bytes in memory, for the units that run
// patches without files: streams read in order, the old file read at any
// offset, the new file appended to.
#ifndef CORVANTIS_MEMORY_PATCH_IO_H
#define CORVANTIS_MEMORY_PATCH_IO_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace memory_patch_io {

using Bytes = std::vector<unsigned char>;

struct MemoryStream {
	const Bytes *bytes;
	size_t position = 0;
};

inline int read_stream(void *context, unsigned char *out, size_t length)
{
	auto *stream = static_cast<MemoryStream *>(context);
	if (length > stream->bytes->size() - stream->position)
		return 0;
	memcpy(out, stream->bytes->data() + stream->position, length);
	stream->position += length;
	return 1;
}

inline int stream_finished(void *context)
{
	auto *stream = static_cast<MemoryStream *>(context);
	return stream->position == stream->bytes->size();
}

inline int read_old(void *context, unsigned char *out, size_t length, uint64_t offset)
{
	auto *old = static_cast<const Bytes *>(context);
	if (offset > old->size() || length > old->size() - offset)
		return 0;
	memcpy(out, old->data() + offset, length);
	return 1;
}

inline int write_new(void *context, const unsigned char *data, size_t length)
{
	static_cast<Bytes *>(context)->insert(static_cast<Bytes *>(context)->end(), data, data + length);
	return 1;
}

}  // namespace memory_patch_io

#endif
