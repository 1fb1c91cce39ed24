// The SuperBlob and code directory layout. Every offset and length comes
// from the file, so each is checked against the blob that holds it before
// it is used. Nothing in the SuperBlob goes unread: a blob that a reader
// looking it up by type might find, but this reader skipped, would let two
// readers of one signature see different code.
#include <stdlib.h>
#include <string.h>

#include "byte_source.h"
#include "signature_layout.h"

enum {
	MAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0,
	MAGIC_CODE_DIRECTORY = 0xFADE0C02,
	BLOB_HEADER = 8,
	SUPERBLOB_HEADER = 12,
	INDEX_ENTRY = 8,
	CD_VERSION_MINIMUM = 0x20001,
	CD_VERSION_LIMIT = 0x2F000,
	CD_VERSION_SCATTER = 0x20100,
	CD_VERSION_TEAM = 0x20200,
	CD_VERSION_LIMIT64 = 0x20300,
	CD_VERSION_EXEC_SEGMENT = 0x20400,
	CD_VERSION_RUNTIME = 0x20500,
	CD_MAXIMUM_PAGE_SHIFT = 30,
};

/* Header size of a code directory by version. */
static uint32_t
directory_header_size(uint32_t version)
{
	if (version < CD_VERSION_SCATTER) return 44;
	if (version < CD_VERSION_TEAM) return 48;
	if (version < CD_VERSION_LIMIT64) return 52;
	if (version < CD_VERSION_EXEC_SEGMENT) return 64;
	if (version < CD_VERSION_RUNTIME) return 88;
	return 96;
}

static int
string_inside(const struct blob_range *blob, uint32_t offset, const char **out)
{
	if (offset >= blob->length || memchr(blob->bytes + offset, '\0', blob->length - offset) == NULL)
		return 0;
	*out = (const char *)blob->bytes + offset;
	return 1;
}

/* pageSize 0 means one hash over the whole limit. */
static int
slot_count_matches(const struct code_directory *cd)
{
	if (cd->page_shift == 0)
		return cd->code_slots == (cd->limit > 0 ? 1u : 0u);
	if (cd->page_shift > CD_MAXIMUM_PAGE_SHIFT || cd->limit == 0)
		return 0;
	return cd->code_slots == ((cd->limit - 1) >> cd->page_shift) + 1;
}

static int
read_directory_fields(struct code_directory *cd)
{
	const unsigned char *b = cd->blob.bytes;
	if (cd->blob.length < BLOB_HEADER + 4 || read_big32(b) != MAGIC_CODE_DIRECTORY)
		return 0;
	cd->version = read_big32(b + 8);
	if (cd->version < CD_VERSION_MINIMUM || cd->version >= CD_VERSION_LIMIT)
		return 0;
	if (cd->blob.length < directory_header_size(cd->version))
		return 0;
	cd->flags = read_big32(b + 12);
	cd->hash_offset = read_big32(b + 16);
	cd->special_slots = read_big32(b + 24);
	cd->code_slots = read_big32(b + 28);
	cd->limit = read_big32(b + 32);
	cd->hash_size = b[36];
	cd->hash_type = b[37];
	cd->platform = b[38];
	cd->page_shift = b[39];
	if (cd->version >= CD_VERSION_LIMIT64 && read_big64(b + 56) != 0)
		cd->limit = read_big64(b + 56);
	// Scatter vectors describe sparse code that no app bundle uses; what
	// cannot be checked here is refused rather than skipped.
	if (cd->version >= CD_VERSION_SCATTER && read_big32(b + 44) != 0)
		return 0;
	return 1;
}

/* The identifier and team are strings inside the blob, and the special
 * and code slots lie between the header and the blob's end. */
static int
directory_layout(struct code_directory *cd)
{
	uint64_t first, end;
	if (!read_directory_fields(cd) || cd->hash_size == 0)
		return 0;
	if (!string_inside(&cd->blob, read_big32(cd->blob.bytes + 20), &cd->identifier))
		return 0;
	cd->team = NULL;
	if (cd->version >= CD_VERSION_TEAM && read_big32(cd->blob.bytes + 48) != 0 &&
	    !string_inside(&cd->blob, read_big32(cd->blob.bytes + 48), &cd->team))
		return 0;
	first = (uint64_t)cd->special_slots * cd->hash_size;
	if (first > cd->hash_offset)
		return 0;
	end = (uint64_t)cd->hash_offset + (uint64_t)cd->code_slots * cd->hash_size;
	if (end > cd->blob.length || cd->hash_offset - first < directory_header_size(cd->version))
		return 0;
	return slot_count_matches(cd);
}

static int
alternate_directory_slot(uint32_t type)
{
	return type >= SLOT_ALTERNATE_FIRST && type < SLOT_ALTERNATE_FIRST + SLOT_ALTERNATE_COUNT;
}

/* The bit of a type this reader knows in a set of them; -1 for any other
 * type. Component blobs sit in the slots of the special hashes that bind
 * them (requirements, entitlements and the others), never 1 or 3. */
static int
usable_type_bit(uint32_t type)
{
	if (type == SLOT_CODE_DIRECTORY)
		return 0;
	if (type >= SLOT_FIRST_COMPONENT && type <= SPECIAL_SLOT_LIMIT && type != SPECIAL_SLOT_RESOURCES)
		return (int)type;
	if (alternate_directory_slot(type))
		return SPECIAL_SLOT_LIMIT + 1 + (int)(type - SLOT_ALTERNATE_FIRST);
	if (type == SLOT_SIGNATURE)
		return SPECIAL_SLOT_LIMIT + 1 + SLOT_ALTERNATE_COUNT;
	return -1;
}

/* Every entry names a blob of a type this reader knows, once. A second
 * entry of one type is what a reader that takes the first match and one
 * that takes the last would disagree on. Each type is one bit, so a long
 * index fails at the first repeat, in one pass. */
static int
read_types(const unsigned char *bytes, struct superblob_entry *entries, uint32_t count)
{
	uint32_t seen = 0;
	for (uint32_t i = 0; i < count; i++) {
		const unsigned char *e = bytes + SUPERBLOB_HEADER + (size_t)i * INDEX_ENTRY;
		int bit;
		entries[i].type = read_big32(e);
		entries[i].offset = read_big32(e + 4);
		bit = usable_type_bit(entries[i].type);
		if (entries[i].offset == 0 || bit < 0 || (seen & (1u << bit)) != 0)
			return 0;
		seen |= 1u << bit;
	}
	return 1;
}

static int
compare_offsets(const void *a, const void *b)
{
	uint32_t x = ((const struct superblob_entry *)a)->offset, y = ((const struct superblob_entry *)b)->offset;
	return x < y ? -1 : x > y;
}

/* Sub-blobs must lie past the index, inside the SuperBlob, and apart from
 * each other: overlapping blobs let one byte mean two things. Sorted by
 * offset, each blob need only end before the next begins. */
static int
blobs_apart(const unsigned char *bytes, uint32_t length, struct superblob_entry *entries, uint32_t count)
{
	struct superblob_entry sorted[SUPERBLOB_MAXIMUM_ENTRIES];
	uint32_t index_end = SUPERBLOB_HEADER + count * INDEX_ENTRY;
	for (uint32_t i = 0; i < count; i++) {
		if (entries[i].offset < index_end || entries[i].offset > length - BLOB_HEADER)
			return 0;
		entries[i].length = read_big32(bytes + entries[i].offset + 4);
		if (entries[i].length < BLOB_HEADER || entries[i].length > length - entries[i].offset)
			return 0;
	}
	memcpy(sorted, entries, (size_t)count * sizeof *sorted);
	qsort(sorted, count, sizeof *sorted, compare_offsets);
	for (uint32_t i = 1; i < count; i++)
		if ((uint64_t)sorted[i - 1].offset + sorted[i - 1].length > sorted[i].offset)
			return 0;
	return 1;
}

/* Alternate code directories are looked up from the first alternate slot
 * until one is missing; one past a gap would never be checked. */
static int
alternates_contiguous(const struct superblob_entry *entries, uint32_t count)
{
	uint32_t present = 0;
	for (uint32_t i = 0; i < count; i++)
		if (alternate_directory_slot(entries[i].type))
			present |= 1u << (entries[i].type - SLOT_ALTERNATE_FIRST);
	return (present & (present + 1)) == 0;
}

int
superblob_read_index(const unsigned char *bytes, size_t length, struct superblob_index *index)
{
	uint32_t declared, count;
	memset(index, 0, sizeof *index);
	if (length < SUPERBLOB_HEADER || length > SIGNATURE_MAXIMUM_SIZE || read_big32(bytes) != MAGIC_EMBEDDED_SIGNATURE)
		return 0;
	// The SuperBlob may be shorter than the space reserved for it, never longer.
	declared = read_big32(bytes + 4);
	if (declared > length || declared < SUPERBLOB_HEADER)
		return 0;
	// Each entry takes its index record and a blob of at least a header,
	// and no type may come twice: a count beyond either is refused before
	// any entry is read.
	count = read_big32(bytes + 8);
	if (count > (declared - SUPERBLOB_HEADER) / (INDEX_ENTRY + BLOB_HEADER) || count > SUPERBLOB_MAXIMUM_ENTRIES)
		return 0;
	index->length = declared;
	index->count = count;
	return read_types(bytes, index->entries, count) && blobs_apart(bytes, declared, index->entries, count) &&
	    alternates_contiguous(index->entries, count);
}

const struct superblob_entry *
superblob_find(const struct superblob_index *index, uint32_t type)
{
	for (uint32_t i = 0; i < index->count; i++)
		if (index->entries[i].type == type)
			return &index->entries[i];
	return NULL;
}

static int
add_directory(const unsigned char *bytes, const struct superblob_entry *entry, struct code_directory *directories,
    unsigned *count)
{
	struct code_directory *cd = &directories[*count];
	memset(cd, 0, sizeof *cd);
	cd->blob.bytes = bytes + entry->offset;
	cd->blob.length = entry->length;
	if (!directory_layout(cd))
		return 0;
	for (unsigned i = 0; i < *count; i++)
		if (directories[i].hash_type == cd->hash_type)
			return 0;
	(*count)++;
	return 1;
}

int
superblob_code_directories(const unsigned char *bytes, const struct superblob_index *index,
    struct code_directory *directories, unsigned *count)
{
	const struct superblob_entry *entry = superblob_find(index, SLOT_CODE_DIRECTORY);
	*count = 0;
	if (entry == NULL || !add_directory(bytes, entry, directories, count))
		return 0;
	for (uint32_t slot = SLOT_ALTERNATE_FIRST; slot < SLOT_ALTERNATE_FIRST + SLOT_ALTERNATE_COUNT; slot++) {
		entry = superblob_find(index, slot);
		if (entry == NULL)
			break;
		if (!add_directory(bytes, entry, directories, count))
			return 0;
	}
	return 1;
}
