/*
 * Where the bytes of a Mach-O file come from: a descriptor read with
 * pread (files are never read whole), or memory (the fuzzer).
 */
#ifndef CORVANTIS_SECURITY_BYTE_SOURCE_H
#define CORVANTIS_SECURITY_BYTE_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct byte_source {
	int fd;                        /* -1 when memory is used */
	const unsigned char *memory;
	uint64_t size;
};

/* Exactly length bytes at offset, or 0. */
int source_read(const struct byte_source *source, uint64_t offset, void *buffer, size_t length);

static inline uint32_t
read_big32(const unsigned char *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline uint64_t
read_big64(const unsigned char *p)
{
	return ((uint64_t)read_big32(p) << 32) | read_big32(p + 4);
}

#ifdef __cplusplus
}
#endif

#endif
