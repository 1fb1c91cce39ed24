// Hashing through OpenSSL. Files are streamed in chunks so that a resource
// of any size costs one buffer, and every hash type a seal needs is fed
// from the same read.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "digest.h"

// Small enough to stay in a core's cache between the read and the hashes,
// and cheap to set up for each hashing thread.
enum { FILE_CHUNK = 64 << 10 };

struct file_hasher {
	EVP_MD *algorithms[HASH_TYPE_LIMIT];
	EVP_MD_CTX *contexts[HASH_TYPE_LIMIT];
	unsigned char *buffer;
};

static const EVP_MD *
digest_algorithm(int type)
{
	switch (type) {
	case HASH_TYPE_SHA1: return EVP_sha1();
	case HASH_TYPE_SHA256: return EVP_sha256();
	case HASH_TYPE_SHA256_TRUNCATED: return EVP_sha256();
	case HASH_TYPE_SHA384: return EVP_sha384();
	}
	return NULL;
}

static const char *
algorithm_name(int type)
{
	switch (type) {
	case HASH_TYPE_SHA1: return "SHA1";
	case HASH_TYPE_SHA256: return "SHA256";
	case HASH_TYPE_SHA256_TRUNCATED: return "SHA256";
	case HASH_TYPE_SHA384: return "SHA384";
	}
	return NULL;
}

size_t
digest_size(int type)
{
	switch (type) {
	case HASH_TYPE_SHA1: return 20;
	case HASH_TYPE_SHA256: return 32;
	case HASH_TYPE_SHA256_TRUNCATED: return 20;
	case HASH_TYPE_SHA384: return 48;
	}
	return 0;
}

int
digest_rank(int type)
{
	switch (type) {
	case HASH_TYPE_SHA1: return 1;
	case HASH_TYPE_SHA256_TRUNCATED: return 2;
	case HASH_TYPE_SHA256: return 3;
	case HASH_TYPE_SHA384: return 4;
	}
	return 0;
}

int
digest_bytes(int type, const void *bytes, size_t length, unsigned char *out)
{
	unsigned char full[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	const EVP_MD *md = digest_algorithm(type);
	if (md == NULL || !EVP_Digest(bytes, length, full, &size, md, NULL))
		return 0;
	for (size_t i = 0; i < digest_size(type); i++)
		out[i] = full[i];
	return 1;
}

struct file_hasher *
file_hasher_new(void)
{
	struct file_hasher *hasher = (struct file_hasher *)calloc(1, sizeof *hasher);
	if (hasher == NULL)
		return NULL;
	hasher->buffer = (unsigned char *)malloc(FILE_CHUNK);
	if (hasher->buffer == NULL) {
		free(hasher);
		return NULL;
	}
	return hasher;
}

void
file_hasher_free(struct file_hasher *hasher)
{
	if (hasher == NULL)
		return;
	for (int t = 0; t < HASH_TYPE_LIMIT; t++) {
		EVP_MD_CTX_free(hasher->contexts[t]);
		EVP_MD_free(hasher->algorithms[t]);
	}
	free(hasher->buffer);
	free(hasher);
}

/* Fetched on first use: looking an algorithm up by name for every file
 * would make the hashing threads queue on OpenSSL's method store. */
static int
start_type(struct file_hasher *hasher, int type)
{
	if (hasher->algorithms[type] == NULL &&
	    (hasher->algorithms[type] = EVP_MD_fetch(NULL, algorithm_name(type), NULL)) == NULL)
		return 0;
	if (hasher->contexts[type] == NULL && (hasher->contexts[type] = EVP_MD_CTX_new()) == NULL)
		return 0;
	return EVP_DigestInit_ex2(hasher->contexts[type], hasher->algorithms[type], NULL);
}

static ssize_t
pread_retrying(int fd, unsigned char *buffer, size_t size, off_t offset)
{
	ssize_t got;
	do
		got = pread(fd, buffer, size, offset);
	while (got < 0 && errno == EINTR);
	return got;
}

static int
feed_file(struct file_hasher *hasher, int fd, const int wanted[HASH_TYPE_LIMIT])
{
	off_t offset = 0;
	for (;;) {
		ssize_t got = pread_retrying(fd, hasher->buffer, FILE_CHUNK, offset);
		if (got < 0)
			return 0;
		if (got == 0)
			return 1;
		for (int t = 0; t < HASH_TYPE_LIMIT; t++)
			if (wanted[t] && !EVP_DigestUpdate(hasher->contexts[t], hasher->buffer, (size_t)got))
				return 0;
		offset += got;
	}
}

static int
finish(struct file_hasher *hasher, const int wanted[HASH_TYPE_LIMIT], unsigned char out[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	for (int t = 0; t < HASH_TYPE_LIMIT; t++) {
		unsigned char full[EVP_MAX_MD_SIZE];
		unsigned int size = 0;
		if (!wanted[t])
			continue;
		if (!EVP_DigestFinal_ex(hasher->contexts[t], full, &size))
			return 0;
		for (size_t i = 0; i < digest_size(t); i++)
			out[t][i] = full[i];
	}
	return 1;
}

int
file_hasher_digest(struct file_hasher *hasher, int fd, const int wanted[HASH_TYPE_LIMIT],
    unsigned char out[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	for (int t = 1; t < HASH_TYPE_LIMIT; t++)
		if (wanted[t] && !start_type(hasher, t))
			return 0;
	return feed_file(hasher, fd, wanted) && finish(hasher, wanted, out);
}
