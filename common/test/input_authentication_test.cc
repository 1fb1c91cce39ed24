// The staging directory and input checks of corvantis-unzip and
// corvantis-delta on real files: a staging directory that is not empty or
// not private, an input that is not the authenticated file, and the copy
// that holds exactly the authenticated bytes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "input_authentication.h"
#include "scratch_directory.h"

namespace {

const char content[] = "the authenticated bytes\n";
const uint64_t content_size = sizeof content - 1;
// sha256sum of the content above, and of the same bytes with one changed.
const char digest[] = "980a3bc74987101ccfa9f9a35ff21983bd29fb67da7fbc6f6803503b92ff70ac";
const char changed_digest[] = "121df35bc2b2ed100b414b8ac8b324a750a8e43b5c81706da3f977777387db72";

class Scratch : public ScratchDirectory {
protected:
	void write_file(const std::string &name, const char *bytes, mode_t mode)
	{
		int descriptor = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		ASSERT_GE(descriptor, 0);
		ASSERT_EQ(write(descriptor, bytes, strlen(bytes)), (ssize_t)strlen(bytes));
		ASSERT_EQ(fchmod(descriptor, mode), 0);
		close(descriptor);
	}
};

struct StagingCase {
	const char *what;
	const char *set_up; // a shell command run in the directory
	bool accepted;
};

TEST_F(Scratch, StagingMustBeEmptyAndPrivate)
{
	const StagingCase cases[] = {
		{"empty and 0700", "true", true},
		{"holds a file", "touch left-over", false},
		{"holds a hidden directory", "mkdir .hidden", false},
		{"group may enter", "chmod 0710 .", false},
		{"others may read", "chmod 0704 .", false},
		{"another user's", "chown 65534:65534 .", false},
		{"a named user in its ACL", "setfacl -m u:65534:rwx .", false},
	};
	for (const StagingCase &c : cases) {
		SCOPED_TRACE(c.what);
		std::string staging = path("staging-" + std::to_string(&c - cases));
		ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
		ASSERT_EQ(system(("cd '" + staging + "' && " + c.set_up).c_str()), 0);
		int descriptor = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(descriptor, 0);
		EXPECT_EQ(empty_private_directory(descriptor), c.accepted ? 1 : 0);
		close(descriptor);
	}
}

struct InputCase {
	const char *what;
	const char *set_up; // a shell command run on the file "input"
	const char *digest;
	uint64_t byte_count;
	bool accepted;
};

TEST_F(Scratch, OnlyTheAuthenticatedFileIsAccepted)
{
	const InputCase cases[] = {
		{"the file as authenticated", "true", digest, content_size, true},
		{"others may read it", "chmod 0644 input", digest, content_size, true},
		{"another digest", "true", changed_digest, content_size, false},
		{"one byte fewer announced", "true", digest, content_size - 1, false},
		{"one byte more announced", "true", digest, content_size + 1, false},
		{"group may write", "chmod 0620 input", digest, content_size, false},
		{"others may write", "chmod 0602 input", digest, content_size, false},
		{"a second link", "ln input second", digest, content_size, false},
		{"another user's", "chown 65534:65534 input", digest, content_size, false},
		{"a named user in its ACL", "setfacl -m u:65534:r input", digest, content_size, false},
	};
	for (const InputCase &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(system(("rm -rf '" + scratch + "'/*").c_str()), 0);
		write_file("input", content, 0600);
		ASSERT_EQ(system(("cd '" + scratch + "' && " + c.set_up).c_str()), 0);
		int descriptor = open(path("input").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(descriptor, 0);
		// A reader left at the end must not make the file look empty.
		ASSERT_EQ(lseek(descriptor, 0, SEEK_END), (off_t)content_size);
		EXPECT_EQ(verify_input(descriptor, c.digest, c.byte_count), c.accepted ? 1 : 0);
		if (c.accepted) {
			EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 0);
		}
		close(descriptor);
	}
}

TEST_F(Scratch, CopyHoldsTheAuthenticatedBytesAndHasNoName)
{
	char copied[sizeof content] = {};
	struct stat first, copy_status;

	ASSERT_EQ(mkdir(path("staging").c_str(), 0700), 0);
	write_file("input", content, 0600);
	int staging = open(path("staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int input = open(path("input").c_str(), O_RDONLY | O_CLOEXEC);
	int copy = open_private_copy(staging);
	ASSERT_GE(copy, 0);
	ASSERT_EQ(copy_authenticated_input(input, copy, digest, content_size, &first), 1);
	EXPECT_EQ(read(copy, copied, sizeof copied), (ssize_t)content_size);
	EXPECT_STREQ(copied, content);
	ASSERT_EQ(fstat(copy, &copy_status), 0);
	EXPECT_EQ(copy_status.st_nlink, 0u);
	EXPECT_EQ(copy_status.st_mode & 07777, 0600u);
	EXPECT_EQ(empty_private_directory(staging), 1) << "the copy takes no name in the staging directory";
	EXPECT_EQ(unchanged_status(input, &first), 1);
	close(copy);
	close(input);
	close(staging);
}

// A failed authentication may have copied some bytes, but it says so.
TEST_F(Scratch, CopyOfAnotherFileFails)
{
	struct stat first;

	ASSERT_EQ(mkdir(path("staging").c_str(), 0700), 0);
	write_file("input", "the authenticated byteS\n", 0600);
	int staging = open(path("staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int input = open(path("input").c_str(), O_RDONLY | O_CLOEXEC);
	int copy = open_private_copy(staging);
	ASSERT_GE(copy, 0);
	EXPECT_EQ(copy_authenticated_input(input, copy, digest, content_size, &first), 0);
	close(copy);
	close(input);
	close(staging);
}

// A write that puts the same bytes back still leaves a new modification
// and status-change time.
TEST_F(Scratch, AWriteBetweenTwoStatusesIsSeen)
{
	struct stat first;

	write_file("input", content, 0600);
	int input = open(path("input").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(input, 0);
	ASSERT_EQ(fstat(input, &first), 0);
	EXPECT_EQ(unchanged_status(input, &first), 1);
	ASSERT_EQ(pwrite(input, content, 1, 0), 1);
	EXPECT_EQ(unchanged_status(input, &first), 0);
	close(input);
}

} // namespace
