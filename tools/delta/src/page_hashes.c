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
#include "page_hashes.h"
#include "processor_count.h"

enum {
	FAT_MAGIC = 0xcafebabe,
	FAT_HEADER_SIZE = 8,
	FAT_ARCH_SIZE = 20,
	MAXIMUM_SLICES = 16,
	MH_MAGIC = 0xfeedface,
	MH_MAGIC_64 = 0xfeedfacf,
	MACH_HEADER_SIZE = 28,
	MACH_HEADER_64_SIZE = 32,
	LC_CODE_SIGNATURE = 0x1d,
	SUPERBLOB_MAGIC = 0xfade0cc0,
	CODE_DIRECTORY_MAGIC = 0xfade0c02,
	CODE_DIRECTORY_MINIMUM = 44,
	CODE_LIMIT_64_VERSION = 0x20300,
	CODE_LIMIT_64_OFFSET = 56,
	/* Filling reads this much code at a time, at least one page, and
	 * shares the pieces with a few helper threads. */
	TASK_CODE_SIZE = 1 << 20,
	TASK_SLOTS_SIZE = (TASK_CODE_SIZE >> DELTA_MINIMUM_PAGE_LOG) * DELTA_HASH_SLOT_SIZE,
	MAXIMUM_HELPERS = 3,
};

static uint32_t
big32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t
little32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t
big64(const unsigned char *p)
{
	return (uint64_t)big32(p) << 32 | big32(p + 4);
}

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

/* A code directory at directory (within the slice of slice_size bytes at
 * slice_offset) whose hashes can be recomputed. */
static int
directory_range(const unsigned char *data, uint64_t slice_offset, uint64_t slice_size, uint64_t directory,
    uint64_t directory_length, struct delta_hash_range *range)
{
	const unsigned char *cd = data + slice_offset + directory;
	uint64_t code_limit;

	if (directory_length < CODE_DIRECTORY_MINIMUM || big32(cd) != CODE_DIRECTORY_MAGIC)
		return 0;
	if (cd[36] != DELTA_HASH_SLOT_SIZE || cd[37] != DELTA_HASH_SHA256)
		return 0;
	code_limit = big32(cd + 32);
	if (big32(cd + 8) >= CODE_LIMIT_64_VERSION && directory_length >= CODE_LIMIT_64_OFFSET + 8 &&
	    big64(cd + CODE_LIMIT_64_OFFSET) != 0)
		code_limit = big64(cd + CODE_LIMIT_64_OFFSET);
	range->page_log = cd[39];
	range->hash_type = DELTA_HASH_SHA256;
	range->code_offset = slice_offset;
	range->code_limit = slice_offset + code_limit;
	range->slot_count = big32(cd + 28);
	range->slot_offset = slice_offset + directory + big32(cd + 16);
	if (range->page_log < DELTA_MINIMUM_PAGE_LOG || range->page_log > DELTA_MAXIMUM_PAGE_LOG)
		return 0;
	if (code_limit > slice_size || big32(cd + 16) > directory_length ||
	    (uint64_t)range->slot_count * DELTA_HASH_SLOT_SIZE > directory_length - big32(cd + 16))
		return 0;
	if (pages_in(code_limit, range->page_log) != range->slot_count || range->slot_offset < range->code_limit)
		return 0;
	return slots_match(data, range);
}

/* The code directories in one slice's signature superblob. */
static unsigned
slice_ranges(const unsigned char *data, uint64_t slice_offset, uint64_t slice_size,
    struct delta_hash_range *ranges, unsigned room)
{
	const unsigned char *header = data + slice_offset;
	uint32_t magic, commands, command_bytes;
	uint64_t offset, blob = 0, blob_size = 0;
	unsigned found = 0;

	if (slice_size < MACH_HEADER_64_SIZE)
		return 0;
	magic = little32(header);
	if (magic != MH_MAGIC && magic != MH_MAGIC_64)
		return 0;
	commands = little32(header + 16);
	command_bytes = little32(header + 20);
	offset = magic == MH_MAGIC_64 ? MACH_HEADER_64_SIZE : MACH_HEADER_SIZE;
	if (command_bytes > slice_size - offset)
		return 0;
	for (uint32_t i = 0; i < commands && offset + 16 <= slice_size; i++) {
		uint32_t size = little32(header + offset + 4);

		if (little32(header + offset) == LC_CODE_SIGNATURE) {
			blob = little32(header + offset + 8);
			blob_size = little32(header + offset + 12);
		}
		if (size < 8)
			return 0;
		offset += size;
	}
	if (blob_size < 12 || blob > slice_size || blob_size > slice_size - blob)
		return 0;
	if (big32(header + blob) != SUPERBLOB_MAGIC)
		return 0;
	uint32_t count = big32(header + blob + 8);
	for (uint32_t i = 0; i < count && found < room && 12 + 8 * (uint64_t)(i + 1) <= blob_size; i++) {
		uint64_t entry = big32(header + blob + 12 + 8 * i + 4);

		if (entry >= blob_size - 8)
			continue;
		uint64_t length = big32(header + blob + entry + 4);
		if (length > blob_size - entry)
			continue;
		if (directory_range(data, slice_offset, slice_size, blob + entry, length, &ranges[found]))
			found++;
	}
	return found;
}

unsigned
find_page_hash_ranges(const unsigned char *data, size_t size, struct delta_hash_range *ranges)
{
	unsigned found = 0;
	uint32_t slices;

	if (size < FAT_HEADER_SIZE)
		return 0;
	if (big32(data) != FAT_MAGIC)
		return slice_ranges(data, 0, size, ranges, DELTA_MAXIMUM_HASH_RANGES);
	slices = big32(data + 4);
	if (slices > MAXIMUM_SLICES || FAT_HEADER_SIZE + (uint64_t)slices * FAT_ARCH_SIZE > size)
		return 0;
	for (uint32_t i = 0; i < slices && found < DELTA_MAXIMUM_HASH_RANGES; i++) {
		const unsigned char *arch = data + FAT_HEADER_SIZE + i * FAT_ARCH_SIZE;
		uint64_t offset = big32(arch + 8), length = big32(arch + 12);

		if (offset > size || length > size - offset)
			continue;
		found += slice_ranges(data, offset, length, ranges + found, DELTA_MAXIMUM_HASH_RANGES - found);
	}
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
