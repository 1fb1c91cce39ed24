/*
 * Page hashes of Mach-O code signatures. A signed executable changes in
 * every page that moved, so nearly every hash of its code directory
 * changes too: random bytes that no differ can shrink. They are a function
 * of the file's own pages, so the delta names where they are and the
 * patcher computes them again.
 */
#ifndef CORVANTIS_PAGE_HASHES_H
#define CORVANTIS_PAGE_HASHES_H

#include <stddef.h>
#include <stdint.h>

#include "delta_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the SHA-256 code directories of a thin or universal Mach-O file
 * whose every page hash matches the file, up to DELTA_MAXIMUM_HASH_RANGES;
 * a file or signature whose layout the verifier refuses yields none. */
unsigned find_page_hash_ranges(const unsigned char *data, size_t size, struct delta_hash_range *ranges);

/* 1 when the ranges fit a file of size bytes, each hash slot follows the
 * pages it covers, and no slot lies in any range's pages or another
 * range's slots, so the order of computing them cannot matter. */
int acceptable_hash_ranges(const struct delta_hash_range *ranges, unsigned count, uint64_t size);

/* Computes every slot of the ranges from the pages of the file behind
 * descriptor (open for reading and writing) and writes it in place. */
int fill_page_hashes(int descriptor, const struct delta_hash_range *ranges, unsigned count);

#ifdef __cplusplus
}
#endif

#endif
