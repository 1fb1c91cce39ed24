// The prediction of moved references: every instruction form it knows,
// re-encoded by an assembler written here from the instruction set, comes
// out as the new code would hold it; what it cannot predict stays as it
// was; any split of a stretch into pieces gives the same bytes; and a
// patch taken against the prediction rebuilds the new file exactly,
// whatever the old bytes hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "code_references.h"
#include "code_sections.h"
#include "delta_format.h"
#include "differ.h"
#include "patcher.h"

#include "memory_patch_io.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace memory_patch_io;

void put32(Bytes &bytes, size_t at, uint32_t value)
{
	for (int i = 0; i < 4; i++)
		bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

Bytes words(std::initializer_list<uint32_t> list)
{
	Bytes bytes(list.size() * 4);
	size_t at = 0;
	for (uint32_t word : list) {
		put32(bytes, at, word);
		at += 4;
	}
	return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

Bytes le32(int64_t value)
{
	Bytes bytes(4);
	put32(bytes, 0, static_cast<uint32_t>(value));
	return bytes;
}

// arm64, from the instruction set's encodings. p is where the instruction
// stands, t its target.
uint32_t field(int64_t value, unsigned bits) { return static_cast<uint32_t>(value) & ((1u << bits) - 1); }
uint32_t b(int64_t p, int64_t t) { return 0x14000000u | field((t - p) / 4, 26); }
uint32_t bl(int64_t p, int64_t t) { return 0x94000000u | field((t - p) / 4, 26); }
uint32_t b_ne(int64_t p, int64_t t) { return 0x54000001u | field((t - p) / 4, 19) << 5; }
uint32_t cbz_x3(int64_t p, int64_t t) { return 0xb4000003u | field((t - p) / 4, 19) << 5; }
uint32_t tbnz_w5_bit7(int64_t p, int64_t t) { return 0x37000005u | 7u << 19 | field((t - p) / 4, 14) << 5; }
uint32_t ldr_x2_literal(int64_t p, int64_t t) { return 0x58000002u | field((t - p) / 4, 19) << 5; }
uint32_t adr_x1(int64_t p, int64_t t)
{
	int64_t offset = t - p;
	return 0x10000001u | field(offset, 2) << 29 | field(offset >> 2, 19) << 5;
}
uint32_t adrp(unsigned rd, int64_t p, int64_t t)
{
	int64_t pages = (t >> 12) - (p >> 12);
	return 0x90000000u | field(pages, 2) << 29 | field(pages >> 2, 19) << 5 | rd;
}
uint32_t add_x(unsigned rd, unsigned rn, int64_t t) { return 0x91000000u | field(t & 0xfff, 12) << 10 | rn << 5 | rd; }
uint32_t ldr_x(unsigned rt, unsigned rn, int64_t t) { return 0xf9400000u | field((t & 0xfff) / 8, 12) << 10 | rn << 5 | rt; }
uint32_t str_w(unsigned rt, unsigned rn, int64_t t) { return 0xb9000000u | field((t & 0xfff) / 4, 12) << 10 | rn << 5 | rt; }
uint32_t ldr_q(unsigned rt, unsigned rn, int64_t t) { return 0x3dc00000u | field((t & 0xfff) / 16, 12) << 10 | rn << 5 | rt; }
const uint32_t NOP = 0xd503201fu;
const uint32_t MOV_X0_X1 = 0xaa0103e0u;

// x86-64.
Bytes call(int64_t p, int64_t t) { return concat({ { 0xe8 }, le32(t - (p + 5)) }); }
Bytes jmp(int64_t p, int64_t t) { return concat({ { 0xe9 }, le32(t - (p + 5)) }); }
Bytes je(int64_t p, int64_t t) { return concat({ { 0x0f, 0x84 }, le32(t - (p + 6)) }); }
Bytes lea_rax(int64_t p, int64_t t) { return concat({ { 0x48, 0x8d, 0x05 }, le32(t - (p + 7)) }); }
Bytes mov_ecx(int64_t p, int64_t t) { return concat({ { 0x8b, 0x0d }, le32(t - (p + 6)) }); }
Bytes call_through(int64_t p, int64_t t) { return concat({ { 0xff, 0x15 }, le32(t - (p + 6)) }); }

// Tables of addresses: address BASE + t names old-file offset t.
const uint64_t BASE = 0x100000000;
Bytes le64(uint64_t value) { return concat({ le32(static_cast<int64_t>(value & 0xffffffff)), le32(static_cast<int64_t>(value >> 32)) }); }

// Two stretches that move by different amounts, with a gap between them
// that no stretch copies: old [0, 0x3000) to new 0x100, old [0x4000,
// 0x8000) to new 0x9000.
const uint64_t OLD_SIZE = 0x8000;
const uint64_t FIRST_END = 0x3000, SECOND_START = 0x4000;
const int64_t FIRST_SHIFT = 0x100, SECOND_SHIFT = 0x5000;

struct Map {
	reference_map map = {};
	explicit Map(std::initializer_list<moved_piece> pieces, uint64_t old_size = OLD_SIZE)
	{
		map.old_size = old_size;
		for (const auto &piece : pieces)
			EXPECT_EQ(reference_map_add(&map, piece.old_start, piece.new_start, piece.length), 1);
		reference_map_finish(&map);
	}
	~Map() { reference_map_release(&map); }
};

Map two_stretches()
{
	return Map{ { 0, FIRST_END, FIRST_SHIFT }, { SECOND_START, OLD_SIZE - SECOND_START, SECOND_START + SECOND_SHIFT } };
}

// The prediction of a whole stretch, in one piece.
Bytes predict_whole(const reference_map &map, const std::vector<delta_code_range> &ranges, const Bytes &old_file,
    uint64_t old_start, uint64_t new_start, uint64_t length)
{
	Bytes bytes(old_file.begin() + old_start, old_file.begin() + old_start + length);
	reference_scan scan;
	reference_scan_start(&scan, &map, ranges.data(), ranges.size(), old_start, new_start, length);
	reference_scan_predict(&scan, bytes.data(), bytes.size());
	return bytes;
}

Bytes filled(uint32_t architecture, size_t size)
{
	Bytes bytes(size);
	for (size_t i = 0; i + 4 <= size; i += 4) {
		if (architecture == DELTA_CODE_ARM64)
			put32(bytes, i, NOP);
		else
			put32(bytes, i, 0x90909090u);
	}
	return bytes;
}

struct Form {
	std::string name;
	uint32_t architecture;
	std::function<Bytes(int64_t p, int64_t t)> encode;
	int64_t target;
	// The reference stands at 0x1ffc in the first stretch, or at 0x5ffc
	// in the second: an ADRP there and its partner fall on two pages.
	int64_t at = 0x1ffc;
};

std::vector<Form> forms()
{
	const uint32_t A = DELTA_CODE_ARM64, X = DELTA_CODE_X86_64;
	return {
		{ "B", A, [](int64_t p, int64_t t) { return words({ b(p, t) }); }, 0x5000 },
		{ "BL", A, [](int64_t p, int64_t t) { return words({ bl(p, t) }); }, 0x5004 },
		{ "BL backwards", A, [](int64_t p, int64_t t) { return words({ bl(p, t) }); }, 0x40, 0x5ffc },
		{ "B.NE", A, [](int64_t p, int64_t t) { return words({ b_ne(p, t) }); }, 0x4100 },
		{ "CBZ", A, [](int64_t p, int64_t t) { return words({ cbz_x3(p, t) }); }, 0x4100 },
		{ "TBNZ", A, [](int64_t p, int64_t t) { return words({ tbnz_w5_bit7(p, t) }); }, 0x4100 },
		{ "LDR literal", A, [](int64_t p, int64_t t) { return words({ ldr_x2_literal(p, t) }); }, 0x4008 },
		{ "ADR", A, [](int64_t p, int64_t t) { return words({ adr_x1(p, t) }); }, 0x4003 },
		{ "ADRP and ADD", A, [](int64_t p, int64_t t) { return words({ adrp(8, p, t), add_x(0, 8, t) }); }, 0x4ff0 },
		{ "ADRP and LDR of a doubleword", A,
		    [](int64_t p, int64_t t) { return words({ adrp(9, p, t), ldr_x(1, 9, t) }); }, 0x6ab8 },
		{ "ADRP and STR of a word, three words apart", A,
		    [](int64_t p, int64_t t) { return words({ adrp(10, p, t), MOV_X0_X1, NOP, str_w(0, 10, t) }); }, 0x7ffc },
		{ "ADRP and LDR of a quadword", A,
		    [](int64_t p, int64_t t) { return words({ adrp(16, p, t), ldr_q(0, 16, t) }); }, 0x4aa0 },
		{ "CALL", X, call, 0x4567 },
		{ "JMP", X, jmp, 0x4001 },
		{ "JMP backwards", X, jmp, 0x2001, 0x5ffc },
		{ "JE", X, je, 0x77f0 },
		{ "LEA RIP-relative", X, lea_rax, 0x5555 },
		{ "MOV RIP-relative without REX", X, mov_ecx, 0x4444 },
		{ "CALL through memory", X, call_through, 0x7000 },
		{ "pointer", DELTA_CODE_POINTERS, [](int64_t, int64_t t) { return le64(BASE + t); }, 0x4568, 0x1ff0 },
	};
}

// Where an old target went, by the two stretches.
int64_t moved(int64_t target)
{
	return target < static_cast<int64_t>(FIRST_END) ? target + FIRST_SHIFT : target + SECOND_SHIFT;
}

TEST(CodeReferences, EveryFormPointsWhereItsTargetWent)
{
	Map map = two_stretches();
	for (const auto &form : forms()) {
		SCOPED_TRACE(form.name);
		const int64_t at = form.at;
		const uint64_t start = at < static_cast<int64_t>(FIRST_END) ? 0 : SECOND_START;
		const uint64_t end = start == 0 ? FIRST_END : OLD_SIZE;
		Bytes old_file = filled(form.architecture, OLD_SIZE);
		Bytes old_code = form.encode(at, form.target);
		std::copy(old_code.begin(), old_code.end(), old_file.begin() + at);
		std::vector<delta_code_range> ranges = { { 0, OLD_SIZE, form.architecture,
			form.architecture == DELTA_CODE_POINTERS ? BASE : 0, 0 } };

		Bytes predicted = predict_whole(map.map, ranges, old_file, start, moved(start), end - start);
		Bytes expected = form.encode(moved(at), moved(form.target));
		EXPECT_NE(expected, old_code) << "the row must move its target";
		const size_t inside = at - start;
		EXPECT_EQ(Bytes(predicted.begin() + inside, predicted.begin() + inside + expected.size()), expected);
		// Nothing else changed.
		std::copy(old_code.begin(), old_code.end(), predicted.begin() + inside);
		EXPECT_TRUE(predicted == Bytes(old_file.begin() + start, old_file.begin() + end));
	}
}

// References that must be left as they are: the prediction would be
// wrong, or is not the scan's to make.
TEST(CodeReferences, WhatCannotBePredictedStaysAsItWas)
{
	const uint32_t A = DELTA_CODE_ARM64, X = DELTA_CODE_X86_64;
	struct Case {
		std::string name;
		uint32_t architecture;
		int64_t at;
		Bytes code;
		std::vector<delta_code_range> ranges;
	};
	const std::vector<Case> cases = {
		{ "target in the gap no stretch copies", A, 0x100, words({ bl(0x100, 0x3800) }), { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "target before the file", A, 0x10, words({ b(0x10, -0x40) }), { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "outside every code range", A, 0x100, words({ bl(0x100, 0x5000) }), { { 0x200, OLD_SIZE, A, 0, 0 } } },
		{ "ADRP whose partner uses another register", A, 0x100,
		    words({ adrp(8, 0x100, 0x5000), add_x(0, 9, 0x5000) }), { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "ADRP whose register is set again first", A, 0x100,
		    words({ adrp(8, 0x100, 0x5000), adrp(8, 0x104, 0x6000), NOP }), { { 0, 0x108, A, 0, 0 } } },
		{ "ADRP with its partner nine words on", A, 0x100,
		    words({ adrp(8, 0x100, 0x5000), NOP, NOP, NOP, NOP, NOP, NOP, NOP, NOP, add_x(0, 8, 0x5000) }),
		    { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "ADRP at the end of its range, partner after it", A, 0x1ffc,
		    words({ adrp(8, 0x1ffc, 0x5000), add_x(0, 8, 0x5000) }), { { 0, 0x2000, A, 0, 0 }, { 0x2000, OLD_SIZE, A, 0, 0 } } },
		{ "ADRP at the end of the stretch, partner in the next", A, FIRST_END - 4,
		    words({ adrp(8, FIRST_END - 4, 0x5000), add_x(0, 8, 0x5000) }), { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "LDR whose new target is not a multiple of its size", A, 0x100,
		    words({ adrp(8, 0x100, 0x5008), ldr_x(0, 8, 0x5008) }), { { 0, OLD_SIZE, A, 0, 0 } } },
		{ "CALL cut by the end of its range", X, 0x1ffd, call(0x1ffd, 0x5000), { { 0, 0x2000, X, 0, 0 } } },
		{ "CALL cut by the end of the stretch", X, FIRST_END - 3, call(FIRST_END - 3, 0x5000),
		    { { 0, OLD_SIZE, X, 0, 0 } } },
		{ "CALL with a target past the file", X, 0x100, call(0x100, 0x100000), { { 0, OLD_SIZE, X, 0, 0 } } },
	};
	// The second stretch moves by 0x5004 here: the LDR row's target goes
	// to 0xa00c, which a doubleword load cannot name.
	Map map{ { 0, FIRST_END, FIRST_SHIFT }, { SECOND_START, OLD_SIZE - SECOND_START, SECOND_START + SECOND_SHIFT + 4 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes old_file = filled(c.architecture, OLD_SIZE);
		std::copy(c.code.begin(), c.code.end(), old_file.begin() + c.at);
		Bytes predicted = predict_whole(map.map, c.ranges, old_file, 0, FIRST_SHIFT, FIRST_END);
		EXPECT_TRUE(predicted == Bytes(old_file.begin(), old_file.begin() + FIRST_END));
	}
}

TEST(CodeReferences, SymbolsNameWhereTheirStringsAndAddressesWent)
{
	// Two entries at 0x1000: a string index and an address each. The
	// string table starts at 0x2f00, in the first stretch; the first
	// symbol's name lies in the second stretch, the second's in the first.
	// An address that is not one (zero, for an undefined symbol) stays.
	Map map = two_stretches();
	Bytes old_file = filled(DELTA_CODE_X86_64, OLD_SIZE);
	Bytes table = concat({ le32(0x4100 - 0x2f00), le32(0x0e01), le64(BASE + 0x5000),
	    le32(0x10), le32(0x0001), le64(0) });
	std::copy(table.begin(), table.end(), old_file.begin() + 0x1000);
	std::vector<delta_code_range> ranges = { { 0x1000, 0x1020, DELTA_CODE_SYMBOLS, BASE, 0x2f00 } };
	Bytes predicted = predict_whole(map.map, ranges, old_file, 0, FIRST_SHIFT, FIRST_END);
	Bytes expected = concat({ le32(0x4100 + SECOND_SHIFT - (0x2f00 + FIRST_SHIFT)), le32(0x0e01),
	    le64(BASE + 0x5000 + SECOND_SHIFT), le32(0x10), le32(0x0001), le64(0) });
	EXPECT_TRUE(Bytes(predicted.begin() + 0x1000, predicted.begin() + 0x1020) == expected);
}

TEST(CodeReferences, ATargetInsideItsOwnStretchMovesWithIt)
{
	// Two stretches copy old [0x1000, 0x2000). The one that comes first
	// in the new file owns those bytes in the map, so the second one's
	// branch to its own bytes would go to the first copy if the map alone
	// decided; a branch out of it goes where the map says.
	Map map{ { 0x1000, 0x1000, 0x3000 }, { 0x1000, 0x1000, 0x9000 }, { 0x4000, 0x4000, 0xc000 } };
	Bytes old_file = filled(DELTA_CODE_ARM64, OLD_SIZE);
	put32(old_file, 0x1800, bl(0x1800, 0x1900));
	put32(old_file, 0x1804, bl(0x1804, 0x5000));
	std::vector<delta_code_range> ranges = { { 0, OLD_SIZE, DELTA_CODE_ARM64, 0, 0 } };
	Bytes predicted = predict_whole(map.map, ranges, old_file, 0x1000, 0x9000, 0x1000);
	EXPECT_TRUE(Bytes(predicted.begin() + 0x800, predicted.begin() + 0x808) ==
	    words({ bl(0x9800, 0x9900), bl(0x9804, 0xd000) }));
}

// Where the map sends an old target, read back from a BL that stands in a
// stretch of its own at the end of the file.
int64_t where(const reference_map &map, int64_t target)
{
	const uint64_t at = OLD_SIZE - 4;
	Bytes old_file = filled(DELTA_CODE_ARM64, OLD_SIZE);
	put32(old_file, at, bl(at, target));
	std::vector<delta_code_range> ranges = { { 0, OLD_SIZE, DELTA_CODE_ARM64, 0, 0 } };
	Bytes predicted = predict_whole(map, ranges, old_file, at, at, 4);
	uint32_t word;
	memcpy(&word, predicted.data(), 4);
	if (word == bl(at, target))
		return -1;
	int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(word & 0x3ffffff) << 38) >> 36;
	return static_cast<int64_t>(at) + offset;
}

TEST(CodeReferences, OverlappingStretchesLeaveEachOldByteOneHome)
{
	// Copies of old [0x100, 0x300) and [0x200, 0x400) and, inside the
	// first, [0x180, 0x190): the first by old offset keeps what it
	// covers, the second keeps the rest, the third nothing.
	Map map{ { 0x200, 0x200, 0x5000 }, { 0x100, 0x200, 0x1000 }, { 0x180, 0x10, 0x7000 } };
	struct Case {
		int64_t target;
		int64_t expected;
	};
	const std::vector<Case> cases = {
		{ 0x100, 0x1000 }, { 0x184, 0x1084 }, { 0x2fc, 0x11fc }, { 0x300, 0x5100 }, { 0x3fc, 0x51fc },
		{ 0x400, -1 }, { 0xfc, -1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		EXPECT_EQ(where(map.map, c.target), c.expected);
	}
}

// A map of many pieces, each moved by its own amount, with a gap of one
// word before each: every target finds the piece that holds it, whether
// it lies in the first bucket of the map's index, at a bucket's edge, in a
// piece that began in the bucket before, in a gap, or past the last piece
// and past the file.
TEST(CodeReferences, EveryTargetAmongManyPiecesFindsItsOwn)
{
	const uint64_t stride = 24, length = 20, first = 4, count = (OLD_SIZE - 64) / stride;
	const uint64_t moved_base = 0x100000, moved_stride = 40;
	Map map{ {}, OLD_SIZE };
	for (uint64_t i = 0; i < count; i++)
		EXPECT_EQ(reference_map_add(&map.map, first + stride * i, moved_base + moved_stride * i, length), 1);
	reference_map_finish(&map.map);

	const uint64_t at = OLD_SIZE - 4;
	Bytes old_file = filled(DELTA_CODE_ARM64, OLD_SIZE);
	std::vector<delta_code_range> ranges = { { 0, OLD_SIZE, DELTA_CODE_ARM64, 0, 0 } };
	for (uint64_t target = 0; target < OLD_SIZE + 0x2000; target += 4) {
		if (target == at)
			continue;
		SCOPED_TRACE(target);
		int64_t expected = -1;
		if (target >= first && (target - first) % stride < length && (target - first) / stride < count) {
			uint64_t i = (target - first) / stride;
			expected = static_cast<int64_t>(moved_base + moved_stride * i + (target - first - stride * i));
		}
		put32(old_file, at, bl(static_cast<int64_t>(at), static_cast<int64_t>(target)));
		Bytes predicted = predict_whole(map.map, ranges, old_file, at, at, 4);
		uint32_t word;
		memcpy(&word, predicted.data(), 4);
		int64_t found = word == bl(static_cast<int64_t>(at), static_cast<int64_t>(target)) ? -1 :
		    static_cast<int64_t>(at) + (static_cast<int64_t>(static_cast<uint64_t>(word & 0x3ffffff) << 38) >> 36);
		ASSERT_EQ(found, expected);
	}
}

// Code of either architecture with references everywhere, and words of
// data among them.
Bytes busy_code(std::mt19937 &random, uint32_t architecture, size_t size)
{
	Bytes bytes(size);
	for (size_t i = 0; i + 16 <= size;) {
		int64_t at = static_cast<int64_t>(i), target = static_cast<int64_t>(random() % size);
		Bytes code;
		if (architecture == DELTA_CODE_X86_64) {
			switch (random() % 4) {
			case 0: code = call(at, target); break;
			case 1: code = lea_rax(at, target); break;
			case 2: code = je(at, target); break;
			default: code = le32(random());
			}
		} else {
			switch (random() % 5) {
			case 0: code = words({ bl(at, target & ~3) }); break;
			case 1: code = words({ b_ne(at, at + (target & 0xfffc) - 0x8000) }); break;
			case 2: code = words({ adrp(8, at, target), add_x(1, 8, target) }); break;
			case 3: code = words({ adrp(3, at, target & ~7), NOP, ldr_x(2, 3, target & ~7) }); break;
			default: code = le32(random());
			}
		}
		std::copy(code.begin(), code.end(), bytes.begin() + i);
		i += code.size();
	}
	return bytes;
}

// Stretches in a shuffled order, some copying the same old bytes.
Map random_map(std::mt19937 &random, uint64_t old_size)
{
	Map map{ {}, old_size };
	uint64_t new_start = 0;
	for (int i = 0; i < 40; i++) {
		uint64_t start = random() % old_size, length = 1 + random() % (old_size - start);
		EXPECT_EQ(reference_map_add(&map.map, start, new_start, length), 1);
		new_start += length + random() % 64;
	}
	reference_map_finish(&map.map);
	return map;
}

TEST(CodeReferences, AnySplitIntoPiecesGivesTheSamePrediction)
{
	std::mt19937 random(20261217);
	for (uint32_t architecture : { DELTA_CODE_ARM64, DELTA_CODE_X86_64 }) {
		SCOPED_TRACE(architecture);
		const size_t size = 1 << 16;
		Bytes old_file = busy_code(random, architecture, size);
		Map map = random_map(random, size);
		// Code ranges with gaps, one ending mid-instruction, and tables
		// of addresses that start at odd offsets and read the code's
		// words as addresses and string indexes.
		std::vector<delta_code_range> ranges = { { 0x10, 0x6003, architecture, 0, 0 },
			{ 0x6005, 0x6803, DELTA_CODE_SYMBOLS, 0, 0x100 }, { 0x6805, 0x7000, DELTA_CODE_POINTERS, 0, 0 },
			{ 0x7000, size, architecture, 0, 0 } };
		for (int round = 0; round < 20; round++) {
			uint64_t start = random() % size, length = 1 + random() % (size - start);
			uint64_t new_start = random() % (4 * size);
			Bytes whole = predict_whole(map.map, ranges, old_file, start, new_start, length);
			Bytes pieces;
			reference_scan scan;
			reference_scan_start(&scan, &map.map, ranges.data(), ranges.size(), start, new_start, length);
			for (uint64_t done = 0; done < length;) {
				size_t piece = std::min<uint64_t>(1 + random() % 97, length - done);
				size_t ahead = reference_scan_ahead(&scan, piece);
				Bytes buffer(old_file.begin() + start + done, old_file.begin() + start + done + piece + ahead);
				reference_scan_predict(&scan, buffer.data(), piece);
				pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + piece);
				done += piece;
			}
			ASSERT_TRUE(pieces == whole) << "stretch " << start << " + " << length;
			EXPECT_FALSE(whole == Bytes(old_file.begin() + start, old_file.begin() + start + length));
		}
	}
}

// A program: functions of opaque words, calls between them and addresses
// of data objects, laid out in some order with the data after the code.
struct Operation {
	enum { OPAQUE, CALL, ADDRESS } kind;
	uint32_t value; // the opaque word, or the function or object named
};

struct Program {
	std::vector<std::vector<Operation>> functions;
	std::vector<size_t> object_sizes;
};

Program random_program(std::mt19937 &random, size_t functions, size_t objects)
{
	Program program;
	for (size_t f = 0; f < functions; f++) {
		std::vector<Operation> body;
		size_t length = 8 + random() % 200;
		for (size_t i = 0; i < length; i++) {
			uint32_t pick = random() % 10;
			if (pick == 0)
				body.push_back({ Operation::CALL, static_cast<uint32_t>(random() % functions) });
			else if (pick == 1)
				body.push_back({ Operation::ADDRESS, static_cast<uint32_t>(random() % objects) });
			else
				body.push_back({ Operation::OPAQUE, static_cast<uint32_t>(random()) });
		}
		program.functions.push_back(body);
	}
	for (size_t o = 0; o < objects; o++)
		program.object_sizes.push_back(8 * (1 + random() % 64));
	return program;
}

struct Image {
	Bytes bytes;
	uint64_t code_end;
};

size_t operation_size(uint32_t architecture, const Operation &operation)
{
	if (architecture == DELTA_CODE_ARM64)
		return operation.kind == Operation::ADDRESS ? 8 : 4;
	return operation.kind == Operation::OPAQUE ? 4 : operation.kind == Operation::CALL ? 5 : 7;
}

// Functions in the given order, then every object; a byte pattern for
// each object so that data matches data.
Image lay_out(const Program &program, uint32_t architecture, const std::vector<size_t> &order)
{
	std::vector<int64_t> function_at(program.functions.size()), object_at(program.object_sizes.size());
	int64_t at = 0;
	for (size_t f : order) {
		function_at[f] = at;
		for (const auto &operation : program.functions[f])
			at += static_cast<int64_t>(operation_size(architecture, operation));
		at = (at + 15) & ~15;
	}
	Image image{ {}, static_cast<uint64_t>(at) };
	for (size_t o = 0; o < program.object_sizes.size(); o++) {
		object_at[o] = at;
		at += static_cast<int64_t>(program.object_sizes[o]);
	}
	image.bytes.assign(static_cast<size_t>(at), 0);
	for (size_t f : order) {
		int64_t p = function_at[f];
		for (const auto &operation : program.functions[f]) {
			Bytes code;
			if (operation.kind == Operation::OPAQUE)
				code = le32(operation.value);
			else if (operation.kind == Operation::CALL)
				code = architecture == DELTA_CODE_ARM64 ? words({ bl(p, function_at[operation.value]) })
				    : call(p, function_at[operation.value]);
			else
				code = architecture == DELTA_CODE_ARM64
				    ? words({ adrp(9, p, object_at[operation.value]), add_x(0, 9, object_at[operation.value]) })
				    : lea_rax(p, object_at[operation.value]);
			std::copy(code.begin(), code.end(), image.bytes.begin() + p);
			p += static_cast<int64_t>(code.size());
		}
	}
	for (size_t o = 0; o < program.object_sizes.size(); o++)
		for (size_t i = 0; i < program.object_sizes[o]; i++)
			image.bytes[static_cast<size_t>(object_at[o]) + i] = static_cast<unsigned char>(o * 7 + i);
	return image;
}

int add_to_map(void *map, uint64_t old_start, uint64_t new_start, uint64_t length)
{
	return reference_map_add(static_cast<reference_map *>(map), old_start, new_start, length);
}

Bytes from(const byte_buffer &buffer)
{
	return buffer.length ? Bytes(buffer.data, buffer.data + buffer.length) : Bytes();
}

size_t nonzero(const Bytes &bytes)
{
	return static_cast<size_t>(std::count_if(bytes.begin(), bytes.end(), [](unsigned char c) { return c != 0; }));
}

// The differ's streams for old to new, the difference taken against the
// prediction; then the patcher's first pass over the control stream
// builds the map and the second rebuilds the file. 1 and the rebuilt file,
// or 0; plain and predicted count the difference bytes that are not zero.
int round_trip(const Bytes &old_data, const Bytes &new_data, const std::vector<delta_code_range> &ranges,
    Bytes *rebuilt, size_t *plain, size_t *predicted)
{
	byte_buffer control = {}, difference = {}, extra = {};
	EXPECT_EQ(diff_files(old_data.data(), old_data.size(), new_data.data(), new_data.size(), 2, 0,
	    &control, &difference, &extra), 1);
	*plain = nonzero(from(difference));
	EXPECT_EQ(predict_difference(old_data.data(), old_data.size(), new_data.data(), &control, ranges.data(),
	    ranges.size(), &difference), 1);
	*predicted = nonzero(from(difference));
	Bytes control_bytes = from(control), difference_bytes = from(difference), extra_bytes = from(extra);
	buffer_release(&control);
	buffer_release(&difference);
	buffer_release(&extra);

	Map map{ {}, old_data.size() };
	MemoryStream first_pass{ &control_bytes };
	patch_io io = {
		{ read_stream, stream_finished, &first_pass }, {}, {},
		read_old, const_cast<Bytes *>(&old_data), old_data.size(), write_new, rebuilt, new_data.size(),
		nullptr, nullptr, 0,
	};
	if (!patch_stretches(&io, DELTA_MOVED_MAXIMUM_RECORDS, add_to_map, &map.map))
		return 0;
	reference_map_finish(&map.map);
	MemoryStream control_stream{ &control_bytes }, difference_stream{ &difference_bytes }, extra_stream{ &extra_bytes };
	io.control = { read_stream, stream_finished, &control_stream };
	io.difference = { read_stream, stream_finished, &difference_stream };
	io.extra = { read_stream, stream_finished, &extra_stream };
	io.map = &map.map;
	io.code_ranges = ranges.data();
	io.code_range_count = ranges.size();
	return apply_patch(&io);
}

TEST(CodeReferences, APatchAgainstThePredictionRebuildsTheNewFile)
{
	for (uint32_t architecture : { DELTA_CODE_ARM64, DELTA_CODE_X86_64 }) {
		SCOPED_TRACE(architecture);
		std::mt19937 random(architecture);
		Program program = random_program(random, 400, 300);
		std::vector<size_t> order(program.functions.size());
		for (size_t f = 0; f < order.size(); f++)
			order[f] = f;
		Image old_image = lay_out(program, architecture, order);
		// The new build: a function grows, a few move to the end, an
		// object grows, and some calls change their callee (which no
		// map predicts).
		program.functions[17].insert(program.functions[17].begin() + 3, 9, { Operation::OPAQUE, 0x12345678u });
		std::rotate(order.begin() + 100, order.begin() + 110, order.end());
		program.object_sizes[5] += 40;
		for (size_t f = 0; f < program.functions.size(); f += 37)
			for (auto &operation : program.functions[f])
				if (operation.kind == Operation::CALL)
					operation.value = (operation.value + 1) % program.functions.size();
		Image new_image = lay_out(program, architecture, order);

		struct Case {
			std::string name;
			std::vector<delta_code_range> ranges;
		};
		const std::vector<Case> cases = {
			{ "the code", { { 0, old_image.code_end, architecture, 0, 0 } } },
			// Data read as code finds references that are not: they cost
			// size only.
			{ "the whole file", { { 0, old_image.bytes.size(), architecture, 0, 0 } } },
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			Bytes rebuilt;
			size_t plain = 0, predicted = 0;
			ASSERT_EQ(round_trip(old_image.bytes, new_image.bytes, c.ranges, &rebuilt, &plain, &predicted), 1);
			EXPECT_TRUE(rebuilt == new_image.bytes);
			EXPECT_LT(predicted, plain / 4);
			EXPECT_GT(predicted, 0u) << "the changed callees are in the difference";
		}
	}
}

}  // namespace
