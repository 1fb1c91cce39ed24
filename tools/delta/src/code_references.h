/*
 * Moved references in machine code. When functions and data move between
 * two builds, every branch, call and address computation that reaches
 * across the move changes its immediate, and those words are most of what
 * differs in an executable. A patch knows where each stretch of the old
 * file went, so it can predict them: every reference found in the old
 * bytes of a copied stretch is pointed at where its target went, and the
 * patch's difference is taken against that prediction instead of the old
 * bytes. Create and apply run the same scan over the same bytes, so a
 * prediction is never carried in the delta; a wrong one costs size, since
 * the difference corrects it, never correctness.
 */
#ifndef CORVANTIS_CODE_REFERENCES_H
#define CORVANTIS_CODE_REFERENCES_H

#include <stddef.h>
#include <stdint.h>

#include "delta_format.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
	/* The furthest a reference reaches past the offset where the scan
	 * finds it: an arm64 page address and the instruction within eight
	 * words that adds its page offset. Every prediction of a piece of a
	 * stretch reads at most this far past the piece. */
	REFERENCE_REACH = 36,
};

/* old [old_start, old_start + length) went to new_start. */
struct moved_piece {
	uint64_t old_start;
	uint64_t length;
	uint64_t new_start;
};

/* Where each old byte went: the copied stretches of a patch, sorted by
 * old offset and cut so that no two overlap. Once finished, first[b] is
 * the index of the first piece that starts at or after b << bucket_shift,
 * for no more buckets than pieces: a lookup searches the few pieces of one
 * bucket instead of all of them (NULL when there was no memory for it). */
struct reference_map {
	struct moved_piece *pieces;
	size_t count;
	size_t capacity;
	uint64_t old_size;
	uint32_t *first;
	size_t bucket_count;
	unsigned bucket_shift;
};

/* Adds one copied stretch, in any order; 0 when memory ran out. */
int reference_map_add(struct reference_map *map, uint64_t old_start, uint64_t new_start, uint64_t length);
/* Sorts the stretches and cuts overlaps: where two copy the same old
 * bytes, the one that starts first in the old file (then in the new one)
 * keeps them. */
void reference_map_finish(struct reference_map *map);
void reference_map_release(struct reference_map *map);

/* 1 when the ranges are sorted, apart, not empty, of a known architecture
 * and inside a file of old_size bytes. */
int acceptable_code_ranges(const struct delta_code_range *ranges, size_t count, uint64_t old_size);

/* The scan of one copied stretch, fed its old bytes piece by piece. */
struct reference_scan {
	const struct reference_map *map;
	const struct delta_code_range *ranges;
	size_t range_count;
	size_t range;       /* the first range that may hold the next offset */
	uint64_t start;     /* old offset where the stretch starts */
	uint64_t position;  /* old offset of the next piece */
	uint64_t end;       /* old offset where the stretch ends */
	uint64_t shift;     /* new offset minus old offset, modulo 2^64 */
	uint64_t next;      /* where the scan looks for the next reference */
	size_t carry_length;
	unsigned char carry[REFERENCE_REACH];
};

void reference_scan_start(struct reference_scan *scan, const struct reference_map *map,
    const struct delta_code_range *ranges, size_t range_count, uint64_t old_position, uint64_t new_position,
    uint64_t length);

/* How many old bytes past a piece of length bytes the prediction needs:
 * REFERENCE_REACH, or what is left of the stretch. */
size_t reference_scan_ahead(const struct reference_scan *scan, size_t length);

/*
 * bytes holds the next length old bytes of the stretch followed by
 * reference_scan_ahead(scan, length) more; the first length become the
 * prediction. Any split of a stretch into pieces gives the same bytes.
 */
void reference_scan_predict(struct reference_scan *scan, unsigned char *bytes, size_t length);

struct byte_buffer;

/* Create's side: replaces the difference stream of a patch whose control
 * records are control with the difference against the old bytes with
 * their references predicted, as the patcher will see them. 0 when memory
 * ran out. */
int predict_difference(const unsigned char *old_data, size_t old_size, const unsigned char *new_data,
    const struct byte_buffer *control, const struct delta_code_range *ranges, size_t range_count,
    struct byte_buffer *difference);

#ifdef __cplusplus
}
#endif

#endif
