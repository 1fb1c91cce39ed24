/*
 * Finding where a new file without an old namesake came from (create): a
 * renamed folder would otherwise turn every file in it into an added
 * file. The old bundle's regular files are indexed once; a new file is
 * matched by content first (the same digest), then by the same base name
 * elsewhere, then by a similar size and the same kind among the old files
 * that the new bundle no longer has.
 */
#ifndef CORVANTIS_MOVED_FILES_H
#define CORVANTIS_MOVED_FILES_H

#include <stdint.h>

#include "delta_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct old_files;

/* The SHA-256 of the file at path (on disk); 1 when it was read whole. */
typedef int (*file_digest_function)(const char *path, unsigned char digest[DELTA_DIGEST_SIZE]);

/* A file of the new bundle to find a source for. */
struct moved_file {
	const char *inner_path; /* below the bundle: Contents/... */
	uint64_t size;
	unsigned mode;
	unsigned char digest[DELTA_DIGEST_SIZE];
	const char *match; /* what old_files_match found: a path below the old bundle, or NULL */
};

/* Indexes the regular files below old_root (links are not followed);
 * new_root tells which of them the new bundle still has. NULL when the
 * walk fails. */
struct old_files *old_files_index(const char *old_root, const char *new_root);
void old_files_release(struct old_files *files);

/* Sets match for each of the count files, hashing the old files whose
 * size one of them has (through digest_of) for the first road. 0 when an
 * old file could not be read or memory ran out. */
int old_files_match(struct old_files *files, struct moved_file *moved, size_t count, file_digest_function digest_of);

#ifdef __cplusplus
}
#endif

#endif
