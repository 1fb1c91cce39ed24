/*
 * Code sections of Mach-O files, read on the release machine from a file
 * it made itself. Every offset is checked against the file before it is
 * used; a file that does not parse simply has no code ranges, and its
 * patch is made without predicted references.
 */
#include <stdint.h>
#include <stdlib.h>

#include "code_sections.h"

enum {
	FAT_MAGIC = 0xcafebabe,
	FAT_HEADER_SIZE = 8,
	FAT_ARCH_SIZE = 20,
	MAXIMUM_SLICES = 16,
	MH_MAGIC_64 = 0xfeedfacf,
	MACH_HEADER_64_SIZE = 32,
	LC_SEGMENT_64 = 0x19,
	SEGMENT_64_SIZE = 72,
	SECTION_64_SIZE = 80,
	CPU_TYPE_X86_64 = 0x01000007,
	CPU_TYPE_ARM64 = 0x0100000c,
	SECTION_TYPE_MASK = 0xff,
	S_ZEROFILL = 0x1,
	S_GB_ZEROFILL = 0xc,
	S_THREAD_LOCAL_ZEROFILL = 0x12,
	S_ATTR_PURE_INSTRUCTIONS = (int)0x80000000u,
	S_ATTR_SOME_INSTRUCTIONS = 0x400,
	/* Sections of code follow one another with at most alignment padding
	 * between them; such neighbours are scanned as one range. */
	ADJACENT_GAP = 64,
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
little64(const unsigned char *p)
{
	return (uint64_t)little32(p) | (uint64_t)little32(p + 4) << 32;
}

struct found {
	struct delta_code_range *ranges;
	size_t count;
	size_t room;
};

/* Joins a section to the last range when it follows it closely. */
static void
add_range(struct found *found, uint64_t start, uint64_t end, uint32_t architecture)
{
	struct delta_code_range *last = found->count > 0 ? &found->ranges[found->count - 1] : NULL;

	if (last != NULL && last->architecture == architecture && start >= last->end &&
	    start - last->end <= ADJACENT_GAP) {
		last->end = end;
		return;
	}
	if (found->count < found->room)
		found->ranges[found->count++] = (struct delta_code_range){ start, end, architecture };
}

static int
holds_code(uint32_t flags)
{
	uint32_t type = flags & SECTION_TYPE_MASK;

	if (type == S_ZEROFILL || type == S_GB_ZEROFILL || type == S_THREAD_LOCAL_ZEROFILL)
		return 0;
	return (flags & ((uint32_t)S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)) != 0;
}

/* The code sections of one LC_SEGMENT_64 command of command_size bytes. */
static void
segment_sections(struct found *found, const unsigned char *command, uint64_t command_size,
    uint64_t slice_offset, uint64_t slice_size, uint32_t architecture)
{
	uint32_t sections;

	if (command_size < SEGMENT_64_SIZE)
		return;
	sections = little32(command + 64);
	if (sections > (command_size - SEGMENT_64_SIZE) / SECTION_64_SIZE)
		return;
	for (uint32_t i = 0; i < sections; i++) {
		const unsigned char *section = command + SEGMENT_64_SIZE + (size_t)i * SECTION_64_SIZE;
		uint64_t size = little64(section + 40), offset = little32(section + 48);

		if (!holds_code(little32(section + 64)) || size == 0 || offset == 0)
			continue;
		if (offset > slice_size || size > slice_size - offset)
			continue;
		add_range(found, slice_offset + offset, slice_offset + offset + size, architecture);
	}
}

static void
slice_sections(struct found *found, const unsigned char *data, uint64_t slice_offset, uint64_t slice_size)
{
	const unsigned char *header = data + slice_offset;
	uint32_t architecture, commands, command_bytes;
	uint64_t offset = MACH_HEADER_64_SIZE;

	if (slice_size < MACH_HEADER_64_SIZE || little32(header) != MH_MAGIC_64)
		return;
	if (little32(header + 4) == CPU_TYPE_ARM64)
		architecture = DELTA_CODE_ARM64;
	else if (little32(header + 4) == CPU_TYPE_X86_64)
		architecture = DELTA_CODE_X86_64;
	else
		return;
	commands = little32(header + 16);
	command_bytes = little32(header + 20);
	if (command_bytes > slice_size - offset)
		return;
	for (uint32_t i = 0; i < commands && offset + 8 <= MACH_HEADER_64_SIZE + (uint64_t)command_bytes; i++) {
		uint32_t size = little32(header + offset + 4);

		if (size < 8 || size > MACH_HEADER_64_SIZE + (uint64_t)command_bytes - offset)
			return;
		if (little32(header + offset) == LC_SEGMENT_64)
			segment_sections(found, header + offset, size, slice_offset, slice_size, architecture);
		offset += size;
	}
}

static int
range_order(const void *a, const void *b)
{
	const struct delta_code_range *left = a, *right = b;

	return left->start < right->start ? -1 : left->start > right->start;
}

/* Sorted, and a range that overlaps the one before it is dropped. */
static size_t
sorted_apart(struct delta_code_range *ranges, size_t count)
{
	size_t kept = 0;

	if (count > 1)
		qsort(ranges, count, sizeof *ranges, range_order);
	for (size_t i = 0; i < count; i++)
		if (kept == 0 || ranges[i].start >= ranges[kept - 1].end)
			ranges[kept++] = ranges[i];
	return kept;
}

size_t
find_code_ranges(const unsigned char *data, size_t size, struct delta_code_range *ranges, size_t room)
{
	struct found found = { ranges, 0, room };
	uint32_t slices;

	if (size < FAT_HEADER_SIZE)
		return 0;
	if (big32(data) != FAT_MAGIC) {
		slice_sections(&found, data, 0, size);
		return sorted_apart(ranges, found.count);
	}
	slices = big32(data + 4);
	if (slices > MAXIMUM_SLICES || FAT_HEADER_SIZE + (uint64_t)slices * FAT_ARCH_SIZE > size)
		return 0;
	for (uint32_t i = 0; i < slices; i++) {
		const unsigned char *arch = data + FAT_HEADER_SIZE + i * FAT_ARCH_SIZE;
		uint64_t offset = big32(arch + 8), length = big32(arch + 12);

		if (offset > size || length > size - offset)
			continue;
		slice_sections(&found, data, offset, length);
	}
	return sorted_apart(ranges, found.count);
}
