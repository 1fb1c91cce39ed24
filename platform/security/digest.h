/*
 * The hash types of code directories and resource seals, through OpenSSL.
 * Several types can be computed in one pass over the same bytes.
 */
#ifndef CORVANTIS_SECURITY_DIGEST_H
#define CORVANTIS_SECURITY_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include "byte_source.h"

enum {
	HASH_TYPE_SHA1 = 1,
	HASH_TYPE_SHA256 = 2,
	HASH_TYPE_SHA256_TRUNCATED = 3,
	HASH_TYPE_SHA384 = 4,
	HASH_TYPE_LIMIT = 5,
	DIGEST_MAXIMUM_SIZE = 48,
};

/* Bytes a code directory stores for the type; 0 for an unsupported one. */
size_t digest_size(int type);

/* Strength order used to pick the best code directory; 0 unsupported. */
int digest_rank(int type);

/* One hash of bytes; out receives digest_size(type) bytes. */
int digest_bytes(int type, const void *bytes, size_t length, unsigned char *out);

/* The hashing state one thread keeps from file to file: algorithms fetched
 * once, contexts and a read buffer reused. Not shared between threads. */
struct file_hasher;

struct file_hasher *file_hasher_new(void);
void file_hasher_free(struct file_hasher *hasher);

/* Hashes of a whole regular file (opened by the caller), read once with
 * pread from its start, for each type that is set in wanted[type]. */
int file_hasher_digest(struct file_hasher *hasher, int fd, const int wanted[HASH_TYPE_LIMIT],
    unsigned char out[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE]);

#endif
