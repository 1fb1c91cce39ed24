/*
 * The approximate-match differ: the old file's suffix array, a scan of the
 * new file for long matches that may differ in a few bytes (code whose
 * addresses moved), and the three raw streams of a patch.
 */
#ifndef CORVANTIS_DIFFER_H
#define CORVANTIS_DIFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct byte_buffer {
	unsigned char *data;
	size_t length;
	size_t capacity;
};

int buffer_append(struct byte_buffer *buffer, const void *data, size_t length);
void buffer_release(struct byte_buffer *buffer);

/* The largest old file the suffix array can index. */
#define DIFFER_MAXIMUM_OLD_SIZE ((uint64_t)INT32_MAX)

/*
 * Fills control (delta_control records), difference and extra, which
 * start empty, so that the patcher turns old into new. threads bounds how
 * many sections of a large old file are sorted at once and how many slices
 * of the new file are scanned at once. Beside the two files and the three
 * streams it holds the suffix arrays and their bucket tables: at most
 * eight bytes an old byte, or 256 KiB for a small old file. 1 on success;
 * 0 when memory ran out or the old file is too large to index.
 */
int diff_files(const unsigned char *old_data, size_t old_size,
    const unsigned char *new_data, size_t new_size, unsigned threads,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra);

#ifdef __cplusplus
}
#endif

#endif
