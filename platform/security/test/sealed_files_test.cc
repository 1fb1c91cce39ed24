// Sealed files hashed on the pool: the file reported is the first in queue
// order that differs, however many threads hash; a file exchanged after it
// was looked at is refused even when its bytes are the same; the directory
// pin keeps queued files reachable after the walk has let it go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../sealed_files.h"

namespace {

const size_t FILE_COUNT = 300;

struct sealed_case {
	const char *name;
	std::vector<size_t> damaged;   // files whose content is changed after queueing
	int one_cpu;
};

void
PrintTo(const sealed_case &c, std::ostream *out)
{
	*out << c.name;
}

const sealed_case sealed_cases[] = {
	{ "nothing damaged", {}, 0 },
	{ "the first and the last damaged", { 0, FILE_COUNT - 1 }, 0 },
	{ "the last and one in the middle damaged", { FILE_COUNT - 1, FILE_COUNT / 2 }, 0 },
	{ "only the last damaged", { FILE_COUNT - 1 }, 0 },
	// Neighbours are hashed at the same time: both are found to differ,
	// and the earlier must still be the one reported.
	{ "neighbours damaged", { 4, 3, 5, 6 }, 0 },
	{ "the last two damaged", { FILE_COUNT - 1, FILE_COUNT - 2 }, 0 },
	{ "the first and the last damaged on one CPU", { 0, FILE_COUNT - 1 }, 1 },
	{ "only the last damaged on one CPU", { FILE_COUNT - 1 }, 1 },
};

class SealedFiles : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		char pattern[] = "/tmp/sealed-files-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir = pattern;
		fd = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
	}

	void
	TearDown() override
	{
		close(fd);
		if (!HasFailure())
			std::filesystem::remove_all(dir);
	}

	std::string
	write_file(const std::string &name, size_t size, unsigned char fill)
	{
		std::string path = dir + "/" + name;
		std::vector<unsigned char> bytes(size, fill);
		FILE *out = fopen(path.c_str(), "wb");
		EXPECT_NE(out, nullptr);
		EXPECT_EQ(fwrite(bytes.data(), 1, size, out), size);
		fclose(out);
		return path;
	}

	// Queues name as the walk would: looked at, with the hashes of its
	// current bytes for SHA-1 and SHA-256.
	void
	queue(sealed_file_queue *files, pinned_directory *pin, const std::string &name, size_t size, unsigned char fill)
	{
		int wanted[HASH_TYPE_LIMIT] = { 0 };
		unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE];
		std::vector<unsigned char> bytes(size, fill);
		struct stat looked;
		memset(expected, 0, sizeof expected);
		wanted[HASH_TYPE_SHA1] = wanted[HASH_TYPE_SHA256] = 1;
		ASSERT_EQ(digest_bytes(HASH_TYPE_SHA1, bytes.data(), size, expected[HASH_TYPE_SHA1]), 1);
		ASSERT_EQ(digest_bytes(HASH_TYPE_SHA256, bytes.data(), size, expected[HASH_TYPE_SHA256]), 1);
		ASSERT_EQ(fstatat(fd, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW), 0);
		ASSERT_EQ(sealed_file_queue_add(files, pin, name.c_str(), name.c_str(), &looked, wanted, expected), 1);
	}

	std::string dir;
	int fd = -1;
};

std::string
file_name(size_t i)
{
	return "file" + std::to_string(i) + ".dat";
}

class SealedFilesOrder : public SealedFiles, public ::testing::WithParamInterface<sealed_case> {};

TEST_P(SealedFilesOrder, ReportsTheFirstDamagedFileInQueueOrder)
{
	const sealed_case &c = GetParam();
	cpu_set_t saved, one;
	char differing[PATH_MAX] = "";
	ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
	sealed_file_queue *files = sealed_file_queue_new();
	pinned_directory *pin = pinned_directory_open(fd);
	ASSERT_NE(files, nullptr);
	ASSERT_NE(pin, nullptr);
	for (size_t i = 0; i < FILE_COUNT; i++) {
		// Sizes past one read chunk in places, so that a file takes several.
		size_t size = (i * 7919) % (600 << 10) + 1;
		write_file(file_name(i), size, (unsigned char)i);
		queue(files, pin, file_name(i), size, (unsigned char)i);
	}
	for (size_t i : c.damaged)
		write_file(file_name(i), 1, 0xEE);
	if (c.one_cpu) {
		CPU_ZERO(&one);
		for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
			if (CPU_ISSET(cpu, &saved)) {
				CPU_SET(cpu, &one);
				break;
			}
		}
		ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	}
	int settled = sealed_file_queue_settle(files, differing, sizeof differing);
	sched_setaffinity(0, sizeof saved, &saved);
	if (c.damaged.empty()) {
		EXPECT_EQ(settled, 1);
	} else {
		size_t first = *std::min_element(c.damaged.begin(), c.damaged.end());
		EXPECT_EQ(settled, 0);
		EXPECT_STREQ(differing, file_name(first).c_str());
	}
	EXPECT_EQ(sealed_file_queue_empty(files), 1);
	pinned_directory_release(pin);
	sealed_file_queue_free(files);
}

INSTANTIATE_TEST_SUITE_P(Damage, SealedFilesOrder, ::testing::ValuesIn(sealed_cases),
    [](const ::testing::TestParamInfo<sealed_case> &info) {
	    std::string name;
	    for (const char *p = info.param.name; *p != '\0'; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

// The walk has moved on and let its pin go. The exchange leaves the same
// bytes under the name, but not the file that was looked at: refused,
// while the same file left alone still matches.
TEST_F(SealedFiles, AfterThePinIsReleasedOnlyTheFileLookedAtMatches)
{
	for (int exchange = 0; exchange <= 1; exchange++) {
		SCOPED_TRACE(exchange ? "exchanged for an identical copy" : "left alone");
		char differing[PATH_MAX] = "";
		sealed_file_queue *files = sealed_file_queue_new();
		pinned_directory *pin = pinned_directory_open(fd);
		ASSERT_NE(files, nullptr);
		ASSERT_NE(pin, nullptr);
		write_file("kept.dat", 5000, 1);
		write_file("watched.dat", 5000, 2);
		queue(files, pin, "kept.dat", 5000, 1);
		queue(files, pin, "watched.dat", 5000, 2);
		pinned_directory_release(pin);
		if (exchange) {
			write_file("copy.dat", 5000, 2);
			ASSERT_EQ(rename((dir + "/copy.dat").c_str(), (dir + "/watched.dat").c_str()), 0);
		}
		EXPECT_EQ(sealed_file_queue_settle(files, differing, sizeof differing), exchange ? 0 : 1);
		EXPECT_STREQ(differing, exchange ? "watched.dat" : "");
		sealed_file_queue_free(files);
	}
}

}  // namespace
