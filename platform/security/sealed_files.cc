// Sealed files hashed on the hash pool. A queued file is opened by the
// thread that hashes it, relative to its pinned parent directory, and must
// still be the entry the walk looked at (device and inode): a file
// exchanged between the walk and the hashing is refused, never hashed in
// place of the one the walk classified. Files are queued in batches: a
// full batch is hashed by a thread of its own while the walk fills the
// next, and that thread is joined before any verdict is read.
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file_access.h"
#include "hash_pool.h"
#include "sealed_files.h"

enum {
	// Files queued before the walk stops to hash them: enough for every
	// thread to stay busy past the odd large file, little enough memory.
	QUEUE_FILES = 2048,
	// Directories queued files may keep open: well below the descriptor
	// limit a process starts with, whatever else it has open.
	QUEUE_DIRECTORIES = 128,
};

enum { OUTCOME_NOT_RUN = 0, OUTCOME_MATCHES = 1, OUTCOME_DIFFERS = 2 };

/* A queued file keeps the expected hash of every type at that type's
 * size, one after another in type order: SHA-1, SHA-256, truncated
 * SHA-256 and SHA-384 together. */
enum { EXPECTED_BYTES = 120 };

struct sealed_file {
	struct pinned_directory *directory;
	char *path;                        /* owned; the name is its last component */
	dev_t device;
	ino_t inode;
	unsigned char expected[EXPECTED_BYTES];
	uint16_t name;                     /* where the name begins in path */
	uint8_t wanted;                    /* bit t: hash type t */
	uint8_t outcome;                   /* written by the thread that hashed it */
};

struct file_batch {
	struct sealed_file *files;
	size_t count;
	size_t capacity;
	struct pinned_directory *last_directory;
	size_t directories;                /* distinct runs of one directory */
	struct file_hasher **hashers;      /* the queue's, one per worker */
};

/* One batch hashes at a time, so both share the hashers. */
struct sealed_file_queue {
	struct file_batch batches[2];
	struct file_hasher *hashers[HASH_POOL_MAXIMUM_WIDTH];
	struct file_batch *filling;        /* the walk adds here */
	struct file_batch *hashing;        /* handed over, earlier in walk order; may be NULL */
	pthread_t thread;
	int running;                       /* thread hashes the handed-over batch */
};

struct pinned_directory *
pinned_directory_open(int directory)
{
	struct pinned_directory *pin = (struct pinned_directory *)calloc(1, sizeof *pin);
	if (pin == NULL)
		return NULL;
	pin->fd = fcntl(directory, F_DUPFD_CLOEXEC, 0);
	if (pin->fd < 0) {
		free(pin);
		return NULL;
	}
	pin->references = 1;
	return pin;
}

void
pinned_directory_release(struct pinned_directory *pin)
{
	if (pin == NULL || --pin->references > 0)
		return;
	close_quietly(pin->fd);
	free(pin);
}

struct sealed_file_queue *
sealed_file_queue_new(void)
{
	struct sealed_file_queue *queue = (struct sealed_file_queue *)calloc(1, sizeof *queue);
	if (queue == NULL)
		return NULL;
	queue->batches[0].hashers = queue->batches[1].hashers = queue->hashers;
	queue->filling = &queue->batches[0];
	return queue;
}

/* Where type's expected hash lies in a queued file's record. */
static size_t
expected_at(int type)
{
	size_t at = 0;
	for (int t = 1; t < type; t++)
		at += digest_size(t);
	return at;
}

static void
release_files(struct file_batch *batch)
{
	for (size_t i = 0; i < batch->count; i++) {
		pinned_directory_release(batch->files[i].directory);
		free(batch->files[i].path);
	}
	batch->count = 0;
	batch->last_directory = NULL;
	batch->directories = 0;
}

static void
wait_for_hashing(struct sealed_file_queue *queue)
{
	if (!queue->running)
		return;
	pthread_join(queue->thread, NULL);
	queue->running = 0;
}

void
sealed_file_queue_free(struct sealed_file_queue *queue)
{
	if (queue == NULL)
		return;
	wait_for_hashing(queue);
	for (unsigned b = 0; b < 2; b++) {
		release_files(&queue->batches[b]);
		free(queue->batches[b].files);
	}
	for (unsigned i = 0; i < HASH_POOL_MAXIMUM_WIDTH; i++)
		file_hasher_free(queue->hashers[i]);
	free(queue);
}

static int
make_room(struct file_batch *batch)
{
	size_t capacity = batch->capacity == 0 ? 64 : batch->capacity * 2;
	struct sealed_file *grown;
	if (batch->count < batch->capacity)
		return 1;
	grown = (struct sealed_file *)realloc(batch->files, capacity * sizeof *grown);
	if (grown == NULL)
		return 0;
	batch->files = grown;
	batch->capacity = capacity;
	return 1;
}

int
sealed_file_queue_add(struct sealed_file_queue *queue, struct pinned_directory *directory, const char *name,
    const char *path, const struct stat *looked, const int wanted[HASH_TYPE_LIMIT],
    const unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	struct file_batch *batch = queue->filling;
	struct sealed_file *file;
	size_t path_length = strlen(path), name_length = strlen(name);
	if (name_length > path_length || path_length - name_length > UINT16_MAX || !make_room(batch))
		return 0;
	file = &batch->files[batch->count];
	memset(file, 0, sizeof *file);
	file->path = strdup(path);
	if (file->path == NULL)
		return 0;
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		if (!wanted[t])
			continue;
		if (expected_at(t) + digest_size(t) > sizeof file->expected) {
			free(file->path);
			return 0;
		}
		file->wanted |= (uint8_t)(1u << t);
		memcpy(file->expected + expected_at(t), expected[t], digest_size(t));
	}
	file->name = (uint16_t)(path_length - name_length);
	file->directory = directory;
	directory->references++;
	file->device = looked->st_dev;
	file->inode = looked->st_ino;
	if (batch->last_directory != directory) {
		batch->last_directory = directory;
		batch->directories++;
	}
	batch->count++;
	return 1;
}

int
sealed_file_queue_full(const struct sealed_file_queue *queue)
{
	return queue->filling->count >= QUEUE_FILES || queue->filling->directories >= QUEUE_DIRECTORIES;
}

int
sealed_file_queue_empty(const struct sealed_file_queue *queue)
{
	return queue->filling->count == 0 && queue->hashing == NULL;
}

static int
file_matches(const struct sealed_file *file, struct file_hasher *hasher)
{
	unsigned char hashes[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE];
	int wanted[HASH_TYPE_LIMIT];
	struct stat looked;
	int fd, ok;
	for (int t = 0; t < HASH_TYPE_LIMIT; t++)
		wanted[t] = (file->wanted >> t) & 1;
	memset(&looked, 0, sizeof looked);
	looked.st_mode = S_IFREG;
	looked.st_dev = file->device;
	looked.st_ino = file->inode;
	fd = open_looked(file->directory->fd, file->path + file->name, &looked, O_RDONLY);
	if (fd < 0)
		return 0;
	// Same device and inode as the regular file looked at: the same file.
	ok = file_hasher_digest(hasher, fd, wanted, hashes);
	close_quietly(fd);
	for (int t = 1; ok && t < HASH_TYPE_LIMIT; t++)
		ok = !wanted[t] || memcmp(hashes[t], file->expected + expected_at(t), digest_size(t)) == 0;
	return ok;
}

static int
hash_queued_file(size_t index, unsigned worker, void *context)
{
	struct file_batch *batch = (struct file_batch *)context;
	struct sealed_file *file = &batch->files[index];
	// Each worker number belongs to one thread during a run.
	if (batch->hashers[worker] == NULL)
		batch->hashers[worker] = file_hasher_new();
	file->outcome = batch->hashers[worker] != NULL && file_matches(file, batch->hashers[worker]) ?
	    OUTCOME_MATCHES : OUTCOME_DIFFERS;
	return file->outcome == OUTCOME_MATCHES;
}

static void
hash_batch(struct file_batch *batch)
{
	if (batch->count > 0)
		hash_pool_run(batch->count, hash_pool_width(), hash_queued_file, batch);
}

static void *
hashing_main(void *data)
{
	hash_batch((struct file_batch *)data);
	return NULL;
}

/* The pool takes jobs in index order and stops taking them after one
 * fails, so every file before a failed one was hashed: the first that did
 * not match is the first in walk order. Empties the batch. */
static int
batch_verdict(struct file_batch *batch, char *differing, size_t size)
{
	int ok = 1;
	for (size_t i = 0; ok && i < batch->count; i++) {
		if (batch->files[i].outcome == OUTCOME_MATCHES)
			continue;
		snprintf(differing, size, "%s", batch->files[i].path);
		ok = 0;
	}
	release_files(batch);
	return ok;
}

static int
handed_over_verdict(struct sealed_file_queue *queue, char *differing, size_t size)
{
	int ok;
	if (queue->hashing == NULL)
		return 1;
	wait_for_hashing(queue);
	ok = batch_verdict(queue->hashing, differing, size);
	queue->hashing = NULL;
	return ok;
}

int
sealed_file_queue_hand_over(struct sealed_file_queue *queue, char *differing, size_t size)
{
	struct file_batch *full = queue->filling;
	if (!handed_over_verdict(queue, differing, size))
		return 0;
	queue->filling = full == &queue->batches[0] ? &queue->batches[1] : &queue->batches[0];
	queue->hashing = full;
	// Without a thread the batch is hashed here; the walk just waits.
	if (pthread_create(&queue->thread, NULL, hashing_main, full) == 0)
		queue->running = 1;
	else
		hash_batch(full);
	return 1;
}

int
sealed_file_queue_settle(struct sealed_file_queue *queue, char *differing, size_t size)
{
	if (!handed_over_verdict(queue, differing, size)) {
		release_files(queue->filling);
		return 0;
	}
	hash_batch(queue->filling);
	return batch_verdict(queue->filling, differing, size);
}
