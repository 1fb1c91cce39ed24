// SuperBlob indexes that claim as many entries as the blob has room for
// are refused from the index alone, before any signature is checked: one
// pass over the entries, never a comparison of every pair. On a checker
// that compares pairs, each of these runs for hours.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "../code_signature.h"

namespace {

const uint32_t MAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0;
const uint32_t MAGIC_BLOB_WRAPPER = 0xFADE0B01;
const uint32_t SLOT_REQUIREMENTS = 2;
const uint32_t SLOT_UNKNOWN = 0x10003;
const size_t HEADER = 12;
const size_t INDEX_ENTRY = 8;
const size_t BLOB_HEADER = 8;
const size_t LENGTH = 16 << 20;

void
put32(std::vector<unsigned char> &bytes, size_t at, uint32_t value)
{
	bytes[at] = (unsigned char)(value >> 24);
	bytes[at + 1] = (unsigned char)(value >> 16);
	bytes[at + 2] = (unsigned char)(value >> 8);
	bytes[at + 3] = (unsigned char)value;
}

enum entries { ZERO_OFFSETS, SMALLEST_BLOBS_UNKNOWN_TYPE, SMALLEST_BLOBS_ONE_TYPE };

struct index_case {
	const char *name;
	size_t count;
	enum entries entries;
};

void
PrintTo(const index_case &c, std::ostream *out)
{
	*out << c.name;
}

// The most entries whose records and smallest blobs fit after the header.
const size_t ROOM = (LENGTH - HEADER) / (INDEX_ENTRY + BLOB_HEADER);

const index_case index_cases[] = {
	{ "index records alone filling the blob, every offset zero", (LENGTH - HEADER) / INDEX_ENTRY, ZERO_OFFSETS },
	{ "one entry more than the blob has room for, every offset zero", ROOM + 1, ZERO_OFFSETS },
	{ "as many entries as fit, each with a blob of its own, of a type never read", ROOM, SMALLEST_BLOBS_UNKNOWN_TYPE },
	{ "as many entries as fit, each with a blob of its own, all of one type", ROOM, SMALLEST_BLOBS_ONE_TYPE },
};

std::vector<unsigned char>
superblob(const index_case &c)
{
	std::vector<unsigned char> bytes(LENGTH, 0);
	size_t blobs = HEADER + c.count * INDEX_ENTRY;
	put32(bytes, 0, MAGIC_EMBEDDED_SIGNATURE);
	put32(bytes, 4, (uint32_t)LENGTH);
	put32(bytes, 8, (uint32_t)c.count);
	if (c.entries == ZERO_OFFSETS)
		return bytes;
	for (size_t i = 0; i < c.count; i++) {
		size_t at = blobs + i * BLOB_HEADER;
		put32(bytes, HEADER + i * INDEX_ENTRY, c.entries == SMALLEST_BLOBS_ONE_TYPE ? SLOT_REQUIREMENTS : SLOT_UNKNOWN);
		put32(bytes, HEADER + i * INDEX_ENTRY + 4, (uint32_t)at);
		put32(bytes, at, MAGIC_BLOB_WRAPPER);
		put32(bytes, at + 4, (uint32_t)BLOB_HEADER);
	}
	return bytes;
}

class SuperBlobIndex : public ::testing::TestWithParam<index_case> {};

TEST_P(SuperBlobIndex, IsRefusedFromTheIndexAlone)
{
	std::vector<unsigned char> bytes = superblob(GetParam());
	struct embedded_signature signature;
	EXPECT_EQ(signature_parse(bytes.data(), bytes.size(), &signature), 0);
	signature_free(&signature);
}

INSTANTIATE_TEST_SUITE_P(Counts, SuperBlobIndex, ::testing::ValuesIn(index_cases));

}  // namespace
