// Sealed files hashed on the hash pool. A queued file is opened by the
// thread that hashes it, relative to its pinned parent directory, and must
// still be the entry the walk looked at (device and inode): a file
// exchanged between the walk and the hashing is refused, never hashed in
// place of the one the walk classified. Once the walk hands files over, one
// run of the pool stays for the rest of the walk and takes each file as it
// is queued, so hashing starts with the first file and never waits for a
// batch to fill; the walk reads the outcomes back in queue order and only
// waits when the files in flight reach their bound.
#include <fcntl.h>
#include <limits.h>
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
	// Files queued and not yet read back: enough for every thread to stay
	// busy past the odd large file, little enough memory.
	QUEUE_FILES = 2048,
	// Directories queued files may keep open: well below the descriptor
	// limit a process starts with, whatever else it has open.
	QUEUE_DIRECTORIES = 128,
	// Files queued between wake-ups of sleeping workers: a wake-up per
	// file would cost the walk more than small files cost to hash.
	WAKE_FILES = 32,
	// Files queued before hashing starts: a small bundle is looked at whole
	// before any of its files is read, a large one starts its threads
	// while most of the walk is still ahead.
	FIRST_HAND_OVER = QUEUE_FILES / 2,
};

enum { OUTCOME_NOT_RUN = 0, OUTCOME_MATCHES = 1, OUTCOME_DIFFERS = 2, OUTCOME_SKIPPED = 3 };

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
	uint8_t outcome;                   /* atomic: written by the thread that hashed it */
	uint8_t new_directory;             /* the first of a run of files in one directory */
};

/* Files are numbered in queue order; file n lives in slot n % QUEUE_FILES
 * from its queueing until the walk reads its outcome back. Only the walk's
 * thread adds, reads back and touches the pins; the pool's threads read a
 * queued file and write its outcome. */
struct sealed_file_queue {
	struct sealed_file *files;
	size_t added;                      /* atomic */
	size_t read_back;                  /* the walk's: outcomes read so far */
	size_t start;                      /* the first file no pool run has taken */
	size_t differs_at;                 /* the lowest file found to differ, atomic */
	size_t directories;                /* runs of one directory not yet read back */
	struct pinned_directory *last_directory;
	int closed;                        /* under lock: no more files for the run */
	unsigned workers_waiting;          /* atomic, raised under lock */
	int walk_waiting;                  /* atomic, raised under lock */
	int streaming;                     /* thread runs the pool over files as they come */
	int verdict;                       /* 0 once a file read back differed */
	char differing[PATH_MAX];
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t queued;             /* a file was added or the run closed */
	pthread_cond_t hashed;             /* an outcome was written */
	struct file_hasher *hashers[HASH_POOL_MAXIMUM_WIDTH];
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
	queue->files = (struct sealed_file *)calloc(QUEUE_FILES, sizeof *queue->files);
	if (queue->files == NULL) {
		free(queue);
		return NULL;
	}
	queue->differs_at = SIZE_MAX;
	queue->verdict = 1;
	pthread_mutex_init(&queue->lock, NULL);
	pthread_cond_init(&queue->queued, NULL);
	pthread_cond_init(&queue->hashed, NULL);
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

/* One job of a pool run: file start + index, waited for until it is
 * queued. 0 only once the run is closed and the file never will be, which
 * ends the run; a file after one that differs is skipped, not hashed. */
static int
hash_queued_file(size_t index, unsigned worker, void *context)
{
	struct sealed_file_queue *queue = (struct sealed_file_queue *)context;
	size_t number = queue->start + index;
	struct sealed_file *file = &queue->files[number % QUEUE_FILES];
	uint8_t outcome = OUTCOME_SKIPPED;
	// The lock is only taken to sleep: a file queued while a worker sleeps
	// either is seen by its check under the lock, or sees it waiting.
	if (number >= __atomic_load_n(&queue->added, __ATOMIC_SEQ_CST)) {
		pthread_mutex_lock(&queue->lock);
		__atomic_fetch_add(&queue->workers_waiting, 1, __ATOMIC_SEQ_CST);
		while (number >= __atomic_load_n(&queue->added, __ATOMIC_SEQ_CST) && !queue->closed)
			pthread_cond_wait(&queue->queued, &queue->lock);
		__atomic_fetch_sub(&queue->workers_waiting, 1, __ATOMIC_SEQ_CST);
		if (number >= __atomic_load_n(&queue->added, __ATOMIC_SEQ_CST)) {
			pthread_mutex_unlock(&queue->lock);
			return 0;
		}
		pthread_mutex_unlock(&queue->lock);
	}
	if (number < __atomic_load_n(&queue->differs_at, __ATOMIC_RELAXED)) {
		// Each worker number belongs to one thread during a run.
		if (queue->hashers[worker] == NULL)
			queue->hashers[worker] = file_hasher_new();
		outcome = queue->hashers[worker] != NULL && file_matches(file, queue->hashers[worker]) ?
		    OUTCOME_MATCHES : OUTCOME_DIFFERS;
	}
	if (outcome == OUTCOME_DIFFERS) {
		size_t lowest = __atomic_load_n(&queue->differs_at, __ATOMIC_RELAXED);
		while (number < lowest && !__atomic_compare_exchange_n(&queue->differs_at, &lowest, number, 1,
		    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			;
	}
	__atomic_store_n(&file->outcome, outcome, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&queue->walk_waiting, __ATOMIC_SEQ_CST)) {
		pthread_mutex_lock(&queue->lock);
		pthread_cond_signal(&queue->hashed);
		pthread_mutex_unlock(&queue->lock);
	}
	return 1;
}

/* Pool runs take jobs in index order, so by the time a job finds the run
 * closed every file queued before was taken, and is hashed when the run
 * returns. */
static void
hash_from_start(struct sealed_file_queue *queue, size_t count)
{
	hash_pool_run(count, hash_pool_width(), hash_queued_file, queue);
}

static void *
streaming_main(void *data)
{
	hash_from_start((struct sealed_file_queue *)data, SIZE_MAX);
	return NULL;
}

/* Ends the streaming run, if any: every file queued was hashed after. */
static void
stop_streaming(struct sealed_file_queue *queue)
{
	if (!queue->streaming)
		return;
	pthread_mutex_lock(&queue->lock);
	queue->closed = 1;
	pthread_cond_broadcast(&queue->queued);
	pthread_mutex_unlock(&queue->lock);
	pthread_join(queue->thread, NULL);
	queue->streaming = 0;
	queue->closed = 0;
	queue->start = queue->added;
}

static void
wake_workers(struct sealed_file_queue *queue)
{
	if (__atomic_load_n(&queue->workers_waiting, __ATOMIC_SEQ_CST) == 0)
		return;
	pthread_mutex_lock(&queue->lock);
	pthread_cond_broadcast(&queue->queued);
	pthread_mutex_unlock(&queue->lock);
}

static void
release_file(struct sealed_file_queue *queue, struct sealed_file *file)
{
	if (file->new_directory)
		queue->directories--;
	pinned_directory_release(file->directory);
	free(file->path);
	file->directory = NULL;
	file->path = NULL;
}

/* Reads back, in queue order, the outcomes written so far.
 * Files are numbered in queue order and one is skipped only after an
 * earlier one differed, so the first that did not match is the first in
 * walk order. */
static void
read_back(struct sealed_file_queue *queue)
{
	while (queue->read_back < queue->added) {
		struct sealed_file *file = &queue->files[queue->read_back % QUEUE_FILES];
		if (__atomic_load_n(&file->outcome, __ATOMIC_SEQ_CST) == OUTCOME_NOT_RUN)
			return;
		if (file->outcome != OUTCOME_MATCHES && queue->verdict) {
			snprintf(queue->differing, sizeof queue->differing, "%s", file->path);
			queue->verdict = 0;
		}
		release_file(queue, file);
		queue->read_back++;
	}
}

static int
verdict(const struct sealed_file_queue *queue, char *differing, size_t size)
{
	if (!queue->verdict)
		snprintf(differing, size, "%s", queue->differing);
	return queue->verdict;
}

/* 1 when another file fits among those not read back. */
static int
has_room(const struct sealed_file_queue *queue)
{
	return queue->added - queue->read_back < QUEUE_FILES && queue->directories < QUEUE_DIRECTORIES;
}

/* A walk that waited for room waits until half the bound is free: waking
 * it for every file hashed costs more than the files when they are small. */
static int
has_half_room(const struct sealed_file_queue *queue)
{
	return queue->added - queue->read_back <= QUEUE_FILES / 2 && queue->directories <= QUEUE_DIRECTORIES / 2;
}

void
sealed_file_queue_free(struct sealed_file_queue *queue)
{
	if (queue == NULL)
		return;
	stop_streaming(queue);
	if (queue->start < queue->added) {
		// Never hashed: nothing more to know about them.
		__atomic_store_n(&queue->differs_at, 0, __ATOMIC_RELAXED);
		hash_from_start(queue, queue->added - queue->start);
	}
	read_back(queue);
	for (unsigned i = 0; i < HASH_POOL_MAXIMUM_WIDTH; i++)
		file_hasher_free(queue->hashers[i]);
	pthread_cond_destroy(&queue->hashed);
	pthread_cond_destroy(&queue->queued);
	pthread_mutex_destroy(&queue->lock);
	free(queue->files);
	free(queue);
}

int
sealed_file_queue_add(struct sealed_file_queue *queue, struct pinned_directory *directory, const char *name,
    const char *path, const struct stat *looked, const int wanted[HASH_TYPE_LIMIT],
    const unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	struct sealed_file *file;
	size_t path_length = strlen(path), name_length = strlen(name);
	if (name_length > path_length || path_length - name_length > UINT16_MAX || !has_room(queue))
		return 0;
	// The slot is the walk's until the file is counted in added.
	file = &queue->files[queue->added % QUEUE_FILES];
	memset(file, 0, sizeof *file);
	file->path = strdup(path);
	if (file->path == NULL)
		return 0;
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		if (!wanted[t])
			continue;
		if (expected_at(t) + digest_size(t) > sizeof file->expected) {
			free(file->path);
			file->path = NULL;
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
	if (queue->last_directory != directory) {
		queue->last_directory = directory;
		file->new_directory = 1;
		queue->directories++;
	}
	__atomic_store_n(&queue->added, queue->added + 1, __ATOMIC_SEQ_CST);
	if (queue->added % WAKE_FILES == 0)
		wake_workers(queue);
	read_back(queue);
	return 1;
}

int
sealed_file_queue_full(const struct sealed_file_queue *queue)
{
	if (!queue->streaming && queue->added - queue->start >= FIRST_HAND_OVER)
		return 1;
	return !has_room(queue);
}

int
sealed_file_queue_empty(const struct sealed_file_queue *queue)
{
	// A file read back as it was queued may have differed: not settled yet.
	return queue->added == queue->read_back && queue->verdict;
}

int
sealed_file_queue_hand_over(struct sealed_file_queue *queue, char *differing, size_t size)
{
	if (!queue->streaming) {
		// Without a thread the files so far are hashed here; the walk waits.
		if (pthread_create(&queue->thread, NULL, streaming_main, queue) == 0)
			queue->streaming = 1;
		else
			hash_from_start(queue, queue->added - queue->start);
		if (!queue->streaming)
			queue->start = queue->added;
	}
	read_back(queue);
	if (queue->streaming && queue->verdict && !has_room(queue)) {
		// The files queued since the last wake-up are among those waited for.
		wake_workers(queue);
		pthread_mutex_lock(&queue->lock);
		__atomic_store_n(&queue->walk_waiting, 1, __ATOMIC_SEQ_CST);
		read_back(queue);
		while (queue->verdict && !has_half_room(queue)) {
			pthread_cond_wait(&queue->hashed, &queue->lock);
			read_back(queue);
		}
		__atomic_store_n(&queue->walk_waiting, 0, __ATOMIC_SEQ_CST);
		pthread_mutex_unlock(&queue->lock);
	}
	return verdict(queue, differing, size);
}

int
sealed_file_queue_settle(struct sealed_file_queue *queue, char *differing, size_t size)
{
	int ok;
	stop_streaming(queue);
	if (queue->start < queue->added) {
		hash_from_start(queue, queue->added - queue->start);
		queue->start = queue->added;
	}
	read_back(queue);
	ok = verdict(queue, differing, size);
	// The queue starts afresh for files queued after.
	queue->verdict = 1;
	queue->differs_at = SIZE_MAX;
	queue->last_directory = NULL;
	return ok;
}
