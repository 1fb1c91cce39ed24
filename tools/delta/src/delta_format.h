/*
 * The delta file: a fixed header; the table, one compressed frame of the
 * entries of the new bundle in tree order, their fields in columns
 * (entry_table.h); the stream, one compressed
 * frame of every compressed file's bytes; then the payloads of the patched
 * files. Every number is little-endian. FORMAT.md beside the sources
 * describes it for readers that are not this program.
 */
#ifndef CORVANTIS_DELTA_FORMAT_H
#define CORVANTIS_DELTA_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <CommonCrypto/CommonDigest.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DELTA_MAGIC "CRVDELTA"
#define DELTA_BUNDLE_ROOT "Corvantis.app"

enum {
	DELTA_MAGIC_LENGTH = 8,
	DELTA_VERSION = 3,
	DELTA_HEADER_SIZE = 64,
	DELTA_DIGEST_SIZE = 32,
	/* The same limits as an extracted archive. */
	DELTA_MAXIMUM_ENTRIES = 65536,
	DELTA_NAME_BUFFER_SIZE = 1024,
	/* A patch payload starts with the compressed lengths of its three
	 * streams. */
	DELTA_PATCH_HEADER_SIZE = 24,
	/* One control record: a signed move of the old file's cursor, bytes
	 * to add to the old file from there, bytes to take from the extra
	 * stream. */
	DELTA_CONTROL_SIZE = 24,
	/* A patch has at most one control record for this many bytes of the
	 * new file, and one more: every record costs the patcher a decoder
	 * step and perhaps a read of the installed file, so records that make
	 * a byte or two each would turn a small delta into hours of work. */
	DELTA_BYTES_PER_CONTROL = 64,
	/* Page hashes of a code signature that the patcher computes from the
	 * rebuilt file instead of carrying them. */
	DELTA_HASH_RANGE_SIZE = 32,
	DELTA_MAXIMUM_HASH_RANGES = 16,
	DELTA_HASH_SHA256 = 2,
	DELTA_HASH_SLOT_SIZE = 32,
	DELTA_MINIMUM_PAGE_LOG = 9,
	DELTA_MAXIMUM_PAGE_LOG = 16,
};

static const uint64_t DELTA_MAXIMUM_TOTAL_BYTES = 8589934592ull;
/* The paths of all entries together: the patcher keeps every one to refuse
 * a name twice, and 65536 names of 1023 bytes would hold more than the
 * decoders' windows that its memory is budgeted for. A bundle's paths take
 * a few hundred KiB. */
static const uint64_t DELTA_MAXIMUM_NAME_BYTES = 8ull << 20;

/* Decoder windows: compressed files and patch streams are written with at
 * most this window, so each decoder holds at most 8 MiB. */
enum { DELTA_WINDOW_LOG = 23 };
/* A frame against the installed file as prefix needs a window over both
 * files; its decoder buffer is the new file, so only small files take this
 * road, and the mapped installed file is bounded too. */
enum { DELTA_PREFIX_WINDOW_LOG = 31 };
static const uint64_t DELTA_PREFIX_MAXIMUM_SIZE = 16ull << 20;
static const uint64_t DELTA_PREFIX_MAXIMUM_OLD_SIZE = 256ull << 20;

enum delta_type {
	DELTA_DIRECTORY = 1,
	DELTA_FILE = 2,
	DELTA_LINK = 3,
};

enum delta_method {
	DELTA_NONE = 0,       /* directories and links */
	DELTA_KEEP = 1,       /* the installed file, unchanged */
	DELTA_COMPRESSED = 2, /* one zstd frame of the whole file */
	DELTA_PREFIX = 3,     /* one zstd frame against the installed file as prefix */
	DELTA_PATCH = 4,      /* control, difference and extra streams */
	DELTA_PATCH_MOVED = 5, /* a patch whose difference is against the old bytes with moved references predicted */
};

/* A patch with moved references: the three lengths, a count of code ranges
 * and a reserved word, the ranges, then the three frames. Applying one
 * holds a piece of the map for every control record, so it may have no
 * more than DELTA_MOVED_MAXIMUM_RECORDS (24 bytes each), and its control
 * frame's window is smaller than a plain patch's by more than the map. */
enum {
	DELTA_MOVED_CONTROL_WINDOW_LOG = 20,
	DELTA_MOVED_HEADER_SIZE = 32,
	DELTA_CODE_RANGE_SIZE = 40,
	DELTA_MAXIMUM_CODE_RANGES = 64,
	DELTA_MOVED_MAXIMUM_RECORDS = 1 << 18,
	DELTA_CODE_ARM64 = 1,
	DELTA_CODE_X86_64 = 2,
	DELTA_CODE_SYMBOLS = 3,  /* 64-bit symbol table entries: string index at 0, address at 8 */
	DELTA_CODE_POINTERS = 4, /* 64-bit addresses, 8 bytes each */
};

/* Old-file bytes [start, end) hold code of one architecture, or a table of
 * addresses: address base + t names old-file offset t. A symbol table's
 * string indexes count from old-file offset strings. */
struct delta_code_range {
	uint64_t start;
	uint64_t end;
	uint32_t kind;
	uint64_t base;
	uint64_t strings;
};

void delta_put_code_range(unsigned char out[DELTA_CODE_RANGE_SIZE], const struct delta_code_range *range);
/* 0 when the reserved bytes are not zero. */
int delta_get_code_range(const unsigned char in[DELTA_CODE_RANGE_SIZE], struct delta_code_range *range);

/* An entry's fixed fields. The table stores them in columns; path_length
 * is that of the path that comes with them. */
struct delta_record {
	uint8_t type;
	uint8_t method;
	uint16_t mode;
	uint16_t path_length;
	uint8_t hash_range_count;
	uint64_t size;           /* file bytes, or link target bytes */
	uint64_t payload_length;
	unsigned char digest[DELTA_DIGEST_SIZE];     /* of the new file */
	unsigned char old_digest[DELTA_DIGEST_SIZE]; /* of the installed file it needs */
};

/* slot_count SHA-256 hashes at slot_offset, one for each page (1 <<
 * page_log bytes, the last one shorter) of [code_offset, code_limit). */
struct delta_hash_range {
	uint64_t slot_offset;
	uint64_t code_offset;
	uint64_t code_limit;
	uint32_t slot_count;
	uint8_t hash_type;
	uint8_t page_log;
};

void delta_put_hash_range(unsigned char out[DELTA_HASH_RANGE_SIZE], const struct delta_hash_range *range);
/* 0 when the reserved bytes are not zero. */
int delta_get_hash_range(const unsigned char in[DELTA_HASH_RANGE_SIZE], struct delta_hash_range *range);

struct delta_control {
	int64_t seek;
	uint64_t add_length;
	uint64_t extra_length;
};

struct delta_header {
	uint32_t entry_count;
	uint64_t table_length;  /* the table's compressed frame */
	uint64_t stream_length; /* the compressed files' frame, 0 when absent */
	/* SHA-256 of every kept file's path, a zero byte, the path it is
	 * taken from (its own, or its source), a zero byte and its SHA-256, in
	 * entry order. */
	unsigned char kept_digest[DELTA_DIGEST_SIZE];
};

void delta_put_header(unsigned char out[DELTA_HEADER_SIZE], const struct delta_header *header);
/* 1 when the header has the magic and version, the entry count is bounded
 * and there is a table; the lengths are for the reader to hold against the
 * file. */
int delta_get_header(const unsigned char in[DELTA_HEADER_SIZE], struct delta_header *header);

/* Adds one kept file to a kept digest being computed; source is NULL or
 * "" for a file taken from its own path. */
int delta_kept_digest_add(CC_SHA256_CTX *context, const char *path, const char *source,
    const unsigned char digest[DELTA_DIGEST_SIZE]);

/* 1 when a patch of a new file of new_size bytes may hold that many
 * control records. */
int delta_control_count_allowed(uint64_t count, uint64_t new_size);

void delta_put_control(unsigned char out[DELTA_CONTROL_SIZE], const struct delta_control *control);
void delta_get_control(const unsigned char in[DELTA_CONTROL_SIZE], struct delta_control *control);

/*
 * The difference of a run of new bytes against old bytes. Every complete
 * 32-bit little-endian word of the run that starts at a new-file offset
 * divisible by four is subtracted as a word, modulo 2^32; the other bytes
 * byte by byte. A moved address in code or data then differs by the same
 * word wherever it occurs, where bytewise subtraction would scatter the
 * carries. A run may be handled in pieces as long as every piece but the
 * last ends at such an offset. new_offset is the run's offset in the new
 * file.
 */
void delta_difference(unsigned char *out, const unsigned char *new_bytes, const unsigned char *old_bytes,
    size_t length, uint64_t new_offset);
/* The inverse: bytes holds the difference on entry and the new bytes on
 * return. */
void delta_restore(unsigned char *bytes, const unsigned char *old_bytes, size_t length, uint64_t new_offset);

void delta_put_u64(unsigned char *out, uint64_t value);
uint64_t delta_get_u64(const unsigned char *in);
void delta_put_u32(unsigned char *out, uint32_t value);
uint32_t delta_get_u32(const unsigned char *in);
void delta_put_u16(unsigned char *out, uint16_t value);
uint16_t delta_get_u16(const unsigned char *in);

#ifdef __cplusplus
}
#endif

#endif
