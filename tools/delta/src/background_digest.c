/*
 * Hashing a file beside the work that needs its digest. A large file is
 * read three times on the apply path (the installed file, the pages of its
 * code signature, the finished file); on one thread those reads add up,
 * while the decoder only needs the result at the end. The verdict is still
 * taken before the file is accepted: background_digest_matches waits.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <CommonCrypto/CommonDigest.h>

#include "background_digest.h"

enum { READ_SIZE = 1 << 18 };

struct background_digest {
	pthread_mutex_t lock;
	pthread_cond_t advanced;
	pthread_t thread;
	int started;
	int descriptor;
	uint64_t final_bytes;
	int complete;
	int read_to_end;
	uint64_t hashed;
	int failed;
	CC_SHA256_CTX context;
	unsigned char buffer[READ_SIZE];
};

/* How far the thread may read now; waits while the writer is behind. */
static uint64_t
wait_for_bytes(struct background_digest *digest)
{
	uint64_t limit;

	pthread_mutex_lock(&digest->lock);
	while (digest->final_bytes <= digest->hashed && !digest->complete)
		pthread_cond_wait(&digest->advanced, &digest->lock);
	limit = digest->final_bytes;
	pthread_mutex_unlock(&digest->lock);
	return limit;
}

/* One read of at most READ_SIZE bytes from where the hash stands: the
 * count read, 0 at the end of the file, -1 on a failure. */
static ssize_t
read_next(struct background_digest *digest, uint64_t limit)
{
	size_t want = limit - digest->hashed < READ_SIZE ? (size_t)(limit - digest->hashed) : READ_SIZE;

	for (;;) {
		ssize_t got = pread(digest->descriptor, digest->buffer, want, (off_t)digest->hashed);

		if (got < 0 && errno == EINTR)
			continue;
		return got;
	}
}

static void *
hash_file(void *context)
{
	struct background_digest *digest = context;

	for (;;) {
		uint64_t limit = wait_for_bytes(digest);
		ssize_t got;

		if (digest->hashed >= limit)
			return NULL;
		got = read_next(digest, limit);
		if (got == 0 && digest->read_to_end)
			return NULL;
		if (got <= 0 || CC_SHA256_Update(&digest->context, digest->buffer, (CC_LONG)got) != 1) {
			digest->failed = 1;
			return NULL;
		}
		digest->hashed += (uint64_t)got;
	}
}

static struct background_digest *
start(int descriptor, uint64_t final_bytes, int complete)
{
	struct background_digest *digest = calloc(1, sizeof *digest);

	if (digest == NULL)
		return NULL;
	digest->descriptor = descriptor;
	digest->final_bytes = final_bytes;
	digest->complete = complete;
	digest->read_to_end = complete;
	if (CC_SHA256_Init(&digest->context) != 1)
		digest->failed = 1;
	pthread_mutex_init(&digest->lock, NULL);
	pthread_cond_init(&digest->advanced, NULL);
	digest->started = !digest->failed && pthread_create(&digest->thread, NULL, hash_file, digest) == 0;
	return digest;
}

struct background_digest *
background_digest_whole(int descriptor)
{
	return start(descriptor, UINT64_MAX, 1);
}

struct background_digest *
background_digest_follow(int descriptor)
{
	return start(descriptor, 0, 0);
}

void
background_digest_advance(struct background_digest *digest, uint64_t final_bytes, int complete)
{
	pthread_mutex_lock(&digest->lock);
	if (final_bytes > digest->final_bytes)
		digest->final_bytes = final_bytes;
	digest->complete = digest->complete || complete;
	pthread_cond_signal(&digest->advanced);
	pthread_mutex_unlock(&digest->lock);
}

int
background_digest_matches(struct background_digest *digest, const unsigned char *expected)
{
	unsigned char computed[CC_SHA256_DIGEST_LENGTH];
	int matches;

	background_digest_advance(digest, 0, 1);
	if (digest->started)
		pthread_join(digest->thread, NULL);
	else if (!digest->failed)
		hash_file(digest);
	matches = CC_SHA256_Final(computed, &digest->context) == 1 && !digest->failed &&
	    memcmp(computed, expected, CC_SHA256_DIGEST_LENGTH) == 0;
	pthread_cond_destroy(&digest->advanced);
	pthread_mutex_destroy(&digest->lock);
	free(digest);
	return matches;
}
