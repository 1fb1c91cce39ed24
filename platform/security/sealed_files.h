/*
 * The regular files of a resource seal, hashed on the hash pool. The seal
 * walk stays in one thread and queues each sealed file it meets, with the
 * hashes the seal holds for it; settling the queue hashes every queued
 * file on the pool and names the first one, in the order queued, whose
 * content differs, so that the verdict is the one a walk hashing each file
 * in turn would give.
 */
#ifndef CORVANTIS_SECURITY_SEALED_FILES_H
#define CORVANTIS_SECURITY_SEALED_FILES_H

#include <stddef.h>
#include <sys/stat.h>

#include "digest.h"

/* A directory of the walk, kept open while queued files name it. */
struct pinned_directory {
	int fd;
	unsigned references;
};

/* A new pin on a duplicate of directory; NULL on failure. */
struct pinned_directory *pinned_directory_open(int directory);
void pinned_directory_release(struct pinned_directory *pin);

struct sealed_file_queue;

struct sealed_file_queue *sealed_file_queue_new(void);
void sealed_file_queue_free(struct sealed_file_queue *queue);

/* Queues the regular file name in directory, as looked at by the walk
 * (looked), with the expected hash of each type set in wanted. path names
 * it in reports. 1 on success. */
int sealed_file_queue_add(struct sealed_file_queue *queue, struct pinned_directory *directory, const char *name,
    const char *path, const struct stat *looked, const int wanted[HASH_TYPE_LIMIT],
    const unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE]);

/* 1 when the walk should call sealed_file_queue_hand_over now: once
 * enough files are queued for hashing to start, and afterwards whenever
 * the files in flight reach their bound. */
int sealed_file_queue_full(const struct sealed_file_queue *queue);

/* 1 when nothing is queued and no file read back differed. */
int sealed_file_queue_empty(const struct sealed_file_queue *queue);

/* Hands the files queued so far, and every file queued after, to threads
 * that hash them while the walk goes on queueing; waits while the files
 * in flight are at their bound. 1 when the files read back so far all
 * matched; otherwise 0, with the path of the first that did not in
 * differing (size bytes). */
int sealed_file_queue_hand_over(struct sealed_file_queue *queue, char *differing, size_t size);

/* Hashes every queued file and empties the queue. 1 when each is still the
 * file looked at and matches; otherwise 0, with the path of the first
 * queued one that does not in differing (size bytes). */
int sealed_file_queue_settle(struct sealed_file_queue *queue, char *differing, size_t size);

#endif
