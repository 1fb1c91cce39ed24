// Whole-buffer reads and writes at an offset: the bytes asked for or a
// failure, never a part of them, and the descriptor's own offset left alone.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "full_io.h"

namespace {

struct ReadCase {
	uint64_t offset;
	size_t length;
	const char *expected; // NULL: the read fails
};

TEST(ReadAllAt, Table)
{
	const char content[] = "0123456789";
	const ReadCase cases[] = {
		{0, 10, "0123456789"},
		{3, 4, "3456"},
		{9, 1, "9"},
		{10, 0, ""},
		{8, 3, NULL},               // the file ends first
		{10, 1, NULL},
		{UINT64_MAX - 1, 1, NULL},  // no such offset
	};
	char pattern[] = "/tmp/full-io-XXXXXX";
	int descriptor = mkstemp(pattern);
	ASSERT_GE(descriptor, 0);
	unlink(pattern);
	ASSERT_EQ(write_all(descriptor, content, 10), 1);
	ASSERT_EQ(lseek(descriptor, 2, SEEK_SET), 2);
	for (const ReadCase &c : cases) {
		char buffer[16] = {};
		SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
		EXPECT_EQ(read_all_at(descriptor, buffer, c.length, c.offset), c.expected != NULL ? 1 : 0);
		if (c.expected != NULL) {
			EXPECT_STREQ(buffer, c.expected);
		}
		EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 2) << "the descriptor's offset moved";
	}
	close(descriptor);
}

// A pipe takes a large buffer in pieces; every piece must arrive in order.
TEST(WriteAll, AWholeBufferCrossesAPipeInPieces)
{
	int ends[2];
	std::string sent(1 << 20, '\0'), received;
	for (size_t i = 0; i < sent.size(); i++)
		sent[i] = (char)(i * 7 + i / 4096);
	ASSERT_EQ(pipe(ends), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(ends[0]);
		_exit(write_all(ends[1], sent.data(), sent.size()) ? 0 : 1);
	}
	close(ends[1]);
	char piece[65536];
	ssize_t got;
	while ((got = read(ends[0], piece, sizeof piece)) > 0)
		received.append(piece, (size_t)got);
	close(ends[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_TRUE(received == sent);
}

// A header written last, over what was written first: the bytes land at the
// offset asked for, and the descriptor's own offset stays where the
// sequential writes left it.
TEST(WriteAllAt, OverwritesInPlaceWithoutMovingTheOffset)
{
	char pattern[] = "/tmp/full-io-XXXXXX";
	int descriptor = mkstemp(pattern);
	ASSERT_GE(descriptor, 0);
	unlink(pattern);
	ASSERT_EQ(write_all(descriptor, "0000456789", 10), 1);
	EXPECT_EQ(write_all_at(descriptor, "ABCD", 4, 0), 1);
	EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 10);
	EXPECT_EQ(write_all(descriptor, "!", 1), 1);
	char buffer[12] = {};
	EXPECT_EQ(read_all_at(descriptor, buffer, 11, 0), 1);
	EXPECT_STREQ(buffer, "ABCD456789!");
	close(descriptor);

	int read_only = open("/dev/null", O_RDONLY);
	ASSERT_GE(read_only, 0);
	EXPECT_EQ(write_all_at(read_only, "x", 1, 0), 0);
	close(read_only);
}

} // namespace
