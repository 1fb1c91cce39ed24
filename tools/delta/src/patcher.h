/*
 * The patcher: rebuilds a new file from the old one and the three streams
 * of a patch, reading each through a callback so that the program can
 * stream them out of compressed frames and the tests out of memory.
 */
#ifndef CORVANTIS_PATCHER_H
#define CORVANTIS_PATCHER_H

#include <stddef.h>
#include <stdint.h>

#include "code_references.h"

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
	/* A patch with moved references: where each old byte went and the
	 * code to scan. NULL for a plain patch. */
	const struct reference_map *map;
	const struct delta_code_range *code_ranges;
	size_t code_range_count;
};

/* 1 when the streams describe exactly new_size bytes, never reach outside
 * the old file, and are used up at the end. */
int apply_patch(const struct patch_io *io);

/* Reads the control stream alone, judged as apply_patch judges it, and
 * hands take every copied stretch (old offset, new offset, length) in
 * order; 1 when it holds at most maximum_records records, each was taken
 * and the stream is used up. */
int patch_stretches(const struct patch_io *io, uint64_t maximum_records,
    int (*take)(void *context, uint64_t old_start, uint64_t new_start, uint64_t length), void *context);

#ifdef __cplusplus
}
#endif

#endif
