/*
 * A ZIP archive names each entry twice: in the local header in front of
 * its data, and in the central directory at the end, which is what listing
 * tools show. The archive reader takes the entries from the central
 * directory but their names from the local headers, and it silently drops
 * a record whose local header offset repeats another's. An archive could
 * therefore list one tree and extract another. This reader checks the
 * central directory before anything is extracted: every record's local
 * header carries the same name bytes, and no two records' local headers
 * and data share a byte. During the extraction every entry delivered is
 * then matched to its record by position and name.
 *
 * Only what that takes is read, with bounds on everything: the end record
 * (and its 64-bit form), the fixed part, name and extra fields of each
 * record, and the fixed part and name of each local header.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bundle_names.h"
#include "full_io.h"
#include "tree_limits.h"
#include "central_directory.h"

#define END_SIGNATURE "PK\005\006"
#define END64_SIGNATURE "PK\006\006"
#define LOCATOR_SIGNATURE "PK\006\007"
#define RECORD_SIGNATURE "PK\001\002"
#define LOCAL_SIGNATURE "PK\003\004"

enum {
	SIGNATURE_SIZE = 4,
	END_SIZE = 22,
	MAXIMUM_COMMENT = 65535,
	LOCATOR_SIZE = 20,
	END64_SIZE = 56,
	RECORD_SIZE = 46,
	LOCAL_SIZE = 30,
	MAXIMUM_EXTRA = 65535,
	ZIP64_EXTRA = 0x0001,
	/* The archive reader refuses a link whose stored target is longer. */
	MAXIMUM_LINK_DATA = 65536,
	/* Each entry may come with one record of macOS metadata that the
	 * reader folds into it; the root may be listed on top. */
	MAXIMUM_RECORDS = 2 * (TREE_NAME_LIMIT + 1),
};

static const uint32_t ZIP64_MARK = 0xffffffffu;

struct record {
	int64_t local_offset;
	int64_t data_start;
	int64_t data_end;
	int64_t name_offset;
	uint16_t name_length;
	uint8_t matched;
};

struct central_directory {
	struct record *records;
	uint32_t count;
	int64_t start;
	int64_t end; /* where the central directory's records end */
	unsigned char buffer[RECORD_SIZE + NAME_BUFFER_SIZE + MAXIMUM_EXTRA];
};

_Static_assert(RECORD_SIZE + NAME_BUFFER_SIZE + MAXIMUM_EXTRA >= END_SIZE + MAXIMUM_COMMENT,
    "the buffer also holds the tail that ends in the end record");

static uint16_t
le16(const unsigned char *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t
le32(const unsigned char *p)
{
	return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16;
}

static uint64_t
le64(const unsigned char *p)
{
	return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

/* Exactly length bytes at offset, or failure. */
/* Offsets come from the archive as signed numbers: a negative one is
 * refused here, before it could wrap into a huge unsigned one. */
static int
read_at(int descriptor, void *buffer, size_t length, int64_t offset)
{
	return offset >= 0 && read_all_at(descriptor, buffer, length, (uint64_t)offset);
}

static int64_t
file_size(int descriptor)
{
	return lseek(descriptor, 0, SEEK_END);
}

/*
 * The end record is the one whose comment reaches exactly to the end of
 * the file, and nothing after its start may look like another end record:
 * the archive reader takes the last such signature it finds, so the two
 * must agree on one. Returns its offset, or -1.
 */
static int64_t
find_end_record(int descriptor, int64_t size, unsigned char *tail)
{
	int64_t tail_size = size < END_SIZE + MAXIMUM_COMMENT ? size : END_SIZE + MAXIMUM_COMMENT;
	int64_t tail_start = size - tail_size;

	if (size < END_SIZE || !read_at(descriptor, tail, (size_t)tail_size, tail_start))
		return -1;
	for (int64_t at = tail_size - SIGNATURE_SIZE; at >= 0; at--) {
		if (memcmp(tail + at, END_SIGNATURE, SIGNATURE_SIZE) != 0)
			continue;
		if (at + END_SIZE > tail_size || at + END_SIZE + le16(tail + at + 20) != tail_size)
			return -1;
		return tail_start + at;
	}
	return -1;
}

/* The 64-bit end record that the locator before the end record points
 * at; it must end right where the locator begins. */
static int
read_end64(struct central_directory *directory, int descriptor, int64_t locator_offset,
    uint64_t *count)
{
	unsigned char *locator = directory->buffer;
	unsigned char *end64 = directory->buffer + LOCATOR_SIZE;
	int64_t end64_offset;

	if (!read_at(descriptor, locator, LOCATOR_SIZE, locator_offset))
		return 0;
	if (le32(locator + 4) != 0 || le32(locator + 16) != 1)
		return 0;
	end64_offset = (int64_t)le64(locator + 8);
	if (end64_offset < 0 || end64_offset > locator_offset - END64_SIZE)
		return 0;
	if (!read_at(descriptor, end64, END64_SIZE, end64_offset))
		return 0;
	if (memcmp(end64, END64_SIGNATURE, SIGNATURE_SIZE) != 0)
		return 0;
	if (le64(end64 + 4) + 12 != (uint64_t)(locator_offset - end64_offset))
		return 0;
	if (le32(end64 + 16) != 0 || le32(end64 + 20) != 0 || le64(end64 + 24) != le64(end64 + 32))
		return 0;
	*count = le64(end64 + 32);
	directory->start = (int64_t)le64(end64 + 48);
	directory->end = end64_offset;
	/* A start past the end, or a huge one read as negative, would make the
	 * size below overflow. */
	if (directory->start < 0 || directory->start > directory->end)
		return 0;
	return le64(end64 + 40) == (uint64_t)(directory->end - directory->start);
}

static int
locate_records(struct central_directory *directory, int descriptor, uint64_t *count)
{
	unsigned char end[END_SIZE];
	unsigned char locator_signature[SIGNATURE_SIZE];
	int64_t size = file_size(descriptor);
	int64_t end_offset;

	if (size < 0)
		return 0;
	end_offset = find_end_record(descriptor, size, directory->buffer);
	if (end_offset < 0 || !read_at(descriptor, end, END_SIZE, end_offset))
		return 0;
	/* One volume only. */
	if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != le16(end + 10))
		return 0;
	if (end_offset >= LOCATOR_SIZE &&
	    read_at(descriptor, locator_signature, SIGNATURE_SIZE, end_offset - LOCATOR_SIZE) &&
	    memcmp(locator_signature, LOCATOR_SIGNATURE, SIGNATURE_SIZE) == 0)
		return read_end64(directory, descriptor, end_offset - LOCATOR_SIZE, count);
	*count = le16(end + 10);
	directory->start = le32(end + 16);
	directory->end = end_offset;
	return directory->start <= directory->end &&
	    le32(end + 12) == (uint64_t)(directory->end - directory->start);
}

/* Takes the next 64-bit value of a zip64 field for a 32-bit field that
 * holds the mark; 0 when the field is too short. */
static int
take_zip64_value(const unsigned char *data, size_t length, size_t *used, uint64_t *value)
{
	if (*value != ZIP64_MARK)
		return 1;
	if (length - *used < 8)
		return 0;
	*value = le64(data + *used);
	*used += 8;
	return 1;
}

/* The 64-bit sizes and offset of a record, where its 32-bit fields hold
 * the mark that sends them to the extra field, in the order the format
 * fixes: uncompressed size, compressed size, local header offset. */
static int
zip64_fields(const unsigned char *extra, size_t length, uint64_t *uncompressed,
    uint64_t *compressed, uint64_t *offset)
{
	for (size_t at = 0; at + 4 <= length;) {
		size_t field = le16(extra + at + 2);
		size_t used = 0;

		if (at + 4 + field > length)
			return 0;
		if (le16(extra + at) == ZIP64_EXTRA &&
		    !(take_zip64_value(extra + at + 4, field, &used, uncompressed) &&
		    take_zip64_value(extra + at + 4, field, &used, compressed) &&
		    take_zip64_value(extra + at + 4, field, &used, offset)))
			return 0;
		at += 4 + field;
	}
	return *compressed <= INT64_MAX && *offset <= INT64_MAX;
}

/* The local header must carry the same name bytes as its record; its own
 * extra field decides where the data starts. */
static int
check_local_header(struct central_directory *directory, int descriptor, struct record *record,
    const unsigned char *name, uint64_t compressed)
{
	unsigned char local[LOCAL_SIZE + NAME_BUFFER_SIZE];
	int64_t header_end;

	if (record->local_offset > directory->start - LOCAL_SIZE)
		return 0;
	if (!read_at(descriptor, local, LOCAL_SIZE + record->name_length, record->local_offset))
		return 0;
	if (memcmp(local, LOCAL_SIGNATURE, SIGNATURE_SIZE) != 0)
		return 0;
	if (le16(local + 26) != record->name_length ||
	    memcmp(local + LOCAL_SIZE, name, record->name_length) != 0)
		return 0;
	header_end = record->local_offset + LOCAL_SIZE + record->name_length + le16(local + 28);
	if (header_end > directory->start || compressed > (uint64_t)(directory->start - header_end))
		return 0;
	record->data_start = header_end;
	record->data_end = header_end + (int64_t)compressed;
	return 1;
}

/* One record at *at; *at moves past it. */
static int
read_record(struct central_directory *directory, int descriptor, int64_t *at, struct record *record)
{
	unsigned char *fixed = directory->buffer;
	uint64_t uncompressed, compressed, offset;
	size_t name_length, extra_length;

	if (directory->end - *at < RECORD_SIZE || !read_at(descriptor, fixed, RECORD_SIZE, *at))
		return 0;
	if (memcmp(fixed, RECORD_SIGNATURE, SIGNATURE_SIZE) != 0)
		return 0;
	name_length = le16(fixed + 28);
	extra_length = le16(fixed + 30);
	if (name_length == 0 || name_length >= NAME_BUFFER_SIZE)
		return 0;
	if (directory->end - *at < (int64_t)(RECORD_SIZE + name_length + extra_length))
		return 0;
	if (!read_at(descriptor, fixed + RECORD_SIZE, name_length + extra_length, *at + RECORD_SIZE))
		return 0;
	uncompressed = le32(fixed + 24);
	compressed = le32(fixed + 20);
	offset = le32(fixed + 42);
	if (!zip64_fields(fixed + RECORD_SIZE + name_length, extra_length, &uncompressed, &compressed, &offset))
		return 0;
	record->local_offset = (int64_t)offset;
	record->name_offset = *at + RECORD_SIZE;
	record->name_length = (uint16_t)name_length;
	*at += RECORD_SIZE + (int64_t)(name_length + extra_length + le16(fixed + 32));
	if (*at > directory->end)
		return 0;
	return check_local_header(directory, descriptor, record, fixed + RECORD_SIZE, compressed);
}

static int
by_local_offset(const void *a, const void *b)
{
	const struct record *left = a, *right = b;

	return (left->local_offset > right->local_offset) - (left->local_offset < right->local_offset);
}

/* Sorted by where they start, each record's header and data must end
 * before the next one starts: a repeated offset or a range inside another
 * would let one stretch of bytes stand for two entries. */
static int
disjoint_ranges(const struct central_directory *directory)
{
	for (uint32_t i = 1; i < directory->count; i++) {
		if (directory->records[i].local_offset < directory->records[i - 1].data_end)
			return 0;
	}
	return 1;
}

static int
read_records(struct central_directory *directory, int descriptor)
{
	uint64_t count;
	int64_t at;

	if (!locate_records(directory, descriptor, &count) || count > MAXIMUM_RECORDS)
		return 0;
	directory->records = calloc(count ? count : 1, sizeof *directory->records);
	if (directory->records == NULL)
		return 0;
	at = directory->start;
	for (directory->count = 0; directory->count < count; directory->count++) {
		if (!read_record(directory, descriptor, &at, &directory->records[directory->count]))
			return 0;
	}
	/* The records fill the central directory exactly. */
	if (at != directory->end)
		return 0;
	qsort(directory->records, directory->count, sizeof *directory->records, by_local_offset);
	return disjoint_ranges(directory);
}

struct central_directory *
read_central_directory(int descriptor)
{
	struct central_directory *directory = calloc(1, sizeof *directory);

	if (directory == NULL)
		return NULL;
	if (!read_records(directory, descriptor)) {
		free_central_directory(directory);
		return NULL;
	}
	return directory;
}

void
free_central_directory(struct central_directory *directory)
{
	if (directory == NULL)
		return;
	free(directory->records);
	free(directory);
}

/* The last record whose data starts at or before the position; ranges are
 * disjoint and sorted, so data starts and ends both ascend. */
static uint32_t
last_starting_by(const struct central_directory *directory, int64_t position)
{
	uint32_t low = 0, high = directory->count;

	while (low < high) {
		uint32_t middle = low + (high - low) / 2;

		if (directory->records[middle].data_start <= position)
			low = middle + 1;
		else
			high = middle;
	}
	return low;
}

/*
 * Where the reader stands after an entry's header: at the start of its
 * data, except for a symbolic link, whose target it has read as well, and
 * for a compressed target has also stepped past it once more: anywhere
 * from the end of the data to as far again beyond it. For a link, the
 * nearest record before the position that fits is taken; targets are
 * short, so the search stops soon. A wrong pick can only refuse: its name
 * must still be the delivered one, and each record is matched once.
 */
static struct record *
record_at(struct central_directory *directory, int64_t position, int link)
{
	uint32_t after = last_starting_by(directory, position);

	if (!link)
		return after > 0 && directory->records[after - 1].data_start == position ?
		    &directory->records[after - 1] : NULL;
	for (uint32_t i = after; i > 0; i--) {
		struct record *record = &directory->records[i - 1];
		int64_t length = record->data_end - record->data_start;

		if (record->data_end + MAXIMUM_LINK_DATA < position)
			break;
		if (record->data_end <= position && position - record->data_end <= length)
			return record;
	}
	return NULL;
}

static size_t
without_trailing_slash(const char *name, size_t length)
{
	return length > 0 && name[length - 1] == '/' ? length - 1 : length;
}

int
central_name_matches(struct central_directory *directory, int descriptor, int64_t position,
    const char *pathname, int link)
{
	struct record *record = record_at(directory, position, link);
	char central[NAME_BUFFER_SIZE];
	size_t central_length, length;

	if (record == NULL || record->matched || pathname == NULL)
		return 0;
	if (!read_at(descriptor, central, record->name_length, record->name_offset))
		return 0;
	central_length = without_trailing_slash(central, record->name_length);
	length = without_trailing_slash(pathname, strnlen(pathname, NAME_BUFFER_SIZE));
	if (length != central_length || memcmp(pathname, central, length) != 0)
		return 0;
	record->matched = 1;
	return 1;
}
