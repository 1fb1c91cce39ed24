// The embedded signature of a slice. Every offset and length in it comes
// from the file, so each is checked against the blob that holds it before
// it is used; a code directory is trusted only after its integrity checks.
// Nothing in the SuperBlob goes unread: every code directory it holds is
// loaded and checked, and every other component is one the chosen code
// directory binds by its hash. A blob that a reader looking it up by type
// might find, but this checker skipped, would let two readers of one
// signature see different code.
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "code_signature.h"
#include "digest.h"
#include "hash_pool.h"

enum {
	MAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0,
	MAGIC_CODE_DIRECTORY = 0xFADE0C02,
	MAGIC_BLOB_WRAPPER = 0xFADE0B01,
	SLOT_CODE_DIRECTORY = 0,
	SLOT_ALTERNATE_FIRST = 0x1000,
	SLOT_ALTERNATE_COUNT = 5,
	SLOT_SIGNATURE = 0x10000,
	SLOT_FIRST_COMPONENT = 2,      /* slots 1 and 3 name bundle files, never blobs */
	BLOB_HEADER = 8,
	SUPERBLOB_HEADER = 12,
	INDEX_ENTRY = 8,
	// One entry per type this checker reads: the code directory, its
	// alternates, the component slots and the CMS.
	MAXIMUM_INDEX_ENTRIES = 1 + SLOT_ALTERNATE_COUNT + (SPECIAL_SLOT_LIMIT - SLOT_FIRST_COMPONENT) + 1,
	MAXIMUM_SIGNATURE = 64 << 20,
	CD_VERSION_MINIMUM = 0x20001,
	CD_VERSION_LIMIT = 0x2F000,
	CD_VERSION_SCATTER = 0x20100,
	CD_VERSION_TEAM = 0x20200,
	CD_VERSION_LIMIT64 = 0x20300,
	CD_VERSION_EXEC_SEGMENT = 0x20400,
	CD_VERSION_RUNTIME = 0x20500,
	CD_MAXIMUM_PAGE_SHIFT = 30,
	PAGE_READ_CHUNK = 1 << 20,
	PAGE_JOB_BYTES = 64 << 10,     /* one job of the hash pool: whole 4 KiB or 16 KiB pages */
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

static int
directory_integrity(struct code_directory *cd)
{
	uint64_t first, end;
	if (!read_directory_fields(cd))
		return 0;
	if (digest_size(cd->hash_type) == 0 || cd->hash_size != digest_size(cd->hash_type))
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
	if (!slot_count_matches(cd))
		return 0;
	if (!digest_bytes(cd->hash_type, cd->blob.bytes, cd->blob.length, cd->full_cdhash))
		return 0;
	memcpy(cd->cdhash, cd->full_cdhash, CDHASH_SIZE);
	return 1;
}

struct index_entry {
	uint32_t type;
	uint32_t offset;
	uint32_t length;
};

static int
alternate_directory_slot(uint32_t type)
{
	return type >= SLOT_ALTERNATE_FIRST && type < SLOT_ALTERNATE_FIRST + SLOT_ALTERNATE_COUNT;
}

/* A blob in the slot of a special hash: requirements, entitlements and the
 * others that the code directory binds. */
static int
component_slot(uint32_t type)
{
	return type >= SLOT_FIRST_COMPONENT && type <= SPECIAL_SLOT_LIMIT && type != SPECIAL_SLOT_RESOURCES;
}

/* The bit of a type this checker reads in a set of them; -1 for any other
 * type. */
static int
usable_type_bit(uint32_t type)
{
	if (type == SLOT_CODE_DIRECTORY)
		return 0;
	if (component_slot(type))
		return (int)type;
	if (alternate_directory_slot(type))
		return SPECIAL_SLOT_LIMIT + 1 + (int)(type - SLOT_ALTERNATE_FIRST);
	if (type == SLOT_SIGNATURE)
		return SPECIAL_SLOT_LIMIT + 1 + SLOT_ALTERNATE_COUNT;
	return -1;
}

/* Every entry names a blob of a type this checker reads, once. A second
 * entry of one type is what a reader that takes the first match and one
 * that takes the last would disagree on. Each type is one bit, so a long
 * index fails at the first repeat, in one pass. */
static int
read_types(const unsigned char *bytes, struct index_entry *entries, uint32_t count)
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
	uint32_t x = ((const struct index_entry *)a)->offset, y = ((const struct index_entry *)b)->offset;
	return x < y ? -1 : x > y;
}

/* Sub-blobs must lie past the index, inside the SuperBlob, and apart from
 * each other: overlapping blobs let one byte mean two things. Sorted by
 * offset, each blob need only end before the next begins. sorted is the
 * entries' copy to sort. */
static int
blobs_apart(const unsigned char *bytes, uint32_t length, struct index_entry *entries, struct index_entry *sorted,
    uint32_t count)
{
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

static const struct index_entry *
find_entry(const struct index_entry *entries, uint32_t count, uint32_t type)
{
	for (uint32_t i = 0; i < count; i++)
		if (entries[i].type == type && entries[i].offset != 0)
			return &entries[i];
	return NULL;
}

/* Alternate code directories are looked up from the first alternate slot
 * until one is missing; one past a gap would never be checked. */
static int
alternates_contiguous(const struct index_entry *entries, uint32_t count)
{
	uint32_t present = 0;
	for (uint32_t i = 0; i < count; i++)
		if (alternate_directory_slot(entries[i].type))
			present |= 1u << (entries[i].type - SLOT_ALTERNATE_FIRST);
	return (present & (present + 1)) == 0;
}

static int
add_directory(struct embedded_signature *signature, const struct index_entry *entry)
{
	struct code_directory *cd = &signature->directories[signature->count];
	cd->blob.bytes = signature->bytes + entry->offset;
	cd->blob.length = entry->length;
	if (read_big32(cd->blob.bytes) != MAGIC_CODE_DIRECTORY || !directory_integrity(cd))
		return 0;
	for (unsigned i = 0; i < signature->count; i++)
		if (signature->directories[i].hash_type == cd->hash_type)
			return 0;
	if (signature->count == 0 || digest_rank(cd->hash_type) >
	    digest_rank(signature->directories[signature->best].hash_type))
		signature->best = signature->count;
	signature->count++;
	return 1;
}

static int
collect_directories(struct embedded_signature *signature, const struct index_entry *entries, uint32_t count)
{
	const struct index_entry *entry = find_entry(entries, count, SLOT_CODE_DIRECTORY);
	if (entry == NULL || !add_directory(signature, entry))
		return 0;
	signature->primary = 0;
	for (uint32_t slot = SLOT_ALTERNATE_FIRST; slot < SLOT_ALTERNATE_FIRST + SLOT_ALTERNATE_COUNT; slot++) {
		entry = find_entry(entries, count, slot);
		if (entry == NULL)
			break;
		if (!add_directory(signature, entry))
			return 0;
	}
	return 1;
}

/* Each component blob must be bound by a special slot of the chosen code
 * directory; the hashes themselves are compared with the special slots. */
static int
collect_components(struct embedded_signature *signature, const struct index_entry *entries, uint32_t count)
{
	const struct code_directory *best = &signature->directories[signature->best];
	const struct index_entry *entry;
	for (uint32_t slot = SLOT_FIRST_COMPONENT; slot <= SPECIAL_SLOT_LIMIT; slot++) {
		entry = find_entry(entries, count, slot);
		if (entry == NULL || !component_slot(slot))
			continue;
		if (!signature_slot_present(best, slot))
			return 0;
		signature->components[slot].bytes = signature->bytes + entry->offset;
		signature->components[slot].length = entry->length;
	}
	entry = find_entry(entries, count, SLOT_SIGNATURE);
	if (entry != NULL) {
		if (read_big32(signature->bytes + entry->offset) != MAGIC_BLOB_WRAPPER)
			return 0;
		signature->has_cms = 1;
		signature->cms.bytes = signature->bytes + entry->offset + BLOB_HEADER;
		signature->cms.length = entry->length - BLOB_HEADER;
	}
	return 1;
}

static int
parse_owned(struct embedded_signature *signature)
{
	struct index_entry *entries;
	uint32_t count;
	int ok;
	if (signature->length < SUPERBLOB_HEADER || read_big32(signature->bytes) != MAGIC_EMBEDDED_SIGNATURE)
		return 0;
	// The SuperBlob may be shorter than the space reserved for it, never longer.
	if (read_big32(signature->bytes + 4) > signature->length || read_big32(signature->bytes + 4) < SUPERBLOB_HEADER)
		return 0;
	signature->length = read_big32(signature->bytes + 4);
	// Each entry takes its index record and a blob of at least a header,
	// and no type may come twice: a count beyond either is refused before
	// any entry is read.
	count = read_big32(signature->bytes + 8);
	if (count > (signature->length - SUPERBLOB_HEADER) / (INDEX_ENTRY + BLOB_HEADER) || count > MAXIMUM_INDEX_ENTRIES)
		return 0;
	entries = (struct index_entry *)calloc(2 * (size_t)count + 1, sizeof *entries);
	if (entries == NULL)
		return 0;
	ok = read_types(signature->bytes, entries, count) &&
	    blobs_apart(signature->bytes, signature->length, entries, entries + count, count) &&
	    alternates_contiguous(entries, count) &&
	    collect_directories(signature, entries, count) && collect_components(signature, entries, count);
	free(entries);
	return ok;
}

int
signature_parse(const unsigned char *bytes, size_t length, struct embedded_signature *signature)
{
	memset(signature, 0, sizeof *signature);
	if (length > MAXIMUM_SIGNATURE)
		return 0;
	signature->bytes = (unsigned char *)malloc(length > 0 ? length : 1);
	if (signature->bytes == NULL)
		return 0;
	memcpy(signature->bytes, bytes, length);
	signature->length = (uint32_t)length;
	return parse_owned(signature);
}

int
signature_read(const struct byte_source *source, const struct macho_slice *slice,
    struct embedded_signature *signature)
{
	memset(signature, 0, sizeof *signature);
	if (!slice->has_signature || slice->signature_size > MAXIMUM_SIGNATURE)
		return 0;
	signature->bytes = (unsigned char *)malloc(slice->signature_size > 0 ? slice->signature_size : 1);
	if (signature->bytes == NULL)
		return 0;
	signature->length = (uint32_t)slice->signature_size;
	if (!source_read(source, slice->offset + slice->signature_offset, signature->bytes, signature->length))
		return 0;
	return parse_owned(signature);
}

void
signature_free(struct embedded_signature *signature)
{
	free(signature->bytes);
	memset(signature, 0, sizeof *signature);
}

const unsigned char *
signature_slot_hash(const struct code_directory *cd, int64_t n)
{
	return cd->blob.bytes + (int64_t)cd->hash_offset + n * (int64_t)cd->hash_size;
}

static int
all_zero(const unsigned char *bytes, size_t length)
{
	for (size_t i = 0; i < length; i++)
		if (bytes[i] != 0)
			return 0;
	return 1;
}

int
signature_slot_present(const struct code_directory *cd, unsigned n)
{
	if (n == 0 || n > cd->special_slots)
		return 0;
	return !all_zero(signature_slot_hash(cd, -(int64_t)n), cd->hash_size);
}

static const struct blob_range *
component_for_slot(const struct embedded_signature *signature, const struct external_components *external,
    unsigned n)
{
	if (n == SPECIAL_SLOT_INFO)
		return &external->info;
	if (n == SPECIAL_SLOT_RESOURCES)
		return &external->resources;
	return &signature->components[n];
}

/* A present slot binds its component: a missing component or another hash
 * fails. Slots for components this checker has no source for (top
 * directory, rep-specific) cannot be bound and fail when present. */
static int
directory_slots_valid(const struct code_directory *cd, const struct embedded_signature *signature,
    const struct external_components *external)
{
	unsigned last = cd->special_slots < (unsigned)SPECIAL_SLOT_LIMIT ? cd->special_slots : (unsigned)SPECIAL_SLOT_LIMIT;
	for (unsigned n = 1; n <= last; n++) {
		const struct blob_range *component;
		unsigned char hash[DIGEST_MAXIMUM_SIZE];
		if (!signature_slot_present(cd, n))
			continue;
		component = component_for_slot(signature, external, n);
		if (component->bytes == NULL)
			return 0;
		if (!digest_bytes(cd->hash_type, component->bytes, component->length, hash))
			return 0;
		if (memcmp(hash, signature_slot_hash(cd, -(int64_t)n), cd->hash_size) != 0)
			return 0;
	}
	return 1;
}

int
signature_special_slots_valid(const struct embedded_signature *signature, const struct external_components *external)
{
	for (unsigned i = 0; i < signature->count; i++)
		if (!directory_slots_valid(&signature->directories[i], signature, external))
			return 0;
	return 1;
}

/* Page hashing state of one code directory while the slice streams by. */
struct page_walk {
	const struct code_directory *cd;
	EVP_MD_CTX *context;
	uint64_t page_size;
	uint64_t page_filled;
	uint32_t page;
};

static int
finish_page(struct page_walk *walk)
{
	unsigned char full[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	int same;
	if (!EVP_DigestFinal_ex(walk->context, full, &size))
		return 0;
	same = walk->page < walk->cd->code_slots &&
	    memcmp(full, signature_slot_hash(walk->cd, walk->page), walk->cd->hash_size) == 0;
	walk->page++;
	walk->page_filled = 0;
	return same && EVP_DigestInit_ex(walk->context, EVP_MD_CTX_get0_md(walk->context), NULL);
}

static int
feed_pages(struct page_walk *walk, const unsigned char *bytes, uint64_t length)
{
	while (length > 0) {
		uint64_t room = walk->page_size - walk->page_filled;
		uint64_t take = length < room ? length : room;
		if (!EVP_DigestUpdate(walk->context, bytes, (size_t)take))
			return 0;
		walk->page_filled += take;
		bytes += take;
		length -= take;
		if (walk->page_filled == walk->page_size && !finish_page(walk))
			return 0;
	}
	return 1;
}

static const EVP_MD *
page_algorithm(int type)
{
	return type == HASH_TYPE_SHA1 ? EVP_sha1() : type == HASH_TYPE_SHA384 ? EVP_sha384() : EVP_sha256();
}

static int
start_walks(const struct embedded_signature *signature, struct page_walk *walks)
{
	for (unsigned i = 0; i < signature->count; i++) {
		const struct code_directory *cd = &signature->directories[i];
		walks[i].cd = cd;
		walks[i].page_size = cd->page_shift == 0 ? cd->limit : (1ull << cd->page_shift);
		walks[i].context = EVP_MD_CTX_new();
		if (walks[i].context == NULL ||
		    !EVP_DigestInit_ex(walks[i].context, page_algorithm(cd->hash_type), NULL))
			return 0;
	}
	return 1;
}

static int
stream_pages(const struct byte_source *source, const struct macho_slice *slice, uint64_t limit,
    struct page_walk *walks, unsigned count)
{
	unsigned char *buffer = (unsigned char *)malloc(PAGE_READ_CHUNK);
	uint64_t at = 0;
	int ok = buffer != NULL;
	while (ok && at < limit) {
		uint64_t length = limit - at < (uint64_t)PAGE_READ_CHUNK ? limit - at : (uint64_t)PAGE_READ_CHUNK;
		ok = source_read(source, slice->offset + at, buffer, (size_t)length);
		for (unsigned i = 0; ok && i < count; i++)
			ok = feed_pages(&walks[i], buffer, length);
		at += length;
	}
	// The last page is the shorter remainder; it is hashed unpadded.
	for (unsigned i = 0; ok && i < count; i++) {
		if (walks[i].page_filled > 0)
			ok = finish_page(&walks[i]);
		ok = ok && walks[i].page == walks[i].cd->code_slots;
	}
	free(buffer);
	return ok;
}

/* Page hashing spread over the hash pool: the covered bytes in chunks of
 * whole pages of every code directory, each chunk read once (pread on the
 * one descriptor) and hashed for every code directory. */
struct page_check {
	const struct byte_source *source;
	uint64_t start;                /* the slice's offset in the file */
	uint64_t limit;
	const struct embedded_signature *signature;
	EVP_MD *algorithms[SIGNATURE_MAXIMUM_DIRECTORIES];
	unsigned char *buffers[HASH_POOL_MAXIMUM_WIDTH];   /* one per worker */
	EVP_MD_CTX *contexts[HASH_POOL_MAXIMUM_WIDTH];
};

static int
chunk_pages_match(const struct code_directory *cd, const EVP_MD *algorithm, EVP_MD_CTX *context,
    const unsigned char *bytes, uint64_t offset, size_t length)
{
	size_t page_size = (size_t)1 << cd->page_shift;
	for (size_t at = 0; at < length; at += page_size) {
		size_t take = length - at < page_size ? length - at : page_size;
		uint64_t page = (offset + at) >> cd->page_shift;
		unsigned char digest[EVP_MAX_MD_SIZE];
		unsigned int size = 0;
		if (page >= cd->code_slots || !EVP_DigestInit_ex2(context, algorithm, NULL) ||
		    !EVP_DigestUpdate(context, bytes + at, take) || !EVP_DigestFinal_ex(context, digest, &size) ||
		    memcmp(digest, signature_slot_hash(cd, (int64_t)page), cd->hash_size) != 0)
			return 0;
	}
	return 1;
}

static int
check_chunk(size_t index, unsigned worker, void *data)
{
	struct page_check *check = (struct page_check *)data;
	uint64_t offset = (uint64_t)index * PAGE_JOB_BYTES;
	size_t length = check->limit - offset < (uint64_t)PAGE_JOB_BYTES ? (size_t)(check->limit - offset) : (size_t)PAGE_JOB_BYTES;
	if (check->buffers[worker] == NULL && (check->buffers[worker] = (unsigned char *)malloc(PAGE_JOB_BYTES)) == NULL)
		return 0;
	if (check->contexts[worker] == NULL && (check->contexts[worker] = EVP_MD_CTX_new()) == NULL)
		return 0;
	if (!source_read(check->source, check->start + offset, check->buffers[worker], length))
		return 0;
	for (unsigned i = 0; i < check->signature->count; i++)
		if (!chunk_pages_match(&check->signature->directories[i], check->algorithms[i], check->contexts[worker],
		        check->buffers[worker], offset, length))
			return 0;
	return 1;
}

/* Chunks hold whole pages when every page size divides the chunk; a page
 * as large as the whole limit (page size 0) is streamed instead. */
static int
pages_fit_chunks(const struct embedded_signature *signature)
{
	for (unsigned i = 0; i < signature->count; i++) {
		unsigned shift = signature->directories[i].page_shift;
		if (shift == 0 || (1ull << shift) > (uint64_t)PAGE_JOB_BYTES)
			return 0;
	}
	return 1;
}

static const char *
algorithm_name(int type)
{
	return type == HASH_TYPE_SHA1 ? "SHA1" : type == HASH_TYPE_SHA384 ? "SHA384" : "SHA256";
}

static int
pages_match_in_parallel(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, uint64_t limit)
{
	struct page_check check;
	int ok = 1;
	memset(&check, 0, sizeof check);
	check.source = source;
	check.start = slice->offset;
	check.limit = limit;
	check.signature = signature;
	// Fetched once: looking an algorithm up by name on every page would
	// make the threads queue on OpenSSL's method store.
	for (unsigned i = 0; ok && i < signature->count; i++)
		ok = (check.algorithms[i] = EVP_MD_fetch(NULL, algorithm_name(signature->directories[i].hash_type), NULL)) != NULL;
	if (ok)
		ok = hash_pool_run((size_t)((limit + PAGE_JOB_BYTES - 1) / PAGE_JOB_BYTES), hash_pool_width(), check_chunk, &check);
	for (unsigned i = 0; i < HASH_POOL_MAXIMUM_WIDTH; i++) {
		free(check.buffers[i]);
		EVP_MD_CTX_free(check.contexts[i]);
	}
	for (unsigned i = 0; i < signature->count; i++)
		EVP_MD_free(check.algorithms[i]);
	return ok;
}

int
signature_pages_valid(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, int strict)
{
	struct page_walk walks[SIGNATURE_MAXIMUM_DIRECTORIES];
	uint64_t limit = signature->directories[signature->best].limit;
	int ok;
	memset(walks, 0, sizeof walks);
	// Every code directory must cover the same bytes, up to the signature
	// in strict mode, so that no byte a loader maps goes unhashed.
	for (unsigned i = 0; i < signature->count; i++)
		if (signature->directories[i].limit != limit)
			return 0;
	if (limit > slice->size || (strict && limit != slice->signature_offset))
		return 0;
	if (pages_fit_chunks(signature))
		return pages_match_in_parallel(source, slice, signature, limit);
	ok = start_walks(signature, walks) && stream_pages(source, slice, limit, walks, signature->count);
	for (unsigned i = 0; i < signature->count; i++)
		EVP_MD_CTX_free(walks[i].context);
	return ok;
}
