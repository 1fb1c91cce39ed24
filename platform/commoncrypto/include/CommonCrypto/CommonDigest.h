/*
 * The SHA-256 part of CommonCrypto's digest interface, under its Darwin
 * names, so that code hashing an update archive reads the same here as on
 * macOS.
 *
 * Every function returns 1 on success and 0 on failure. A context that was
 * initialised holds a resource until CC_SHA256_Final is called on it, so a
 * caller that gives up half way still finishes the context.
 */
#ifndef CORVANTIS_COMMON_DIGEST_H
#define CORVANTIS_COMMON_DIGEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CC_LONG;

enum { CC_SHA256_DIGEST_LENGTH = 32 };

typedef struct CC_SHA256state_st {
	void *state;
} CC_SHA256_CTX;

int CC_SHA256_Init(CC_SHA256_CTX *context);
int CC_SHA256_Update(CC_SHA256_CTX *context, const void *data, CC_LONG length);
int CC_SHA256_Final(unsigned char *digest, CC_SHA256_CTX *context);

#ifdef __cplusplus
}
#endif

#endif
