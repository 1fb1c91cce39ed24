/*
 * Differ after Colin Percival's "Naive differences of executable code":
 * executable code changes in many places at once when addresses move, so
 * an exact-match differ finds only short matches. This one extends every
 * exact match found through the old file's suffix array into a long
 * approximate match, stores the bytewise differences over it (mostly
 * zeros, which compress well) and the bytes no match covers as extra
 * data.
 *
 * The suffix arrays come from libdivsufsort, each sorted once: a large
 * old file is cut into sections sorted on threads at once, since the sort
 * itself runs on one. The new file is cut into slices of a fixed size that
 * threads take in turn: a slice the old file does not cover costs a search at
 * every byte, far more than one it does, so equal shares per thread would
 * leave one thread scanning alone. Each slice describes its matches by
 * absolute old positions, so the slices join without any fix-up, and each
 * writes its share of the three streams in place.
 *
 * A file whose index would not fit the memory it is given is diffed in
 * windows of the new file, one after another, each against a range of the
 * old file around where the last window's matches ended (or against the
 * whole old file, indexed once, when that fits): memory then stays within
 * the cap whatever the file's size, at the cost of sorting parts of the old
 * file more than once, and of matches that moved further than the range
 * reaches. The windows' stretches are kept, which are small, and their
 * streams written one window at a time, for the caller to compress as they
 * come.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>

#include <divsufsort.h>

#include "delta_format.h"
#include "differ.h"
#include "progress.h"

enum {
	/* A match that beats the current alignment by this many bytes
	 * starts a new one: the published algorithm's threshold. */
	MATCH_ADVANTAGE = 8,
	/* Small enough that slow stretches of the new file spread over
	 * every thread; large enough that the alignment lost where a slice
	 * starts costs next to nothing. */
	SLICE_SIZE = 1 << 20,
	/* Suffixes are grouped by their first bytes, so that a search
	 * starts among the suffixes that already share them: two for a
	 * small section of the old file, three for a large one, whose table
	 * (four bytes a key) then costs at most four bytes an old byte. */
	SHORT_KEY = 2,
	LONG_KEY = 3,
	LONG_KEY_MINIMUM = 1 << 24,
	/* The sort cannot be shared between threads, so a large old file
	 * is cut into sections sorted at once, each searched in turn. Sections
	 * overlap so that a match across a cut is still found whole up to
	 * the overlap; longer ones continue as approximate matches. */
	SECTION_MINIMUM = 16 << 20,
	SECTION_OVERLAP = 1 << 16,
	MAXIMUM_SECTIONS = 8,
	MAXIMUM_THREADS = 64,
	/* What a window costs: its old range's suffix array and bucket
	 * tables (at most eight bytes a byte), and the window's raw streams
	 * (difference, extra and control records, at most three bytes a
	 * byte). */
	INDEX_BYTES_PER_OLD_BYTE = 8,
	STREAM_BYTES_PER_NEW_BYTE = 3,
	/* Below this a window's fixed costs (threads, bucket tables) would
	 * outweigh its work. */
	WINDOW_MINIMUM = 64 << 10,
};

/* A section's positions are 32-bit, as the suffix sort counts them. */
#define SECTION_LIMIT ((uint64_t)INT32_MAX - SECTION_OVERLAP)
#define RANGE_MAXIMUM ((uint64_t)MAXIMUM_SECTIONS * SECTION_LIMIT)

/* One section of the old file and its sorted suffixes, positions counted
 * from the section's start. */
struct old_index {
	const unsigned char *data;
	int64_t base;
	int64_t size;
	int key_bytes;
	int32_t *suffixes;
	uint32_t *buckets; /* (1 << 8 * key_bytes) + 1 starts in suffixes */
	int indexed;
};

/* One stretch of the new file: add_length bytes of old from old_position
 * plus the difference, then extra_length bytes taken as they are. */
struct stretch {
	int64_t old_position;
	int64_t add_length;
	int64_t extra_length;
};

struct stretch_list {
	struct stretch *items;
	size_t count;
	size_t capacity;
};

struct scan {
	const unsigned char *old_data;
	int64_t old_size;
	const struct old_index *sections;
	size_t section_count;
	const unsigned char *new_data;
	int64_t start;
	int64_t end;
	struct stretch_list stretches;
	int failed;
	/* The alignment (old position less new position) the slice starts
	 * with. */
	int64_t offset;
	/* Where the slice's share of each stream starts, and the old
	 * position the patcher's cursor holds when it begins. */
	size_t control_at;
	size_t difference_at;
	size_t extra_at;
	int64_t cursor;
};

/* Slices handed out in order to whichever thread asks first. */
struct slice_pool {
	struct scan *slices;
	size_t count;
	size_t next;
	pthread_mutex_t lock;
	void (*work)(struct slice_pool *pool, struct scan *slice);
	struct byte_buffer *control;
	struct byte_buffer *difference;
	struct byte_buffer *extra;
	/* The patcher's cursor where the slices begin, and then where
	 * they end. */
	int64_t cursor;
};

/* One window of the new file, [start, end): its slices and their
 * stretches, the patcher's cursor where it begins, and where the range of
 * the old file it was matched against begins. */
struct window {
	struct scan *slices;
	size_t count;
	int64_t cursor;
	int64_t start;
	int64_t end;
	uint64_t range_first;
};

struct diff_windows {
	const unsigned char *old_data;
	size_t old_size;
	const unsigned char *new_data;
	size_t new_size;
	struct window *windows;
	size_t count;
	uint64_t lengths[3];
};

int
buffer_append(struct byte_buffer *buffer, const void *data, size_t length)
{
	if (length > buffer->capacity - buffer->length) {
		size_t capacity = buffer->capacity ? buffer->capacity : 4096;
		unsigned char *grown;

		while (capacity - buffer->length < length)
			capacity *= 2;
		grown = realloc(buffer->data, capacity);
		if (grown == NULL)
			return 0;
		buffer->data = grown;
		buffer->capacity = capacity;
	}
	if (length > 0)
		memcpy(buffer->data + buffer->length, data, length);
	buffer->length += length;
	return 1;
}

void
buffer_release(struct byte_buffer *buffer)
{
	free(buffer->data);
	memset(buffer, 0, sizeof *buffer);
}

static int
add_stretch(struct stretch_list *list, int64_t old_position, int64_t add_length, int64_t extra_length)
{
	if (list->count == list->capacity) {
		size_t capacity = list->capacity ? 2 * list->capacity : 1024;
		struct stretch *grown = realloc(list->items, capacity * sizeof *grown);

		if (grown == NULL)
			return 0;
		list->items = grown;
		list->capacity = capacity;
	}
	list->items[list->count++] = (struct stretch){ old_position, add_length, extra_length };
	return 1;
}

static int64_t
common_length(const unsigned char *a, const unsigned char *b, int64_t limit)
{
	int64_t i = 0;

	while (i < limit && a[i] == b[i])
		i++;
	return i;
}

/* The first key_bytes bytes at index as a number, zeros past the end: a
 * suffix shorter than the key sorts first among those it is a prefix of,
 * as a zero would. */
static unsigned
key_of(const unsigned char *data, int64_t size, int64_t index, int key_bytes)
{
	unsigned key = 0;

	for (int i = 0; i < key_bytes; i++)
		key = key << 8 | (index + i < size ? data[index + i] : 0);
	return key;
}

static int64_t
suffix_common(const struct old_index *section, int64_t suffix, const unsigned char *target,
    int64_t target_length, int64_t known)
{
	int64_t limit = target_length < section->size - suffix ? target_length : section->size - suffix;

	return known + common_length(section->data + suffix + known, target + known, limit - known);
}

/* The suffixes that share the most of the target's first bytes that any
 * suffix shares, found through the bucket table; returns how many bytes
 * that is, 0 when no suffix starts with the target's first byte. */
static int
bucket_range(const struct old_index *section, const unsigned char *target, int64_t target_length,
    int64_t *low, int64_t *high)
{
	int usable = target_length < section->key_bytes ? (int)target_length : section->key_bytes;

	for (int known = usable; known > 0; known--) {
		unsigned key = key_of(target, known, 0, section->key_bytes);
		unsigned span = 1u << 8 * (section->key_bytes - known);

		if (section->buckets[key + span] > section->buckets[key]) {
			*low = section->buckets[key];
			*high = (int64_t)section->buckets[key + span] - 1;
			return known;
		}
	}
	*low = 0;
	*high = section->size - 1;
	return 0;
}

/*
 * Longest prefix of target that occurs in the section, by binary search over
 * the sorted suffixes. Every suffix between the two bounds shares at least
 * the shorter of the bounds' common prefixes with the target, so
 * comparisons start past it.
 */
static int64_t
section_match(const struct old_index *section, const unsigned char *target, int64_t target_length, int64_t *position)
{
	int64_t low, high;
	int known = bucket_range(section, target, target_length, &low, &high);

	if (known < section->key_bytes && known < target_length) {
		/* No suffix shares one byte more: any of the range is as long
		 * a match as there is. Where the new file has nothing of the
		 * old, this spares a search at every byte. */
		*position = section->suffixes[low];
		return suffix_common(section, *position, target, target_length, 0);
	}
	int64_t low_common = suffix_common(section, section->suffixes[low], target, target_length, 0);
	int64_t high_common = suffix_common(section, section->suffixes[high], target, target_length, 0);

	while (high - low > 1) {
		int64_t middle = low + (high - low) / 2;
		int64_t suffix = section->suffixes[middle];
		int64_t limit = target_length < section->size - suffix ? target_length : section->size - suffix;
		int64_t common = suffix_common(section, suffix, target, target_length,
		    low_common < high_common ? low_common : high_common);

		/* A suffix that is a prefix of the target sorts before it. */
		if (common == limit ? limit < target_length || common == target_length
		    : section->data[suffix + common] < target[common]) {
			low = middle;
			low_common = common;
		} else {
			high = middle;
			high_common = common;
		}
	}
	if (low_common >= high_common) {
		*position = section->suffixes[low];
		return low_common;
	}
	*position = section->suffixes[high];
	return high_common;
}

/* The longest match over every section, as an old-file position. */
static int64_t
longest_match(const struct scan *s, const unsigned char *target, int64_t target_length, int64_t *position)
{
	int64_t best = -1;

	for (size_t k = 0; k < s->section_count; k++) {
		int64_t found = 0;
		int64_t length = section_match(&s->sections[k], target, target_length, &found);

		if (length > best) {
			best = length;
			*position = s->sections[k].base + found;
		}
	}
	return best;
}

static int
same_byte(const struct scan *s, int64_t old_index, int64_t new_index)
{
	return old_index >= 0 && old_index < s->old_size &&
	    s->old_data[old_index] == s->new_data[new_index];
}

/* How far the last alignment carries forward from last_scan: the length
 * where matches minus mismatches is largest. */
static int64_t
forward_extension(const struct scan *s, int64_t last_scan, int64_t last_position, int64_t scan)
{
	int64_t score = 0, best = 0, length = 0;

	for (int64_t i = 0; last_scan + i < scan && last_position + i < s->old_size;) {
		if (s->old_data[last_position + i] == s->new_data[last_scan + i])
			score++;
		i++;
		if (score * 2 - i > best * 2 - length) {
			best = score;
			length = i;
		}
	}
	return length;
}

/* How far the new match reaches backwards from scan. */
static int64_t
backward_extension(const struct scan *s, int64_t last_scan, int64_t scan, int64_t position)
{
	int64_t score = 0, best = 0, length = 0;

	if (scan >= s->end)
		return 0;
	for (int64_t i = 1; scan >= last_scan + i && position >= i; i++) {
		if (s->old_data[position - i] == s->new_data[scan - i])
			score++;
		if (score * 2 - i > best * 2 - length) {
			best = score;
			length = i;
		}
	}
	return length;
}

/* Where the two extensions overlap, the byte goes to whichever alignment
 * matches more of the overlap up to that point. */
static void
split_overlap(const struct scan *s, int64_t last_scan, int64_t last_position, int64_t scan,
    int64_t position, int64_t *forward, int64_t *backward)
{
	int64_t overlap = (last_scan + *forward) - (scan - *backward);
	int64_t score = 0, best = 0, length = 0;

	if (overlap <= 0)
		return;
	for (int64_t i = 0; i < overlap; i++) {
		if (s->new_data[last_scan + *forward - overlap + i] == s->old_data[last_position + *forward - overlap + i])
			score++;
		if (s->new_data[scan - *backward + i] == s->old_data[position - *backward + i])
			score--;
		if (score > best) {
			best = score;
			length = i + 1;
		}
	}
	*forward += length - overlap;
	*backward -= length;
}

/*
 * The scan: at each position, the longest exact match is compared with
 * how many bytes the current alignment (old offset) already matches over
 * the same stretch; a match that does clearly better starts a new
 * alignment, and the stretch before it is recorded.
 */
static void
scan_slice(struct scan *s)
{
	int64_t scan = s->start, length = 0, position = 0;
	/* A slice starts with the alignment it is given (the same offset in
	 * the old file, or that of the last window), within the old file:
	 * where nothing moved, that alignment is the right one, and the first
	 * stretch must read the old bytes it was scored on. */
	int64_t last_scan = s->start;
	int64_t last_position = s->start + s->offset;
	int64_t last_offset;

	if (last_position < 0)
		last_position = 0;
	if (last_position > s->old_size)
		last_position = s->old_size;
	last_offset = last_position - s->start;

	while (scan < s->end) {
		int64_t old_score = 0;
		int64_t covered = scan += length;

		for (; scan < s->end; scan++) {
			length = longest_match(s, s->new_data + scan, s->end - scan, &position);
			for (; covered < scan + length; covered++)
				if (same_byte(s, covered + last_offset, covered))
					old_score++;
			if ((length == old_score && length != 0) || length > old_score + MATCH_ADVANTAGE)
				break;
			if (same_byte(s, scan + last_offset, scan))
				old_score--;
		}
		if (length == old_score && scan != s->end)
			continue;
		int64_t forward = forward_extension(s, last_scan, last_position, scan);
		int64_t backward = backward_extension(s, last_scan, scan, position);

		split_overlap(s, last_scan, last_position, scan, position, &forward, &backward);
		if (!add_stretch(&s->stretches, last_position, forward,
		    (scan - backward) - (last_scan + forward))) {
			s->failed = 1;
			return;
		}
		last_scan = scan - backward;
		last_position = position - backward;
		last_offset = position - scan;
	}
}

static void
scan_work(struct slice_pool *pool, struct scan *slice)
{
	(void)pool;
	scan_slice(slice);
	progress_scanned((uint64_t)(slice->end - slice->start));
}

/* The slice's stretches as control records, differences and extra bytes,
 * at the places the layout gave it; records that move nothing are left
 * out, the next record's move covers them. */
static void
write_work(struct slice_pool *pool, struct scan *slice)
{
	unsigned char *control = pool->control->data + slice->control_at;
	unsigned char *difference = pool->difference->data + slice->difference_at;
	unsigned char *extra = pool->extra->data + slice->extra_at;
	int64_t cursor = slice->cursor, next = slice->start;

	for (size_t i = 0; i < slice->stretches.count; i++) {
		const struct stretch *item = &slice->stretches.items[i];
		struct delta_control record = { item->old_position - cursor,
			(uint64_t)item->add_length, (uint64_t)item->extra_length };

		if (item->add_length == 0 && item->extra_length == 0)
			continue;
		delta_put_control(control, &record);
		control += DELTA_CONTROL_SIZE;
		if (item->add_length > 0)
			delta_difference(difference, slice->new_data + next, slice->old_data + item->old_position,
			    (size_t)item->add_length, (uint64_t)next);
		difference += item->add_length;
		memcpy(extra, slice->new_data + next + item->add_length, (size_t)item->extra_length);
		extra += item->extra_length;
		cursor = item->old_position + item->add_length;
		next += item->add_length + item->extra_length;
	}
}

static void *
pool_worker(void *argument)
{
	struct slice_pool *pool = argument;

	for (;;) {
		struct scan *slice = NULL;

		pthread_mutex_lock(&pool->lock);
		if (pool->next < pool->count)
			slice = &pool->slices[pool->next++];
		pthread_mutex_unlock(&pool->lock);
		if (slice == NULL)
			return NULL;
		pool->work(pool, slice);
	}
}

/* Runs work on every slice with up to threads threads, the calling one
 * among them; should no thread start, the calling one does it all. */
static void
run_pool(struct slice_pool *pool, void (*work)(struct slice_pool *, struct scan *), unsigned threads)
{
	pthread_t started[MAXIMUM_THREADS];
	unsigned count = 0;

	pool->work = work;
	pool->next = 0;
	if (threads > MAXIMUM_THREADS)
		threads = MAXIMUM_THREADS;
	if (threads > pool->count)
		threads = (unsigned)pool->count;
	while (count + 1 < threads && pthread_create(&started[count], NULL, pool_worker, pool) == 0)
		count++;
	pool_worker(pool);
	for (unsigned i = 0; i < count; i++)
		pthread_join(started[i], NULL);
}

/* Gives a buffer exactly length bytes, its contents to be written; never
 * a null one, so that a slice's place in it is always a valid pointer. */
static int
buffer_reserve(struct byte_buffer *buffer, size_t length)
{
	unsigned char *data = realloc(buffer->data, length ? length : 1);

	if (data == NULL)
		return 0;
	buffer->data = data;
	buffer->capacity = length ? length : 1;
	buffer->length = length;
	return 1;
}

/* Where each slice's share of the streams goes, and the cursor it starts
 * from: that of the last record before it. The stretches of every slice
 * must tile it exactly. Leaves the streams' lengths in lengths, and the
 * cursor after the last slice in the pool. */
static int
lay_out(struct slice_pool *pool, uint64_t lengths[3])
{
	size_t control = 0, difference = 0, extra = 0;
	int64_t cursor = pool->cursor;

	for (size_t k = 0; k < pool->count; k++) {
		struct scan *slice = &pool->slices[k];
		int64_t covered = 0;

		if (slice->failed)
			return 0;
		slice->control_at = control;
		slice->difference_at = difference;
		slice->extra_at = extra;
		slice->cursor = cursor;
		for (size_t i = 0; i < slice->stretches.count; i++) {
			const struct stretch *item = &slice->stretches.items[i];

			covered += item->add_length + item->extra_length;
			if (item->add_length == 0 && item->extra_length == 0)
				continue;
			control += DELTA_CONTROL_SIZE;
			difference += (size_t)item->add_length;
			extra += (size_t)item->extra_length;
			cursor = item->old_position + item->add_length;
		}
		if (covered != slice->end - slice->start)
			return 0;
	}
	pool->cursor = cursor;
	lengths[0] = control;
	lengths[1] = difference;
	lengths[2] = extra;
	return 1;
}

/* Suffixes sort by their first bytes first, so each bucket starts where
 * the counts of the keys below it end. */
static void
count_buckets(struct old_index *section)
{
	size_t keys = (size_t)1 << 8 * section->key_bytes;
	unsigned key = key_of(section->data, section->size, 0, section->key_bytes);
	uint32_t total = 0;

	for (int64_t i = 0; i < section->size; i++) {
		int64_t entering = i + section->key_bytes;

		section->buckets[key + 1]++;
		/* The next key is this one moved on by a byte. */
		key = (key << 8 | (entering < section->size ? section->data[entering] : 0)) & (unsigned)(keys - 1);
	}
	for (size_t key = 0; key <= keys; key++) {
		total += section->buckets[key];
		section->buckets[key] = total;
	}
}

/* The index's tables are hundreds of MiB for a large executable, filled
 * once, page by page: in huge pages where the kernel offers them, a first
 * touch costs one fault for 2 MiB instead of 512. Zero-filled. */
static void *
table_memory(size_t size)
{
	void *memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (memory == MAP_FAILED)
		return NULL;
	/* Only advice: without huge pages the table works the same. */
	madvise(memory, size, MADV_HUGEPAGE);
	return memory;
}

static void
release_table(void *memory, size_t size)
{
	if (memory != NULL)
		munmap(memory, size);
}

static size_t
suffixes_size(const struct old_index *section)
{
	return (size_t)section->size * sizeof *section->suffixes;
}

static size_t
buckets_size(const struct old_index *section)
{
	return (((size_t)1 << 8 * section->key_bytes) + 1) * sizeof *section->buckets;
}

static void *
index_section(void *argument)
{
	struct old_index *section = argument;

	section->suffixes = table_memory(suffixes_size(section));
	section->buckets = table_memory(buckets_size(section));
	if (section->suffixes == NULL || section->buckets == NULL)
		return NULL;
	count_buckets(section);
	section->indexed = divsufsort(section->data, section->suffixes, (saidx_t)section->size) == 0;
	progress_sorted((uint64_t)section->size);
	return NULL;
}

/* As many sections as threads, of at least the minimum size, and never one
 * longer than 32-bit positions count. */
static size_t
section_count(size_t old_size, unsigned threads)
{
	size_t count = old_size / SECTION_MINIMUM;
	size_t needed = (size_t)(((uint64_t)old_size + SECTION_LIMIT - 1) / SECTION_LIMIT);

	if (count > threads)
		count = threads;
	if (count < needed)
		count = needed;
	if (count > MAXIMUM_SECTIONS)
		count = MAXIMUM_SECTIONS;
	return count ? count : 1;
}

/* Cuts the old file into sections and sorts them, each on a thread of its
 * own; should a thread not start, the calling one sorts its section. */
static int
index_old(const unsigned char *old_data, size_t range_start, size_t old_size, struct old_index *sections,
    size_t count)
{
	pthread_t threads[MAXIMUM_SECTIONS];
	int started[MAXIMUM_SECTIONS] = { 0 };
	int indexed = 1;

	for (size_t k = 0; k < count; k++) {
		size_t start = old_size / count * k;
		size_t end = k + 1 == count ? old_size : old_size / count * (k + 1) + SECTION_OVERLAP;

		if (end > old_size)
			end = old_size;
		sections[k] = (struct old_index){ old_data + range_start + start, (int64_t)(range_start + start),
			(int64_t)(end - start),
			end - start >= LONG_KEY_MINIMUM ? LONG_KEY : SHORT_KEY, NULL, NULL, 0 };
	}
	for (size_t k = 1; k < count; k++)
		started[k] = pthread_create(&threads[k], NULL, index_section, &sections[k]) == 0;
	index_section(&sections[0]);
	for (size_t k = 1; k < count; k++) {
		if (started[k])
			pthread_join(threads[k], NULL);
		else
			index_section(&sections[k]);
	}
	for (size_t k = 0; k < count; k++)
		indexed = indexed && sections[k].indexed;
	return indexed;
}

static void
release_index(struct old_index *sections, size_t count)
{
	for (size_t k = 0; k < count; k++) {
		release_table(sections[k].suffixes, suffixes_size(&sections[k]));
		release_table(sections[k].buckets, buckets_size(&sections[k]));
	}
	memset(sections, 0, count * sizeof *sections);
}

/*
 * The window of the new file and the range of the old file indexed for
 * it: everything at once when it fits the memory (0 for no cap); else the
 * whole old file indexed once and the new file in windows whose streams
 * fit beside it; else windows against ranges of twice their size, so that
 * content that moved by half a window on either side is still found.
 */
static void
plan_windows(uint64_t memory, uint64_t old_size, uint64_t new_size, uint64_t *window, uint64_t *range)
{
	uint64_t whole = INDEX_BYTES_PER_OLD_BYTE * old_size;
	uint64_t size;

	if (old_size <= RANGE_MAXIMUM && (memory == 0 || (whole <= memory &&
	    STREAM_BYTES_PER_NEW_BYTE * new_size <= memory - whole))) {
		*range = old_size;
		*window = new_size;
		return;
	}
	if (old_size <= RANGE_MAXIMUM && whole <= memory &&
	    STREAM_BYTES_PER_NEW_BYTE * (uint64_t)WINDOW_MINIMUM <= memory - whole) {
		*range = old_size;
		*window = (memory - whole) / STREAM_BYTES_PER_NEW_BYTE;
		return;
	}
	size = memory != 0 ? memory / (2 * INDEX_BYTES_PER_OLD_BYTE + STREAM_BYTES_PER_NEW_BYTE) : RANGE_MAXIMUM / 2;
	if (size < WINDOW_MINIMUM)
		size = WINDOW_MINIMUM;
	if (size > RANGE_MAXIMUM / 2)
		size = RANGE_MAXIMUM / 2;
	*window = size;
	*range = 2 * size < old_size ? 2 * size : old_size;
}

/* The alignment the window's last match ended with, or the one it began
 * with. */
static int64_t
last_alignment(const struct window *window, int64_t offset)
{
	for (size_t k = 0; k < window->count; k++) {
		const struct scan *slice = &window->slices[k];
		int64_t next = slice->start;

		for (size_t i = 0; i < slice->stretches.count; i++) {
			const struct stretch *item = &slice->stretches.items[i];

			if (item->add_length > 0)
				offset = item->old_position - next;
			next += item->add_length + item->extra_length;
		}
	}
	return offset;
}

/* Where the range of the old file for a window begins: centred on where
 * the window's bytes would be at the given alignment, within the file. */
static uint64_t
range_start(int64_t start, int64_t length, int64_t offset, uint64_t range, uint64_t old_size)
{
	int64_t centre = start + offset + length / 2;
	int64_t first = centre - (int64_t)(range / 2);

	if (first > (int64_t)(old_size - range))
		first = (int64_t)(old_size - range);
	return first > 0 ? (uint64_t)first : 0;
}

/* Pages of the two files that the windows are done with are handed back,
 * as a file far larger than the memory would otherwise end up resident
 * whole. Only advice, and safe on any memory: clean file pages are
 * reclaimed, to be read again should a later window need them; anonymous
 * ones (a copy the caller made) stay unless there is swap. */
static void
release_done(const unsigned char *data, uint64_t from, uint64_t to)
{
	long page_size = sysconf(_SC_PAGESIZE);
	uintptr_t page = page_size > 0 ? (uintptr_t)page_size : 4096;
	uintptr_t start = ((uintptr_t)(data + from) + page - 1) & ~(page - 1);
	uintptr_t end = (uintptr_t)(data + to) & ~(page - 1);

	if (data != NULL && end > start)
		madvise((void *)start, end - start, MADV_PAGEOUT);
}

/* What window k (of several) no longer needs once it is done: its part of
 * the new file, and the old file below the next window's range. */
static void
release_window(const struct diff_windows *plan, size_t k)
{
	const struct window *window = &plan->windows[k];
	uint64_t old_end = k + 1 < plan->count ? plan->windows[k + 1].range_first : plan->old_size;

	if (plan->count < 2)
		return;
	release_done(plan->new_data, (uint64_t)window->start, (uint64_t)window->end);
	if (old_end > window->range_first)
		release_done(plan->old_data, window->range_first, old_end);
}

/* Scans the window's slices against the sections, which are indexed, and
 * adds its streams' lengths to the plan's; cursor is where the patcher's
 * cursor stands after the window. */
static int
scan_window(struct diff_windows *plan, struct window *window, int64_t start, int64_t end, int64_t offset,
    const struct old_index *sections, size_t section_count, unsigned threads, int64_t *cursor)
{
	struct slice_pool pool;
	uint64_t lengths[3];
	int scanned;

	window->count = (size_t)((end - start) / SLICE_SIZE + ((end - start) % SLICE_SIZE != 0));
	if (window->count == 0)
		window->count = 1;
	if ((window->slices = calloc(window->count, sizeof *window->slices)) == NULL)
		return 0;
	for (size_t k = 0; k < window->count; k++) {
		int64_t slice_start = start + (int64_t)k * SLICE_SIZE;

		window->slices[k] = (struct scan){ .old_data = plan->old_data, .old_size = (int64_t)plan->old_size,
			.sections = sections, .section_count = section_count, .new_data = plan->new_data,
			.start = slice_start, .end = slice_start + SLICE_SIZE < end ? slice_start + SLICE_SIZE : end,
			.offset = offset };
	}
	pool = (struct slice_pool){ .slices = window->slices, .count = window->count, .cursor = window->cursor };
	pthread_mutex_init(&pool.lock, NULL);
	if (plan->old_size == 0) {
		/* Nothing to match against: all of it is extra. */
		for (size_t k = 0; k < window->count; k++) {
			struct scan *slice = &window->slices[k];

			slice->failed = slice->end > slice->start &&
			    !add_stretch(&slice->stretches, 0, 0, slice->end - slice->start);
		}
	} else {
		run_pool(&pool, scan_work, threads);
	}
	scanned = lay_out(&pool, lengths);
	pthread_mutex_destroy(&pool.lock);
	for (int i = 0; scanned && i < 3; i++)
		plan->lengths[i] += lengths[i];
	*cursor = pool.cursor;
	return scanned;
}

/* Indexes the part of the old file a window is matched against, unless
 * the index already there covers it. */
static int
index_range(struct diff_windows *plan, uint64_t first, uint64_t range, unsigned threads,
    struct old_index *sections, size_t *count, uint64_t *indexed_first)
{
	if (*count > 0 && *indexed_first == first)
		return 1;
	release_index(sections, *count);
	*count = 0;
	if (range == 0)
		return 1;
	*count = section_count((size_t)range, threads);
	*indexed_first = first;
	return index_old(plan->old_data, (size_t)first, (size_t)range, sections, *count);
}

static int
scan_windows(struct diff_windows *plan, uint64_t window_size, uint64_t range, unsigned threads)
{
	struct old_index sections[MAXIMUM_SECTIONS];
	size_t indexed = 0;
	uint64_t indexed_first = 0;
	int64_t offset = 0, cursor = 0;
	int scanned = 1;

	memset(sections, 0, sizeof sections);
	for (size_t k = 0; scanned && k < plan->count; k++) {
		int64_t start = (int64_t)(k * window_size);
		int64_t end = k + 1 == plan->count ? (int64_t)plan->new_size : start + (int64_t)window_size;
		uint64_t first = range_start(start, end - start, offset, range, plan->old_size);

		plan->windows[k].cursor = cursor;
		plan->windows[k].start = start;
		plan->windows[k].end = end;
		plan->windows[k].range_first = first;
		if (k > 0)
			release_window(plan, k - 1);
		scanned = index_range(plan, first, range, threads, sections, &indexed, &indexed_first) &&
		    scan_window(plan, &plan->windows[k], start, end, offset, sections, indexed, threads, &cursor);
		if (scanned)
			offset = last_alignment(&plan->windows[k], offset);
	}
	release_index(sections, indexed);
	if (scanned)
		release_window(plan, plan->count - 1);
	return scanned;
}

void
diff_release(struct diff_windows *plan)
{
	for (size_t k = 0; plan != NULL && plan->windows != NULL && k < plan->count; k++) {
		for (size_t i = 0; i < plan->windows[k].count; i++)
			free(plan->windows[k].slices[i].stretches.items);
		free(plan->windows[k].slices);
	}
	if (plan != NULL)
		free(plan->windows);
	free(plan);
}

struct diff_windows *
diff_scan(const unsigned char *old_data, size_t old_size, const unsigned char *new_data, size_t new_size,
    unsigned threads, uint64_t memory)
{
	struct diff_windows *plan = calloc(1, sizeof *plan);
	uint64_t window_size, range;

	if (plan == NULL)
		return NULL;
	*plan = (struct diff_windows){ .old_data = old_data, .old_size = old_size, .new_data = new_data,
		.new_size = new_size };
	plan_windows(memory, old_size, new_size, &window_size, &range);
	plan->count = window_size == 0 ? 1 : (size_t)(((uint64_t)new_size + window_size - 1) / window_size);
	if (plan->count == 0)
		plan->count = 1;
	plan->windows = calloc(plan->count, sizeof *plan->windows);
	if (plan->windows == NULL || !scan_windows(plan, window_size, range, threads ? threads : 1)) {
		diff_release(plan);
		return NULL;
	}
	return plan;
}

size_t
diff_window_count(const struct diff_windows *plan)
{
	return plan->count;
}

void
diff_stream_lengths(const struct diff_windows *plan, uint64_t lengths[3])
{
	memcpy(lengths, plan->lengths, sizeof plan->lengths);
}

int
diff_window_streams(const struct diff_windows *plan, size_t index, unsigned threads,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra)
{
	const struct window *window = &plan->windows[index];
	struct slice_pool pool = { .slices = window->slices, .count = window->count, .control = control,
		.difference = difference, .extra = extra, .cursor = window->cursor };
	uint64_t lengths[3];
	int written = 0;

	pthread_mutex_init(&pool.lock, NULL);
	if (lay_out(&pool, lengths) && buffer_reserve(control, (size_t)lengths[0]) &&
	    buffer_reserve(difference, (size_t)lengths[1]) && buffer_reserve(extra, (size_t)lengths[2])) {
		run_pool(&pool, write_work, threads ? threads : 1);
		release_window(plan, index);
		written = 1;
	}
	pthread_mutex_destroy(&pool.lock);
	return written;
}

/* Every window's streams, one after the other. */
static int
append_windows(const struct diff_windows *plan, unsigned threads,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra)
{
	struct byte_buffer pieces[3] = { { 0 } };
	int written = 1;

	for (size_t k = 0; written && k < plan->count; k++)
		written = diff_window_streams(plan, k, threads, &pieces[0], &pieces[1], &pieces[2]) &&
		    buffer_append(control, pieces[0].data, pieces[0].length) &&
		    buffer_append(difference, pieces[1].data, pieces[1].length) &&
		    buffer_append(extra, pieces[2].data, pieces[2].length);
	for (int i = 0; i < 3; i++)
		buffer_release(&pieces[i]);
	return written;
}

int
diff_files(const unsigned char *old_data, size_t old_size,
    const unsigned char *new_data, size_t new_size, unsigned threads, uint64_t memory,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra)
{
	struct diff_windows *plan = diff_scan(old_data, old_size, new_data, new_size, threads, memory);
	int succeeded = 0;

	if (plan != NULL && plan->count == 1)
		succeeded = diff_window_streams(plan, 0, threads, control, difference, extra);
	else if (plan != NULL)
		succeeded = append_windows(plan, threads, control, difference, extra);
	diff_release(plan);
	return succeeded;
}
