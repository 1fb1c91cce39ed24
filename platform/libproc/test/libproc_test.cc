// libproc over the real /proc: the listing, identities of live, renamed and
// zombie processes, and footprints that follow what a process allocates.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libproc.h>

namespace {

const uint64_t MEBIBYTE = 1 << 20;

std::vector<int>
listing()
{
	std::vector<int> pids(65536);
	int count = proc_listallpids(pids.data(), (int)(pids.size() * sizeof(int)));
	pids.resize(count > 0 ? (size_t)count : 0);
	return pids;
}

bool
listed(const std::vector<int> &pids, int pid)
{
	for (int p : pids)
		if (p == pid)
			return true;
	return false;
}

// RssAnon + VmSwap of a process, read here without libproc.
uint64_t
status_footprint(int pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *file = fopen(path.c_str(), "re");
	char line[512];
	uint64_t total = 0;
	unsigned long long kilobytes;

	if (file == nullptr)
		return 0;
	while (fgets(line, sizeof line, file) != nullptr)
		if (sscanf(line, "RssAnon: %llu kB", &kilobytes) == 1 || sscanf(line, "VmSwap: %llu kB", &kilobytes) == 1)
			total += kilobytes * 1024;
	fclose(file);
	return total;
}

uint64_t
footprint(int pid)
{
	rusage_info_v2 usage = {};
	EXPECT_EQ(proc_pid_rusage(pid, RUSAGE_INFO_V2, (rusage_info_t *)&usage), 0) << strerror(errno);
	return usage.ri_phys_footprint;
}

// A child that names itself, reports on a pipe, and waits to be killed.
pid_t
named_child(const char *name)
{
	int channel[2];
	char ready = 0;

	if (pipe2(channel, O_CLOEXEC) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		prctl(PR_SET_NAME, name);
		if (write(channel[1], "r", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	close(channel[1]);
	if (child > 0 && read(channel[0], &ready, 1) != 1)
		child = -1;
	close(channel[0]);
	return child;
}

void
end_child(pid_t child)
{
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

TEST(Libproc, ListsEveryProcess)
{
	std::vector<int> pids = listing();
	EXPECT_TRUE(listed(pids, getpid()));
	EXPECT_TRUE(listed(pids, 1));
	for (int pid : pids)
		EXPECT_GT(pid, 0);
	EXPECT_GE(proc_listallpids(nullptr, 0), (int)pids.size() - 16);
	// A buffer too small is filled and no more.
	int few[3] = { 0, 0, -5 };
	EXPECT_EQ(proc_listallpids(few, (int)(2 * sizeof(int))), 2);
	EXPECT_EQ(few[2], -5);
}

TEST(Libproc, ReadsItsOwnIdentity)
{
	proc_bsdinfo info = {};
	ASSERT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
	EXPECT_EQ(info.pbi_pid, (uint32_t)getpid());
	EXPECT_EQ(info.pbi_ppid, (uint32_t)getppid());
	EXPECT_EQ(info.pbi_pgid, (uint32_t)getpgrp());
	EXPECT_LT(info.pbi_start_tvusec, 1000000u);
}

// A child started now has a start time of now, to the second that the boot
// time is given in, and not before its parent.
TEST(Libproc, StartTimesFollowTheClock)
{
	proc_bsdinfo parent = {}, child_info = {};
	pid_t child = named_child("clock");
	ASSERT_GT(child, 0);
	time_t now = time(nullptr);
	ASSERT_EQ(proc_pidinfo(child, PROC_PIDTBSDINFO, 0, &child_info, sizeof child_info), 136);
	ASSERT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &parent, sizeof parent), 136);
	end_child(child);
	EXPECT_LE(llabs((long long)child_info.pbi_start_tvsec - (long long)now), 2);
	EXPECT_GE(child_info.pbi_start_tvsec * 1000000 + child_info.pbi_start_tvusec,
	    parent.pbi_start_tvsec * 1000000 + parent.pbi_start_tvusec);
}

// The name sits between parentheses in /proc/PID/stat and may hold
// parentheses, numbers and newlines itself: a parser that stops at the first
// ")" reads the wrong parent, one that stops at the first newline never finds
// the fields and loses the process.
TEST(Libproc, NamesThatLookLikeFieldsDoNotShiftThem)
{
	for (const char *name : { "x) R 1 1 (y", "a)", ") 1 2 3 4 5 6", "(((", "a\nb) S 1\n", "\n" }) {
		SCOPED_TRACE(name);
		pid_t child = named_child(name);
		ASSERT_GT(child, 0);
		proc_bsdinfo info = {};
		int bytes = proc_pidinfo(child, PROC_PIDTBSDINFO, 0, &info, sizeof info);
		end_child(child);
		ASSERT_EQ(bytes, 136);
		EXPECT_EQ(info.pbi_ppid, (uint32_t)getpid());
		EXPECT_STREQ(info.pbi_comm, name);
	}
}

// A zombie has an identity but no memory; once reaped it has neither.
TEST(Libproc, ZombiesAndReapedProcesses)
{
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	ASSERT_GT(child, 0);
	siginfo_t exited = {};
	ASSERT_EQ(waitid(P_PID, (id_t)child, &exited, WEXITED | WNOWAIT), 0);

	proc_bsdinfo info = {};
	EXPECT_EQ(proc_pidinfo(child, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
	EXPECT_EQ(info.pbi_ppid, (uint32_t)getpid());
	EXPECT_EQ(footprint(child), 0u);

	waitpid(child, nullptr, 0);
	rusage_info_v2 usage = {};
	EXPECT_EQ(proc_pidinfo(child, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_EQ(proc_pid_rusage(child, RUSAGE_INFO_V2, (rusage_info_t *)&usage), -1);
	EXPECT_EQ(errno, ESRCH);
}

struct refusal {
	const char *name;
	int pid;
	int flavor;
	int size;
};

TEST(Libproc, RefusesWhatItCannotAnswer)
{
	const refusal cases[] = {
		{ "pid 0", 0, PROC_PIDTBSDINFO, 136 },
		{ "negative pid", -1, PROC_PIDTBSDINFO, 136 },
		{ "another flavor", (int)getpid(), PROC_PIDTBSDINFO + 1, 136 },
		{ "a buffer one byte short", (int)getpid(), PROC_PIDTBSDINFO, 135 },
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.name);
		char buffer[136];
		memset(buffer, 0x5a, sizeof buffer);
		EXPECT_EQ(proc_pidinfo(c.pid, c.flavor, 0, buffer, c.size), 0);
		EXPECT_EQ(buffer[0], 0x5a);
	}
	rusage_info_v2 usage = {};
	EXPECT_EQ(proc_pid_rusage(getpid(), RUSAGE_INFO_V2 + 1, (rusage_info_t *)&usage), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(proc_pid_rusage(-1, RUSAGE_INFO_V2, (rusage_info_t *)&usage), -1);
}

// What writing size fresh bytes adds to the private memory: AddressSanitizer
// keeps one shadow byte for every eight of them, and that is private too.
static double
expected_growth(size_t size)
{
#ifdef __SANITIZE_ADDRESS__
	return (double)size + (double)size / 8.0;
#else
	return (double)size;
#endif
}

// The footprint is the private memory: it grows by what the process writes
// into fresh anonymous memory, and matches the status file.
TEST(Libproc, FootprintFollowsAllocations)
{
	const size_t size = 64 * MEBIBYTE;
	uint64_t independent = status_footprint(getpid());
	uint64_t before = footprint(getpid());
	EXPECT_NEAR((double)before, (double)independent, 2.0 * MEBIBYTE);

	char *block = (char *)malloc(size);
	ASSERT_NE(block, nullptr);
	memset(block, 1, size);
	uint64_t after = footprint(getpid());
	free(block);
	EXPECT_NEAR((double)(after - before), expected_growth(size), 4.0 * MEBIBYTE);
}

}
