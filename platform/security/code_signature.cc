// The embedded signature of a slice. Its layout is read by
// signature_layout.c; a code directory is trusted only after its
// integrity checks here. Every other component is one the chosen code
// directory binds by its hash.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <openssl/evp.h>

#include "code_signature.h"
#include "digest.h"
#include "hash_pool.h"

enum {
	MAGIC_BLOB_WRAPPER = 0xFADE0B01,
	BLOB_HEADER = 8,
	PAGE_READ_CHUNK = 1 << 20,
	PAGE_JOB_BYTES = 64 << 10,     /* one job of the hash pool: whole 4 KiB or 16 KiB pages */
	POPULATED_FROM = 128 << 10,
};

/* A buffer of at least POPULATED_FROM bytes comes with its pages in place:
 * filled page by page, each page's first touch is a fault of its own,
 * which costs more than copying the page's bytes from the page cache, and
 * the signature of a large file is hundreds of pages, read before any
 * hashing thread can start. Smaller ones are allocated as usual. *mapped
 * receives the size to unmap (0: free). The hashing threads' own buffers
 * stay with malloc: their faults are spread over the threads, where one
 * mapping each would cost the caller an unmapping each at the end. */
static unsigned char *
buffer_new(size_t size, size_t *mapped)
{
	void *bytes;
	*mapped = 0;
	if (size < (size_t)POPULATED_FROM)
		return (unsigned char *)malloc(size > 0 ? size : 1);
	bytes = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (bytes == MAP_FAILED)
		return NULL;
	*mapped = size;
	return (unsigned char *)bytes;
}

static void
buffer_free(unsigned char *bytes, size_t mapped)
{
	if (mapped > 0)
		munmap(bytes, mapped);
	else
		free(bytes);
}

/* The hash size a code directory's type calls for, and its cdhash. */
static int
directory_integrity(struct code_directory *cd)
{
	if (digest_size(cd->hash_type) == 0 || cd->hash_size != digest_size(cd->hash_type))
		return 0;
	if (!digest_bytes(cd->hash_type, cd->blob.bytes, cd->blob.length, cd->full_cdhash))
		return 0;
	memcpy(cd->cdhash, cd->full_cdhash, CDHASH_SIZE);
	return 1;
}

static int
collect_directories(struct embedded_signature *signature, const struct superblob_index *index)
{
	if (!superblob_code_directories(signature->bytes, index, signature->directories, &signature->count))
		return 0;
	signature->primary = 0;
	signature->best = 0;
	for (unsigned i = 0; i < signature->count; i++) {
		struct code_directory *cd = &signature->directories[i];
		if (!directory_integrity(cd))
			return 0;
		if (digest_rank(cd->hash_type) > digest_rank(signature->directories[signature->best].hash_type))
			signature->best = i;
	}
	return 1;
}

/* Each component blob must be bound by a special slot of the chosen code
 * directory; the hashes themselves are compared with the special slots. */
static int
collect_components(struct embedded_signature *signature, const struct superblob_index *index)
{
	const struct code_directory *best = &signature->directories[signature->best];
	const struct superblob_entry *entry;
	for (uint32_t slot = SLOT_FIRST_COMPONENT; slot <= SPECIAL_SLOT_LIMIT; slot++) {
		entry = superblob_find(index, slot);
		if (entry == NULL)
			continue;
		if (!signature_slot_present(best, slot))
			return 0;
		signature->components[slot].bytes = signature->bytes + entry->offset;
		signature->components[slot].length = entry->length;
	}
	entry = superblob_find(index, SLOT_SIGNATURE);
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
	struct superblob_index index;
	if (!superblob_read_index(signature->bytes, signature->length, &index))
		return 0;
	signature->length = index.length;
	return collect_directories(signature, &index) && collect_components(signature, &index);
}

int
signature_parse(const unsigned char *bytes, size_t length, struct embedded_signature *signature)
{
	memset(signature, 0, sizeof *signature);
	if (length > SIGNATURE_MAXIMUM_SIZE)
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
	if (!slice->has_signature || slice->signature_size > SIGNATURE_MAXIMUM_SIZE)
		return 0;
	signature->bytes = buffer_new((size_t)slice->signature_size, &signature->mapped);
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
	buffer_free(signature->bytes, signature->mapped);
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

static size_t
page_job_count(uint64_t limit)
{
	return (size_t)((limit + PAGE_JOB_BYTES - 1) / PAGE_JOB_BYTES);
}

static int
pages_match_in_parallel(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, uint64_t limit, struct hash_crew *crew)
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
	if (ok && crew != NULL)
		ok = hash_crew_run(crew, page_job_count(limit), check_chunk, &check);
	else if (ok)
		ok = hash_pool_run(page_job_count(limit), hash_pool_width(), check_chunk, &check);
	else
		hash_crew_end(crew);
	for (unsigned i = 0; i < HASH_POOL_MAXIMUM_WIDTH; i++) {
		free(check.buffers[i]);
		EVP_MD_CTX_free(check.contexts[i]);
	}
	for (unsigned i = 0; i < signature->count; i++)
		EVP_MD_free(check.algorithms[i]);
	return ok;
}

/* OpenSSL reads its configuration and sets up its provider on first use,
 * and each hashing thread takes a while to start: the first helper makes
 * OpenSSL ready while the others start, and the caller reads the
 * signature meanwhile. */
static void
ready_digests(void)
{
	EVP_MD_free(EVP_MD_fetch(NULL, "SHA256", NULL));
	EVP_MD_free(EVP_MD_fetch(NULL, "SHA1", NULL));
}

struct hash_crew *
signature_pages_crew(const struct macho_slice *slice)
{
	size_t jobs = page_job_count(slice->signature_offset);
	unsigned width = hash_pool_width();
	if (jobs < 2 || width < 2)
		return NULL;
	return hash_crew_start(jobs < width ? (unsigned)jobs : width, ready_digests);
}

int
signature_pages_valid_on(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, int strict, struct hash_crew *crew)
{
	struct page_walk walks[SIGNATURE_MAXIMUM_DIRECTORIES];
	uint64_t limit = signature->directories[signature->best].limit;
	int ok;
	memset(walks, 0, sizeof walks);
	// Every code directory must cover the same bytes, up to the signature
	// in strict mode, so that no byte a loader maps goes unhashed.
	ok = !(limit > slice->size || (strict && limit != slice->signature_offset));
	for (unsigned i = 0; ok && i < signature->count; i++)
		ok = signature->directories[i].limit == limit;
	if (ok && pages_fit_chunks(signature))
		return pages_match_in_parallel(source, slice, signature, limit, crew);
	hash_crew_end(crew);
	if (!ok)
		return 0;
	ok = start_walks(signature, walks) && stream_pages(source, slice, limit, walks, signature->count);
	for (unsigned i = 0; i < signature->count; i++)
		EVP_MD_CTX_free(walks[i].context);
	return ok;
}

int
signature_pages_valid(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, int strict)
{
	return signature_pages_valid_on(source, slice, signature, strict, NULL);
}
