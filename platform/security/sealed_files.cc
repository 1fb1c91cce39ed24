// Sealed files hashed on the hash pool. A queued file is opened by the
// thread that hashes it, relative to its pinned parent directory, and must
// still be the entry the walk looked at (device and inode): a file
// exchanged between the walk and the hashing is refused, never hashed in
// place of the one the walk classified.
#include <fcntl.h>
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

struct sealed_file {
	struct pinned_directory *directory;
	char *path;                        /* owned; the name is its last component */
	const char *name;
	dev_t device;
	ino_t inode;
	int wanted[HASH_TYPE_LIMIT];
	unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE];
	int outcome;                       /* written by the thread that hashed it */
};

struct sealed_file_queue {
	struct sealed_file *files;
	size_t count;
	size_t capacity;
	struct pinned_directory *last_directory;
	size_t directories;                /* distinct runs of one directory */
	struct file_hasher *hashers[HASH_POOL_MAXIMUM_WIDTH];   /* one per worker */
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
	return (struct sealed_file_queue *)calloc(1, sizeof(struct sealed_file_queue));
}

static void
release_files(struct sealed_file_queue *queue)
{
	for (size_t i = 0; i < queue->count; i++) {
		pinned_directory_release(queue->files[i].directory);
		free(queue->files[i].path);
	}
	queue->count = 0;
	queue->last_directory = NULL;
	queue->directories = 0;
}

void
sealed_file_queue_free(struct sealed_file_queue *queue)
{
	if (queue == NULL)
		return;
	release_files(queue);
	for (unsigned i = 0; i < HASH_POOL_MAXIMUM_WIDTH; i++)
		file_hasher_free(queue->hashers[i]);
	free(queue->files);
	free(queue);
}

static int
make_room(struct sealed_file_queue *queue)
{
	size_t capacity = queue->capacity == 0 ? 64 : queue->capacity * 2;
	struct sealed_file *grown;
	if (queue->count < queue->capacity)
		return 1;
	grown = (struct sealed_file *)realloc(queue->files, capacity * sizeof *grown);
	if (grown == NULL)
		return 0;
	queue->files = grown;
	queue->capacity = capacity;
	return 1;
}

int
sealed_file_queue_add(struct sealed_file_queue *queue, struct pinned_directory *directory, const char *name,
    const char *path, const struct stat *looked, const int wanted[HASH_TYPE_LIMIT],
    const unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	struct sealed_file *file;
	size_t path_length = strlen(path), name_length = strlen(name);
	if (name_length > path_length || !make_room(queue))
		return 0;
	file = &queue->files[queue->count];
	memset(file, 0, sizeof *file);
	file->path = strdup(path);
	if (file->path == NULL)
		return 0;
	file->name = file->path + (path_length - name_length);
	file->directory = directory;
	directory->references++;
	file->device = looked->st_dev;
	file->inode = looked->st_ino;
	memcpy(file->wanted, wanted, sizeof file->wanted);
	memcpy(file->expected, expected, sizeof file->expected);
	if (queue->last_directory != directory) {
		queue->last_directory = directory;
		queue->directories++;
	}
	queue->count++;
	return 1;
}

int
sealed_file_queue_full(const struct sealed_file_queue *queue)
{
	return queue->count >= QUEUE_FILES || queue->directories >= QUEUE_DIRECTORIES;
}

int
sealed_file_queue_empty(const struct sealed_file_queue *queue)
{
	return queue->count == 0;
}

static int
file_matches(const struct sealed_file *file, struct file_hasher *hasher)
{
	unsigned char hashes[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE];
	struct stat looked;
	int fd, ok;
	memset(&looked, 0, sizeof looked);
	looked.st_mode = S_IFREG;
	looked.st_dev = file->device;
	looked.st_ino = file->inode;
	fd = open_looked(file->directory->fd, file->name, &looked, O_RDONLY);
	if (fd < 0)
		return 0;
	// Same device and inode as the regular file looked at: the same file.
	ok = file_hasher_digest(hasher, fd, file->wanted, hashes);
	close_quietly(fd);
	for (int t = 1; ok && t < HASH_TYPE_LIMIT; t++)
		ok = !file->wanted[t] || memcmp(hashes[t], file->expected[t], digest_size(t)) == 0;
	return ok;
}

static int
hash_queued_file(size_t index, unsigned worker, void *context)
{
	struct sealed_file_queue *queue = (struct sealed_file_queue *)context;
	struct sealed_file *file = &queue->files[index];
	// Each worker number belongs to one thread during a run.
	if (queue->hashers[worker] == NULL)
		queue->hashers[worker] = file_hasher_new();
	file->outcome = queue->hashers[worker] != NULL && file_matches(file, queue->hashers[worker]) ?
	    OUTCOME_MATCHES : OUTCOME_DIFFERS;
	return file->outcome == OUTCOME_MATCHES;
}

/* The pool takes jobs in index order and stops taking them after one
 * fails, so every file before a failed one was hashed: the first that did
 * not match is the first in walk order. */
int
sealed_file_queue_settle(struct sealed_file_queue *queue, char *differing, size_t size)
{
	int ok = 1;
	if (queue->count == 0)
		return 1;
	hash_pool_run(queue->count, hash_pool_width(), hash_queued_file, queue);
	for (size_t i = 0; ok && i < queue->count; i++) {
		if (queue->files[i].outcome == OUTCOME_MATCHES)
			continue;
		snprintf(differing, size, "%s", queue->files[i].path);
		ok = 0;
	}
	release_files(queue);
	return ok;
}
