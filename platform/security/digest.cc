// Hashing through OpenSSL. Files are streamed in large chunks so that a
// resource of any size costs one buffer, and every hash type a seal needs
// is fed from the same read.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "digest.h"

enum { FILE_CHUNK = 1 << 20 };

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

static ssize_t
read_retrying(int fd, unsigned char *buffer, size_t size)
{
	ssize_t got;
	do
		got = read(fd, buffer, size);
	while (got < 0 && errno == EINTR);
	return got;
}

static int
feed_file(int fd, EVP_MD_CTX **contexts, unsigned char *buffer)
{
	for (;;) {
		ssize_t got = read_retrying(fd, buffer, FILE_CHUNK);
		if (got < 0)
			return 0;
		if (got == 0)
			return 1;
		for (int t = 0; t < HASH_TYPE_LIMIT; t++)
			if (contexts[t] != NULL && !EVP_DigestUpdate(contexts[t], buffer, (size_t)got))
				return 0;
	}
}

static int
finish(EVP_MD_CTX **contexts, unsigned char out[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	for (int t = 0; t < HASH_TYPE_LIMIT; t++) {
		unsigned char full[EVP_MAX_MD_SIZE];
		unsigned int size = 0;
		if (contexts[t] == NULL)
			continue;
		if (!EVP_DigestFinal_ex(contexts[t], full, &size))
			return 0;
		for (size_t i = 0; i < digest_size(t); i++)
			out[t][i] = full[i];
	}
	return 1;
}

int
digest_file(int fd, const int wanted[HASH_TYPE_LIMIT], unsigned char out[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	EVP_MD_CTX *contexts[HASH_TYPE_LIMIT] = { NULL };
	unsigned char *buffer = (unsigned char *)malloc(FILE_CHUNK);
	int ok = buffer != NULL;
	for (int t = 0; ok && t < HASH_TYPE_LIMIT; t++) {
		if (!wanted[t])
			continue;
		contexts[t] = EVP_MD_CTX_new();
		ok = contexts[t] != NULL && EVP_DigestInit_ex(contexts[t], digest_algorithm(t), NULL);
	}
	if (ok)
		ok = feed_file(fd, contexts, buffer) && finish(contexts, out);
	for (int t = 0; t < HASH_TYPE_LIMIT; t++)
		EVP_MD_CTX_free(contexts[t]);
	free(buffer);
	return ok;
}
