// A fresh directory under /tmp for each test of the file checks in
// common/, removed when the test passed and kept to look at when it failed.
#ifndef CORVANTIS_SCRATCH_DIRECTORY_H
#define CORVANTIS_SCRATCH_DIRECTORY_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

class ScratchDirectory : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/corvantis-common-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		scratch = pattern;
	}
	void TearDown() override
	{
		if (!HasFailure()) {
			EXPECT_EQ(system(("rm -rf '" + scratch + "'").c_str()), 0);
		}
	}
	std::string path(const std::string &name) const { return scratch + "/" + name; }
	std::string scratch;
};

#endif
