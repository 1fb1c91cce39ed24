/*
 * SHA-256 of a file computed on a thread of its own: either a whole file
 * that does not change (the installed file, while the patch is decoded
 * from it), or a file being written, following the writer as far as it
 * says the bytes are final.
 */
#ifndef CORVANTIS_BACKGROUND_DIGEST_H
#define CORVANTIS_BACKGROUND_DIGEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct background_digest;

/* Starts hashing the file behind descriptor up to its end. NULL when out
 * of memory; a thread that cannot be started hashes at the end instead. */
struct background_digest *background_digest_whole(int descriptor);

/* Starts hashing the file behind descriptor as background_digest_advance
 * declares its bytes final. */
struct background_digest *background_digest_follow(int descriptor);

/* The first final bytes of the file are now final; with complete, the
 * file ends there. */
void background_digest_advance(struct background_digest *digest, uint64_t final_bytes, int complete);

/* Waits for the thread and frees everything: 1 when every byte was read
 * and the file hashes to expected. A followed file is completed at the
 * bytes declared so far. */
int background_digest_matches(struct background_digest *digest, const unsigned char *expected);

#ifdef __cplusplus
}
#endif

#endif
