/*
 * Creating a delta (release machines). Both trees are walked without
 * following links; every entry of the new bundle is recorded with its
 * path, type, mode and digest, under the rules an extracted bundle obeys,
 * so that a delta the patcher would refuse is never written. Changed files
 * are independent of one another: a bounded pool of threads encodes them,
 * largest first, and a memory budget keeps several large files from being
 * indexed at once.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <CommonCrypto/CommonDigest.h>

#include "bundle_rules.h"
#include "candidates.h"
#include "create.h"
#include "delta_format.h"
#include "entry_table.h"
#include "error_line.h"
#include "file_safety.h"
#include "frame_writer.h"
#include "full_io.h"
#include "moved_files.h"
#include "page_hashes.h"
#include "processor_count.h"
#include "progress.h"
#include "resolved_path.h"

enum {
	MAXIMUM_WORKERS = 64,
	OUTPUT_MODE = 0644,
	/* What indexing a file costs: the suffix array and the bucket table
	 * (at most four bytes a byte each) beside both mapped files and the
	 * streams. */
	INDEX_COST_PER_OLD_BYTE = 10,
	INDEX_COST_PER_NEW_BYTE = 4,
	/* A file this large is compressed alone only when neither road
	 * from the installed file gave a payload under an eighth of it:
	 * compressing it costs seconds of a core that the sort and the scan
	 * could use, and a changed executable's patch is far smaller than
	 * anything compression alone makes of it. */
	LARGE_FILE = 8 << 20,
	WORTH_COMPRESSING_ALONE = 8,
	/* A mapping this large is read in pieces, each dropped from the
	 * process once read (the page cache keeps it): a file far larger than
	 * the memory budget is then never resident whole. */
	RELEASE_BEHIND_MINIMUM = 256 << 20,
	READ_PIECE = 64 << 20,
	/* Below this a thread costs more than the hashing it moves. */
	DIGESTS_BESIDE_MINIMUM = 1 << 20,
	/* The levels above this one make the table of a bundle of thousands of
	 * files about a tenth smaller (a few KB), at half a second of one core
	 * at the end of every run, when nothing else is left to do. */
	TABLE_LEVEL = 12,
};

struct item {
	char *path;      /* in the delta: Corvantis.app/... */
	char *new_file;  /* on disk, below NEW.app */
	char *old_file;  /* on disk, below OLD.app */
	char *source;    /* in the delta, when old_file is not at path: NULL otherwise */
	struct delta_record record;
	char target[DELTA_NAME_BUFFER_SIZE];
	struct delta_hash_range hash_ranges[DELTA_MAXIMUM_HASH_RANGES];
	struct byte_buffer payload;
	int had_old_file;
	int failed;
};

struct creation {
	struct item *items;
	size_t count;
	size_t capacity;
	uint64_t total_bytes;
	size_t *jobs; /* indexes of regular files, largest first */
	size_t job_count;
	size_t next_job;
	uint64_t budget;
	uint64_t memory_ceiling; /* the operator's, 0 for none */
	uint64_t in_use;
	unsigned workers;
	uint64_t table_length;
	uint64_t stream_length;
	uint64_t name_bytes;
	/* The first rule the new bundle broke, and where (a path inside the
	 * bundle, or an argument as given). */
	enum bundle_rule refusal;
	char refused[DELTA_NAME_BUFFER_SIZE + 64];
	pthread_mutex_t lock;
	pthread_cond_t budget_freed;
};

static char *
joined(const char *a, const char *b)
{
	size_t length = strlen(a) + 1 + strlen(b) + 1;
	char *path = malloc(length);

	if (path != NULL)
		snprintf(path, length, "%s/%s", a, b);
	return path;
}

static int
name_order(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The names in a directory, sorted, so that deltas are reproducible. */
static char **
sorted_names(const char *directory, size_t *count)
{
	int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	DIR *listing = descriptor >= 0 ? fdopendir(descriptor) : NULL;
	char **names = NULL;
	size_t used = 0, capacity = 0;
	struct dirent *entry;

	if (listing == NULL) {
		if (descriptor >= 0)
			close(descriptor);
		return NULL;
	}
	errno = 0;
	while ((entry = readdir(listing)) != NULL) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		if (used == capacity) {
			capacity = capacity ? 2 * capacity : 16;
			char **grown = realloc(names, capacity * sizeof *names);
			if (grown == NULL)
				break;
			names = grown;
		}
		if ((names[used] = strdup(entry->d_name)) == NULL)
			break;
		used++;
		errno = 0;
	}
	int failed = errno != 0;
	closedir(listing);
	if (failed) {
		for (size_t i = 0; i < used; i++)
			free(names[i]);
		free(names);
		return NULL;
	}
	if (used > 1)
		qsort(names, used, sizeof *names, name_order);
	*count = used;
	return names != NULL ? names : calloc(1, sizeof *names);
}

static struct item *
new_item(struct creation *run)
{
	if (run->count == DELTA_MAXIMUM_ENTRIES)
		return NULL;
	if (run->count == run->capacity) {
		size_t capacity = run->capacity ? 2 * run->capacity : 256;
		struct item *grown = realloc(run->items, capacity * sizeof *grown);

		if (grown == NULL)
			return NULL;
		run->items = grown;
		run->capacity = capacity;
	}
	memset(&run->items[run->count], 0, sizeof run->items[0]);
	return &run->items[run->count++];
}

/* Remembers the first rule broken and where; always 0, for the caller to
 * return. */
static int
refuse(struct creation *run, const char *where, enum bundle_rule rule)
{
	if (run->refusal == RULE_HELD) {
		run->refusal = rule;
		snprintf(run->refused, sizeof run->refused, "%s", where);
	}
	return 0;
}

/* A path of the delta as the operator sees it: inside the bundle. */
static const char *
inner_path(const char *path)
{
	size_t root = strlen(DELTA_BUNDLE_ROOT);

	return strncmp(path, DELTA_BUNDLE_ROOT "/", root + 1) == 0 ? path + root + 1 : path;
}

/* The same rules the patcher holds the delta to. */
static enum bundle_rule
status_rule(const struct stat *status)
{
	if (S_ISLNK(status->st_mode))
		return RULE_HELD; /* a link's own mode means nothing on the way through it */
	if (S_ISDIR(status->st_mode))
		return mode_rule(DELTA_DIRECTORY, status->st_mode & 07777);
	if (S_ISREG(status->st_mode))
		return mode_rule(DELTA_FILE, status->st_mode & 07777);
	return RULE_KIND;
}

static int walk(struct creation *run, const char *path, const char *new_file, const char *old_file);

static int
record_entry(struct creation *run, struct item *item, const struct stat *status)
{
	item->record.mode = (uint16_t)(status->st_mode & 0777);
	if (S_ISDIR(status->st_mode)) {
		item->record.type = DELTA_DIRECTORY;
		return 1;
	}
	if (S_ISLNK(status->st_mode)) {
		ssize_t length = readlink(item->new_file, item->target, sizeof item->target);

		item->record.type = DELTA_LINK;
		item->record.mode = 0;
		if (length <= 0 || (size_t)length >= sizeof item->target)
			return 0;
		item->target[length] = '\0';
		item->record.size = (uint64_t)length;
		/* Only targets that descend from the link's own directory. */
		return safe_components(item->target, 0) || refuse(run, inner_path(item->path), RULE_LINK_TARGET);
	}
	item->record.type = DELTA_FILE;
	item->record.size = (uint64_t)status->st_size;
	if (item->record.size > DELTA_MAXIMUM_TOTAL_BYTES - run->total_bytes)
		return refuse(run, inner_path(item->path), RULE_TOO_LARGE);
	run->total_bytes += item->record.size;
	return 1;
}

static int
walk_children(struct creation *run, const char *path, const char *new_file, const char *old_file)
{
	size_t count = 0;
	char **names = sorted_names(new_file, &count);
	int walked = names != NULL;

	for (size_t i = 0; walked && i < count; i++) {
		char *child_path = joined(path, names[i]);
		char *child_new = joined(new_file, names[i]);
		char *child_old = joined(old_file, names[i]);

		walked = child_path && child_new && child_old && walk(run, child_path, child_new, child_old);
		free(child_path);
		free(child_new);
		free(child_old);
	}
	for (size_t i = 0; names != NULL && i < count; i++)
		free(names[i]);
	free(names);
	return walked;
}

static int
walk(struct creation *run, const char *path, const char *new_file, const char *old_file)
{
	struct stat status;
	struct item *item;
	enum bundle_rule rule;

	if (lstat(new_file, &status) != 0)
		return 0;
	if ((rule = path_rule(path, S_ISDIR(status.st_mode))) != RULE_HELD ||
	    (rule = status_rule(&status)) != RULE_HELD)
		return refuse(run, inner_path(path), rule);
	if (strlen(path) > DELTA_MAXIMUM_NAME_BYTES - run->name_bytes)
		return refuse(run, inner_path(path), RULE_NAMES_TOO_LONG);
	run->name_bytes += strlen(path);
	if ((item = new_item(run)) == NULL)
		return run->count == DELTA_MAXIMUM_ENTRIES ? refuse(run, inner_path(path), RULE_TOO_MANY_ENTRIES) : 0;
	item->path = strdup(path);
	item->new_file = strdup(new_file);
	item->old_file = strdup(old_file);
	if (!item->path || !item->new_file || !item->old_file)
		return 0;
	item->record.path_length = (uint16_t)strlen(path);
	if (!record_entry(run, item, &status))
		return 0;
	return !S_ISDIR(status.st_mode) || walk_children(run, path, new_file, old_file);
}

/* A whole file mapped read-only; NULL data for an empty one. */
struct mapping {
	const unsigned char *data;
	size_t size;
	int present;
};

static int
map_file(const char *path, struct mapping *mapping, int must_exist)
{
	int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	struct stat status;

	mapping->data = NULL;
	mapping->size = 0;
	mapping->present = 0;
	if (descriptor < 0)
		return !must_exist && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR);
	if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
		close(descriptor);
		/* Something else at the old path: no reference. */
		return !must_exist;
	}
	mapping->size = (size_t)status.st_size;
	if (mapping->size > 0) {
		void *data = mmap(NULL, mapping->size, PROT_READ, MAP_PRIVATE, descriptor, 0);
		if (data == MAP_FAILED) {
			close(descriptor);
			return 0;
		}
		mapping->data = data;
	}
	close(descriptor);
	mapping->present = 1;
	return 1;
}

static void
unmap_file(struct mapping *mapping)
{
	if (mapping->data != NULL)
		munmap((void *)mapping->data, mapping->size);
	mapping->data = NULL;
}

/* The mapping's pages from done up to done + length, once read. Only
 * advice; the mapping is read-only, so its pages are read again from the
 * file should anything touch them later. */
static void
release_behind(const struct mapping *mapping, size_t done, size_t length)
{
	if (mapping->size >= RELEASE_BEHIND_MINIMUM)
		madvise((void *)(mapping->data + done), length, MADV_DONTNEED);
}

static size_t
piece_at(const struct mapping *mapping, size_t done)
{
	return mapping->size - done < READ_PIECE ? mapping->size - done : READ_PIECE;
}

static int
digest_of(const struct mapping *mapping, unsigned char digest[DELTA_DIGEST_SIZE])
{
	CC_SHA256_CTX context;
	size_t done = 0;
	int hashed = CC_SHA256_Init(&context) == 1;

	while (hashed && done < mapping->size) {
		size_t piece = piece_at(mapping, done);

		hashed = CC_SHA256_Update(&context, mapping->data + done, (CC_LONG)piece) == 1;
		release_behind(mapping, done, piece);
		done += piece;
	}
	return CC_SHA256_Final(digest, &context) == 1 && hashed;
}

struct side_encoding {
	const struct mapping *old_file;
	const struct mapping *new_file;
	unsigned threads;
	int plain_later;
	struct byte_buffer plain;
	struct byte_buffer prefixed;
	int plain_made;
	int prefixed_made;
};

/* The cheaper encodings, on a thread of their own beside the patch. */
static void *
encode_side(void *argument)
{
	struct side_encoding *side = argument;

	if (!side->plain_later)
		side->plain_made = compress_plain(side->new_file->data, side->new_file->size, side->threads,
		    &side->plain);
	if (side->old_file->present && prefix_allowed(side->old_file->size, side->new_file->size))
		side->prefixed_made = compress_prefixed(side->old_file->data, side->old_file->size,
		    side->new_file->data, side->new_file->size, &side->prefixed);
	return NULL;
}

/* Keeps the smallest payload that was made. */
static void
choose(struct item *item, struct byte_buffer *candidate, int made, uint8_t method)
{
	if (made && (item->record.method == DELTA_NONE || candidate->length < item->payload.length)) {
		buffer_release(&item->payload);
		item->payload = *candidate;
		item->record.method = method;
		memset(candidate, 0, sizeof *candidate);
		return;
	}
	buffer_release(candidate);
}

static int
encode_changed(struct item *item, const struct mapping *old_file, const struct mapping *new_file, unsigned threads,
    uint64_t memory)
{
	struct side_encoding side = { old_file, new_file, threads, 0, { 0 }, { 0 }, 0, 0 };
	struct byte_buffer patch = { 0 }, moved = { 0 };
	int patch_made = 0, side_thread;
	pthread_t thread;

	side.plain_later = old_file->present && new_file->size >= LARGE_FILE;
	side_thread = pthread_create(&thread, NULL, encode_side, &side) == 0;
	if (!side_thread)
		encode_side(&side);
	if (old_file->present)
		patch_made = compress_patch(old_file->data, old_file->size, new_file->data, new_file->size,
		    threads, memory, &patch, &moved);
	if (side_thread)
		pthread_join(thread, NULL);
	choose(item, &side.plain, side.plain_made, DELTA_COMPRESSED);
	choose(item, &side.prefixed, side.prefixed_made, DELTA_PREFIX);
	choose(item, &patch, patch_made && patch.length > 0, DELTA_PATCH);
	choose(item, &moved, moved.length > 0, DELTA_PATCH_MOVED);
	if (side.plain_later && (item->record.method == DELTA_NONE ||
	    item->payload.length > new_file->size / WORTH_COMPRESSING_ALONE)) {
		side.plain_made = compress_plain(new_file->data, new_file->size, threads, &side.plain);
		choose(item, &side.plain, side.plain_made, DELTA_COMPRESSED);
	}
	return item->record.method != DELTA_NONE;
}

/* The code signature's page hashes are encoded as zeros, which cost next
 * to nothing; the patcher computes them from the rebuilt pages. */
static int
encode_without_page_hashes(struct item *item, const struct mapping *old_file,
    const struct mapping *new_file, unsigned threads, uint64_t memory)
{
	unsigned count = find_page_hash_ranges(new_file->data, new_file->size, item->hash_ranges);
	struct mapping zeroed = *new_file;
	unsigned char *copy;
	int encoded;

	if (count == 0)
		return encode_changed(item, old_file, new_file, threads, memory);
	if ((copy = malloc(new_file->size)) == NULL)
		return 0;
	memcpy(copy, new_file->data, new_file->size);
	for (unsigned i = 0; i < count; i++)
		memset(copy + item->hash_ranges[i].slot_offset, 0,
		    (size_t)item->hash_ranges[i].slot_count * DELTA_HASH_SLOT_SIZE);
	zeroed.data = copy;
	item->record.hash_range_count = (uint8_t)count;
	encoded = encode_changed(item, old_file, &zeroed, threads, memory);
	free(copy);
	return encoded;
}

/* Both digests of a changed file, on a thread beside its encoding. */
struct digests {
	const struct mapping *old_file;
	const struct mapping *new_file;
	struct item *item;
	int made;
};

static void *
make_digests(void *argument)
{
	struct digests *digests = argument;

	digests->made = digest_of(digests->new_file, digests->item->record.digest) &&
	    (!digests->old_file->present || digest_of(digests->old_file, digests->item->record.old_digest));
	return NULL;
}

/* Same bytes: the digests would match, so the file is kept unread. */
static int
unchanged(const struct mapping *old_file, const struct mapping *new_file)
{
	int same = old_file->present && old_file->size == new_file->size;

	for (size_t done = 0; same && done < new_file->size;) {
		size_t piece = piece_at(new_file, done);

		same = memcmp(old_file->data + done, new_file->data + done, piece) == 0;
		release_behind(old_file, done, piece);
		release_behind(new_file, done, piece);
		done += piece;
	}
	return same;
}

/* A changed file is hashed on a second thread while it is encoded: for a
 * large executable the digests of both versions would otherwise delay the
 * sort that the whole run waits for. */
static int
encode_changed_file(struct item *item, const struct mapping *old_file, const struct mapping *new_file,
    unsigned threads, uint64_t memory)
{
	struct digests digests = { old_file, new_file, item, 0 };
	pthread_t thread;
	int digest_thread = new_file->size + old_file->size >= DIGESTS_BESIDE_MINIMUM &&
	    pthread_create(&thread, NULL, make_digests, &digests) == 0;
	int encoded;

	if (!digest_thread)
		make_digests(&digests);
	encoded = encode_without_page_hashes(item, old_file, new_file, threads, memory);
	if (digest_thread)
		pthread_join(thread, NULL);
	return encoded && digests.made;
}

static int
encode_file(struct item *item, unsigned threads, uint64_t memory)
{
	struct mapping old_file, new_file;
	int encoded = 0;

	if (!map_file(item->new_file, &new_file, 1))
		return 0;
	if (!map_file(item->old_file, &old_file, 0)) {
		unmap_file(&new_file);
		return 0;
	}
	if (new_file.size != item->record.size)
		goto done;
	item->had_old_file = old_file.present;
	if (unchanged(&old_file, &new_file)) {
		encoded = digest_of(&new_file, item->record.digest);
		item->record.method = DELTA_KEEP;
		goto done;
	}
	/* A new file can only be compressed, and its bytes go into the shared
	 * stream when the delta is written. */
	if (!old_file.present) {
		encoded = digest_of(&new_file, item->record.digest);
		item->record.method = DELTA_COMPRESSED;
		goto done;
	}
	encoded = encode_changed_file(item, &old_file, &new_file, threads, memory);
	if (item->record.method == DELTA_COMPRESSED) {
		/* Its frame only weighed the choice, and it needs no installed
		 * file. */
		buffer_release(&item->payload);
		memset(item->record.old_digest, 0, DELTA_DIGEST_SIZE);
		free(item->source);
		item->source = NULL;
	}
done:
	unmap_file(&old_file);
	unmap_file(&new_file);
	return encoded;
}

static int
digest_of_path(const char *path, unsigned char digest[DELTA_DIGEST_SIZE])
{
	struct mapping file;
	int hashed;

	if (!map_file(path, &file, 1))
		return 0;
	hashed = digest_of(&file, digest);
	unmap_file(&file);
	return hashed;
}

/* A new file without a regular file at its path in the old bundle. */
static int
without_old_namesake(const struct item *item)
{
	struct stat status;

	return item->record.type == DELTA_FILE && (lstat(item->old_file, &status) != 0 || !S_ISREG(status.st_mode));
}

/* The old file found for a new one becomes what it is encoded against,
 * when its path may stand in the delta and the names still fit. */
static int
take_source(struct creation *run, struct item *item, const char *old_path, const char *inner)
{
	char *source = joined(DELTA_BUNDLE_ROOT, inner);
	char *old_file = joined(old_path, inner);

	if (source == NULL || old_file == NULL || path_rule(source, 0) != RULE_HELD ||
	    strlen(source) >= DELTA_NAME_BUFFER_SIZE || strlen(source) > DELTA_MAXIMUM_NAME_BYTES - run->name_bytes) {
		free(source);
		free(old_file);
		return source != NULL && old_file != NULL;
	}
	run->name_bytes += strlen(source);
	free(item->old_file);
	item->old_file = old_file;
	item->source = source;
	return 1;
}

/* Files renamed or moved between the versions: each new file without an
 * old namesake is encoded against the old file that matches it by
 * content, so that a renamed folder costs what its changes cost. */
static int
match_moved_files(struct creation *run, const char *old_path, const char *new_path)
{
	struct moved_file *moved = calloc(run->count, sizeof *moved);
	size_t *items = calloc(run->count, sizeof *items);
	struct old_files *old_files = NULL;
	size_t count = 0;
	int matched = moved != NULL && items != NULL;

	for (size_t i = 0; matched && i < run->count; i++) {
		struct item *item = &run->items[i];

		if (!without_old_namesake(item) || item->record.size == 0)
			continue;
		moved[count] = (struct moved_file){ inner_path(item->path), item->record.size, item->record.mode, { 0 }, NULL };
		matched = digest_of_path(item->new_file, moved[count].digest);
		items[count++] = i;
	}
	if (matched && count > 0) {
		matched = (old_files = old_files_index(old_path, new_path)) != NULL &&
		    old_files_match(old_files, moved, count, digest_of_path);
		for (size_t i = 0; matched && i < count; i++)
			if (moved[i].match != NULL)
				matched = take_source(run, &run->items[items[i]], old_path, moved[i].match);
	}
	old_files_release(old_files);
	free(moved);
	free(items);
	return matched;
}

static uint64_t
memory_cost(const struct item *item)
{
	struct stat status;
	uint64_t old_size = lstat(item->old_file, &status) == 0 ? (uint64_t)status.st_size : 0;

	return INDEX_COST_PER_OLD_BYTE * old_size + INDEX_COST_PER_NEW_BYTE * item->record.size;
}

/* Waits until the job's cost fits the budget; a job larger than the whole
 * budget runs when nothing else does. */
static void
reserve(struct creation *run, uint64_t cost)
{
	pthread_mutex_lock(&run->lock);
	while (run->in_use > 0 && cost > run->budget - (run->in_use < run->budget ? run->in_use : run->budget))
		pthread_cond_wait(&run->budget_freed, &run->lock);
	run->in_use += cost;
	pthread_mutex_unlock(&run->lock);
}

static void
release(struct creation *run, uint64_t cost)
{
	pthread_mutex_lock(&run->lock);
	run->in_use -= cost;
	pthread_cond_broadcast(&run->budget_freed);
	pthread_mutex_unlock(&run->lock);
}

static void *
worker(void *argument)
{
	struct creation *run = argument;

	for (;;) {
		struct item *item;
		uint64_t cost;

		pthread_mutex_lock(&run->lock);
		if (run->next_job == run->job_count) {
			pthread_mutex_unlock(&run->lock);
			return NULL;
		}
		item = &run->items[run->jobs[run->next_job++]];
		pthread_mutex_unlock(&run->lock);
		cost = memory_cost(item);
		reserve(run, cost);
		item->failed = !encode_file(item, run->workers, run->budget);
		release(run, cost);
		progress_file_encoded();
	}
}

static struct creation *sorting_run;

static int
larger_first(const void *a, const void *b)
{
	uint64_t left = sorting_run->items[*(const size_t *)a].record.size;
	uint64_t right = sorting_run->items[*(const size_t *)b].record.size;

	return left < right ? 1 : left > right ? -1 : 0;
}

static int
encode_files(struct creation *run)
{
	pthread_t threads[MAXIMUM_WORKERS];
	unsigned started = 0;
	long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);

	run->jobs = calloc(run->count ? run->count : 1, sizeof *run->jobs);
	if (run->jobs == NULL)
		return 0;
	for (size_t i = 0; i < run->count; i++)
		if (run->items[i].record.type == DELTA_FILE)
			run->jobs[run->job_count++] = i;
	sorting_run = run;
	qsort(run->jobs, run->job_count, sizeof *run->jobs, larger_first);
	run->workers = usable_processors();
	if (run->workers > MAXIMUM_WORKERS)
		run->workers = MAXIMUM_WORKERS;
	/* Half of the memory for indexes: the rest is the page cache's. */
	run->budget = pages > 0 && page_size > 0 ? (uint64_t)pages * (uint64_t)page_size / 2 : (1ull << 30);
	if (run->memory_ceiling != 0 && run->memory_ceiling < run->budget)
		run->budget = run->memory_ceiling;
	progress_start(run->job_count);
	for (unsigned i = 0; i < run->workers; i++)
		if (pthread_create(&threads[started], NULL, worker, run) == 0)
			started++;
	if (started == 0)
		worker(run);
	for (unsigned i = 0; i < started; i++)
		pthread_join(threads[i], NULL);
	progress_stop();
	for (size_t i = 0; i < run->job_count; i++)
		if (run->items[run->jobs[i]].failed)
			return 0;
	return 1;
}

/* The entry as the table describes it: a kept file's digest goes into the
 * kept digest instead, and only patches carry a payload of their own. */
static int
describe_entry(const struct item *item, struct table_writer *table, CC_SHA256_CTX *kept)
{
	struct delta_record record = item->record;
	struct table_fields fields = { &record, item->path, item->target, item->hash_ranges, item->source };

	record.payload_length = record.method == DELTA_PREFIX || record.method == DELTA_PATCH ||
	    record.method == DELTA_PATCH_MOVED ? item->payload.length : 0;
	if (record.method == DELTA_KEEP && !delta_kept_digest_add(kept, item->path, item->source, record.digest))
		return 0;
	return table_writer_add(table, &fields);
}

/* The table of entries, in one frame. */
static int
write_table(int output, const struct byte_buffer *bytes, unsigned threads, uint64_t *length)
{
	struct frame_writer *writer = malloc(sizeof *writer);
	int written = writer != NULL && frame_writer_open(writer, output, TABLE_LEVEL, bytes->length, threads) &&
	    frame_writer_write(writer, bytes->data, bytes->length) && frame_writer_finish(writer);

	if (writer != NULL) {
		*length = writer->length;
		frame_writer_close(writer);
	}
	free(writer);
	return written;
}

/* Adds a compressed file to the stream from the new bundle, where it must
 * still be what was hashed. */
static int
stream_file(struct frame_writer *writer, const struct item *item)
{
	struct mapping file;
	unsigned char digest[DELTA_DIGEST_SIZE];
	int streamed;

	if (!map_file(item->new_file, &file, 1))
		return 0;
	streamed = file.size == item->record.size && digest_of(&file, digest) &&
	    memcmp(digest, item->record.digest, DELTA_DIGEST_SIZE) == 0;
	for (size_t done = 0; streamed && done < file.size;) {
		size_t piece = piece_at(&file, done);

		streamed = frame_writer_write(writer, file.data + done, piece);
		release_behind(&file, done, piece);
		done += piece;
	}
	unmap_file(&file);
	return streamed;
}

static int
write_stream(const struct creation *run, int output, uint64_t size, uint64_t *length)
{
	struct frame_writer *writer;
	int written;

	*length = 0;
	if (size == 0)
		return 1;
	if ((writer = malloc(sizeof *writer)) == NULL)
		return 0;
	written = frame_writer_open(writer, output, compression_level_for(size), size, run->workers);
	for (size_t i = 0; written && i < run->count; i++)
		if (run->items[i].record.type == DELTA_FILE && run->items[i].record.method == DELTA_COMPRESSED)
			written = stream_file(writer, &run->items[i]);
	written = written && frame_writer_finish(writer);
	*length = writer->length;
	frame_writer_close(writer);
	free(writer);
	return written;
}

/* Header, table, stream and payloads; the header is written last, once
 * the lengths of the frames are known. */
static int
write_delta(struct creation *run, int output)
{
	unsigned char header_bytes[DELTA_HEADER_SIZE] = { 0 };
	struct delta_header header = { 0 };
	struct byte_buffer table = { 0 };
	struct table_writer columns;
	CC_SHA256_CTX kept;
	uint64_t stream_size = 0;
	int written = CC_SHA256_Init(&kept) == 1;

	table_writer_start(&columns, &table);
	for (size_t i = 0; written && i < run->count; i++) {
		const struct item *item = &run->items[i];

		written = describe_entry(item, &columns, &kept);
		if (item->record.type == DELTA_FILE && item->record.method == DELTA_COMPRESSED)
			stream_size += item->record.size;
	}
	written = written && table_writer_finish(&columns);
	table_writer_release(&columns);
	written = written && CC_SHA256_Final(header.kept_digest, &kept) == 1 &&
	    write_all(output, header_bytes, sizeof header_bytes) &&
	    write_table(output, &table, run->workers, &header.table_length) &&
	    write_stream(run, output, stream_size, &header.stream_length);
	buffer_release(&table);
	for (size_t i = 0; written && i < run->count; i++)
		written = write_all(output, run->items[i].payload.data, run->items[i].payload.length);
	if (!written)
		return 0;
	header.entry_count = (uint32_t)run->count;
	delta_put_header(header_bytes, &header);
	run->table_length = header.table_length;
	run->stream_length = header.stream_length;
	return write_all_at(output, header_bytes, sizeof header_bytes, 0) && fsync(output) == 0;
}

static void
print_summary(const struct creation *run)
{
	unsigned long kept = 0, patched = 0, replaced = 0, added = 0, other = 0;
	unsigned long long payload = 0;

	for (size_t i = 0; i < run->count; i++) {
		const struct item *item = &run->items[i];

		payload += item->payload.length;
		if (item->record.method == DELTA_KEEP)
			kept++;
		else if (item->record.method == DELTA_PREFIX || item->record.method == DELTA_PATCH ||
		    item->record.method == DELTA_PATCH_MOVED)
			patched++;
		else if (item->record.method == DELTA_COMPRESSED && item->had_old_file)
			replaced++;
		else if (item->record.method == DELTA_COMPRESSED)
			added++;
		else
			other++;
	}
	printf("entries: %lu kept, %lu patched, %lu replaced, %lu added, %lu directories and links\n",
	    kept, patched, replaced, added, other);
	printf("bytes: %llu of table, %llu of compressed files, %llu of patches for %llu bytes of files\n",
	    (unsigned long long)run->table_length, (unsigned long long)run->stream_length, payload,
	    (unsigned long long)run->total_bytes);
	fflush(stdout);
}

static void
release_items(struct creation *run)
{
	for (size_t i = 0; i < run->count; i++) {
		free(run->items[i].path);
		free(run->items[i].new_file);
		free(run->items[i].old_file);
		free(run->items[i].source);
		buffer_release(&run->items[i].payload);
	}
	free(run->items);
	free(run->jobs);
}

/* A bundle is a directory (not a link to one) named *.app that holds a
 * Contents directory: the folder above it would describe a tree that
 * apply cannot rebuild. */
static int
bundle_directory(const char *path)
{
	size_t length = strlen(path);
	char *contents = joined(path, "Contents");
	struct stat status;
	int bundle;

	while (length > 1 && path[length - 1] == '/')
		length--;
	bundle = lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && length > 4 &&
	    memcmp(path + length - 4, ".app", 4) == 0 && contents != NULL &&
	    lstat(contents, &status) == 0 && S_ISDIR(status.st_mode);
	free(contents);
	return bundle;
}

/* Every link of the new bundle must end at something strictly inside it,
 * as apply checks once the tree is written: a chain of links, each of
 * which descends, may still end at the bundle itself or nowhere. */
static int
links_end_inside(struct creation *run, const char *new_path)
{
	char root[DELTA_NAME_BUFFER_SIZE * 4], target[DELTA_NAME_BUFFER_SIZE * 4];
	size_t root_length;

	if (!resolve_path(new_path, root, sizeof root))
		return 0;
	root_length = strlen(root);
	for (size_t i = 0; i < run->count; i++) {
		const struct item *item = &run->items[i];

		if (item->record.type != DELTA_LINK)
			continue;
		if (!resolve_path(item->new_file, target, sizeof target) || strncmp(target, root, root_length) != 0 ||
		    target[root_length] != '/')
			return refuse(run, inner_path(item->path), RULE_LINK_OUTSIDE);
	}
	return 1;
}

/* The arguments the operator gave: both bundles, and an output that does
 * not exist yet (create writes over nothing). */
static int
arguments_hold(struct creation *run, const char *old_path, const char *new_path, const char *out_path)
{
	struct stat status;

	if (!bundle_directory(old_path))
		return refuse(run, old_path, RULE_NOT_A_BUNDLE);
	if (!bundle_directory(new_path))
		return refuse(run, new_path, RULE_NOT_A_BUNDLE);
	if (lstat(out_path, &status) == 0 || errno != ENOENT)
		return refuse(run, out_path, RULE_OUTPUT_EXISTS);
	return 1;
}

/* What the operator reads: the file and the rule it broke, then the
 * program's fixed line. */
static void
report_failure(const struct creation *run)
{
	if (run != NULL && run->refusal != RULE_HELD)
		fprintf(stderr, "%s: %s\n", run->refused, bundle_rule_text(run->refusal));
	fflush(stderr);
	write_error_line(CREATE_FAILED_LINE);
}

int
create_delta(const char *old_path, const char *new_path, const char *out_path, uint64_t memory)
{
	struct creation *run = calloc(1, sizeof *run);
	int output = -1, created = 0;

	if (run == NULL)
		goto done;
	pthread_mutex_init(&run->lock, NULL);
	pthread_cond_init(&run->budget_freed, NULL);
	if (!arguments_hold(run, old_path, new_path, out_path))
		goto done;
	if (!walk(run, DELTA_BUNDLE_ROOT, new_path, old_path) || run->items[0].record.type != DELTA_DIRECTORY)
		goto done;
	if (!links_end_inside(run, new_path) || !match_moved_files(run, old_path, new_path))
		goto done;
	run->memory_ceiling = memory;
	if (!encode_files(run))
		goto done;
	output = open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OUTPUT_MODE);
	if (output < 0) {
		refuse(run, out_path, RULE_OUTPUT_EXISTS);
		goto done;
	}
	if (!write_delta(run, output))
		goto done;
	created = 1;
	print_summary(run);
done:
	if (output >= 0)
		close(output);
	if (!created)
		report_failure(run);
	if (run != NULL) {
		release_items(run);
		pthread_mutex_destroy(&run->lock);
		pthread_cond_destroy(&run->budget_freed);
		free(run);
	}
	return created;
}
