// The path and lock checks of file_safety and resolved_path on real files:
// a directory that is moved, replaced, given away or opened up after it was
// opened; a real path one byte too long for its buffer; a lock someone else
// holds.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "file_safety.h"
#include "resolved_path.h"
#include "scratch_directory.h"

namespace {

using Scratch = ScratchDirectory;

// One row of the table: a label for the trace, the change made to the directory after it was
// opened, and whether directory_still_at should then still find it at its path.
struct Change {
	const char *what;
	void (*apply)(const std::string &directory, const std::string &scratch);
	bool still;
};

TEST_F(Scratch, DirectoryStillAtItsPathUntilChanged)
{
	// Group write (0775) is accepted but write for others (0757) is refused. Each rename row
	// leaves the path naming another inode, a link, or nothing.
	const Change changes[] = {
		{"nothing changed", [](const std::string &, const std::string &) {}, true},
		{"group write added", [](const std::string &d, const std::string &) { ASSERT_EQ(chmod(d.c_str(), 0775), 0); }, true},
		{"moved away", [](const std::string &d, const std::string &s) {
			 ASSERT_EQ(rename(d.c_str(), (s + "/moved").c_str()), 0); }, false},
		{"replaced by another directory", [](const std::string &d, const std::string &s) {
			 // The new directory gets a new inode, because the moved one is still allocated while
			 // the test holds its descriptor.
			 ASSERT_EQ(rename(d.c_str(), (s + "/moved").c_str()), 0);
			 ASSERT_EQ(mkdir(d.c_str(), 0755), 0); }, false},
		{"replaced by a link to itself", [](const std::string &d, const std::string &s) {
			 // The link leads back to the very directory that was opened, yet the row still
			 // expects refusal, so a path reached through a link does not count as the same place.
			 ASSERT_EQ(rename(d.c_str(), (s + "/moved").c_str()), 0);
			 ASSERT_EQ(symlink((s + "/moved").c_str(), d.c_str()), 0); }, false},
		{"opened to others' writes", [](const std::string &d, const std::string &) { ASSERT_EQ(chmod(d.c_str(), 0757), 0); }, false},
		{"given to another user", [](const std::string &d, const std::string &) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }, false},
		{"removed", [](const std::string &d, const std::string &) { ASSERT_EQ(rmdir(d.c_str()), 0); }, false},
	};
	for (const Change &c : changes) {
		SCOPED_TRACE(c.what);
		// Every row reuses the names "pinned" and "moved", so the clean-up at the end of each row
		// must remove both, or the next mkdir fails with EEXIST.
		std::string directory = path("pinned");
		struct stat opened, now;
		ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
		// The descriptor stays open until the check has run, so the opened inode cannot be freed
		// and its number cannot be reused by a replacement.
		int descriptor = open(directory.c_str(), DIRECTORY_OPEN_FLAGS);
		ASSERT_GE(descriptor, 0);
		// The identity is taken from the descriptor before the change, and directory_still_at
		// compares the path's current state with it.
		ASSERT_EQ(fstat(descriptor, &opened), 0);
		c.apply(directory, scratch);
		EXPECT_EQ(directory_still_at(directory.c_str(), &opened, &now), c.still ? 1 : 0);
		if (c.still) {
			// now is compared only when the directory should still be there; in the refused rows
			// its contents are not checked.
			EXPECT_EQ(now.st_ino, opened.st_ino) << "what was looked at is handed back";
		}
		close(descriptor);
		// rm -rf succeeds on names that do not exist, so rows that never made "moved", or that
		// already removed "pinned", pass this step too.
		ASSERT_EQ(system(("rm -rf '" + path("moved") + "' '" + directory + "'").c_str()), 0);
	}
}

TEST_F(Scratch, DirectoryOpenFlagsRefuseALinkAndAFile)
{
	ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
	ASSERT_EQ(symlink(path("real").c_str(), path("link").c_str()), 0);
	ASSERT_EQ(close(creat(path("file").c_str(), 0644)), 0);
	// Both the link and the regular file must fail, with -1, even though the link leads to a real
	// directory.
	EXPECT_EQ(open(path("link").c_str(), DIRECTORY_OPEN_FLAGS), -1);
	EXPECT_EQ(open(path("file").c_str(), DIRECTORY_OPEN_FLAGS), -1);
	int descriptor = open(path("real").c_str(), DIRECTORY_OPEN_FLAGS);
	ASSERT_GE(descriptor, 0);
	// The flags must also set close-on-exec on the descriptor they open.
	EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	close(descriptor);
}

// The real path of a name reached through a link and a "..": a buffer that
// holds it and its NUL gets it, one byte less gets nothing, not a cut path.
TEST_F(Scratch, ResolvedPathFitsOrFails)
{
	char real[4096], buffer[4096];
	ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("a/b").c_str(), 0755), 0);
	ASSERT_EQ(symlink("a/b", path("link").c_str()), 0);
	// The scratch path under /tmp may itself pass through links, so the expected path is built
	// from its real path.
	ASSERT_NE(realpath(scratch.c_str(), real), nullptr);
	std::string expected = std::string(real) + "/a/b";
	// Trace: "link" resolves to a/b, ".." then leads to a, and "b" leads to a/b again, so the
	// result is scratch/a/b, not scratch/b.
	std::string name = path("link") + "/../b";

	memset(buffer, 'x', sizeof buffer);
	// expected.size() + 1 leaves room for the NUL. For a 20-character path, 21 bytes succeed and
	// 20 bytes fail, as in the next call.
	ASSERT_EQ(resolve_path(name.c_str(), buffer, expected.size() + 1), 1);
	EXPECT_STREQ(buffer, expected.c_str());

	memset(buffer, 'x', sizeof buffer);
	EXPECT_EQ(resolve_path(name.c_str(), buffer, expected.size()), 0);
	EXPECT_EQ(buffer[0], 'x') << "the buffer is left as it was";

	// A name that does not exist fails with 0, as the short buffer does.
	EXPECT_EQ(resolve_path(path("missing").c_str(), buffer, sizeof buffer), 0);
}

struct LockCase {
	const char *what;
	// held is 0 when the holder takes no lock at all, which is the first row.
	int held;
	int wanted;
	bool taken;
};

// Two open file descriptions of one file, as two processes would have.
TEST_F(Scratch, LockWithoutWaitingNeverBlocks)
{
	const LockCase cases[] = {
		{"exclusive over nothing", 0, LOCK_EX, true},
		{"shared beside shared", LOCK_SH, LOCK_SH, true},
		{"exclusive over shared", LOCK_SH, LOCK_EX, false},
		{"shared over exclusive", LOCK_EX, LOCK_SH, false},
		{"exclusive over exclusive", LOCK_EX, LOCK_EX, false},
	};
	ASSERT_EQ(close(creat(path("lock").c_str(), 0600)), 0);
	for (const LockCase &c : cases) {
		SCOPED_TRACE(c.what);
		// Two separate open calls give two open file descriptions. flock locks held through one
		// description conflict with the other, which would not happen if both descriptors shared
		// one description.
		int holder = open(path("lock").c_str(), O_RDONLY | O_CLOEXEC);
		int other = open(path("lock").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(holder, 0);
		ASSERT_GE(other, 0);
		if (c.held != 0) {
			ASSERT_EQ(flock(holder, c.held), 0);
		}
		// errno is cleared so the check below sees only what lock_without_waiting left there.
		errno = 0;
		int result = lock_without_waiting(other, c.wanted);
		EXPECT_EQ(result, c.taken ? 0 : -1);
		if (!c.taken) {
			EXPECT_EQ(errno, EWOULDBLOCK);
		}
		close(other);
		// Closing the holder drops its lock, so no row carries a lock over into the next.
		close(holder);
	}
}

} // namespace
