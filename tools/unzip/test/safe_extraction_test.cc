// The name rules of the extractor on their own: which paths and link
// targets pass, and the duplicate table under hash collisions and at the
// wrap-around of its last slot, which whole archives hit only by chance.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "safe_extraction.h"

namespace {

const uint32_t SLOT_MASK = 0x1ffff;

uint32_t slot_of(const std::string &name)
{
	uint32_t hash = 2166136261u;
	for (unsigned char byte : name)
		hash = (hash ^ byte) * 16777619u;
	return hash & SLOT_MASK;
}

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

class Remember : public ::testing::Test {
protected:
	void TearDown() override { forget_entries(); }
};

TEST_F(Remember, SecondEntryOfTheSameNameIsRefused)
{
	EXPECT_EQ(remember("Corvantis.app/Contents", 0), 1);
	EXPECT_EQ(remember("Corvantis.app/Contents/Info.plist", 0), 1);
	EXPECT_EQ(remember("Corvantis.app/Contents", 1), 0);
	EXPECT_EQ(remember("Corvantis.app/contents", 0), 1);
	forget_entries();
	EXPECT_EQ(remember("Corvantis.app/Contents", 0), 1);
}

// Names that share a first slot, among them one that starts at the last
// slot, so that probing must step past equal-slot strangers and wrap to 0.
TEST_F(Remember, CollidingNamesStayApartAndDuplicatesAreStillFound)
{
	std::string first, second, last, at_zero;
	char name[32];

	for (unsigned i = 0; first.empty() || second.empty() || last.empty() || at_zero.empty(); i++) {
		snprintf(name, sizeof name, "n%u", i);
		uint32_t slot = slot_of(name);
		if (slot == SLOT_MASK && last.empty())
			last = name;
		else if (slot == SLOT_MASK && first.empty())
			first = name;
		else if (slot == SLOT_MASK && second.empty())
			second = name;
		else if (slot == 0 && at_zero.empty())
			at_zero = name;
	}
	ASSERT_EQ(remember(last.c_str(), 0), 1);
	ASSERT_EQ(remember(first.c_str(), 1), 1);   // wraps to slot 0
	ASSERT_EQ(remember(at_zero.c_str(), 0), 1); // pushed to slot 1
	ASSERT_EQ(remember(second.c_str(), 0), 1);  // slot 2
	EXPECT_EQ(remember(last.c_str(), 0), 0);
	EXPECT_EQ(remember(first.c_str(), 0), 0);
	EXPECT_EQ(remember(at_zero.c_str(), 1), 0);
	EXPECT_EQ(remember(second.c_str(), 1), 0);
}

TEST_F(Remember, HoldsTheLargestArchive)
{
	char name[32];

	for (int i = 0; i < 65536; i++) {
		snprintf(name, sizeof name, "Corvantis.app/%d", i);
		ASSERT_EQ(remember(name, i & 1), 1) << name;
	}
	for (int i = 0; i < 65536; i += 4099) {
		snprintf(name, sizeof name, "Corvantis.app/%d", i);
		EXPECT_EQ(remember(name, 0), 0) << name;
	}
}

} // namespace
