// Thread pools size themselves by the processors the process may use: a
// process confined to fewer cores than are online must see only those.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "processor_count.h"

namespace {

TEST(UsableProcessors, FollowsTheAffinityMask)
{
	cpu_set_t saved, one;
	ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
	EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&saved)));

	int first = 0;
	while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved))
		first++;
	ASSERT_LT(first, CPU_SETSIZE);
	CPU_ZERO(&one);
	CPU_SET(first, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	EXPECT_EQ(usable_processors(), 1u);
	ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
	EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

} // namespace
