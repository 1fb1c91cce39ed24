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

/* A file's diff, scanned window by window: the stretches every window
 * of the new file is made of, from which its streams are written. */
struct diff_windows;

/*
 * Scans new against old. threads bounds how many sections of the old file
 * are sorted at once and how many slices of the new file are scanned at
 * once. memory caps what the scan holds beside the two files and the
 * stretches (suffix arrays, bucket tables, and the streams of one window
 * as they are written): at most eight bytes an old byte and three a new
 * byte at once, or 256 KiB for a small old file; 0 for no cap. A file
 * whose index does not fit is scanned in windows, each against a range of
 * the old file. NULL when memory ran out.
 */
struct diff_windows *diff_scan(const unsigned char *old_data, size_t old_size,
    const unsigned char *new_data, size_t new_size, unsigned threads, uint64_t memory);
size_t diff_window_count(const struct diff_windows *windows);
/* Bytes of control, difference and extra over all windows. */
void diff_stream_lengths(const struct diff_windows *windows, uint64_t lengths[3]);
/* Sets control, difference and extra to the streams of the window at index
 * (those of all windows in order are the file's); 1 on success. */
int diff_window_streams(const struct diff_windows *windows, size_t index, unsigned threads,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra);
void diff_release(struct diff_windows *windows);

/*
 * Fills control (delta_control records), difference and extra, which
 * start empty, so that the patcher turns old into new: diff_scan's windows,
 * every one's streams appended. 1 on success; 0 when memory ran out.
 */
int diff_files(const unsigned char *old_data, size_t old_size,
    const unsigned char *new_data, size_t new_size, unsigned threads, uint64_t memory,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra);

#ifdef __cplusplus
}
#endif

#endif
