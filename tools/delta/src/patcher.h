/*
 * The patcher: rebuilds a new file from the old one and the three streams
 * of a patch, reading each through a callback so that the program can
 * stream them out of compressed frames and the tests out of memory.
 */
#ifndef CORVANTIS_PATCHER_H
#define CORVANTIS_PATCHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct patch_stream {
	/* Fills exactly length bytes; 0 when the stream ends first or fails. */
	int (*read)(void *context, unsigned char *out, size_t length);
	/* 1 when the stream holds nothing more. */
	int (*finished)(void *context);
	void *context;
};

struct patch_io {
	struct patch_stream control;
	struct patch_stream difference;
	struct patch_stream extra;
	/* Fills exactly length bytes of the old file from offset. */
	int (*read_old)(void *context, unsigned char *out, size_t length, uint64_t offset);
	void *old_context;
	uint64_t old_size;
	int (*write_new)(void *context, const unsigned char *data, size_t length);
	void *new_context;
	uint64_t new_size;
};

/* 1 when the streams describe exactly new_size bytes, never reach outside
 * the old file, and are used up at the end. */
int apply_patch(const struct patch_io *io);

#ifdef __cplusplus
}
#endif

#endif
