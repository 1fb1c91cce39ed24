// Which rule a refused entry broke: the checks that create and the delta
// reader share, and the reason the reader keeps for an entry it refuses
// (apply itself only ever prints its one fixed line).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_rules.h"
#include "delta_format.h"
#include "delta_reader.h"
#include "frame_writer.h"

namespace {

struct ModeCase {
	const char *what;
	int type;
	unsigned mode;
	bundle_rule rule;
};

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
	for (const ModeCase &c : cases)
		EXPECT_EQ(mode_rule(c.type, c.mode), c.rule) << c.what;
}

struct PathCase {
	std::string path;
	bool directory;
	bundle_rule rule;
};

std::string nested(int levels)
{
	std::string name = "Corvantis.app";
	for (int i = 0; i < levels; i++)
		name += "/d";
	return name;
}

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
	for (const PathCase &c : cases)
		EXPECT_EQ(path_rule(c.path.c_str(), c.directory), c.rule) << c.path.substr(0, 60);
}

TEST(BundleRuleText, EveryRuleHasItsOwnWords)
{
	std::vector<std::string> seen;
	for (int rule = RULE_HELD; rule <= RULE_OUTPUT_EXISTS; rule++) {
		std::string text = bundle_rule_text(static_cast<bundle_rule>(rule));
		EXPECT_NE(text, "an unknown rule") << rule;
		for (const std::string &other : seen)
			EXPECT_NE(text, other) << rule;
		seen.push_back(text);
	}
	EXPECT_STREQ(bundle_rule_text(RULE_GROUP_WRITABLE), "group-writable");
	EXPECT_STREQ(bundle_rule_text(static_cast<bundle_rule>(RULE_OUTPUT_EXISTS + 1)), "an unknown rule");
}

struct Entry {
	uint8_t type;
	uint16_t mode;
	std::string path;
	std::string target;
};

// A delta of directories and links only: the header and the table frame,
// written to an unlinked temporary file.
int delta_of(const std::vector<Entry> &entries)
{
	char name[] = "/tmp/corvantis-delta-rules-XXXXXX";
	int descriptor = mkstemp(name);
	std::vector<unsigned char> table;
	struct frame_writer *writer = static_cast<struct frame_writer *>(calloc(1, sizeof *writer));
	unsigned char header[DELTA_HEADER_SIZE];
	delta_header fields = {};

	if (descriptor < 0 || writer == nullptr)
		return -1;
	unlink(name);
	for (const Entry &e : entries) {
		delta_record record = {};
		unsigned char bytes[DELTA_RECORD_SIZE];
		record.type = e.type;
		record.mode = e.mode;
		record.path_length = static_cast<uint16_t>(e.path.size());
		record.size = e.target.size();
		delta_put_record(bytes, &record);
		table.insert(table.end(), bytes, bytes + sizeof bytes);
		table.insert(table.end(), e.path.begin(), e.path.end());
		table.insert(table.end(), e.target.begin(), e.target.end());
	}
	bool written = lseek(descriptor, DELTA_HEADER_SIZE, SEEK_SET) == DELTA_HEADER_SIZE &&
	    frame_writer_open(writer, descriptor, 3, table.size(), 1) &&
	    frame_writer_write(writer, table.data(), table.size()) && frame_writer_finish(writer);
	fields.entry_count = static_cast<uint32_t>(entries.size());
	fields.table_length = writer->length;
	frame_writer_close(writer);
	free(writer);
	delta_put_header(header, &fields);
	if (!written || pwrite(descriptor, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
		close(descriptor);
		return -1;
	}
	return descriptor;
}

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
		EXPECT_EQ(delta_reader_next(&reader, &entry), 1) << c.what;
		EXPECT_EQ(delta_reader_next(&reader, &entry), 1) << c.what;
		EXPECT_EQ(reader.refusal, RULE_HELD) << c.what;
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
	EXPECT_EQ(delta_reader_complete(&reader), 1);
	EXPECT_EQ(reader.refusal, RULE_HELD);
	delta_reader_close(&reader);
	close(descriptor);
}

} // namespace
