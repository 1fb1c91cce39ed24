// Mach-O structure. A signature only covers bytes up to its own offset, so
// every byte a loader could use but no hash covers (slack between slices,
// data past __LINKEDIT) is refused here, as strict validation does.
#include <stdlib.h>
#include <string.h>

#include "macho_file.h"

// read_arch refuses alignment exponents above FAT_MAXIMUM_ALIGN, so the 1ull << align shift in
// check_layout stays in range. MAXIMUM_COMMANDS_SIZE caps sizeofcmds at 16 MiB before its buffer
// is allocated.
enum {
	FAT_MAGIC = 0xCAFEBABE,
	FAT_MAGIC_64 = 0xCAFEBABF,
	FAT_HEADER_SIZE = 8,
	FAT_ARCH_SIZE = 20,
	FAT_ARCH_64_SIZE = 32,
	FAT_MAXIMUM_ALIGN = 30,
	MH_MAGIC = 0xFEEDFACE,
	MH_CIGAM = 0xCEFAEDFE,
	MH_MAGIC_64 = 0xFEEDFACF,
	MH_CIGAM_64 = 0xCFFAEDFE,
	MH_HEADER_SIZE = 28,
	MH_HEADER_64_SIZE = 32,
	LC_SEGMENT = 0x1,
	LC_CODE_SIGNATURE = 0x1D,
	LOAD_COMMAND_MINIMUM = 8,
	LINKEDIT_DATA_SIZE = 16,
	SEGMENT_64_MINIMUM = 72,
	SEGMENT_MINIMUM = 56,
	SYMTAB_SIZE = 24,
	MAXIMUM_COMMANDS_SIZE = 16 << 20,
	ZERO_CHECK_CHUNK = 64 << 10,
};

// State gathered over one slice's load commands: the byte order, the end of __LINKEDIT (fileoff +
// filesize) and the end of the string table (stroff + strsize), each with a flag for whether it
// was seen. ends_at_linkedit compares these ends with the slice size.
struct command_walk {
	int swapped;
	uint64_t linkedit_end;
	int has_linkedit;
	uint64_t symtab_end;
	int has_symtab;
};

// memcpy reads an unaligned field in host order, and it is byte-swapped only when the slice's
// magic showed the opposite byte order.
static uint32_t
slice_u32(const unsigned char *p, int swapped)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return swapped ? __builtin_bswap32(v) : v;
}

static uint64_t
slice_u64(const unsigned char *p, int swapped)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return swapped ? __builtin_bswap64(v) : v;
}

// The size check comes before any field is read, so the name at 8..23 and the file offsets lie
// inside the command. Segments not named __LINKEDIT pass without further checks.
static int
note_segment(struct command_walk *walk, const unsigned char *c, uint32_t size, int is64)
{
	uint64_t fileoff, filesize;
	if (size < (is64 ? SEGMENT_64_MINIMUM : SEGMENT_MINIMUM))
		return 0;
	if (strncmp((const char *)c + 8, "__LINKEDIT", 16) != 0)
		return 1;
	if (is64) {
		fileoff = slice_u64(c + 40, walk->swapped);
		filesize = slice_u64(c + 48, walk->swapped);
	} else {
		fileoff = slice_u32(c + 32, walk->swapped);
		filesize = slice_u32(c + 36, walk->swapped);
	}
	// A second __LINKEDIT would leave the slice's end ambiguous, and an offset plus size that
	// wraps 64 bits could pass the end check falsely, so both are refused.
	if (walk->has_linkedit || fileoff > UINT64_MAX - filesize)
		return 0;
	walk->has_linkedit = 1;
	walk->linkedit_end = fileoff + filesize;
	return 1;
}

static int
note_signature(struct macho_slice *slice, const unsigned char *c, uint32_t size, int swapped)
{
	// A second LC_CODE_SIGNATURE could point a loader and a checker at
	// different blobs.
	if (size < LINKEDIT_DATA_SIZE || slice->has_signature)
		return 0;
	slice->has_signature = 1;
	slice->signature_offset = slice_u32(c + 8, swapped);
	slice->signature_size = slice_u32(c + 12, swapped);
	// Both fields are 32-bit values widened to 64 bits, so their sum cannot wrap. For example,
	// offset 0x8000 with size 0x400 needs a slice of at least 0x8400 bytes.
	return slice->signature_offset + slice->signature_size <= slice->size;
}

// Commands of other types are accepted unchanged. Only the segment, signature and symbol table
// commands feed the strict checks.
static int
walk_command(struct command_walk *walk, struct macho_slice *slice, const unsigned char *c, uint32_t size)
{
	uint32_t cmd = slice_u32(c, walk->swapped);
	switch (cmd) {
	case LC_SEGMENT_64:
		return note_segment(walk, c, size, 1);
	case LC_SEGMENT:
		return note_segment(walk, c, size, 0);
	case LC_CODE_SIGNATURE:
		return note_signature(slice, c, size, walk->swapped);
	case LC_SYMTAB:
		if (size < SYMTAB_SIZE)
			return 0;
		walk->has_symtab = 1;
		// stroff (at 16) and strsize (at 20) are added in 64 bits so the sum cannot wrap.
		walk->symtab_end = (uint64_t)slice_u32(c + 16, walk->swapped) + slice_u32(c + 20, walk->swapped);
		return 1;
	}
	return 1;
}

/* The one loop over load commands: each command's size is checked against
 * what is left of sizeofcmds before its bytes are handed on. */
static int
each_command(const unsigned char *commands, uint32_t bytes, uint32_t count, int swapped,
    macho_command_visit visit, void *context)
{
	uint32_t at = 0;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t size;
		// at never passes bytes, because each size is checked against what is left, so the
		// subtraction cannot underflow. With bytes 100 and at 96, only 4 bytes remain, and the
		// walk fails.
		if (bytes - at < LOAD_COMMAND_MINIMUM)
			return 0;
		size = slice_u32(commands + at + 4, swapped);
		// A size below 8, not a multiple of 4, or reaching past sizeofcmds ends the walk. Without
		// this, at could stall at zero or run off the buffer.
		if (size < LOAD_COMMAND_MINIMUM || size % 4 != 0 || size > bytes - at)
			return 0;
		if (!visit(context, commands + at, size, swapped))
			return 0;
		at += size;
	}
	return 1;
}

// Bundles both pointers into one context so walk_command fits the macho_command_visit signature.
struct strict_walk {
	struct command_walk *walk;
	struct macho_slice *slice;
};

static int
visit_strict(void *context, const unsigned char *command, uint32_t size, int swapped)
{
	struct strict_walk *strict = context;
	(void)swapped;
	return walk_command(strict->walk, strict->slice, command, size);
}

/* The end of __LINKEDIT (or, without one, of the string table) must be the
 * end of the slice: nothing may trail the signed and linked data. */
static int
ends_at_linkedit(const struct command_walk *walk, const struct macho_slice *slice)
{
	if (walk->has_linkedit)
		return walk->linkedit_end == slice->size;
	// A slice with neither __LINKEDIT nor LC_SYMTAB is refused.
	return walk->has_symtab && walk->symtab_end == slice->size;
}

/* The slice's mach header: its kind, architecture and the extent of its
 * load commands, read into a buffer the caller frees. */
static int
read_commands(const struct byte_source *source, struct macho_slice *slice, unsigned char **commands,
    uint32_t *bytes, uint32_t *count, int *swapped)
{
	// The buffer is sized for the 64-bit header, but only the 28 bytes common to both headers are
	// read. ncmds (16) and sizeofcmds (20) lie within them.
	unsigned char header[MH_HEADER_64_SIZE];
	uint32_t magic, header_size;

	*commands = NULL;
	if (slice->size < MH_HEADER_SIZE || !source_read(source, slice->offset, header, MH_HEADER_SIZE))
		return 0;
	memcpy(&magic, header, sizeof magic);
	*swapped = magic == MH_CIGAM || magic == MH_CIGAM_64;
	slice->is64 = magic == MH_MAGIC_64 || magic == MH_CIGAM_64;
	if (!slice->is64 && magic != MH_MAGIC && magic != MH_CIGAM)
		return 0;
	header_size = slice->is64 ? MH_HEADER_64_SIZE : MH_HEADER_SIZE;
	slice->cputype = (int32_t)slice_u32(header + 4, *swapped);
	slice->cpusubtype = (int32_t)slice_u32(header + 8, *swapped);
	*count = slice_u32(header + 16, *swapped);
	*bytes = slice_u32(header + 20, *swapped);
	// The header plus the commands must fit within the slice. The 64-bit sum cannot wrap.
	if (*bytes > MAXIMUM_COMMANDS_SIZE || header_size + (uint64_t)*bytes > slice->size)
		return 0;
	*commands = malloc(*bytes > 0 ? *bytes : 1);
	if (*commands == NULL)
		return 0;
	return source_read(source, slice->offset + header_size, *commands, *bytes);
}

// Fills is64, the CPU types and the signature fields of the slice, and passes only if every
// command is sound and the slice ends at its linked data.
static int
read_slice(const struct byte_source *source, struct macho_slice *slice)
{
	struct command_walk walk;
	struct strict_walk strict = { &walk, slice };
	unsigned char *commands;
	uint32_t bytes, count;
	int ok;

	memset(&walk, 0, sizeof walk);
	ok = read_commands(source, slice, &commands, &bytes, &count, &walk.swapped);
	if (ok)
		ok = each_command(commands, bytes, count, walk.swapped, visit_strict, &strict) &&
		    ends_at_linkedit(&walk, slice);
	free(commands);
	return ok;
}

int
macho_slice_commands(const struct byte_source *source, const struct macho_slice *slice,
    macho_command_visit visit, void *context)
{
	// Works on a copy because read_commands writes is64 and the CPU types, and the caller's slice
	// is const. No strict checks run here; only the visitor judges the commands.
	struct macho_slice header = *slice;
	unsigned char *commands;
	uint32_t bytes, count;
	int swapped, ok;

	ok = read_commands(source, &header, &commands, &bytes, &count, &swapped) &&
	    each_command(commands, bytes, count, swapped, visit, context);
	free(commands);
	return ok;
}

static int
zero_bytes(const struct byte_source *source, uint64_t from, uint64_t to)
{
	unsigned char buffer[4096];
	// Reads the range [from, to) in 4 KiB pieces. An empty range passes.
	while (from < to) {
		size_t length = to - from < sizeof buffer ? (size_t)(to - from) : sizeof buffer;
		if (!source_read(source, from, buffer, length))
			return 0;
		for (size_t i = 0; i < length; i++)
			if (buffer[i] != 0)
				return 0;
		from += length;
	}
	return 1;
}

static int
read_arch(const unsigned char *entry, int wide, struct macho_slice *slice, uint32_t *align)
{
	// fat_arch fields are always big-endian. The 64-bit entry holds offset at 8, size at 16 and
	// align at 24.
	slice->cputype = (int32_t)read_big32(entry);
	slice->cpusubtype = (int32_t)read_big32(entry + 4);
	if (wide) {
		slice->offset = read_big64(entry + 8);
		slice->size = read_big64(entry + 16);
		*align = read_big32(entry + 24);
	} else {
		slice->offset = read_big32(entry + 8);
		slice->size = read_big32(entry + 12);
		*align = read_big32(entry + 16);
	}
	return *align <= FAT_MAXIMUM_ALIGN && slice->offset <= UINT64_MAX - slice->size;
}

/* Slices in file order with zero-filled gaps no wider than the next slice's
 * alignment needs, and the last one ending the file. */
static int
check_layout(const struct byte_source *source, struct macho_file *file, const uint32_t *aligns,
    uint64_t header_end)
{
	// An insertion sort of slice indices by offset, at most 16 entries, leaves the fat table
	// itself unchanged.
	unsigned order[MACHO_MAXIMUM_SLICES];
	uint64_t end = header_end;
	for (unsigned i = 0; i < file->count; i++)
		order[i] = i;
	for (unsigned i = 1; i < file->count; i++)
		for (unsigned k = i; k > 0 && file->slices[order[k]].offset < file->slices[order[k - 1]].offset; k--) {
			unsigned t = order[k];
			order[k] = order[k - 1];
			order[k - 1] = t;
		}
	for (unsigned i = 0; i < file->count; i++) {
		const struct macho_slice *slice = &file->slices[order[i]];
		// A slice starting before the previous end, whether overlapping it or the fat table, is
		// refused, as is an empty one.
		if (slice->offset < end || slice->size == 0)
			return 0;
		// The gap must be narrower than the slice's alignment. With align 14 (16384), an end of
		// 4096 and an offset of 16384 leave a gap of 12288, which passes. The first slice is
		// exempt but must still follow zero bytes.
		if (i > 0 && slice->offset - end >= (1ull << aligns[order[i]]))
			return 0;
		if (!zero_bytes(source, end, slice->offset))
			return 0;
		end = slice->offset + slice->size;
	}
	return end == source->size;
}

static int
read_universal(const struct byte_source *source, struct macho_file *file, int wide)
{
	unsigned char header[FAT_HEADER_SIZE];
	unsigned char entry[FAT_ARCH_64_SIZE];
	uint32_t aligns[MACHO_MAXIMUM_SLICES];
	uint64_t entry_size = wide ? FAT_ARCH_64_SIZE : FAT_ARCH_SIZE;
	uint32_t count;

	if (!source_read(source, 0, header, sizeof header))
		return 0;
	count = read_big32(header + 4);
	// count is capped at MACHO_MAXIMUM_SLICES, so the slices and aligns arrays cannot overflow.
	if (count == 0 || count > MACHO_MAXIMUM_SLICES)
		return 0;
	file->universal = 1;
	file->count = count;
	for (uint32_t i = 0; i < count; i++) {
		if (!source_read(source, FAT_HEADER_SIZE + i * entry_size, entry, (size_t)entry_size))
			return 0;
		if (!read_arch(entry, wide, &file->slices[i], &aligns[i]))
			return 0;
	}
	if (!check_layout(source, file, aligns, FAT_HEADER_SIZE + count * entry_size))
		return 0;
	for (uint32_t i = 0; i < count; i++) {
		struct macho_slice *slice = &file->slices[i];
		// The fat table's types are saved because read_slice overwrites them from the slice's own
		// header.
		int32_t cputype = slice->cputype, cpusubtype = slice->cpusubtype;
		// The slice's own header must agree with the fat table, or a
		// loader and this checker would disagree on the architecture.
		if (!read_slice(source, slice))
			return 0;
		if (slice->cputype != cputype || slice->cpusubtype != cpusubtype)
			return 0;
	}
	return 1;
}

int
macho_file_read(const struct byte_source *source, struct macho_file *file)
{
	unsigned char magic[4];
	uint32_t value;
	// Zeroing leaves universal 0 and every unused slice empty.
	memset(file, 0, sizeof *file);
	if (!source_read(source, 0, magic, sizeof magic))
		return 0;
	value = read_big32(magic);
	if (value == FAT_MAGIC || value == FAT_MAGIC_64)
		return read_universal(source, file, value == FAT_MAGIC_64);
	// A thin file is one slice covering the whole source.
	file->count = 1;
	file->slices[0].offset = 0;
	file->slices[0].size = source->size;
	return read_slice(source, &file->slices[0]);
}

int
macho_find_slice(const struct macho_file *file, int32_t cputype, int32_t cpusubtype)
{
	int32_t masked = cpusubtype & ~CPU_SUBTYPE_FEATURE_MASK;
	// Four passes in order of preference: exact subtype, subtype without feature bits, subtype 0,
	// then any slice of that cputype. Asking for arm64 subtype 2 with slices arm64/0 and arm64/2
	// picks arm64/2 in pass 0.
	for (int pass = 0; pass < 4; pass++)
		for (unsigned i = 0; i < file->count; i++) {
			const struct macho_slice *s = &file->slices[i];
			int32_t sub = s->cpusubtype & ~CPU_SUBTYPE_FEATURE_MASK;
			if (s->cputype != cputype)
				continue;
			if ((pass == 0 && s->cpusubtype == cpusubtype) || (pass == 1 && sub == masked) ||
			    (pass == 2 && sub == 0) || pass == 3)
				return (int)i;
		}
	return -1;
}

/* Linux has no native slice: arm64 first, as current Macs run it, then
 * whatever comes first. */
int
macho_default_slice(const struct macho_file *file)
{
	int found = macho_find_slice(file, CPU_TYPE_ARM64, CPU_SUBTYPE_ARM64_ALL);
	// With only an x86_64 slice, the arm64 lookup gives -1 and slice 0 is used. An empty file
	// gives -1.
	return found >= 0 ? found : (file->count > 0 ? 0 : -1);
}
