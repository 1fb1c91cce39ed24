// The name rule only the extractor has: how deep a name may lie.
#include <string>

#include <gtest/gtest.h>

#include "entry_names.h"

namespace {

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

} // namespace
