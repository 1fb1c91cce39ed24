// The Darwin stand-ins against real files: ACL entries set with setfacl,
// renames over renameat2, F_FULLFSYNC.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "darwin/darwin.h"
#include "file_safety.h"

namespace {

// Runs the Darwin-named ACL, rename, fcntl and stat-field wrappers against real files, each test
// in a fresh temporary directory. Each ACL case creates a file or directory, applies setfacl, and
// checks the verdict of no_extended_acl: named users, named groups, the mask and any default ACL
// count, while plain mode bits do not. The remaining tests cover walking an ACL to its end,
// argument rejection, swap and exclusive renames, F_FULLFSYNC next to ordinary fcntl commands, and
// the timespec field names.
class Scratch : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override
	{
		char pattern[] = "/tmp/darwin-test-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir = pattern;
	}
	void TearDown() override
	{
		// A failed test leaves its directory behind so the files can be inspected.
		if (!HasFailure())
			run("rm -rf '" + dir + "'");
	}
	static int run(const std::string &command)
	{
		// The shell's error output is thrown away; callers compare the returned status with 0 to
		// tell success.
		return system((command + " 2>/dev/null").c_str());
	}
	std::string make_file(const char *name)
	{
		std::string path = dir + "/" + name;
		// O_EXCL with mode 0600 creates a new file whose rights are only the owner's mode bits, so
		// any extended entry has to come from the case itself.
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0);
		close(fd);
		return path;
	}
	std::string make_directory(const char *name)
	{
		std::string path = dir + "/" + name;
		EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
		return path;
	}
};

// The ACL table goes through the check every file operation uses, so a
// stand-in that reports entries the check misreads fails here.
int has_no_extended_entries(const std::string &path)
{
	// O_RDONLY with O_NONBLOCK opens files and directories alike, and O_NOFOLLOW refuses a
	// symbolic link at the path. An open failure returns -1, which is kept apart from the 0 and 1
	// verdicts.
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return -1;
	int none = no_extended_acl(fd);
	close(fd);
	return none;
}

struct AclCase {
	const char *name;
	bool directory;
	const char *setfacl; // arguments, or nullptr for none
	// 1 means no entries beyond the mode bits are expected, and 0 means some are.
	int expected_none;
};

void PrintTo(const AclCase &c, std::ostream *out)
{
	*out << c.name;
}

class ExtendedAcl : public Scratch, public ::testing::WithParamInterface<AclCase> {};

TEST_P(ExtendedAcl, ReportsOnlyEntriesBeyondTheModeBits)
{
	const AclCase &c = GetParam();
	std::string path = c.directory ? make_directory("object") : make_file("object");
	if (c.setfacl != nullptr) {
		ASSERT_EQ(run(std::string("setfacl ") + c.setfacl + " '" + path + "'"), 0) << c.setfacl;
	}
	EXPECT_EQ(has_no_extended_entries(path), c.expected_none);
}

// mode_change_only sets only the owner, group and other entries that the mode expresses. The -b
// cases add named entries and then strip every extended entry. Any default ACL on a directory
// counts, even one made only of base entries.
INSTANTIATE_TEST_SUITE_P(Cases, ExtendedAcl, ::testing::Values(
	AclCase{"file_without_acl", false, nullptr, 1},
	AclCase{"mode_change_only", false, "-m u::rw,g::r,o::r", 1},
	AclCase{"named_user", false, "-m u:65534:r", 0},
	AclCase{"named_group", false, "-m g:65534:rw", 0},
	AclCase{"deny_only_named_entry", false, "-m u:65534:---", 0},
	AclCase{"mask", false, "-m m::r", 0},
	AclCase{"directory_without_acl", true, nullptr, 1},
	AclCase{"directory_with_only_default_acl", true, "-d -m u::rwx,g::---,o::---", 0},
	AclCase{"directory_default_named_user", true, "-d -m u:65534:rx", 0},
	AclCase{"removed_again", false, "-m u:65534:rwx -b", 1},
	AclCase{"directory_removed_again", true, "-m u:65534:rwx -d -m g:65534:r -b", 1}),
	[](const ::testing::TestParamInfo<AclCase> &info) { return std::string(info.param.name); });

TEST_F(Scratch, EntriesCanBeWalkedToTheEnd)
{
	std::string path = make_file("object");
	ASSERT_EQ(run("setfacl -m u:65534:r,g:65534:w '" + path + "'"), 0);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	acl_t acl = acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
	ASSERT_NE(acl, nullptr);
	acl_entry_t entry;
	int count = 0;
	// The walk stops when get_entry returns -1, and errno EINVAL then marks the end of the
	// entries.
	for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 0; which = ACL_NEXT_ENTRY)
		count++;
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(count, 3); // two named entries and the mask they need
	acl_free(acl);
	close(fd);
}

TEST_F(Scratch, OnlyTheExtendedTypeIsKnown)
{
	std::string path = make_file("object");
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	errno = 0;
	// 1 is not the extended type, so the call must fail with EINVAL.
	EXPECT_EQ(acl_get_fd_np(fd, 1), nullptr);
	EXPECT_EQ(errno, EINVAL);
	close(fd);
}

TEST_F(Scratch, ABadDescriptorIsAFailureNotAnAbsentAcl)
{
	errno = 0;
	EXPECT_EQ(acl_get_fd_np(-1, ACL_TYPE_EXTENDED), nullptr);
	// ENOENT means "no extended entries"; a bad descriptor must report some other error.
	EXPECT_NE(errno, ENOENT);
}

TEST_F(Scratch, SwapExchangesTwoDirectories)
{
	std::string a = make_directory("a"), b = make_directory("b");
	struct stat before_a, before_b, after_a, after_b;
	ASSERT_EQ(lstat(a.c_str(), &before_a), 0);
	ASSERT_EQ(lstat(b.c_str(), &before_b), 0);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_EQ(renameatx_np(fd, "a", fd, "b", RENAME_SWAP), 0);
	ASSERT_EQ(lstat(a.c_str(), &after_a), 0);
	ASSERT_EQ(lstat(b.c_str(), &after_b), 0);
	// After the swap, each name holds the other directory's inode.
	EXPECT_EQ(after_a.st_ino, before_b.st_ino);
	EXPECT_EQ(after_b.st_ino, before_a.st_ino);
	// A swap needs both names to exist.
	EXPECT_EQ(renameatx_np(fd, "a", fd, "missing", RENAME_SWAP), -1);
	EXPECT_EQ(errno, ENOENT);
	close(fd);
}

TEST_F(Scratch, ExclusiveRenameNeverReplaces)
{
	make_directory("a");
	make_directory("b");
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	EXPECT_EQ(renameatx_np(fd, "a", fd, "b", RENAME_EXCL), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(renameatx_np(fd, "a", fd, "c", RENAME_EXCL), 0);
	// Asking for both flags at once is rejected with EINVAL before any rename is attempted.
	EXPECT_EQ(renameatx_np(fd, "c", fd, "d", RENAME_SWAP | RENAME_EXCL), -1);
	EXPECT_EQ(errno, EINVAL);
	close(fd);
}

TEST_F(Scratch, FullFsyncFlushesAndOtherCommandsPassThrough)
{
	std::string path = make_file("object");
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fcntl(fd, F_FULLFSYNC), 0);
	// The fcntl macro sends every command through corvantis_fcntl, so F_GETFD must still report
	// close-on-exec, and F_DUPFD_CLOEXEC must still return the lowest free descriptor at or above
	// 100.
	EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	int copy = fcntl(fd, F_DUPFD_CLOEXEC, 100);
	EXPECT_GE(copy, 100);
	close(copy);
	close(fd);
	// On a bad descriptor F_FULLFSYNC surfaces fsync's EBADF.
	EXPECT_EQ(fcntl(-1, F_FULLFSYNC), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(Scratch, TimespecNamesReachTheLinuxFields)
{
	std::string path = make_file("object");
	struct stat status;
	ASSERT_EQ(stat(path.c_str(), &status), 0);
	// The Darwin names reach st_mtim and st_ctim through the macros, and a newly created file has
	// nonzero times.
	EXPECT_GT(status.st_mtimespec.tv_sec, 0);
	EXPECT_GT(status.st_ctimespec.tv_sec, 0);
}

} // namespace
