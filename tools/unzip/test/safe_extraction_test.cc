// The name rules of the extractor on their own: which paths and link
// targets pass, how deep a name may lie, and the name table: duplicates,
// directories made as parents, tables packed to their last free slot, and
// names crafted to crowd the slots of an unkeyed hash.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry_names.h"
#include "name_table.h"

namespace {

struct PathCase {
	std::string path;
	bool directory;
	bool safe;
};

TEST(SafeComponents, Table)
{
	const std::string long_name = std::string(1019, 'x');
	const PathCase cases[] = {
		{"Corvantis.app", false, true},
		{"Corvantis.app/", true, true},
		{"Corvantis.app/", false, false},
		{"Corvantis.app//", true, false},
		{"a/b/c", false, true},
		{"...", false, true},
		{".hidden/tail.", false, true},
		{"a/..b/c..", false, true},
		{"", false, false},
		{"/", true, false},
		{"/etc/passwd", false, false},
		{"a//b", false, false},
		{".", true, false},
		{"./a", false, false},
		{"a/./b", false, false},
		{"..", true, false},
		{"a/../b", false, false},
		{"a/..", false, false},
		{"a\\b", false, false},
		{"a:b", false, false},
		{"a/b/", false, false},
		{"abc/" + long_name, false, true},   // 1023 bytes
		{"abcd/" + long_name, false, false}, // 1024 bytes
		{"abc/" + long_name.substr(1) + "/", true, true},
	};
	for (const PathCase &c : cases)
		EXPECT_EQ(safe_components(c.path.c_str(), c.directory), c.safe ? 1 : 0)
		    << "\"" << c.path.substr(0, 40) << "\" directory " << c.directory;
	EXPECT_EQ(safe_components(nullptr, 1), 0);
}

// "Corvantis.app" followed by `levels` directories "/d", then `tail`.
std::string nested(int levels, const std::string &tail = "")
{
	std::string name = "Corvantis.app";
	for (int i = 0; i < levels; i++)
		name += "/d";
	return name + tail;
}

struct DepthCase {
	const char *what;
	std::string name;
	bool directory;
	bool within;
};

// The walkers take directories down to 64 levels below the root and any
// other entry inside the deepest of them.
TEST(WithinTreeDepth, Table)
{
	const DepthCase cases[] = {
		{"the root", "Corvantis.app", true, true},
		{"a file in the root", "Corvantis.app/Info.plist", false, true},
		{"a directory 64 levels down", nested(64), true, true},
		{"a directory 65 levels down", nested(65), true, false},
		{"a file in the directory 64 levels down", nested(64, "/f"), false, true},
		{"a link in the directory 64 levels down", nested(64, "/l"), false, true},
		{"a file in a directory 65 levels down", nested(65, "/f"), false, false},
	};
	for (const DepthCase &c : cases)
		EXPECT_EQ(within_tree_depth(c.name.c_str(), c.directory), c.within ? 1 : 0) << c.what;
}

struct TableDeleter {
	void operator()(name_table *table) const { name_table_free(table); }
};
using Table = std::unique_ptr<name_table, TableDeleter>;

Table new_table(unsigned bits, uint32_t capacity)
{
	Table table(name_table_new(bits, capacity));
	EXPECT_NE(table, nullptr);
	return table;
}

TEST(NameTable, SecondEntryOfTheSameNameIsRefused)
{
	Table table = new_table(8, 100);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/Contents", NAME_DIRECTORY), NAME_ADDED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/Contents/Info.plist", NAME_FILE), NAME_ADDED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/Contents", NAME_LINK), NAME_REFUSED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/Contents", NAME_DIRECTORY), NAME_REFUSED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/Contents/Info.plist", NAME_FILE), NAME_REFUSED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/contents", NAME_FILE), NAME_ADDED);
}

// A directory made as a parent may be listed later, once; nothing else
// may take its name, and it cannot become the parent of anything that is
// not a directory.
TEST(NameTable, ParentsAreClaimedOnlyByOneDirectoryEntry)
{
	Table table = new_table(8, 100);
	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/A"), NAME_ADDED);
	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/A"), NAME_PRESENT);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/A", NAME_DIRECTORY), NAME_CLAIMED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/A", NAME_DIRECTORY), NAME_REFUSED);
	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/A"), NAME_PRESENT);

	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/B"), NAME_ADDED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/B", NAME_FILE), NAME_REFUSED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/B", NAME_LINK), NAME_REFUSED);

	EXPECT_EQ(remember(table.get(), "Corvantis.app/C", NAME_FILE), NAME_ADDED);
	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/C"), NAME_REFUSED);
	EXPECT_EQ(remember(table.get(), "Corvantis.app/D", NAME_LINK), NAME_ADDED);
	EXPECT_EQ(remember_parent(table.get(), "Corvantis.app/D"), NAME_REFUSED);
}

// Four slots and three names: every table has its own key, so over many
// tables the names meet on shared slots and wrap past the last slot in
// every arrangement; a duplicate must still be found, and a lookup of a
// new name must end at the one free slot.
TEST(NameTable, PackedTablesFindEveryDuplicate)
{
	const char *names[] = {"Corvantis.app/a", "Corvantis.app/b", "Corvantis.app/c"};

	for (int round = 0; round < 500; round++) {
		Table table = new_table(2, 3);
		for (const char *name : names)
			ASSERT_EQ(remember(table.get(), name, NAME_FILE), NAME_ADDED) << "round " << round;
		for (const char *name : names)
			ASSERT_EQ(remember(table.get(), name, NAME_FILE), NAME_REFUSED) << "round " << round;
		ASSERT_EQ(remember(table.get(), "Corvantis.app/d", NAME_FILE), NAME_REFUSED) << "full, round " << round;
		ASSERT_EQ(remember_parent(table.get(), "Corvantis.app/d"), NAME_REFUSED) << "full, round " << round;
	}
}

TEST(NameTable, HoldsTheLargestTreeAndNoMore)
{
	Table table = new_table(18, 65537);
	char name[32];

	for (int i = 0; i < 65537; i++) {
		snprintf(name, sizeof name, "Corvantis.app/%d", i);
		ASSERT_EQ(remember(table.get(), name, i & 1 ? NAME_LINK : NAME_FILE), NAME_ADDED) << name;
	}
	for (int i = 0; i < 65537; i += 4099) {
		snprintf(name, sizeof name, "Corvantis.app/%d", i);
		EXPECT_EQ(remember(table.get(), name, NAME_FILE), NAME_REFUSED) << name;
	}
	EXPECT_EQ(remember(table.get(), "Corvantis.app/one-more", NAME_FILE), NAME_REFUSED);
}

int count_link(const char *, void *argument)
{
	++*static_cast<int *>(argument);
	return 1;
}

TEST(NameTable, VisitsEveryLinkAndOnlyLinks)
{
	Table table = new_table(8, 100);
	int links = 0;
	remember(table.get(), "Corvantis.app/l1", NAME_LINK);
	remember(table.get(), "Corvantis.app/f", NAME_FILE);
	remember(table.get(), "Corvantis.app/l2", NAME_LINK);
	remember_parent(table.get(), "Corvantis.app/d");
	remember(table.get(), "Corvantis.app/e", NAME_DIRECTORY);
	EXPECT_EQ(each_link(table.get(), count_link, &links), 1);
	EXPECT_EQ(links, 2);
}

// What an attacker who knows the hash sends: names that an unkeyed 32-bit
// FNV-1a table of 2^17 slots puts on its first 256 slots, so that each
// lookup walks the whole cluster (three times slower in a whole archive).
// With a key of its own, the table spreads them like any other names.
TEST(NameTable, NamesCraftedForAnUnkeyedHashDoNotCrowdIt)
{
	const uint32_t crowded_slots = 256, slot_mask = (1u << 17) - 1;
	std::vector<std::string> crafted;

	const char prefix[] = "Corvantis.app/";
	uint32_t prefix_hash = 2166136261u;
	for (const char *byte = prefix; *byte != '\0'; byte++)
		prefix_hash = (prefix_hash ^ (unsigned char)*byte) * 16777619u;
	for (uint32_t i = 0; crafted.size() < 65534; i++) {
		char digits[16];
		int length = 0;
		uint32_t hash = prefix_hash;
		for (uint32_t rest = i; length == 0 || rest > 0; rest /= 10)
			digits[length++] = (char)('0' + rest % 10);
		for (int j = length - 1; j >= 0; j--)
			hash = (hash ^ (unsigned char)digits[j]) * 16777619u;
		if ((hash & slot_mask) < crowded_slots) {
			std::string crafted_name = prefix;
			for (int j = length - 1; j >= 0; j--)
				crafted_name += digits[j];
			crafted.push_back(crafted_name);
		}
	}
	Table table = new_table(17, 65536);
	for (const std::string &crafted_name : crafted)
		ASSERT_EQ(remember(table.get(), crafted_name.c_str(), NAME_FILE), NAME_ADDED);
	// Half full with spread names, the longest run stays in the tens; a
	// crowded table walks tens of thousands of slots.
	EXPECT_LT(longest_probe(table.get()), 1000u);
}

} // namespace
