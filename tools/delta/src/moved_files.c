/*
 * Matching new files to old ones by content, for files moved or renamed
 * between two versions of a bundle. Each road is a sorted index searched
 * by halves, so that 65536 files on both sides cost a few sorts and not a
 * comparison of every pair. Names are compared from their end: a file in a
 * renamed folder keeps the components below the folder, so among the old
 * files of its base name the one that shares most of them is its origin,
 * and sorting the paths by their components in reverse order puts it next
 * to where the new path would go.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "moved_files.h"

enum {
	MAXIMUM_PATH = DELTA_NAME_BUFFER_SIZE * 2,
	/* A similar size is within an eighth of the new file's, and only so
	 * many old files of such sizes are looked at: among thousands of
	 * files of about one size the nearest few are as good as any. */
	SIMILAR_SIZE_SHARE = 8,
	SIMILAR_CANDIDATES = 256,
	/* Below this a patch from an unrelated file of about the same size
	 * saves nothing over compressing the new one. */
	SIMILAR_MINIMUM_SIZE = 4096,
	/* Old paths looked at on either side of where a new one would be
	 * sorted among them: those sharing its last components all lie
	 * there, the nearest first. */
	NAME_NEIGHBOURS = 64,
	EXECUTABLE_BITS = 0111,
};

struct old_file {
	char *inner_path;
	char *reversed; /* inner_path's components, last first */
	uint64_t size;
	unsigned mode;
	int vanished; /* the new bundle has nothing at its path */
	unsigned char digest[DELTA_DIGEST_SIZE];
};

struct old_files {
	struct old_file *files;
	size_t count;
	size_t capacity;
	size_t *by_size;   /* indexes of the vanished files, smaller sizes first */
	size_t vanished_count;
	size_t *by_name;   /* indexes, by reversed path */
	size_t *by_digest; /* indexes of the hashed files, by size and digest */
	size_t hashed_count;
	const char *old_root;
	const char *new_root;
};

static const char *
base_name_of(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash ? slash + 1 : path;
}

/* "a/b/c" as "c/b/a", into out of size bytes (at least the path's). */
static void
reverse_components(const char *path, char *out)
{
	size_t length = strlen(path), used = 0;

	while (length > 0) {
		size_t start = length;

		while (start > 0 && path[start - 1] != '/')
			start--;
		if (used > 0)
			out[used++] = '/';
		memcpy(out + used, path + start, length - start);
		used += length - start;
		length = start > 0 ? start - 1 : 0;
	}
	out[used] = '\0';
}

/* Bytes of the whole leading components two reversed paths share: 0 when
 * not even the base names agree. */
static size_t
shared_components(const char *a, const char *b)
{
	size_t shared = 0, i = 0;

	for (;; i++) {
		int a_ends = a[i] == '/' || a[i] == '\0', b_ends = b[i] == '/' || b[i] == '\0';

		if (a_ends && b_ends)
			shared = i;
		if (a[i] != b[i] || a[i] == '\0')
			return shared;
	}
}

/* A new file being matched, with its reversed path. */
struct wanted {
	const struct moved_file *moved;
	char reversed[DELTA_NAME_BUFFER_SIZE];
};

static int
add_old_file(struct old_files *index, const char *inner_path, const struct stat *status)
{
	char new_path[MAXIMUM_PATH];
	struct stat new_status;
	struct old_file *file;

	if (index->count == index->capacity) {
		size_t capacity = index->capacity ? 2 * index->capacity : 256;
		struct old_file *grown = realloc(index->files, capacity * sizeof *grown);

		if (grown == NULL)
			return 0;
		index->files = grown;
		index->capacity = capacity;
	}
	file = &index->files[index->count];
	memset(file, 0, sizeof *file);
	if ((file->inner_path = strdup(inner_path)) == NULL)
		return 0;
	if ((file->reversed = malloc(strlen(inner_path) + 1)) == NULL) {
		free(file->inner_path);
		return 0;
	}
	reverse_components(inner_path, file->reversed);
	file->size = (uint64_t)status->st_size;
	file->mode = status->st_mode & 07777;
	if (snprintf(new_path, sizeof new_path, "%s/%s", index->new_root, inner_path) >= (int)sizeof new_path)
		return 0;
	file->vanished = lstat(new_path, &new_status) != 0;
	index->count++;
	return 1;
}

static int walk_old(struct old_files *index, const char *root, const char *inner);

static int
visit(struct old_files *index, const char *root, const char *inner)
{
	char full[MAXIMUM_PATH];
	struct stat status;

	if (snprintf(full, sizeof full, "%s/%s", root, inner) >= (int)sizeof full)
		return 1; /* beyond any name a delta holds: not a source */
	if (lstat(full, &status) != 0)
		return 0;
	if (S_ISDIR(status.st_mode))
		return walk_old(index, root, inner);
	return !S_ISREG(status.st_mode) || add_old_file(index, inner, &status);
}

/* The old bundle's regular files below inner ("" for the root). */
static int
walk_old(struct old_files *index, const char *root, const char *inner)
{
	char path[MAXIMUM_PATH];
	DIR *listing;
	struct dirent *entry;
	int walked = 1;

	if (snprintf(path, sizeof path, "%s/%s", root, inner) >= (int)sizeof path)
		return 1;
	if ((listing = opendir(path)) == NULL)
		return 0;
	while (walked && (entry = readdir(listing)) != NULL) {
		char child[MAXIMUM_PATH];

		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		if (snprintf(child, sizeof child, "%s%s%s", inner, *inner ? "/" : "", entry->d_name) >= (int)sizeof child)
			continue;
		walked = visit(index, root, child);
	}
	closedir(listing);
	return walked;
}

/* qsort has no context argument: the index being sorted. */
static const struct old_files *sorting;

static int
compare_sizes(uint64_t a, uint64_t b)
{
	return a < b ? -1 : a > b;
}

static int
by_size(const void *a, const void *b)
{
	const struct old_file *left = &sorting->files[*(const size_t *)a], *right = &sorting->files[*(const size_t *)b];

	return compare_sizes(left->size, right->size);
}

static int
by_name(const void *a, const void *b)
{
	const struct old_file *left = &sorting->files[*(const size_t *)a], *right = &sorting->files[*(const size_t *)b];

	return strcmp(left->reversed, right->reversed);
}

static int
by_digest(const void *a, const void *b)
{
	const struct old_file *left = &sorting->files[*(const size_t *)a], *right = &sorting->files[*(const size_t *)b];
	int sizes = compare_sizes(left->size, right->size);

	return sizes != 0 ? sizes : memcmp(left->digest, right->digest, DELTA_DIGEST_SIZE);
}

static size_t *
sorted_indexes(const struct old_files *index, int (*order)(const void *, const void *))
{
	size_t *indexes = calloc(index->count ? index->count : 1, sizeof *indexes);

	if (indexes == NULL)
		return NULL;
	for (size_t i = 0; i < index->count; i++)
		indexes[i] = i;
	sorting = index;
	qsort(indexes, index->count, sizeof *indexes, order);
	return indexes;
}

struct old_files *
old_files_index(const char *old_root, const char *new_root)
{
	struct old_files *index = calloc(1, sizeof *index);

	if (index == NULL)
		return NULL;
	index->old_root = old_root;
	index->new_root = new_root;
	if (!walk_old(index, old_root, "") || (index->by_size = sorted_indexes(index, by_size)) == NULL ||
	    (index->by_name = sorted_indexes(index, by_name)) == NULL) {
		old_files_release(index);
		return NULL;
	}
	/* Only what the new bundle lacks is a candidate by size. */
	for (size_t i = 0; i < index->count; i++)
		if (index->files[index->by_size[i]].vanished)
			index->by_size[index->vanished_count++] = index->by_size[i];
	return index;
}

void
old_files_release(struct old_files *index)
{
	if (index == NULL)
		return;
	for (size_t i = 0; i < index->count; i++) {
		free(index->files[i].inner_path);
		free(index->files[i].reversed);
	}
	free(index->files);
	free(index->by_size);
	free(index->by_name);
	free(index->by_digest);
	free(index);
}

/* Orders of the three roads, each as "file comes before what is looked
 * for". */
static int
smaller(const struct old_file *file, const void *key)
{
	return file->size < *(const uint64_t *)key;
}

static int
smaller_or_lower_digest(const struct old_file *file, const void *key)
{
	const struct moved_file *moved = key;

	if (file->size != moved->size)
		return file->size < moved->size;
	return memcmp(file->digest, moved->digest, DELTA_DIGEST_SIZE) < 0;
}

static int
earlier_reversed(const struct old_file *file, const void *key)
{
	return strcmp(file->reversed, key) < 0;
}

/* The first position of order (count indexes sorted by precedes) whose
 * file does not come before key. */
static size_t
first_not_before(const struct old_files *index, const size_t *order, size_t count,
    int (*precedes)(const struct old_file *, const void *), const void *key)
{
	size_t low = 0, high = count;

	while (low < high) {
		size_t middle = low + (high - low) / 2;

		if (precedes(&index->files[order[middle]], key))
			low = middle + 1;
		else
			high = middle;
	}
	return low;
}

static int
compare_moved_sizes(const void *a, const void *b)
{
	return compare_sizes(*(const uint64_t *)a, *(const uint64_t *)b);
}

/* Hashes every old file whose size a new file has, and sorts those by
 * size and digest. */
static int
hash_candidates(struct old_files *index, const struct moved_file *moved, size_t count, file_digest_function digest_of)
{
	uint64_t *sizes = calloc(count ? count : 1, sizeof *sizes);
	char path[MAXIMUM_PATH];
	int hashed = sizes != NULL && (index->by_digest = calloc(index->count ? index->count : 1, sizeof(size_t))) != NULL;

	for (size_t i = 0; hashed && i < count; i++)
		sizes[i] = moved[i].size;
	if (hashed)
		qsort(sizes, count, sizeof *sizes, compare_moved_sizes);
	for (size_t i = 0; hashed && i < index->count; i++) {
		struct old_file *file = &index->files[i];

		if (count == 0 || bsearch(&file->size, sizes, count, sizeof *sizes, compare_moved_sizes) == NULL)
			continue;
		hashed = snprintf(path, sizeof path, "%s/%s", index->old_root, file->inner_path) < (int)sizeof path &&
		    digest_of(path, file->digest);
		index->by_digest[index->hashed_count++] = i;
	}
	free(sizes);
	if (hashed) {
		sorting = index;
		qsort(index->by_digest, index->hashed_count, sizeof *index->by_digest, by_digest);
	}
	return hashed;
}

static uint64_t
distance(uint64_t a, uint64_t b)
{
	return a > b ? a - b : b - a;
}

/* Of two candidates, the one sharing more of the new path's last
 * components, then one that vanished from the new bundle, then the one
 * nearer in size. */
static int
better(const struct old_file *candidate, const struct old_file *best, const struct wanted *wanted)
{
	size_t candidate_shared, best_shared;

	if (best == NULL)
		return 1;
	candidate_shared = shared_components(candidate->reversed, wanted->reversed);
	best_shared = shared_components(best->reversed, wanted->reversed);
	if (candidate_shared != best_shared)
		return candidate_shared > best_shared;
	if (candidate->vanished != best->vanished)
		return candidate->vanished;
	return distance(candidate->size, wanted->moved->size) < distance(best->size, wanted->moved->size);
}

/* An old file of the same bytes. */
static const struct old_file *
same_digest(const struct old_files *index, const struct wanted *wanted)
{
	const struct moved_file *moved = wanted->moved;
	size_t start = first_not_before(index, index->by_digest, index->hashed_count, smaller_or_lower_digest, moved);
	const struct old_file *best = NULL;

	for (size_t i = start; i < index->hashed_count; i++) {
		const struct old_file *file = &index->files[index->by_digest[i]];

		if (file->size != moved->size || memcmp(file->digest, moved->digest, DELTA_DIGEST_SIZE) != 0)
			break;
		if (better(file, best, wanted))
			best = file;
	}
	return best;
}

/* An old file of the same base name, the one sharing most of the new
 * path's last components: its neighbours in the reversed order. */
static const struct old_file *
same_name(const struct old_files *index, const struct wanted *wanted)
{
	size_t at = first_not_before(index, index->by_name, index->count, earlier_reversed, wanted->reversed);
	size_t from = at > NAME_NEIGHBOURS ? at - NAME_NEIGHBOURS : 0;
	size_t to = index->count - at > NAME_NEIGHBOURS ? at + NAME_NEIGHBOURS : index->count;
	const struct old_file *best = NULL;

	for (size_t i = from; i < to; i++) {
		const struct old_file *file = &index->files[index->by_name[i]];

		if (shared_components(file->reversed, wanted->reversed) > 0 && better(file, best, wanted))
			best = file;
	}
	return best;
}

/* The extension of a base name: what follows its last dot, or "". */
static const char *
extension(const char *path)
{
	const char *dot = strrchr(base_name_of(path), '.');

	return dot ? dot + 1 : "";
}

static int
same_kind(const struct old_file *file, const struct moved_file *moved)
{
	return ((file->mode & EXECUTABLE_BITS) != 0) == ((moved->mode & EXECUTABLE_BITS) != 0) &&
	    strcmp(extension(file->inner_path), extension(moved->inner_path)) == 0;
}

/* Among the old files the new bundle lacks, one of the same kind within
 * an eighth of the size, the nearest in size. */
static const struct old_file *
similar_size(const struct old_files *index, const struct wanted *wanted)
{
	const struct moved_file *moved = wanted->moved;
	uint64_t slack = moved->size / SIMILAR_SIZE_SHARE;
	uint64_t lowest = moved->size - slack, highest = moved->size + slack;
	size_t start = first_not_before(index, index->by_size, index->vanished_count, smaller, &lowest);
	const struct old_file *best = NULL;

	if (moved->size < SIMILAR_MINIMUM_SIZE)
		return NULL;
	for (size_t i = start; i < index->vanished_count && i - start < SIMILAR_CANDIDATES; i++) {
		const struct old_file *file = &index->files[index->by_size[i]];

		if (file->size > highest)
			break;
		if (!same_kind(file, moved))
			continue;
		if (better(file, best, wanted))
			best = file;
	}
	return best;
}

int
old_files_match(struct old_files *index, struct moved_file *moved, size_t count, file_digest_function digest_of)
{
	struct wanted *wanted = malloc(sizeof *wanted);

	if (wanted == NULL || !hash_candidates(index, moved, count, digest_of)) {
		free(wanted);
		return 0;
	}
	for (size_t i = 0; i < count; i++) {
		const struct old_file *found;

		moved[i].match = NULL;
		if (strlen(moved[i].inner_path) >= sizeof wanted->reversed)
			continue;
		wanted->moved = &moved[i];
		reverse_components(moved[i].inner_path, wanted->reversed);
		if ((found = same_digest(index, wanted)) == NULL && (found = same_name(index, wanted)) == NULL)
			found = similar_size(index, wanted);
		moved[i].match = found ? found->inner_path : NULL;
	}
	free(wanted);
	return 1;
}
