// Which rule a refused entry broke: the checks that create and the delta
// reader share, and the reason the reader keeps for an entry it refuses
// (apply itself only ever prints its one fixed line).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <CommonCrypto/CommonDigest.h>

extern "C" {
#include "apply.h"
}
#include "bundle_rules.h"
#include "delta_format.h"
#include "delta_reader.h"
#include "entry_table.h"
#include "frame_writer.h"

namespace {

// One row of the mode table: the entry type and mode bits given to mode_rule, and the rule it must
// name; what only labels a failing row in the output.
struct ModeCase {
	const char *what;
	int type;
	unsigned mode;
	bundle_rule rule;
};

// The rows show how mode_rule picks among rules. 0664 sets the group write bit and gives
// RULE_GROUP_WRITABLE. 0666 sets both group and other write, and the row still expects the group
// rule, so that one is reported first. 0444 breaks nothing, so an owner who cannot write is
// allowed. 010644 sets a bit above 07777 and gives RULE_RECORD. A link is held only with mode 0.
TEST(ModeRule, NamesTheRuleEachModeBreaks)
{
	const ModeCase cases[] = {
		{"an ordinary file", DELTA_FILE, 0644, RULE_HELD},
		{"an executable", DELTA_FILE, 0755, RULE_HELD},
		{"an ordinary directory", DELTA_DIRECTORY, 0755, RULE_HELD},
		{"set-user-ID", DELTA_FILE, 04755, RULE_SPECIAL_MODE},
		{"set-group-ID", DELTA_FILE, 02755, RULE_SPECIAL_MODE},
		{"sticky directory", DELTA_DIRECTORY, 01755, RULE_SPECIAL_MODE},
		{"group-writable file", DELTA_FILE, 0664, RULE_GROUP_WRITABLE},
		{"group- and other-writable", DELTA_FILE, 0666, RULE_GROUP_WRITABLE},
		{"other-writable directory", DELTA_DIRECTORY, 0757, RULE_OTHER_WRITABLE},
		{"directory its owner cannot enter", DELTA_DIRECTORY, 0600, RULE_DIRECTORY_CLOSED},
		{"file its owner cannot write", DELTA_FILE, 0444, RULE_HELD},
		{"a bit beyond the mode", DELTA_FILE, 010644, RULE_RECORD},
		{"a link without a mode", DELTA_LINK, 0, RULE_HELD},
		{"a link with a mode", DELTA_LINK, 0777, RULE_LINK_MODE},
	};
	// Each result is streamed with its label, so a failure names the row and the loop goes on to
	// the rest.
	for (const ModeCase &c : cases)
		EXPECT_EQ(mode_rule(c.type, c.mode), c.rule) << c.what;
}

// One row for path_rule: the path, whether it names a directory, and the rule the pair must break.
struct PathCase {
	std::string path;
	bool directory;
	bundle_rule rule;
};

// Builds the bundle name followed by levels components of "/d". For example, nested(2) is
// "Corvantis.app/d/d".
std::string nested(int levels)
{
	std::string name = "Corvantis.app";
	for (int i = 0; i < levels; i++)
		name += "/d";
	return name;
}

// "Corvantis.appx" shows that the root must end at a component boundary, not merely begin the
// path. The nested rows put the depth limit between 64 and 65 directories: a file below 64 still
// holds, while 65 break RULE_TOO_DEEP with or without a file below.
TEST(PathRule, NamesTheRuleEachPathBreaks)
{
	const PathCase cases[] = {
		{"Corvantis.app", true, RULE_HELD},
		{"Corvantis.app/Contents/Info.plist", false, RULE_HELD},
		{"Corvantis.app/../x", false, RULE_NAME_FORM},
		{"Corvantis.app//x", false, RULE_NAME_FORM},
		{"Corvantis.app/a:b", false, RULE_NAME_FORM},
		{"/Corvantis.app/x", false, RULE_NAME_FORM},
		{"Other.app/x", false, RULE_OUTSIDE_BUNDLE},
		{"Corvantis.appx", true, RULE_OUTSIDE_BUNDLE},
		{nested(64), true, RULE_HELD},
		{nested(64) + "/f", false, RULE_HELD},
		{nested(65), true, RULE_TOO_DEEP},
		{nested(65) + "/f", false, RULE_TOO_DEEP},
	};
	// The failure message keeps only the first 60 bytes of the path, so the deep rows stay
	// readable.
	for (const PathCase &c : cases)
		EXPECT_EQ(path_rule(c.path.c_str(), c.directory), c.rule) << c.path.substr(0, 60);
}

// The loop covers every integer from RULE_HELD to RULE_OUTPUT_EXISTS, so it checks each rule only
// as far as the rules are numbered consecutively within that span.
TEST(BundleRuleText, EveryRuleHasItsOwnWords)
{
	// Texts of the rules already visited; each new text is compared against all of them, so any
	// two rules sharing words fail.
	std::vector<std::string> seen;
	for (int rule = RULE_HELD; rule <= RULE_OUTPUT_EXISTS; rule++) {
		std::string text = bundle_rule_text(static_cast<bundle_rule>(rule));
		EXPECT_NE(text, "an unknown rule") << rule;
		for (const std::string &other : seen)
			EXPECT_NE(text, other) << rule;
		seen.push_back(text);
	}
	// One text is pinned exactly, and the first value past the last rule must fall back to the
	// unknown wording.
	EXPECT_STREQ(bundle_rule_text(RULE_GROUP_WRITABLE), "group-writable");
	EXPECT_STREQ(bundle_rule_text(static_cast<bundle_rule>(RULE_OUTPUT_EXISTS + 1)), "an unknown rule");
}

// One entry for delta_of. type and mode go into the record, path names the entry, and target is a
// link's target, whose length becomes the record size; directories leave it empty.
struct Entry {
	uint8_t type;
	uint16_t mode;
	std::string path;
	std::string target;
};

// A delta of the table bytes alone: the header and the table frame,
// written to an unlinked temporary file.
int delta_of_table(const std::vector<unsigned char> &table, uint32_t count, const unsigned char *kept_digest = nullptr)
{
	// mkstemp replaces the six X's in place, so the array must be writable and is passed to unlink
	// afterwards.
	char name[] = "/tmp/corvantis-delta-rules-XXXXXX";
	int descriptor = mkstemp(name);
	struct frame_writer *writer = static_cast<struct frame_writer *>(calloc(1, sizeof *writer));
	unsigned char header[DELTA_HEADER_SIZE];
	delta_header fields = {};

	if (descriptor < 0 || writer == nullptr) {
		free(writer);
		return -1;
	}
	// Unlinked at once: the file stays usable through the descriptor and disappears when the last
	// descriptor closes, so the tests leave nothing behind in /tmp.
	unlink(name);
	// The table frame is written just past the header's space. The header goes in last, at offset
	// 0, because it needs the frame's length, which is known only after frame_writer_finish. The
	// && chain stops at the first step that fails.
	bool written = lseek(descriptor, DELTA_HEADER_SIZE, SEEK_SET) == DELTA_HEADER_SIZE &&
	    frame_writer_open(writer, descriptor, 3, table.size(), 1) &&
	    frame_writer_write(writer, table.data(), table.size()) && frame_writer_finish(writer);
	// The count is taken as given, not from the table, so a caller can announce a count the blocks
	// do not match.
	fields.entry_count = count;
	// This is the framed length the writer produced, not table.size(), and it must be read before
	// the writer is closed and freed.
	fields.table_length = writer->length;
	// Without a digest argument the field keeps its value from the empty initializer.
	if (kept_digest != nullptr)
		memcpy(fields.kept_digest, kept_digest, DELTA_DIGEST_SIZE);
	frame_writer_close(writer);
	free(writer);
	delta_put_header(header, &fields);
	// On any failed write the descriptor is closed and -1 returned, so a caller only ever receives
	// a complete delta.
	if (!written || pwrite(descriptor, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
		close(descriptor);
		return -1;
	}
	return descriptor;
}

// A delta of directories and links only, its table made by the writer.
int delta_of(const std::vector<Entry> &entries)
{
	// Filled by the table writer; its bytes are copied out before buffer_release frees them.
	struct byte_buffer table = {};
	table_writer writer;
	bool added = true;

	table_writer_start(&writer, &table);
	// Each entry gets a fresh record. The fifth field, the source path, is null, so nothing here
	// is kept from elsewhere.
	for (const Entry &e : entries) {
		delta_record record = {};
		record.type = e.type;
		record.mode = e.mode;
		record.size = e.target.size();
		table_fields fields = {&record, e.path.c_str(), e.target.c_str(), nullptr, nullptr};
		// Once an add fails, the && skips every later add and the finish, while the release below
		// still runs.
		added = added && table_writer_add(&writer, &fields);
	}
	added = added && table_writer_finish(&writer);
	table_writer_release(&writer);
	std::vector<unsigned char> bytes(table.data, table.data + table.length);
	buffer_release(&table);
	// The announced count is the number of entries given, so only a rule, never a count mismatch,
	// can refuse these deltas.
	return added ? delta_of_table(bytes, static_cast<uint32_t>(entries.size())) : -1;
}

// Each delta holds the root, Contents, and then last; rule is what the reader must keep when it
// refuses last.
struct ReaderCase {
	const char *what;
	Entry last;
	bundle_rule rule;
};

// The reader refuses the last entry of each delta, and says why.
TEST(DeltaReader, KeepsTheRuleARefusedEntryBroke)
{
	const Entry root = {DELTA_DIRECTORY, 0755, "Corvantis.app", ""};
	const Entry contents = {DELTA_DIRECTORY, 0755, "Corvantis.app/Contents", ""};
	// "a name twice" repeats Contents itself. "../x" from Contents resolves inside the bundle, yet
	// it is refused, so a link may not climb out of its own directory. Type 4 is no known kind.
	const ReaderCase cases[] = {
		{"a group-writable directory", {DELTA_DIRECTORY, 0775, "Corvantis.app/Shared", ""}, RULE_GROUP_WRITABLE},
		{"a name twice", contents, RULE_NAME_TWICE},
		{"a directory not listed", {DELTA_DIRECTORY, 0755, "Corvantis.app/Missing/x", ""}, RULE_PARENT_NOT_DIRECTORY},
		{"a link out of its directory", {DELTA_LINK, 0, "Corvantis.app/Contents/up", "../x"}, RULE_LINK_TARGET},
		{"an entry outside", {DELTA_DIRECTORY, 0755, "Other.app", ""}, RULE_OUTSIDE_BUNDLE},
		{"an unknown type", {4, 0755, "Corvantis.app/device", ""}, RULE_KIND},
	};
	for (const ReaderCase &c : cases) {
		int descriptor = delta_of({root, contents, c.last});
		delta_reader reader;
		delta_entry entry;

		ASSERT_GE(descriptor, 0) << c.what;
		ASSERT_EQ(delta_reader_open(&reader, descriptor), 1) << c.what;
		// Root and Contents are accepted, and refusal stays RULE_HELD after them, so the reason is
		// set only by the third entry.
		EXPECT_EQ(delta_reader_next(&reader, &entry), 1) << c.what;
		EXPECT_EQ(delta_reader_next(&reader, &entry), 1) << c.what;
		EXPECT_EQ(reader.refusal, RULE_HELD) << c.what;
		// Refusal is signalled by a return of 0; the reason is read from reader.refusal
		// afterwards.
		EXPECT_EQ(delta_reader_next(&reader, &entry), 0) << c.what;
		EXPECT_EQ(reader.refusal, c.rule) << c.what;
		delta_reader_close(&reader);
		close(descriptor);
	}
}

// The same two directories and nothing wrong: read to the end.
TEST(DeltaReader, ReadsADeltaThatBreaksNoRule)
{
	int descriptor = delta_of({{DELTA_DIRECTORY, 0755, "Corvantis.app", ""},
	    {DELTA_DIRECTORY, 0755, "Corvantis.app/Contents", ""}});
	delta_reader reader;
	delta_entry entry;

	ASSERT_GE(descriptor, 0);
	ASSERT_EQ(delta_reader_open(&reader, descriptor), 1);
	EXPECT_EQ(delta_reader_next(&reader, &entry), 1);
	EXPECT_EQ(delta_reader_next(&reader, &entry), 1);
	// Complete succeeds only once every announced entry has been read and the table ends with
	// them.
	EXPECT_EQ(delta_reader_complete(&reader), 1);
	EXPECT_EQ(reader.refusal, RULE_HELD);
	delta_reader_close(&reader);
	close(descriptor);
}

// A table built column by column, so that each column can be made wrong
// on its own: the bundle root, Contents, and a file kept from another
// path (its source, the one source path of the block).
struct Columns {
	// count is the block's first header word and reserved its second; both are set to values that
	// hold and then broken one case at a time.
	uint32_t count = 3;
	uint32_t reserved = 0;
	std::vector<unsigned char> column[COLUMN_COUNT];
};

// Seven bits per byte, lowest first, with the high bit set on every byte but the last. For
// example, 300 (0x12c) gives 0xac then 0x02. The do-while writes one 0x00 for zero.
void put_number(std::vector<unsigned char> &out, uint64_t value)
{
	do {
		unsigned char byte = value & 0x7f;
		value >>= 7;
		out.push_back(value ? byte | 0x80 : byte);
	} while (value);
}

// Raw bytes with no length or terminator; the length goes into its own column.
void put_text(std::vector<unsigned char> &out, const std::string &text)
{
	out.insert(out.end(), text.begin(), text.end());
}

// Each source path is stored as the count of bytes it shares with the previous source path, the
// suffix's length and the suffix, all in the one column.
void put_source_path(Columns &c, size_t shared, const std::string &suffix)
{
	put_number(c.column[COLUMN_SOURCE_PATHS], shared);
	put_number(c.column[COLUMN_SOURCE_PATHS], suffix.size());
	put_text(c.column[COLUMN_SOURCE_PATHS], suffix);
}

Columns kept_from_elsewhere()
{
	Columns c;
	const unsigned char types[] = {DELTA_DIRECTORY, DELTA_DIRECTORY, DELTA_FILE};
	const unsigned char methods[] = {DELTA_NONE, DELTA_NONE, DELTA_KEEP};
	// Corvantis.app, then Corvantis.app/Contents (13 bytes shared), then
	// Corvantis.app/Contents/b (22 shared).
	const size_t shared[] = {0, 13, 22};
	const std::string suffixes[] = {"Corvantis.app", "/Contents", "/b"};

	for (int i = 0; i < 3; i++) {
		c.column[COLUMN_TYPES].push_back(types[i]);
		c.column[COLUMN_METHODS].push_back(methods[i]);
		// Modes are two little-endian bytes: 0xed 0x01 is 0x1ed, or 0755, for the directories, and
		// 0xa4 0x01 is 0x1a4, or 0644, for the file.
		c.column[COLUMN_MODES].push_back(i < 2 ? 0xed : 0xa4);
		c.column[COLUMN_MODES].push_back(i < 2 ? 0x01 : 0x01);
		c.column[COLUMN_HASH_RANGE_COUNTS].push_back(0);
		put_number(c.column[COLUMN_SHARED_LENGTHS], shared[i]);
		put_number(c.column[COLUMN_SUFFIX_LENGTHS], suffixes[i].size());
		put_text(c.column[COLUMN_SUFFIXES], suffixes[i]);
		// Directories have size 0; the kept file has size 1.
		put_number(c.column[COLUMN_SIZES], i < 2 ? 0 : 1);
		put_number(c.column[COLUMN_PAYLOAD_LENGTHS], 0);
	}
	// Only the kept file has a sources number. 1 picks the single source path; the case that sets
	// it to 2 shows 2 already runs past it.
	put_number(c.column[COLUMN_SOURCES], 1);
	put_source_path(c, 0, "Corvantis.app/Contents/a");
	return c;
}

// The header is filled in place: the count at 0, reserved at 4, then each column's byte length at
// 8 + 4 × i. TABLE_BLOCK_HEADER_SIZE must therefore cover 8 + 4 × COLUMN_COUNT. Column bytes
// follow in column order.
std::vector<unsigned char> block_bytes(const Columns &c)
{
	std::vector<unsigned char> bytes(TABLE_BLOCK_HEADER_SIZE);

	delta_put_u32(bytes.data(), c.count);
	delta_put_u32(bytes.data() + 4, c.reserved);
	for (int i = 0; i < COLUMN_COUNT; i++) {
		delta_put_u32(bytes.data() + 8 + 4 * i, static_cast<uint32_t>(c.column[i].size()));
		bytes.insert(bytes.end(), c.column[i].begin(), c.column[i].end());
	}
	return bytes;
}

// Reads every entry; the rule of the first refusal (RULE_HELD when all
// were read and the table ended with them) and how many were read first.
bundle_rule read_all(const Columns &c, uint32_t *read)
{
	// The header always announces 3 entries, so changing c.count makes the block disagree with the
	// header.
	int descriptor = delta_of_table(block_bytes(c), 3);
	delta_reader reader;
	static delta_entry entry;
	bundle_rule rule = RULE_HELD;

	*read = 0;
	EXPECT_GE(descriptor, 0);
	EXPECT_EQ(delta_reader_open(&reader, descriptor), 1);
	// Reading stops at the announced three, and read counts the entries accepted before any
	// refusal.
	while (reader.entries_read < 3 && delta_reader_next(&reader, &entry))
		(*read)++;
	// With fewer than three read, this returns the reader's reason, or RULE_RECORD when it stopped
	// without one. With all three read but the table not ending there, it returns RULE_TABLE_FORM.
	if (*read < 3)
		rule = reader.refusal != RULE_HELD ? reader.refusal : RULE_RECORD;
	else if (!delta_reader_complete(&reader))
		rule = RULE_TABLE_FORM;
	else
		EXPECT_STREQ(entry.source, "Corvantis.app/Contents/a");
	delta_reader_close(&reader);
	close(descriptor);
	return rule;
}

struct ColumnCase {
	const char *what;
	void (*change)(Columns &);
	bundle_rule rule;
	uint32_t read; // entries accepted before the refusal
};

TEST(EntryTable, RefusesColumnsThatDoNotHoldTheirEntries)
{
	// The read counts locate each check. Bad source paths refuse before any entry (0 read), except
	// the file naming itself, which is caught only at that file (2). A column short by one is
	// found at the third entry. A count of 4 refuses at once, while a count of 2 lets one entry
	// through.
	const ColumnCase cases[] = {
		{"nothing changed", [](Columns &) {}, RULE_HELD, 3},
		{"a path sharing more than the previous path has", [](Columns &c) { c.column[COLUMN_SHARED_LENGTHS][1] = 14; },
		    RULE_NAME_FORM, 1},
		{"a path of no bytes", [](Columns &c) {
			// The previous path has 13 bytes, so with both lengths at 0 the second path is empty.
			// The erase removes the 9 bytes of "/Contents" from the suffixes, keeping the third
			// suffix where its lengths say it is.
			c.column[COLUMN_SUFFIX_LENGTHS][1] = 0;
			c.column[COLUMN_SHARED_LENGTHS][1] = 0;
			c.column[COLUMN_SUFFIXES].erase(c.column[COLUMN_SUFFIXES].begin() + 13, c.column[COLUMN_SUFFIXES].begin() + 22);
		}, RULE_NAME_FORM, 1},
		{"a source index past the source paths", [](Columns &c) { c.column[COLUMN_SOURCES][0] = 2; }, RULE_SOURCE, 2},
		{"a source path with \"..\"", [](Columns &c) {
			c.column[COLUMN_SOURCE_PATHS].clear();
			put_source_path(c, 0, "Corvantis.app/Contents/../a");
		}, RULE_NAME_FORM, 0},
		{"a source path outside the bundle", [](Columns &c) {
			c.column[COLUMN_SOURCE_PATHS].clear();
			put_source_path(c, 0, "Other.app/a");
		}, RULE_OUTSIDE_BUNDLE, 0},
		{"the bundle root as a source", [](Columns &c) {
			c.column[COLUMN_SOURCE_PATHS].clear();
			put_source_path(c, 0, "Corvantis.app");
		}, RULE_SOURCE, 0},
		{"its own path as a source", [](Columns &c) {
			c.column[COLUMN_SOURCE_PATHS].clear();
			put_source_path(c, 0, "Corvantis.app/Contents/b");
		}, RULE_SOURCE, 2},
		{"more source paths than entries", [](Columns &c) {
			for (int i = 0; i < 3; i++)
				put_source_path(c, 23, std::string(1, static_cast<char>('c' + i)));
		}, RULE_TABLE_FORM, 0},
		{"a source path sharing more than the one before", [](Columns &c) { put_source_path(c, 30, "x"); },
		    RULE_TABLE_FORM, 0},
		{"a types column shorter than the count", [](Columns &c) { c.column[COLUMN_TYPES].pop_back(); },
		    RULE_TABLE_FORM, 2},
		{"a modes column shorter than the count", [](Columns &c) { c.column[COLUMN_MODES].pop_back(); },
		    RULE_TABLE_FORM, 2},
		{"a sizes column shorter than the count", [](Columns &c) { c.column[COLUMN_SIZES].pop_back(); },
		    RULE_TABLE_FORM, 2},
		{"a sources column shorter than the files", [](Columns &c) { c.column[COLUMN_SOURCES].clear(); },
		    RULE_TABLE_FORM, 2},
		{"a suffixes column shorter than its lengths", [](Columns &c) { c.column[COLUMN_SUFFIXES].pop_back(); },
		    RULE_NAME_FORM, 2},
		{"a sizes column longer than the count", [](Columns &c) { put_number(c.column[COLUMN_SIZES], 0); },
		    RULE_TABLE_FORM, 2},
		{"a digest for a kept file", [](Columns &c) { c.column[COLUMN_DIGESTS].resize(DELTA_DIGEST_SIZE); },
		    RULE_TABLE_FORM, 2},
		{"a size written in two bytes where one holds it", [](Columns &c) {
			// 0x81 then 0x00 decodes to 1 in two bytes. Refusing it shows that each number must
			// use its shortest form.
			c.column[COLUMN_SIZES][2] = 0x81;
			c.column[COLUMN_SIZES].push_back(0);
		}, RULE_TABLE_FORM, 2},
		{"a block of more entries than the header announces", [](Columns &c) { c.count = 4; }, RULE_TABLE_FORM, 0},
		{"a block of fewer entries than the header announces", [](Columns &c) { c.count = 2; }, RULE_TABLE_FORM, 1},
		{"a reserved word set", [](Columns &c) { c.reserved = 1; }, RULE_TABLE_FORM, 0},
	};
	for (const ColumnCase &c : cases) {
		// Every case starts from fresh columns, so no change carries over into the next case.
		Columns columns = kept_from_elsewhere();
		uint32_t read = 0;

		c.change(columns);
		EXPECT_EQ(read_all(columns, &read), c.rule) << c.what;
		EXPECT_EQ(read, c.read) << c.what;
	}
}

// Entries over several blocks, with and without sources, come back as
// they were written.
TEST(EntryTable, WriterAndReaderAgreeAcrossBlocks)
{
	// More files than three full blocks hold, plus two directories, so the writer must split the
	// table across blocks and the reader must cross the block boundaries.
	const uint32_t files = 3 * TABLE_BLOCK_MAXIMUM_ENTRIES;
	struct byte_buffer table = {};
	table_writer writer;
	std::vector<std::string> paths = {"Corvantis.app", "Corvantis.app/Contents"};
	bool added = true;

	for (uint32_t i = 0; i < files; i++)
		paths.push_back("Corvantis.app/Contents/f" + std::to_string(i));
	table_writer_start(&writer, &table);
	for (size_t i = 0; i < paths.size(); i++) {
		delta_record record = {};
		// Every third entry (indexes 2, 5, 8, …) is kept from an old path; the rest have an empty
		// source. The sizes equal the index, so a shifted entry would show.
		std::string source = i % 3 == 2 ? "Corvantis.app/Old/f" + std::to_string(i) : "";
		record.type = i < 2 ? DELTA_DIRECTORY : DELTA_FILE;
		record.method = i < 2 ? DELTA_NONE : DELTA_KEEP;
		record.mode = i < 2 ? 0755 : 0644;
		record.size = i < 2 ? 0 : i;
		table_fields fields = {&record, paths[i].c_str(), "", nullptr, source.c_str()};
		added = added && table_writer_add(&writer, &fields);
	}
	added = added && table_writer_finish(&writer);
	table_writer_release(&writer);
	ASSERT_TRUE(added);
	int descriptor = delta_of_table(std::vector<unsigned char>(table.data, table.data + table.length),
	    static_cast<uint32_t>(paths.size()));
	buffer_release(&table);
	delta_reader reader;
	static delta_entry entry;
	ASSERT_EQ(delta_reader_open(&reader, descriptor), 1);
	for (size_t i = 0; i < paths.size(); i++) {
		// A refused entry stops the test, printing its index and the reason.
		ASSERT_EQ(delta_reader_next(&reader, &entry), 1) << i << " " << bundle_rule_text(reader.refusal);
		EXPECT_EQ(entry.path, paths[i]);
		EXPECT_EQ(entry.record.size, i < 2 ? 0 : i);
		// Entries without a source must come back with an empty string, not a null pointer, since
		// the result is turned into a std::string.
		EXPECT_EQ(std::string(entry.source), i % 3 == 2 ? "Corvantis.app/Old/f" + std::to_string(i) : "");
	}
	EXPECT_EQ(delta_reader_complete(&reader), 1);
	delta_reader_close(&reader);
	close(descriptor);
}

// A bundle whose file b is kept from source: the kept digest is the one
// the file of that name would give.
struct SourceCase {
	const char *what;
	const char *source; // below Corvantis.app/
	int applied;
};

// EXPECT rather than ASSERT, so a failing mkdir is reported but the caller still gets the path and
// carries on.
std::string make_directory(const std::string &path)
{
	EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
	return path;
}

// The ASSERT ends only this helper, not the test that calls it.
void write_file(const std::string &path, const std::string &content)
{
	FILE *file = fopen(path.c_str(), "w");
	ASSERT_NE(file, nullptr) << path;
	fputs(content.c_str(), file);
	fclose(file);
}

// Builds root, Contents and file b, which is kept from Corvantis.app/source. The header's kept
// digest is fed by delta_kept_digest_add with the path, the source and the SHA-256 of content, so
// it matches exactly when the source file holds content.
int delta_keeping_from(const std::string &source, const std::string &content)
{
	const std::string path = "Corvantis.app/Contents/b";
	const std::string full_source = "Corvantis.app/" + source;
	unsigned char digest[DELTA_DIGEST_SIZE], kept[DELTA_DIGEST_SIZE];
	CC_SHA256_CTX context;
	struct byte_buffer table = {};
	table_writer writer;
	delta_record directory = {}, file = {};

	directory.type = DELTA_DIRECTORY;
	directory.mode = 0755;
	file.type = DELTA_FILE;
	file.method = DELTA_KEEP;
	file.mode = 0644;
	file.size = content.size();
	// SHA-256 of the content alone; it is an input to the kept digest computed next.
	CC_SHA256_Init(&context);
	CC_SHA256_Update(&context, content.data(), static_cast<CC_LONG>(content.size()));
	CC_SHA256_Final(digest, &context);
	CC_SHA256_Init(&context);
	delta_kept_digest_add(&context, path.c_str(), full_source.c_str(), digest);
	CC_SHA256_Final(kept, &context);
	// One directory record serves both directories; only their paths differ.
	table_fields fields[] = {
		{&directory, "Corvantis.app", "", nullptr, nullptr},
		{&directory, "Corvantis.app/Contents", "", nullptr, nullptr},
		{&file, path.c_str(), "", nullptr, full_source.c_str()},
	};
	table_writer_start(&writer, &table);
	for (const table_fields &f : fields)
		EXPECT_EQ(table_writer_add(&writer, &f), 1);
	EXPECT_EQ(table_writer_finish(&writer), 1);
	table_writer_release(&writer);
	int descriptor = delta_of_table(std::vector<unsigned char>(table.data, table.data + table.length), 3, kept);
	buffer_release(&table);
	return descriptor;
}

// The installed file of a kept or rebuilt entry comes from its source
// path only when that is a regular file reached without a link: a link
// to the very bytes the kept digest names, or a directory, fails.
TEST(ApplySource, TakesOnlyARegularFileReachedWithoutALink)
{
	// The link points at x, whose bytes match the digest, yet applying fails. So the source is
	// judged by how its path is reached, not only by what it holds.
	const SourceCase cases[] = {
		{"a regular file", "Contents/x", 1},
		{"a link to that file", "Contents/link", 0},
		{"a file below a link to its directory", "Contents/linked/x", 0},
		{"a directory", "Contents/real", 0},
		{"a file the bundle lacks", "Contents/missing", 0},
	};
	const std::string content = "the installed bytes\n";
	char work_template[] = "/tmp/corvantis-delta-source-XXXXXX";
	ASSERT_NE(mkdtemp(work_template), nullptr);
	const std::string work = work_template;
	// Sets up installed/Contents with file x, directory real holding its own x, link pointing to x
	// and linked pointing to real. Contents/missing is never made.
	const std::string installed = make_directory(work + "/installed");
	make_directory(installed + "/Contents");
	make_directory(installed + "/Contents/real");
	write_file(installed + "/Contents/x", content);
	write_file(installed + "/Contents/real/x", content);
	ASSERT_EQ(symlink("x", (installed + "/Contents/link").c_str()), 0);
	ASSERT_EQ(symlink("real", (installed + "/Contents/linked").c_str()), 0);

	int count = 0;
	for (const SourceCase &c : cases) {
		// Each row gets its own staging0, staging1, … directory, so one row's output never lies in
		// another row's way.
		const std::string staging = make_directory(work + "/staging" + std::to_string(count++));
		// Every delta carries the same content digest, so the source path is the only thing that
		// differs from row to row.
		int delta = delta_keeping_from(c.source, content);
		int installed_directory = open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int staging_directory = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

		ASSERT_GE(delta, 0) << c.what;
		// apply_delta takes directory descriptors and returns 1 on success and 0 on failure, as
		// the applied column expects.
		EXPECT_EQ(apply_delta(installed_directory, staging_directory, delta), c.applied) << c.what;
		close(delta);
		close(installed_directory);
		close(staging_directory);
	}
	// The work directory's name comes from mkdtemp and holds no quote, so wrapping it in single
	// quotes is enough for the shell.
	std::string remove = "rm -rf '" + work + "'";
	EXPECT_EQ(system(remove.c_str()), 0);
}

} // namespace
