/*
 * Differ after Colin Percival's "Naive differences of executable code":
 * executable code changes in many places at once when addresses move, so
 * an exact-match differ finds only short matches. This one extends every
 * exact match found through the old file's suffix array into a long
 * approximate match, stores the bytewise differences over it (mostly
 * zeros, which compress well) and the bytes no match covers as extra
 * data.
 *
 * The suffix array comes from libdivsufsort. The new file is cut into
 * slices that are scanned in parallel; each slice describes its matches by
 * absolute old positions, so the slices join without any fix-up.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <divsufsort.h>

#include "delta_format.h"
#include "differ.h"

enum {
	/* A match that beats the current alignment by this many bytes
	 * starts a new one: the published algorithm's threshold. */
	MATCH_ADVANTAGE = 8,
	MINIMUM_SLICE = 4 << 20,
	/* Suffixes are grouped by their first two bytes, so that a search
	 * starts among the suffixes that already share them. */
	BUCKET_COUNT = 1 << 16,
	MAXIMUM_SLICES = 64,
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
	const int32_t *suffixes;
	const uint32_t *buckets; /* BUCKET_COUNT + 1 starts in suffixes */
	const unsigned char *new_data;
	int64_t start;
	int64_t end;
	struct stretch_list stretches;
	int failed;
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

/*
 * Longest prefix of target that occurs in old, by binary search over the
 * sorted suffixes. Every suffix between the two bounds shares at least the
 * shorter of the bounds' common prefixes with the target, so comparisons
 * start past it.
 */
static int64_t
longest_match(const struct scan *s, const unsigned char *target, int64_t target_length, int64_t *position)
{
	int64_t low = 0, high = s->old_size - 1;

	if (target_length >= 2) {
		unsigned key = (unsigned)target[0] << 8 | target[1];

		if (s->buckets[key + 1] > s->buckets[key]) {
			low = s->buckets[key];
			high = (int64_t)s->buckets[key + 1] - 1;
		}
	}
	int64_t low_common = common_length(s->old_data + s->suffixes[low], target,
	    target_length < s->old_size - s->suffixes[low] ? target_length : s->old_size - s->suffixes[low]);
	int64_t high_common = common_length(s->old_data + s->suffixes[high], target,
	    target_length < s->old_size - s->suffixes[high] ? target_length : s->old_size - s->suffixes[high]);

	while (high - low > 1) {
		int64_t middle = low + (high - low) / 2;
		int64_t suffix = s->suffixes[middle];
		int64_t known = low_common < high_common ? low_common : high_common;
		int64_t limit = target_length < s->old_size - suffix ? target_length : s->old_size - suffix;
		int64_t common = known + common_length(s->old_data + suffix + known, target + known, limit - known);

		/* A suffix that is a prefix of the target sorts before it. */
		if (common == limit ? limit < target_length || common == target_length
		    : s->old_data[suffix + common] < target[common]) {
			low = middle;
			low_common = common;
		} else {
			high = middle;
			high_common = common;
		}
	}
	if (low_common >= high_common) {
		*position = s->suffixes[low];
		return low_common;
	}
	*position = s->suffixes[high];
	return high_common;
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
	int64_t last_scan = s->start, last_position = 0, last_offset = 0;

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

static void *
scan_thread(void *argument)
{
	scan_slice(argument);
	return NULL;
}

/* Stretches in order become control records, differences and extra
 * bytes; records that move nothing are folded into the next move. */
static int
write_streams(struct scan *slices, size_t count, const unsigned char *old_data,
    const unsigned char *new_data, struct byte_buffer *control,
    struct byte_buffer *difference, struct byte_buffer *extra)
{
	int64_t cursor = 0, next = 0;
	unsigned char bytes[DELTA_CONTROL_SIZE];
	unsigned char chunk[4096];

	for (size_t k = 0; k < count; k++) {
		for (size_t i = 0; i < slices[k].stretches.count; i++) {
			const struct stretch *item = &slices[k].stretches.items[i];
			struct delta_control record = { item->old_position - cursor,
				(uint64_t)item->add_length, (uint64_t)item->extra_length };

			if (item->add_length == 0 && item->extra_length == 0)
				continue;
			delta_put_control(bytes, &record);
			if (!buffer_append(control, bytes, sizeof bytes))
				return 0;
			for (int64_t done = 0; done < item->add_length;) {
				int64_t piece = item->add_length - done < (int64_t)sizeof chunk ?
				    item->add_length - done : (int64_t)sizeof chunk;

				if (piece < item->add_length - done)
					piece -= (next + done + piece) & 3;
				delta_difference(chunk, new_data + next + done, old_data + item->old_position + done,
				    (size_t)piece, (uint64_t)(next + done));
				if (!buffer_append(difference, chunk, (size_t)piece))
					return 0;
				done += piece;
			}
			if (!buffer_append(extra, new_data + next + item->add_length, (size_t)item->extra_length))
				return 0;
			cursor = item->old_position + item->add_length;
			next += item->add_length + item->extra_length;
		}
	}
	return 1;
}

static unsigned
two_byte_key(const unsigned char *old_data, size_t old_size, size_t index)
{
	/* The one-byte suffix sorts first among those of its byte. */
	return (unsigned)old_data[index] << 8 | (index + 1 < old_size ? old_data[index + 1] : 0);
}

static uint32_t *
bucket_starts(const unsigned char *old_data, size_t old_size, const int32_t *suffixes)
{
	uint32_t *starts = malloc((BUCKET_COUNT + 1) * sizeof *starts);
	size_t index = 0;

	if (starts == NULL)
		return NULL;
	for (unsigned key = 0; key < BUCKET_COUNT; key++) {
		while (index < old_size && two_byte_key(old_data, old_size, (size_t)suffixes[index]) < key)
			index++;
		starts[key] = (uint32_t)index;
	}
	starts[BUCKET_COUNT] = (uint32_t)old_size;
	return starts;
}

static size_t
slice_count(size_t new_size, unsigned threads)
{
	size_t count = new_size / MINIMUM_SLICE;

	if (count > threads)
		count = threads;
	if (count > MAXIMUM_SLICES)
		count = MAXIMUM_SLICES;
	return count ? count : 1;
}

static int
scan_all(struct scan *slices, size_t count)
{
	pthread_t threads[MAXIMUM_SLICES];
	size_t started = 0;
	int succeeded = 1;

	/* The first slice runs on the calling thread; a slice whose thread
	 * cannot start runs there too. */
	for (size_t k = 1; k < count; k++) {
		if (pthread_create(&threads[k], NULL, scan_thread, &slices[k]) == 0)
			started |= (size_t)1 << k;
		else
			scan_slice(&slices[k]);
	}
	scan_slice(&slices[0]);
	for (size_t k = 1; k < count; k++)
		if (started & ((size_t)1 << k))
			pthread_join(threads[k], NULL);
	for (size_t k = 0; k < count; k++)
		succeeded = succeeded && !slices[k].failed;
	return succeeded;
}

int
diff_files(const unsigned char *old_data, size_t old_size,
    const unsigned char *new_data, size_t new_size, unsigned threads,
    struct byte_buffer *control, struct byte_buffer *difference, struct byte_buffer *extra)
{
	struct scan slices[MAXIMUM_SLICES];
	size_t count = slice_count(new_size, threads ? threads : 1);
	int32_t *suffixes = NULL;
	uint32_t *buckets = NULL;
	int succeeded = 0;

	if ((uint64_t)old_size > DIFFER_MAXIMUM_OLD_SIZE)
		return 0;
	memset(slices, 0, sizeof slices);
	if (old_size == 0) {
		/* Nothing to match against: all of it is extra. */
		struct scan whole = { .start = 0, .end = (int64_t)new_size };
		if (new_size > 0 && !add_stretch(&whole.stretches, 0, 0, (int64_t)new_size))
			return 0;
		succeeded = write_streams(&whole, 1, old_data, new_data, control, difference, extra);
		free(whole.stretches.items);
		return succeeded;
	}
	suffixes = malloc(old_size * sizeof *suffixes);
	if (suffixes == NULL || divsufsort(old_data, suffixes, (saidx_t)old_size) != 0)
		goto done;
	if ((buckets = bucket_starts(old_data, old_size, suffixes)) == NULL)
		goto done;
	for (size_t k = 0; k < count; k++) {
		slices[k] = (struct scan){ old_data, (int64_t)old_size, suffixes, buckets, new_data,
			(int64_t)(new_size * k / count), (int64_t)(new_size * (k + 1) / count), { 0 }, 0 };
	}
	succeeded = scan_all(slices, count) &&
	    write_streams(slices, count, old_data, new_data, control, difference, extra);
done:
	for (size_t k = 0; k < count; k++)
		free(slices[k].stretches.items);
	free(buckets);
	free(suffixes);
	return succeeded;
}
