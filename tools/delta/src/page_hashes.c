/*
 * Locating and recomputing code-signature page hashes. The locating side
 * runs on the release machine over the new file; it accepts a code
 * directory only when every slot it names already holds the hash of its
 * page, so a misread structure costs size, never correctness. The patcher
 * only trusts ranges that pass acceptable_hash_ranges, and the whole file
 * is compared with its digest afterwards.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <CommonCrypto/CommonDigest.h>

#include "full_io.h"
#include "macho_file.h"
#include "page_hashes.h"
#include "processor_count.h"
#include "signature_layout.h"

enum {
	/* Filling reads this much code at a time, at least one page, and
	 * shares the pieces with a few helper threads. */
	TASK_CODE_SIZE = 1 << 20,
	TASK_SLOTS_SIZE = (TASK_CODE_SIZE >> DELTA_MINIMUM_PAGE_LOG) * DELTA_HASH_SLOT_SIZE,
	MAXIMUM_HELPERS = 3,
};

static int
sha256(const unsigned char *data, size_t length, unsigned char digest[DELTA_HASH_SLOT_SIZE])
{
	CC_SHA256_CTX context;
	int hashed = CC_SHA256_Init(&context) == 1 && CC_SHA256_Update(&context, data, (CC_LONG)length) == 1;

	return CC_SHA256_Final(digest, &context) == 1 && hashed;
}

static uint64_t
pages_in(uint64_t length, unsigned page_log)
{
	return (length >> page_log) + ((length & (((uint64_t)1 << page_log) - 1)) != 0);
}

/* Every slot of the range holds the hash of its page in data. */
static int
slots_match(const unsigned char *data, const struct delta_hash_range *range)
{
	unsigned char digest[DELTA_HASH_SLOT_SIZE];
	uint64_t page = (uint64_t)1 << range->page_log;

	for (uint64_t i = 0; i < range->slot_count; i++) {
		uint64_t start = range->code_offset + i * page;
		uint64_t end = start + page < range->code_limit ? start + page : range->code_limit;

		if (!sha256(data + start, (size_t)(end - start), digest))
			return 0;
		if (memcmp(digest, data + range->slot_offset + i * DELTA_HASH_SLOT_SIZE, DELTA_HASH_SLOT_SIZE) != 0)
			return 0;
	}
	return 1;
}

/* A SHA-256 code directory of the slice whose hashes can be recomputed:
 * its layout was checked where it was read, so its slots lie inside it
 * and their count is that of its pages. */
static int
directory_range(const unsigned char *data, const struct macho_slice *slice, const struct code_directory *cd,
    struct delta_hash_range *range)
{
	if (cd->hash_type != DELTA_HASH_SHA256 || cd->hash_size != DELTA_HASH_SLOT_SIZE)
		return 0;
	if (cd->page_shift < DELTA_MINIMUM_PAGE_LOG || cd->page_shift > DELTA_MAXIMUM_PAGE_LOG || cd->limit > slice->size)
		return 0;
	range->page_log = (uint8_t)cd->page_shift;
	range->hash_type = DELTA_HASH_SHA256;
	range->code_offset = slice->offset;
	range->code_limit = slice->offset + cd->limit;
	range->slot_count = cd->code_slots;
	range->slot_offset = (uint64_t)(cd->blob.bytes - data) + cd->hash_offset;
	if (range->slot_offset < range->code_limit)
		return 0;
	return slots_match(data, range);
}

/* The code directories in one slice's signature; none when its layout is
 * one the verifier refuses. */
static unsigned
slice_ranges(const unsigned char *data, const struct macho_slice *slice, struct delta_hash_range *ranges,
    unsigned room)
{
	const unsigned char *signature = data + slice->offset + slice->signature_offset;
	struct code_directory directories[SIGNATURE_MAXIMUM_DIRECTORIES];
	struct superblob_index index;
	unsigned count = 0, found = 0;

	if (!slice->has_signature || !superblob_read_index(signature, slice->signature_size, &index) ||
	    !superblob_code_directories(signature, &index, directories, &count))
		return 0;
	for (unsigned i = 0; i < count && found < room; i++)
		if (directory_range(data, slice, &directories[i], &ranges[found]))
			found++;
	return found;
}

unsigned
find_page_hash_ranges(const unsigned char *data, size_t size, struct delta_hash_range *ranges)
{
	struct byte_source source = { -1, data, size };
	struct macho_file file;
	unsigned found = 0;

	if (!macho_file_read(&source, &file))
		return 0;
	for (unsigned i = 0; i < file.count && found < DELTA_MAXIMUM_HASH_RANGES; i++)
		found += slice_ranges(data, &file.slices[i], ranges + found, DELTA_MAXIMUM_HASH_RANGES - found);
	return found;
}

static int
overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end)
{
	return a_start < b_end && b_start < a_end;
}

static int
acceptable_range(const struct delta_hash_range *range, uint64_t size)
{
	if (range->hash_type != DELTA_HASH_SHA256)
		return 0;
	if (range->page_log < DELTA_MINIMUM_PAGE_LOG || range->page_log > DELTA_MAXIMUM_PAGE_LOG)
		return 0;
	if (range->code_offset > range->code_limit || range->code_limit > size)
		return 0;
	if (range->slot_count == 0 || pages_in(range->code_limit - range->code_offset, range->page_log) != range->slot_count)
		return 0;
	if (range->slot_offset < range->code_limit || range->slot_offset > size)
		return 0;
	return (uint64_t)range->slot_count * DELTA_HASH_SLOT_SIZE <= size - range->slot_offset;
}

int
acceptable_hash_ranges(const struct delta_hash_range *ranges, unsigned count, uint64_t size)
{
	if (count > DELTA_MAXIMUM_HASH_RANGES)
		return 0;
	for (unsigned i = 0; i < count; i++)
		if (!acceptable_range(&ranges[i], size))
			return 0;
	for (unsigned i = 0; i < count; i++) {
		uint64_t slots = ranges[i].slot_offset;
		uint64_t slots_end = slots + (uint64_t)ranges[i].slot_count * DELTA_HASH_SLOT_SIZE;

		for (unsigned j = 0; j < count; j++) {
			if (overlaps(slots, slots_end, ranges[j].code_offset, ranges[j].code_limit))
				return 0;
			if (j != i && overlaps(slots, slots_end, ranges[j].slot_offset,
			    ranges[j].slot_offset + (uint64_t)ranges[j].slot_count * DELTA_HASH_SLOT_SIZE))
				return 0;
		}
	}
	return 1;
}

/* One piece of the filling: slots first to first + count of one range,
 * whose pages are read at once. */
struct slot_task {
	const struct delta_hash_range *range;
	uint64_t first;
	uint64_t count;
};

struct filling {
	int descriptor;
	const struct delta_hash_range *ranges;
	unsigned range_count;
	pthread_mutex_t lock;
	unsigned next_range;
	uint64_t next_slot;
	int failed;
};

/* The next piece nobody has taken, or 0 when all are taken or one failed. */
static int
take_task(struct filling *filling, struct slot_task *task)
{
	int taken = 0;

	pthread_mutex_lock(&filling->lock);
	while (!filling->failed && !taken && filling->next_range < filling->range_count) {
		const struct delta_hash_range *range = &filling->ranges[filling->next_range];
		uint64_t per_task = TASK_CODE_SIZE >> range->page_log;
		uint64_t left = range->slot_count - filling->next_slot;

		task->range = range;
		task->first = filling->next_slot;
		task->count = left < per_task ? left : per_task;
		filling->next_slot += task->count;
		taken = task->count > 0;
		if (filling->next_slot == range->slot_count) {
			filling->next_range++;
			filling->next_slot = 0;
		}
	}
	pthread_mutex_unlock(&filling->lock);
	return taken;
}

/* The slots of one piece are contiguous, so they go out in one write. */
static int
fill_task(int descriptor, const struct slot_task *task, unsigned char *code, unsigned char *slots)
{
	const struct delta_hash_range *range = task->range;
	uint64_t page = (uint64_t)1 << range->page_log;
	uint64_t start = range->code_offset + task->first * page;
	uint64_t end = start + task->count * page < range->code_limit ? start + task->count * page : range->code_limit;

	if (!read_all_at(descriptor, code, (size_t)(end - start), start))
		return 0;
	for (uint64_t i = 0; i < task->count; i++) {
		uint64_t page_start = i * page;
		uint64_t page_end = page_start + page < end - start ? page_start + page : end - start;

		if (!sha256(code + page_start, (size_t)(page_end - page_start), slots + i * DELTA_HASH_SLOT_SIZE))
			return 0;
	}
	return write_all_at(descriptor, slots, (size_t)task->count * DELTA_HASH_SLOT_SIZE,
	    range->slot_offset + task->first * DELTA_HASH_SLOT_SIZE);
}

static void *
fill_tasks(void *context)
{
	struct filling *filling = context;
	unsigned char *code = malloc(TASK_CODE_SIZE);
	unsigned char *slots = malloc(TASK_SLOTS_SIZE);
	struct slot_task task;
	int filled = code != NULL && slots != NULL;

	while (filled && take_task(filling, &task))
		filled = fill_task(filling->descriptor, &task, code, slots);
	if (!filled) {
		pthread_mutex_lock(&filling->lock);
		filling->failed = 1;
		pthread_mutex_unlock(&filling->lock);
	}
	free(code);
	free(slots);
	return NULL;
}

static unsigned
helper_count(void)
{
	unsigned usable = usable_processors();

	return usable - 1 < MAXIMUM_HELPERS ? usable - 1 : MAXIMUM_HELPERS;
}

/* Every page is hashed on its own and every slot written once, so the
 * pieces go to a few threads in any order; the slots lie outside every
 * range's pages (acceptable_hash_ranges), so no thread reads what another
 * writes. */
int
fill_page_hashes(int descriptor, const struct delta_hash_range *ranges, unsigned count)
{
	struct filling filling = { descriptor, ranges, count, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0 };
	pthread_t helpers[MAXIMUM_HELPERS];
	unsigned wanted = helper_count(), started = 0;

	while (started < wanted && pthread_create(&helpers[started], NULL, fill_tasks, &filling) == 0)
		started++;
	fill_tasks(&filling);
	for (unsigned i = 0; i < started; i++)
		pthread_join(helpers[i], NULL);
	pthread_mutex_destroy(&filling.lock);
	return !filling.failed;
}
