// The differ and the patcher as units: every pair of files round-trips
// through the three streams, the word difference carries a moved address
// as one word, and the patcher refuses control streams that would read
// outside the old file, write past the new one, or leave bytes unused.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CommonCrypto/CommonDigest.h>

#include "background_digest.h"
#include "delta_format.h"
#include "differ.h"
#include "frame_reader.h"
#include "frame_writer.h"
#include "page_hashes.h"
#include "patcher.h"

#include "memory_patch_io.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace memory_patch_io;

struct Streams {
	Bytes control, difference, extra;
};

Bytes from(const struct byte_buffer &buffer)
{
	return buffer.length ? Bytes(buffer.data, buffer.data + buffer.length) : Bytes();
}

Streams diff(const Bytes &old_data, const Bytes &new_data, unsigned threads, uint64_t memory = 0)
{
	struct byte_buffer control = {}, difference = {}, extra = {};
	EXPECT_EQ(diff_files(old_data.data(), old_data.size(), new_data.data(), new_data.size(), threads, memory,
	    &control, &difference, &extra), 1);
	Streams streams{ from(control), from(difference), from(extra) };
	buffer_release(&control);
	buffer_release(&difference);
	buffer_release(&extra);
	return streams;
}

// 1 and the rebuilt file, or 0.
int patch(const Bytes &old_data, const Streams &streams, uint64_t new_size, Bytes *rebuilt)
{
	MemoryStream control{ &streams.control }, difference{ &streams.difference }, extra{ &streams.extra };
	struct patch_io io = {
		{ read_stream, stream_finished, &control },
		{ read_stream, stream_finished, &difference },
		{ read_stream, stream_finished, &extra },
		read_old, const_cast<Bytes *>(&old_data), old_data.size(),
		write_new, rebuilt, new_size, nullptr, nullptr, 0,
	};
	return apply_patch(&io);
}

Bytes random_bytes(std::mt19937 &random, size_t size)
{
	Bytes bytes(size);
	for (auto &byte : bytes)
		byte = static_cast<unsigned char>(random());
	return bytes;
}

// Something like code: little-endian words, some of them addresses into a
// table that moves when code is inserted before it.
Bytes code_like(std::mt19937 &random, size_t words, uint32_t shift)
{
	Bytes bytes(words * 4);
	for (size_t i = 0; i < words; i++) {
		uint32_t word = i % 5 == 0 ? 0x00400000u + static_cast<uint32_t>(i) * 16 + shift
		    : static_cast<uint32_t>(random());
		memcpy(&bytes[i * 4], &word, 4);
	}
	return bytes;
}

struct RoundTrip {
	std::string name;
	Bytes old_data;
	Bytes new_data;
	unsigned threads;
};

std::vector<RoundTrip> round_trips()
{
	std::mt19937 random(20261217);
	std::vector<RoundTrip> cases;
	Bytes base = random_bytes(random, 200000);
	Bytes inserted = base;
	inserted.insert(inserted.begin() + 70001, 333, 0x5a);
	Bytes edited = base;
	for (size_t i = 17; i < edited.size(); i += 4099)
		edited[i] ^= 0xff;
	std::mt19937 same(5);
	Bytes large = code_like(same, 3 << 20, 0);
	same.seed(5);
	Bytes large_moved = code_like(same, 3 << 20, 0x1000);
	large_moved.insert(large_moved.begin() + 4000000, 4096, 0x00);

	cases.push_back({ "identical", base, base, 1 });
	cases.push_back({ "empty old file", {}, base, 1 });
	cases.push_back({ "empty new file", base, {}, 1 });
	cases.push_back({ "both one byte", { 7 }, { 9 }, 1 });
	cases.push_back({ "insertion", base, inserted, 1 });
	cases.push_back({ "scattered edits", base, edited, 1 });
	cases.push_back({ "new file is a prefix of the old", base, Bytes(base.begin(), base.begin() + 1000), 1 });
	cases.push_back({ "unrelated", random_bytes(random, 5000), random_bytes(random, 7001), 1 });
	cases.push_back({ "moved addresses, scanned in slices", large, large_moved, 4 });
	Bytes grown = base;
	for (int i = 0; i < 12; i++)
		grown.insert(grown.end(), base.begin(), base.end());
	grown.insert(grown.end(), 1000, 0x77);
	cases.push_back({ "slices that start past the old file's end", base, grown, 4 });
	return cases;
}

TEST(DeltaPatch, EveryPairRoundTrips)
{
	for (const auto &c : round_trips()) {
		SCOPED_TRACE(c.name);
		Streams streams = diff(c.old_data, c.new_data, c.threads);
		Bytes rebuilt;
		ASSERT_EQ(patch(c.old_data, streams, c.new_data.size(), &rebuilt), 1);
		EXPECT_TRUE(rebuilt == c.new_data);
	}
}

TEST(DeltaPatch, MatchedBytesGoToTheDifferenceNotTheExtraStream)
{
	std::mt19937 random(7);
	Bytes old_code = code_like(random, 100000, 0);
	random.seed(7);
	Bytes moved_code = code_like(random, 100000, 0x40);
	// Slices after the first begin where nothing moved: the alignment
	// they start with is already the right one.
	Bytes old_data = random_bytes(random, 5 << 20);
	Bytes inserted = old_data;
	inserted.insert(inserted.end() - 1000, 77, 0x33);
	struct Case {
		std::string name;
		const Bytes &old_data;
		const Bytes &new_data;
		unsigned threads;
	};
	const std::vector<Case> cases = {
		// The words differ in their addresses only: an approximate
		// match covers nearly everything.
		{ "moved addresses", old_code, moved_code, 1 },
		{ "unchanged but near the end, scanned in slices", old_data, inserted, 4 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Streams streams = diff(c.old_data, c.new_data, c.threads);
		EXPECT_LT(streams.extra.size(), c.new_data.size() / 50);
	}
}

TEST(DeltaPatch, AnOldFileSortedInSectionsIsMatchedThroughout)
{
	// Large enough to be sorted in sections: the new file takes a piece from
	// the far end of the old one, one across the middle, where one section
	// ends and the next begins, and one from the start.
	std::mt19937 random(11);
	Bytes old_data = code_like(random, 9 << 20, 0);
	const size_t piece = 1 << 20, middle = old_data.size() / 2;
	Bytes new_data;
	for (size_t start : { old_data.size() - piece, middle - piece / 2, size_t{ 0 } })
		new_data.insert(new_data.end(), old_data.begin() + start, old_data.begin() + start + piece);
	Streams streams = diff(old_data, new_data, 4);
	Bytes rebuilt;
	ASSERT_EQ(patch(old_data, streams, new_data.size(), &rebuilt), 1);
	EXPECT_TRUE(rebuilt == new_data);
	EXPECT_LT(streams.extra.size(), new_data.size() / 100);
}

TEST(DeltaPatch, AFileOverItsMemoryIsDiffedInWindowsThatFollowItsMoves)
{
	// Insertions that together move the rest of the file further than
	// the old range of any one window reaches past it: each window must
	// look where the last one's matches ended, not at its own offset.
	std::mt19937 random(13);
	Bytes old_data = code_like(random, 3 << 18, 0);
	Bytes new_data = old_data;
	const size_t inserted = 40 << 10;
	for (size_t i = 5; i >= 1; i--) {
		Bytes piece = random_bytes(random, inserted);
		new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(i * old_data.size() / 6), piece.begin(),
		    piece.end());
	}
	for (size_t i = 1000; i < new_data.size(); i += 300007)
		new_data[i] ^= 0x5a;
	const uint64_t window = 256 << 10;
	struct Case {
		std::string name;
		uint64_t memory;
	};
	const std::vector<Case> cases = {
		{ "the old file indexed once, the new one in windows", 8 * old_data.size() + 3 * window },
		{ "windows against ranges of the old file twice their size", 19 * window },
		{ "the smallest windows", 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct diff_windows *windows = diff_scan(old_data.data(), old_data.size(), new_data.data(),
		    new_data.size(), 4, c.memory);
		ASSERT_NE(windows, nullptr);
		EXPECT_GT(diff_window_count(windows), 4u);
		diff_release(windows);
		Streams streams = diff(old_data, new_data, 4, c.memory);
		Bytes rebuilt;
		ASSERT_EQ(patch(old_data, streams, new_data.size(), &rebuilt), 1);
		EXPECT_TRUE(rebuilt == new_data);
		EXPECT_LT(streams.extra.size(), 5 * inserted + new_data.size() / 50);
	}
}

TEST(DeltaPatch, AMovedAddressDiffersByOneWordAcrossCarries)
{
	// 0x000000ff + 0x01 carries into the second byte; 0x0000fff0 + 0x20
	// into the third. As words both differ by the same value.
	const uint32_t old_words[] = { 0x000000ffu, 0x0000fff0u, 0x12345678u };
	const uint32_t shift = 0x21;
	Bytes old_data(12), new_data(12), difference(12);
	for (int i = 0; i < 3; i++) {
		uint32_t moved = old_words[i] + shift;
		memcpy(&old_data[4 * i], &old_words[i], 4);
		memcpy(&new_data[4 * i], &moved, 4);
	}
	delta_difference(difference.data(), new_data.data(), old_data.data(), 12, 0);
	for (int i = 0; i < 3; i++) {
		uint32_t word;
		memcpy(&word, &difference[4 * i], 4);
		EXPECT_EQ(word, shift) << "word " << i;
	}
}

TEST(DeltaPatch, WordDifferenceFollowsTheNewFileOffset)
{
	std::mt19937 random(3);
	Bytes old_data = random_bytes(random, 103), new_data = random_bytes(random, 103);
	for (uint64_t offset : { 0, 1, 2, 3, 4097 }) {
		SCOPED_TRACE(offset);
		Bytes whole(103), pieces(103);
		delta_difference(whole.data(), new_data.data(), old_data.data(), 103, offset);
		// Pieces that end on word boundaries of the new file give the
		// same bytes as the run at once.
		size_t split = static_cast<size_t>((4 - (offset + 41) % 4) % 4 + 41);
		delta_difference(pieces.data(), new_data.data(), old_data.data(), split, offset);
		delta_difference(pieces.data() + split, new_data.data() + split, old_data.data() + split, 103 - split,
		    offset + split);
		EXPECT_TRUE(whole == pieces);
		delta_restore(whole.data(), old_data.data(), 103, offset);
		EXPECT_TRUE(whole == new_data);
	}
}

Bytes control(std::initializer_list<delta_control> records)
{
	Bytes bytes;
	for (const auto &record : records) {
		unsigned char encoded[DELTA_CONTROL_SIZE];
		delta_put_control(encoded, &record);
		bytes.insert(bytes.end(), encoded, encoded + sizeof encoded);
	}
	return bytes;
}

TEST(DeltaPatch, HostileControlStreamsFail)
{
	const Bytes old_data(100, 1);
	const Bytes zeros(200, 0);
	struct Case {
		std::string name;
		Streams streams;
		uint64_t new_size;
	};
	const std::vector<Case> cases = {
		{ "seek before the old file", { control({ { -1, 10, 0 } }), zeros, {} }, 10 },
		{ "seek past the old file", { control({ { 101, 0, 10 } }), {}, zeros }, 10 },
		{ "far negative seek", { control({ { INT64_MIN, 10, 0 } }), zeros, {} }, 10 },
		{ "add past the end of the old file", { control({ { 95, 10, 0 } }), zeros, {} }, 10 },
		{ "add past the new size", { control({ { 0, 11, 0 } }), zeros, {} }, 10 },
		{ "extra past the new size", { control({ { 0, 5, 6 } }), zeros, zeros }, 10 },
		{ "huge lengths that wrap", { control({ { 0, 5, UINT64_MAX - 2 } }), zeros, zeros }, 10 },
		{ "a record that makes nothing", { control({ { 0, 0, 0 }, { 0, 10, 0 } }), zeros, {} }, 10 },
		{ "control ends early", { control({ { 0, 5, 0 } }), zeros, {} }, 10 },
		{ "control has bytes left", { control({ { 0, 10, 0 }, { 0, 1, 0 } }), Bytes(11, 0), {} }, 10 },
		{ "difference has bytes left", { control({ { 0, 10, 0 } }), Bytes(11, 0), {} }, 10 },
		{ "extra has bytes left", { control({ { 0, 10, 0 } }), Bytes(10, 0), Bytes(1, 0) }, 10 },
		{ "difference ends early", { control({ { 0, 10, 0 } }), Bytes(9, 0), {} }, 10 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes rebuilt;
		EXPECT_EQ(patch(old_data, c.streams, c.new_size, &rebuilt), 0);
	}
	// The same shapes, well formed, pass: the refusals above are the
	// fields' doing.
	Bytes rebuilt;
	EXPECT_EQ(patch(old_data, { control({ { 90, 10, 0 } }), Bytes(10, 0), {} }, 10, &rebuilt), 1);
	EXPECT_TRUE(rebuilt == Bytes(10, 1));
}

delta_hash_range range(uint64_t slots, uint64_t code, uint64_t limit, uint32_t count, uint8_t type = DELTA_HASH_SHA256,
    uint8_t page_log = 12)
{
	return { slots, code, limit, count, type, page_log };
}

TEST(DeltaPageHashes, RangesMustFitAndStayApart)
{
	struct Case {
		std::string name;
		std::vector<delta_hash_range> ranges;
		int acceptable;
	};
	const uint64_t size = 3 * 4096 + 3 * 32 + 100;
	const std::vector<Case> cases = {
		{ "three pages, slots after them", { range(3 * 4096, 0, 3 * 4096, 3) }, 1 },
		{ "last page short", { range(2 * 4096 + 10, 0, 2 * 4096 + 10, 3) }, 1 },
		{ "one slot too few", { range(3 * 4096, 0, 3 * 4096, 2) }, 0 },
		{ "slots inside the pages", { range(4096, 0, 3 * 4096, 3) }, 0 },
		{ "slots past the end of the file", { range(size - 64, 0, 3 * 4096, 3) }, 0 },
		{ "pages past the end of the file", { range(0, 4096, size + 1, 3) }, 0 },
		{ "code limit before code offset", { range(3 * 4096, 4096, 0, 1) }, 0 },
		{ "SHA-1", { range(3 * 4096, 0, 3 * 4096, 3, 1) }, 0 },
		{ "page of 256 bytes", { range(3 * 4096, 0, 3 * 4096, 48, DELTA_HASH_SHA256, 8) }, 0 },
		{ "page of 128 KiB", { range(3 * 4096, 0, 3 * 4096, 1, DELTA_HASH_SHA256, 17) }, 0 },
		{ "slots of one range in the pages of another",
		  { range(3 * 4096, 0, 3 * 4096, 3), range(3 * 4096 + 96, 3 * 4096, 3 * 4096 + 96, 1) }, 0 },
		{ "two ranges sharing slots", { range(3 * 4096, 0, 4096, 1), range(3 * 4096, 4096, 2 * 4096, 1) }, 0 },
		{ "two ranges apart", { range(3 * 4096, 0, 4096, 1), range(3 * 4096 + 32, 4096, 2 * 4096, 1) }, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(acceptable_hash_ranges(c.ranges.data(), static_cast<unsigned>(c.ranges.size()), size), c.acceptable);
	}
}

// Lays the ranges out one after another, each range's slots right after
// its pages, and returns the file size.
uint64_t lay_out(std::vector<delta_hash_range> &ranges, const std::vector<std::pair<uint64_t, uint8_t>> &slices)
{
	uint64_t cursor = 0;

	for (const auto &[code, page_log] : slices) {
		uint64_t page = uint64_t(1) << page_log;
		uint32_t count = static_cast<uint32_t>((code + page - 1) / page);

		ranges.push_back(range(cursor + code, cursor, cursor + code, count, DELTA_HASH_SHA256, page_log));
		cursor += code + uint64_t(count) * 32;
	}
	return cursor;
}

TEST(DeltaPageHashes, FilledSlotsHoldEachPagesDigest)
{
	struct Case {
		std::string name;
		std::vector<std::pair<uint64_t, uint8_t>> slices; // code length, page log
	};
	const std::vector<Case> cases = {
		{ "three pages, the last one short", { { 3 * 4096 - 123, 12 } } },
		{ "many pieces of work, the last page short", { { (5 << 20) + 777, 12 } } },
		{ "code ending on a page boundary", { { 3 << 20, 12 } } },
		{ "two slices with different page sizes", { { (2 << 20) + 5, 12 }, { (3 << 20) - 9, 14 } } },
		{ "the largest pages", { { (2 << 20) + 1, 16 } } },
		{ "pages smaller than usual", { { (1 << 20) + 300, 9 } } },
	};
	std::mt19937 random(11);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<delta_hash_range> ranges;
		uint64_t size = lay_out(ranges, c.slices);
		Bytes file = random_bytes(random, size);
		int descriptor = memfd_create("pages", MFD_CLOEXEC);
		ASSERT_GE(descriptor, 0);
		ASSERT_EQ(write(descriptor, file.data(), file.size()), static_cast<ssize_t>(file.size()));
		ASSERT_EQ(acceptable_hash_ranges(ranges.data(), static_cast<unsigned>(ranges.size()), size), 1);
		ASSERT_EQ(fill_page_hashes(descriptor, ranges.data(), static_cast<unsigned>(ranges.size())), 1);
		Bytes filled(size);
		ASSERT_EQ(pread(descriptor, filled.data(), size, 0), static_cast<ssize_t>(size));
		close(descriptor);
		Bytes expected = file;
		for (const delta_hash_range &r : ranges) {
			uint64_t page = uint64_t(1) << r.page_log;
			for (uint64_t i = 0; i < r.slot_count; i++) {
				uint64_t start = r.code_offset + i * page;
				uint64_t length = std::min(page, r.code_limit - start);
				CC_SHA256_CTX context;
				CC_SHA256_Init(&context);
				CC_SHA256_Update(&context, file.data() + start, static_cast<CC_LONG>(length));
				CC_SHA256_Final(expected.data() + r.slot_offset + 32 * i, &context);
			}
		}
		// Every slot holds its page's digest and nothing else moved.
		for (uint64_t at = 0; at < size; at++)
			ASSERT_EQ(filled[at], expected[at]) << "byte " << at;
	}
}

Bytes digest_of(const unsigned char *data, size_t length)
{
	Bytes digest(32);
	CC_SHA256_CTX context;
	CC_SHA256_Init(&context);
	CC_SHA256_Update(&context, data, static_cast<CC_LONG>(length));
	CC_SHA256_Final(digest.data(), &context);
	return digest;
}

// The file is written in steps, each declared final once it is in; a
// follower must hash exactly the bytes it was told are final, and a
// whole-file digest the file as it stands.
TEST(DeltaBackgroundDigest, HashesWhatWasDeclaredFinal)
{
	struct Case {
		std::string name;
		int whole;
		std::vector<size_t> steps;   // bytes written, then declared final, step by step
		size_t written;              // bytes in the file before the last declaration
		size_t declared_at_end;      // what is final when the result is asked for
		size_t digest_of;            // how many leading bytes the expected digest covers
		int matches;
	};
	const size_t size = (3 << 20) + 4321;
	const std::vector<Case> cases = {
		{ "a whole file", 1, {}, size, 0, size, 1 },
		{ "a whole file against the digest of less of it", 1, {}, size, 0, size - 1, 0 },
		{ "a followed file declared in uneven steps", 0, { 1, 262144, 700001, size }, size, size, size, 1 },
		{ "a followed file declared final only at the end", 0, {}, size, size, size, 1 },
		{ "a followed file stops where the writer said", 0, { 4096 }, size, 1 << 20, 1 << 20, 1 },
		{ "a followed file declared longer than it is", 0, { size }, size, size + 1, size, 0 },
		{ "an empty followed file", 0, {}, 0, 0, 0, 1 },
	};
	std::mt19937 random(5);
	Bytes file = random_bytes(random, size);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int descriptor = memfd_create("digest", MFD_CLOEXEC);
		ASSERT_GE(descriptor, 0);
		background_digest *digest = nullptr;
		size_t written = 0;
		auto write_to = [&](size_t end) {
			ASSERT_EQ(write(descriptor, file.data() + written, end - written), static_cast<ssize_t>(end - written));
			written = end;
		};
		if (c.whole) {
			write_to(c.written);
			digest = background_digest_whole(descriptor);
		} else {
			digest = background_digest_follow(descriptor);
			for (size_t step : c.steps) {
				write_to(step);
				background_digest_advance(digest, written, 0);
			}
			write_to(c.written);
			background_digest_advance(digest, c.declared_at_end, 1);
		}
		ASSERT_NE(digest, nullptr);
		EXPECT_EQ(background_digest_matches(digest, digest_of(file.data(), c.digest_of).data()), c.matches);
		close(descriptor);
	}
}

// A frame is written as its data arrives and read back in pieces; the size
// pledged up front is what the frame declares, and a writer handed more or
// fewer bytes than it pledged fails instead of writing a frame that lies.
struct FrameCase {
	const char *name;
	size_t pledged;
	size_t given;
	bool written;
};

TEST(DeltaFrames, WrittenAsDataArrivesAndReadBack)
{
	const FrameCase cases[] = {
		{"empty", 0, 0, true},
		{"one byte", 1, 1, true},
		{"several pieces", 300000, 300000, true},
		{"large enough for workers", 9 << 20, 9 << 20, true},
		{"fewer bytes than pledged", 1000, 999, false},
		{"more bytes than pledged", 1000, 1001, false},
	};
	for (const FrameCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<unsigned char> data(c.given);
		std::mt19937 random(7);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (unsigned char)(i % 251 < 200 ? i % 7 : random());
		int descriptor = memfd_create("frame", MFD_CLOEXEC);
		ASSERT_GE(descriptor, 0);
		ASSERT_EQ(write(descriptor, "HEAD", 4), 4);
		auto writer = std::make_unique<frame_writer>();
		int written = frame_writer_open(writer.get(), descriptor, 3, c.pledged, 4);
		for (size_t done = 0; written && done < data.size(); done += 70000)
			written = frame_writer_write(writer.get(), data.data() + done, std::min<size_t>(70000, data.size() - done));
		written = written && frame_writer_finish(writer.get());
		uint64_t length = writer->length;
		frame_writer_close(writer.get());
		EXPECT_EQ(written != 0, c.written);
		if (!c.written || !written) {
			close(descriptor);
			continue;
		}
		EXPECT_EQ((uint64_t)lseek(descriptor, 0, SEEK_CUR), 4 + length);
		auto reader = std::make_unique<frame_reader>();
		std::vector<unsigned char> back(data.size());
		ASSERT_EQ(frame_reader_open(reader.get(), descriptor, 4, length, DELTA_WINDOW_LOG, c.pledged, NULL, 0), 1);
		EXPECT_EQ(frame_reader_read(reader.get(), back.data(), back.size()), 1);
		EXPECT_EQ(frame_reader_finished(reader.get()), 1);
		frame_reader_close(reader.get());
		EXPECT_TRUE(back == data);
		close(descriptor);
	}
}

} // namespace
