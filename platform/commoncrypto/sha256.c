/*
 * CommonCrypto's SHA-256 over OpenSSL's EVP interface. EVP picks the
 * implementation for the running CPU, so hashing uses the SHA extensions
 * where the processor has them; the archive is hashed twice per update and
 * must not be the slow part of an installation.
 */
#include <stddef.h>

#include <openssl/evp.h>

#include "CommonCrypto/CommonDigest.h"

int
CC_SHA256_Init(CC_SHA256_CTX *context)
{
	EVP_MD_CTX *state = EVP_MD_CTX_new();

	context->state = NULL;
	if (state == NULL)
		return 0;
	if (EVP_DigestInit_ex(state, EVP_sha256(), NULL) != 1) {
		EVP_MD_CTX_free(state);
		return 0;
	}
	context->state = state;
	return 1;
}

int
CC_SHA256_Update(CC_SHA256_CTX *context, const void *data, CC_LONG length)
{
	if (context->state == NULL)
		return 0;
	return EVP_DigestUpdate(context->state, data, length) == 1;
}

/* Releases the context whatever happens, so a failed computation leaks
 * nothing. */
int
CC_SHA256_Final(unsigned char *digest, CC_SHA256_CTX *context)
{
	unsigned int length = 0;
	int finished;

	if (context->state == NULL)
		return 0;
	finished = EVP_DigestFinal_ex(context->state, digest, &length) == 1 &&
	    length == CC_SHA256_DIGEST_LENGTH;
	EVP_MD_CTX_free(context->state);
	context->state = NULL;
	return finished;
}
