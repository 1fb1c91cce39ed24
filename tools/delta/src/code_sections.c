/*
 * Code sections of Mach-O files, read on the release machine from a file
 * it made itself: the sections of instructions, and the tables of
 * addresses that move with them, the symbol table and the pointers of the
 * data segments (where a segment maps the file at the same offset from its
 * addresses as the first one). Every offset is checked against the file
 * before it is used. The file's structure is read by the same reader the
 * verifier uses; a file it refuses simply has no code ranges, and its patch
 * is made without predicted references.
 */
#include <stdint.h>
#include <stdlib.h>

#include "code_sections.h"
#include "macho_file.h"

enum {
	NLIST_64_SIZE = 16,
	VM_PROT_EXECUTE = 4,
	SEGMENT_64_SIZE = 72,
	SECTION_64_SIZE = 80,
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

struct found {
	struct delta_code_range *ranges;
	size_t count;
	size_t room;
};

/* Joins a section to the last range when it follows it closely. */
static void
add_range(struct found *found, uint64_t start, uint64_t end, uint32_t kind, uint64_t base)
{
	struct delta_code_range *last = found->count > 0 ? &found->ranges[found->count - 1] : NULL;

	if (last != NULL && last->kind == kind && last->base == base && start >= last->end &&
	    start - last->end <= ADJACENT_GAP) {
		last->end = end;
		return;
	}
	if (found->count < found->room)
		found->ranges[found->count++] = (struct delta_code_range){ start, end, kind, base, 0 };
}

static int
holds_code(uint32_t flags)
{
	uint32_t type = flags & SECTION_TYPE_MASK;

	if (type == S_ZEROFILL || type == S_GB_ZEROFILL || type == S_THREAD_LOCAL_ZEROFILL)
		return 0;
	return (flags & ((uint32_t)S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS)) != 0;
}

/* One slice as its load commands are read: the code's architecture, and
 * the base of its addresses once the first mapped segment named it. */
struct slice {
	struct found *found;
	uint64_t offset;
	uint64_t size;
	uint32_t architecture;
	uint64_t base;
	int based;
};

static int
holds_data(uint32_t flags)
{
	uint32_t type = flags & SECTION_TYPE_MASK;

	return type != S_ZEROFILL && type != S_GB_ZEROFILL && type != S_THREAD_LOCAL_ZEROFILL;
}

/* The sections of one LC_SEGMENT_64 command of command_size bytes: code,
 * or pointers when the segment is data mapped at the slice's base. */
static void
segment_sections(struct found *found, struct slice *slice, const unsigned char *command, uint64_t command_size)
{
	uint32_t sections;
	uint64_t base;
	int data;

	if (command_size < SEGMENT_64_SIZE)
		return;
	base = delta_get_u64(command + 24) - delta_get_u64(command + 40) - slice->offset;
	if (!slice->based && delta_get_u64(command + 48) > 0) {
		slice->base = base;
		slice->based = 1;
	}
	data = slice->based && base == slice->base && (delta_get_u32(command + 60) & VM_PROT_EXECUTE) == 0;
	sections = delta_get_u32(command + 64);
	if (sections > (command_size - SEGMENT_64_SIZE) / SECTION_64_SIZE)
		return;
	for (uint32_t i = 0; i < sections; i++) {
		const unsigned char *section = command + SEGMENT_64_SIZE + (size_t)i * SECTION_64_SIZE;
		uint64_t size = delta_get_u64(section + 40), offset = delta_get_u32(section + 48);
		uint32_t flags = delta_get_u32(section + 64);

		if (size == 0 || offset == 0 || offset > slice->size || size > slice->size - offset)
			continue;
		if (holds_code(flags))
			add_range(found, slice->offset + offset, slice->offset + offset + size, slice->architecture, 0);
		else if (data && holds_data(flags))
			add_range(found, slice->offset + offset, slice->offset + offset + size, DELTA_CODE_POINTERS, base);
	}
}

/* The symbol table's entries hold the addresses of the symbols. */
static void
symbol_table(struct found *found, const struct slice *slice, const unsigned char *command, uint64_t command_size)
{
	uint64_t offset, size, strings;

	if (command_size < 24 || !slice->based)
		return;
	offset = delta_get_u32(command + 8);
	size = (uint64_t)delta_get_u32(command + 12) * NLIST_64_SIZE;
	strings = delta_get_u32(command + 16);
	if (size > 0 && offset <= slice->size && size <= slice->size - offset && strings <= slice->size &&
	    found->count < found->room)
		found->ranges[found->count++] = (struct delta_code_range){ slice->offset + offset,
			slice->offset + offset + size, DELTA_CODE_SYMBOLS, slice->base, slice->offset + strings };
}

/* Only little-endian commands are read: the slices this tool builds. */
static int
visit_command(void *context, const unsigned char *command, uint32_t size, int swapped)
{
	struct slice *slice = context;

	if (swapped)
		return 0;
	if (delta_get_u32(command) == LC_SEGMENT_64)
		segment_sections(slice->found, slice, command, size);
	else if (delta_get_u32(command) == LC_SYMTAB)
		symbol_table(slice->found, slice, command, size);
	return 1;
}

static void
slice_sections(struct found *found, const struct byte_source *source, const struct macho_slice *macho)
{
	struct slice slice = { found, macho->offset, macho->size, 0, 0, 0 };

	if (!macho->is64)
		return;
	if (macho->cputype == CPU_TYPE_ARM64)
		slice.architecture = DELTA_CODE_ARM64;
	else if (macho->cputype == CPU_TYPE_X86_64)
		slice.architecture = DELTA_CODE_X86_64;
	else
		return;
	macho_slice_commands(source, macho, visit_command, &slice);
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
	struct byte_source source = { -1, data, size };
	struct macho_file file;

	if (!macho_file_read(&source, &file))
		return 0;
	for (unsigned i = 0; i < file.count; i++)
		slice_sections(&found, &source, &file.slices[i]);
	return sorted_apart(ranges, found.count);
}
