// The name rules corvantis-unzip and corvantis-delta share: which paths
// and link targets pass, how deep a name may lie, which names lie inside the root, where the links
// of a finished tree may lead, and the name table: duplicates, directories
// made as parents, tables packed to their last free slot, and names crafted
// to crowd the slots of an unkeyed hash.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_names.h"
#include "name_table.h"
#include "scratch_directory.h"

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

struct RootCase {
	const char *path;
	bool inside;
};

TEST(InsideRoot, Table)
{
	const RootCase cases[] = {
		{"Corvantis.app", true},
		{"Corvantis.app/Contents", true},
		{"Corvantis.app/", true},
		{"Corvantis.apps", false},
		{"Corvantis.app.evil/Contents", false},
		{"Corvantis.ap", false},
		{"Other.app/Corvantis.app", false},
		{"", false},
	};
	for (const RootCase &c : cases)
		EXPECT_EQ(inside_root(c.path, "Corvantis.app"), c.inside ? 1 : 0) << "\"" << c.path << "\"";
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

	// The table grew many times on the way: every name is still where a
	// lookup finds it, with its kind, and every link is visited once.
	for (int i = 0; i < 65537; i++) {
		snprintf(name, sizeof name, "Corvantis.app/%d", i);
		ASSERT_EQ(name_kind_of(table.get(), name), i & 1 ? NAME_LINK : NAME_FILE) << name;
	}
	std::vector<int> visits(65537, 0);
	auto count_visit = [](const char *link, void *argument) {
		(*static_cast<std::vector<int> *>(argument))[atoi(link + strlen("Corvantis.app/"))]++;
		return 1;
	};
	EXPECT_EQ(each_link(table.get(), count_visit, &visits), 1);
	for (int i = 0; i < 65537; i++)
		ASSERT_EQ(visits[i], i & 1) << i;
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

TEST(NameTable, TellsTheKindOfEachNameAndNothingForOthers)
{
	Table table = new_table(8, 100);
	remember(table.get(), "Corvantis.app", NAME_DIRECTORY);
	remember(table.get(), "Corvantis.app/f", NAME_FILE);
	remember(table.get(), "Corvantis.app/l", NAME_LINK);
	remember_parent(table.get(), "Corvantis.app/p");
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app"), NAME_DIRECTORY);
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app/f"), NAME_FILE);
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app/l"), NAME_LINK);
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app/p"), NAME_PARENT);
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app/F"), 0);
	EXPECT_EQ(name_kind_of(table.get(), "Corvantis.app/f/"), 0);
}

// A scratch directory as the working directory, since links are resolved
// from there; kept when a test fails, to look at.
class LinkTree : public ScratchDirectory {
protected:
	void SetUp() override
	{
		ScratchDirectory::SetUp();
		ASSERT_EQ(getcwd(previous, sizeof previous), previous);
		ASSERT_EQ(chdir(scratch.c_str()), 0);
		ASSERT_EQ(mkdir("Corvantis.app", 0755), 0);
		ASSERT_EQ(mkdir("Corvantis.app/Contents", 0755), 0);
		FILE *file = fopen("Corvantis.app/Contents/Info.plist", "w");
		ASSERT_NE(file, nullptr);
		fclose(file);
		file = fopen("outside", "w");
		ASSERT_NE(file, nullptr);
		fclose(file);
		table.reset(name_table_new(8, 100));
		ASSERT_NE(table, nullptr);
	}
	void TearDown() override
	{
		EXPECT_EQ(chdir(previous), 0);
		ScratchDirectory::TearDown();
	}
	void link(const char *target, const char *name)
	{
		ASSERT_EQ(symlink(target, name), 0) << name;
		ASSERT_EQ(remember(table.get(), name, NAME_LINK), NAME_ADDED) << name;
	}
	char previous[4096];
	Table table;
};

TEST_F(LinkTree, LinksThatEndInsideTheRootPass)
{
	link("Contents/Info.plist", "Corvantis.app/plist");
	link("../plist", "Corvantis.app/Contents/up");
	link("Contents", "Corvantis.app/directory");
	EXPECT_EQ(links_stay_inside(table.get(), "Corvantis.app"), 1);
}

struct EscapeCase {
	const char *what;
	const char *target;
};

// One harmless link beside the escaping one, so that a check that looked
// only at the first link or gave up early would pass the tree.
TEST_F(LinkTree, AnyLinkThatEndsElsewhereFailsTheTree)
{
	const EscapeCase cases[] = {
		{"a file beside the root", "../outside"},
		{"an absolute path", "/etc/passwd"},
		{"the root itself", "."},
		{"nothing", "missing"},
		{"a chain that leaves at its second link", "hop"},
		{"a sibling whose name begins with the root's", "../Corvantis.app2/x"},
	};
	ASSERT_EQ(mkdir("Corvantis.app2", 0755), 0);
	ASSERT_EQ(close(creat("Corvantis.app2/x", 0644)), 0);
	ASSERT_EQ(symlink("../outside", "Corvantis.app/hop"), 0);
	link("Contents/Info.plist", "Corvantis.app/good");
	for (const EscapeCase &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(symlink(c.target, "Corvantis.app/bad"), 0);
		Table tree(name_table_new(8, 100));
		ASSERT_EQ(remember(tree.get(), "Corvantis.app/good", NAME_LINK), NAME_ADDED);
		ASSERT_EQ(remember(tree.get(), "Corvantis.app/bad", NAME_LINK), NAME_ADDED);
		EXPECT_EQ(links_stay_inside(tree.get(), "Corvantis.app"), 0);
		ASSERT_EQ(unlink("Corvantis.app/bad"), 0);
	}
}

// Resolved below a directory descriptor, from a working directory that
// holds a tree of the same names whose links all escape: only the tree
// below the descriptor counts, in both directions.
TEST_F(LinkTree, BelowADescriptorTheWorkingDirectoryDoesNotCount)
{
	link("Contents/Info.plist", "Corvantis.app/plist");
	int base = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(base, 0);
	ASSERT_EQ(mkdir("elsewhere", 0755), 0);
	ASSERT_EQ(mkdir("elsewhere/Corvantis.app", 0755), 0);
	ASSERT_EQ(symlink("/etc/passwd", "elsewhere/Corvantis.app/plist"), 0);
	ASSERT_EQ(chdir("elsewhere"), 0);
	EXPECT_EQ(links_stay_inside(table.get(), "Corvantis.app"), 0);
	EXPECT_EQ(links_stay_inside_at(base, table.get(), "Corvantis.app"), 1);
	ASSERT_EQ(chdir(".."), 0);
	ASSERT_EQ(unlink("Corvantis.app/plist"), 0);
	ASSERT_EQ(symlink("../outside", "Corvantis.app/plist"), 0);
	ASSERT_EQ(chdir("elsewhere"), 0);
	ASSERT_EQ(unlink("Corvantis.app/plist"), 0);
	ASSERT_EQ(close(creat("Corvantis.app/x", 0644)), 0);
	ASSERT_EQ(symlink("x", "Corvantis.app/plist"), 0);
	EXPECT_EQ(links_stay_inside(table.get(), "Corvantis.app"), 1);
	EXPECT_EQ(links_stay_inside_at(base, table.get(), "Corvantis.app"), 0);
	close(base);
}

// A root that does not resolve fails the tree, whatever its links.
TEST_F(LinkTree, TheRootMustResolve)
{
	link("Contents/Info.plist", "Corvantis.app/plist");
	EXPECT_EQ(links_stay_inside(table.get(), "Missing.app"), 0);
}

} // namespace
