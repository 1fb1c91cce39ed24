// The page-hash finder reads a Mach-O file's layout where the verifier
// does: every layout the verifier refuses yields no hash ranges, and a
// sound signed file yields the range of its SHA-256 code directory. Each
// row changes one thing in a small signed thin or universal file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <CommonCrypto/CommonDigest.h>

#include "code_signature.h"
#include "macho_file.h"
#include "page_hashes.h"

namespace {

using Bytes = std::vector<unsigned char>;

const uint32_t PAGE = 4096;
const uint32_t CODE_PAGES = 3;
const uint32_t CODE_SIZE = PAGE * CODE_PAGES;
const uint32_t COMMANDS_AT = 32;
const uint32_t SEGMENT_SIZE = 72;
const uint32_t SIGNATURE_COMMAND_SIZE = 16;
const uint32_t SUPERBLOB_HEADER = 12;
const uint32_t INDEX_ENTRY = 8;
const uint32_t CD_HEADER = 48;          // version 0x20100: up to the scatter offset
const uint32_t CD_HASHES_AT = 52;       // after the identifier "x" and padding
const uint32_t CD_SIZE = CD_HASHES_AT + CODE_PAGES * 32;
const uint32_t FAT_ARCH_SIZE = 20;
const uint32_t SLICE_ALIGN_LOG = 12;

void
put_little32(Bytes &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (8 * i));
}

void
put_little64(Bytes &b, size_t at, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[at + i] = (unsigned char)(v >> (8 * i));
}

void
put_big32(Bytes &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

void
sha256(const unsigned char *data, size_t length, unsigned char *out)
{
	CC_SHA256_CTX context;
	CC_SHA256_Init(&context);
	CC_SHA256_Update(&context, data, (CC_LONG)length);
	CC_SHA256_Final(out, &context);
}

// What a row may change before the file is put together.
struct recipe {
	uint32_t directories = 1;           // SHA-256 code directories: slot 0, then alternates
	uint32_t superblob_length_extra = 0;
	uint32_t directory_length_extra = 0;
	uint32_t special_slots = 0;
	uint32_t code_slots = CODE_PAGES;
	uint32_t extra_type = 0;            // a further index entry of this type, 0 for none
	bool second_signature_command = false;
	bool trailing_bytes = false;
};

// One code directory at at in the SuperBlob: its header, identifier and
// the hashes of the code pages.
void
put_directory(Bytes &file, size_t at, const recipe &r)
{
	put_big32(file, at, 0xFADE0C02);
	put_big32(file, at + 4, CD_SIZE + r.directory_length_extra);
	put_big32(file, at + 8, 0x20100);
	put_big32(file, at + 16, CD_HASHES_AT);
	put_big32(file, at + 20, CD_HEADER);
	put_big32(file, at + 24, r.special_slots);
	put_big32(file, at + 28, r.code_slots);
	put_big32(file, at + 32, CODE_SIZE);
	file[at + 36] = 32;
	file[at + 37] = 2;
	file[at + 39] = 12;
	file[at + CD_HEADER] = 'x';
	for (uint32_t page = 0; page < CODE_PAGES; page++)
		sha256(file.data() + page * PAGE, PAGE, file.data() + at + CD_HASHES_AT + page * 32);
}

// A thin x86_64 executable: its code pages, then __LINKEDIT holding only
// the signature, which ends the file.
Bytes
thin_file(const recipe &r)
{
	uint32_t entries = r.directories + (r.extra_type != 0 ? 1 : 0);
	uint32_t first_blob = SUPERBLOB_HEADER + entries * INDEX_ENTRY;
	uint32_t signature_size = first_blob + r.directories * CD_SIZE + (r.extra_type != 0 ? 8 : 0);
	uint32_t commands = 2 + (r.second_signature_command ? 1 : 0);
	Bytes file(CODE_SIZE + signature_size + (r.trailing_bytes ? 16 : 0), 0);

	for (uint32_t i = COMMANDS_AT + SEGMENT_SIZE + commands * SIGNATURE_COMMAND_SIZE; i < CODE_SIZE; i++)
		file[i] = (unsigned char)(i * 131 + (i >> 9));
	put_little32(file, 0, 0xFEEDFACF);
	put_little32(file, 4, 0x01000007);
	put_little32(file, 8, 3);
	put_little32(file, 12, 2);
	put_little32(file, 16, commands);
	put_little32(file, 20, SEGMENT_SIZE + (commands - 1) * SIGNATURE_COMMAND_SIZE);
	put_little32(file, COMMANDS_AT, 0x19);
	put_little32(file, COMMANDS_AT + 4, SEGMENT_SIZE);
	memcpy(&file[COMMANDS_AT + 8], "__LINKEDIT", 10);
	put_little64(file, COMMANDS_AT + 40, CODE_SIZE);
	put_little64(file, COMMANDS_AT + 48, signature_size);
	for (uint32_t c = 1; c < commands; c++) {
		size_t at = COMMANDS_AT + SEGMENT_SIZE + (c - 1) * SIGNATURE_COMMAND_SIZE;
		put_little32(file, at, 0x1D);
		put_little32(file, at + 4, SIGNATURE_COMMAND_SIZE);
		put_little32(file, at + 8, CODE_SIZE);
		put_little32(file, at + 12, signature_size);
	}
	put_big32(file, CODE_SIZE, 0xFADE0CC0);
	put_big32(file, CODE_SIZE + 4, signature_size + r.superblob_length_extra);
	put_big32(file, CODE_SIZE + 8, entries);
	for (uint32_t d = 0; d < r.directories; d++) {
		put_big32(file, CODE_SIZE + SUPERBLOB_HEADER + d * INDEX_ENTRY, d == 0 ? 0 : 0x1000 + d - 1);
		put_big32(file, CODE_SIZE + SUPERBLOB_HEADER + d * INDEX_ENTRY + 4, first_blob + d * CD_SIZE);
		put_directory(file, CODE_SIZE + first_blob + d * CD_SIZE, r);
	}
	if (r.extra_type != 0) {
		uint32_t at = first_blob + r.directories * CD_SIZE;
		put_big32(file, CODE_SIZE + SUPERBLOB_HEADER + r.directories * INDEX_ENTRY, r.extra_type);
		put_big32(file, CODE_SIZE + SUPERBLOB_HEADER + r.directories * INDEX_ENTRY + 4, at);
		put_big32(file, CODE_SIZE + at, 0xFADE0B01);
		put_big32(file, CODE_SIZE + at + 4, 8);
	}
	return file;
}

// The thin file as each slice of a universal file, at offsets given in
// units of the slice alignment (a slice may be named twice).
Bytes
universal_file(const Bytes &thin, const std::vector<uint32_t> &pages)
{
	uint32_t end = 0;
	for (uint32_t page : pages)
		end = std::max(end, (page << SLICE_ALIGN_LOG) + (uint32_t)thin.size());
	Bytes file(end, 0);
	put_big32(file, 0, 0xCAFEBABE);
	put_big32(file, 4, (uint32_t)pages.size());
	for (size_t i = 0; i < pages.size(); i++) {
		size_t at = 8 + i * FAT_ARCH_SIZE;
		put_big32(file, at, 0x01000007);
		put_big32(file, at + 4, 3);
		put_big32(file, at + 8, pages[i] << SLICE_ALIGN_LOG);
		put_big32(file, at + 12, (uint32_t)thin.size());
		put_big32(file, at + 16, SLICE_ALIGN_LOG);
		memcpy(&file[pages[i] << SLICE_ALIGN_LOG], thin.data(), thin.size());
	}
	return file;
}

// 1 when the verifier reads the file and every slice's signature, and the
// pages of a file it reads match their hashes.
int
verifier_reads(const Bytes &bytes)
{
	struct byte_source source = { -1, bytes.data(), bytes.size() };
	struct macho_file file;
	if (!macho_file_read(&source, &file))
		return 0;
	for (unsigned i = 0; i < file.count; i++) {
		struct embedded_signature signature;
		int read = signature_read(&source, &file.slices[i], &signature) &&
		    signature_pages_valid(&source, &file.slices[i], &signature, 1);
		signature_free(&signature);
		if (!read)
			return 0;
	}
	return 1;
}

struct layout_case {
	const char *name;
	std::function<Bytes()> file;
	unsigned ranges;                    // 0: both refuse the file
};

void
PrintTo(const layout_case &c, std::ostream *out)
{
	*out << c.name;
}

recipe
with(std::function<void(recipe &)> change)
{
	recipe r;
	change(r);
	return r;
}

const layout_case layout_cases[] = {
	{ "a sound thin file", [] { return thin_file(recipe()); }, 1 },
	{ "a sound universal file of two slices", [] { return universal_file(thin_file(recipe()), { 1, 5 }); }, 2 },
	{ "universal slices that overlap", [] { return universal_file(thin_file(recipe()), { 1, 1 }); }, 0 },
	{ "universal slices that overlap in part", [] { return universal_file(thin_file(recipe()), { 1, 2 }); }, 0 },
	{ "a SuperBlob longer than the space its load command reserves",
	    [] { return thin_file(with([](recipe &r) { r.superblob_length_extra = 8; })); }, 0 },
	{ "a code directory past the end of the SuperBlob",
	    [] { return thin_file(with([](recipe &r) { r.directory_length_extra = 4; })); }, 0 },
	{ "a code slot count that overflows its hashes' bounds",
	    [] { return thin_file(with([](recipe &r) { r.code_slots = 0x08000001; })); }, 0 },
	{ "a special slot count that reaches before the code directory",
	    [] { return thin_file(with([](recipe &r) { r.special_slots = 0x08000000; })); }, 0 },
	{ "two code directories of one hash type",
	    [] { return thin_file(with([](recipe &r) { r.directories = 2; })); }, 0 },
	{ "an index entry of a type nobody reads",
	    [] { return thin_file(with([](recipe &r) { r.extra_type = 0x10003; })); }, 0 },
	{ "two code signature load commands",
	    [] { return thin_file(with([](recipe &r) { r.second_signature_command = true; })); }, 0 },
	{ "bytes past the end of __LINKEDIT",
	    [] { return thin_file(with([](recipe &r) { r.trailing_bytes = true; })); }, 0 },
};

class LayoutRefusal : public ::testing::TestWithParam<layout_case> {};

TEST_P(LayoutRefusal, TheDeltaFindsRangesOnlyWhereTheVerifierReadsTheLayout)
{
	const layout_case &c = GetParam();
	Bytes file = c.file();
	struct delta_hash_range ranges[DELTA_MAXIMUM_HASH_RANGES];
	EXPECT_EQ(verifier_reads(file), c.ranges > 0 ? 1 : 0);
	EXPECT_EQ(find_page_hash_ranges(file.data(), file.size(), ranges), c.ranges);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutRefusal, ::testing::ValuesIn(layout_cases),
    [](const ::testing::TestParamInfo<layout_case> &info) {
	    std::string name;
	    for (const char *p = info.param.name; *p; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

}  // namespace
