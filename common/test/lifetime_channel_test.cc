// The lifetime channel's read and the end of a reader's group, exercised on
// real pipes, sockets and process groups.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
extern "C" {
#include <sys/pidfd.h>  // glibc declares it without C linkage
}
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lifetime_channel.h"

namespace {

// A channel as its reader holds it: the read end, and the other end or -1
// once the parent is gone.
struct Channel {
	int reader = -1;
	int other = -1;
};

Channel pipe_channel(bool non_blocking)
{
	int ends[2];
	EXPECT_EQ(pipe2(ends, O_CLOEXEC | (non_blocking ? O_NONBLOCK : 0)), 0);
	return Channel{ends[0], ends[1]};
}

Channel socket_channel(bool non_blocking)
{
	int ends[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0, ends), 0);
	return Channel{ends[0], ends[1]};
}

void parent_writes(Channel &channel, size_t count)
{
	std::string bytes(count, '\0');
	ASSERT_EQ(write(channel.other, bytes.data(), bytes.size()), (ssize_t)bytes.size());
}

void parent_goes(Channel &channel)
{
	close(channel.other);
	channel.other = -1;
}

struct ReadCase {
	const char *name;
	std::function<Channel()> make;
	std::function<void(Channel &)> parent;
	// What each successive read says: 1 the parent may still be there.
	std::vector<int> reads;
};

// Without it GoogleTest names a case by the bytes of its record.
void PrintTo(const ReadCase &c, std::ostream *out)
{
	*out << c.name;
}

class ChannelRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ChannelRead, EndsOnlyWhenTheParentIsGone)
{
	const ReadCase &row = GetParam();
	Channel channel = row.make();
	row.parent(channel);
	for (size_t i = 0; i < row.reads.size(); i++)
		EXPECT_EQ(lifetime_channel_open_after_read(channel.reader), row.reads[i]) << "read " << i;
	close(channel.reader);
	if (channel.other >= 0)
		close(channel.other);
}

const ReadCase read_cases[] = {
	{"pipe_bytes_then_nothing_yet", [] { return pipe_channel(true); },
	 [](Channel &c) { parent_writes(c, 100); }, {1, 1, 1, 1}},
	{"non_blocking_pipe_empty_parent_alive", [] { return pipe_channel(true); }, [](Channel &) {}, {1, 1}},
	{"non_blocking_socket_empty_parent_alive", [] { return socket_channel(true); }, [](Channel &) {}, {1, 1}},
	{"pipe_parent_gone", [] { return pipe_channel(false); }, parent_goes, {0}},
	{"pipe_bytes_left_by_a_parent_now_gone", [] { return pipe_channel(false); },
	 [](Channel &c) { parent_writes(c, 70); parent_goes(c); }, {1, 1, 0}},
	{"non_blocking_pipe_parent_gone", [] { return pipe_channel(true); }, parent_goes, {0}},
	{"socket_peer_gone", [] { return socket_channel(false); }, parent_goes, {0}},
	{"non_blocking_socket_peer_gone", [] { return socket_channel(true); }, parent_goes, {0}},
	{"descriptor_closed_under_the_reader", [] { return pipe_channel(false); },
	 [](Channel &c) { close(c.reader); }, {0}},
};

INSTANTIATE_TEST_SUITE_P(Channels, ChannelRead, testing::ValuesIn(read_cases),
	[](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// State and group of pid, read from the process table; false when gone.
bool process_state(pid_t pid, char *state, pid_t *group)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	FILE *file = fopen(path, "re");
	if (file == nullptr)
		return false;
	char text[1024] = {0};
	size_t got = fread(text, 1, sizeof text - 1, file);
	fclose(file);
	const char *fields = got > 0 ? strrchr(text, ')') : nullptr;
	int parent = 0, member_of = 0;
	if (fields == nullptr || sscanf(fields + 1, " %c %d %d", state, &parent, &member_of) != 3)
		return false;
	*group = member_of;
	return true;
}

std::vector<pid_t> running_members(pid_t group)
{
	std::vector<pid_t> members;
	DIR *table = opendir("/proc");
	for (struct dirent *entry; (entry = readdir(table)) != nullptr;) {
		pid_t pid = (pid_t)atoi(entry->d_name);
		char state = 0;
		pid_t member_of = 0;
		if (pid > 0 && process_state(pid, &state, &member_of) && member_of == group && state != 'Z' && state != 'X')
			members.push_back(pid);
	}
	closedir(table);
	return members;
}

void write_number(int descriptor, long value)
{
	if (write(descriptor, &value, sizeof value) != (ssize_t)sizeof value)
		_exit(2);
}

long read_number(int descriptor)
{
	long value = -1;
	EXPECT_EQ(read(descriptor, &value, sizeof value), (ssize_t)sizeof value);
	return value;
}

pid_t start_sleeper()
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

// A member that keeps forking while the leader kills: every fork races the
// passes over the process table.
pid_t start_forker(int ready)
{
	pid_t pid = fork();
	if (pid == 0) {
		write_number(ready, 1);
		for (int i = 0; i < 400; i++) {
			pid_t child = fork();
			if (child == 0) {
				for (;;)
					pause();
			}
		}
		for (;;)
			pause();
	}
	return pid;
}

// Leads a fresh group with sleepers, a stopped member, a forker and one
// descendant that left for a group of its own; reports the outsider, then
// the result of the kill and that it lives on after it.
void run_leader(int report)
{
	int ready[2];
	if (setpgid(0, 0) != 0 || pipe(ready) != 0)
		_exit(2);
	for (int i = 0; i < 3; i++)
		start_sleeper();
	kill(start_sleeper(), SIGSTOP);
	pid_t outsider = fork();
	if (outsider == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(outsider, outsider);
	write_number(report, outsider);
	start_forker(ready[1]);
	read_number(ready[0]);
	write_number(report, lifetime_kill_group_but_self());
	write_number(report, getpid() == getpgrp());
	for (;;)
		pause();
}

TEST(GroupEnd, KillsEveryOtherMemberAndSparesTheCallerAndOutsiders)
{
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t leader = fork();
	ASSERT_GE(leader, 0);
	if (leader == 0) {
		close(report[0]);
		run_leader(report[1]);
	}
	close(report[1]);
	pid_t outsider = (pid_t)read_number(report[0]);
	EXPECT_EQ(read_number(report[0]), 1) << "the members could not be killed";
	EXPECT_EQ(read_number(report[0]), 1) << "the caller did not live on";
	EXPECT_EQ(running_members(leader), std::vector<pid_t>{leader});
	char state = 0;
	pid_t group = 0;
	EXPECT_TRUE(process_state(outsider, &state, &group));
	EXPECT_EQ(group, outsider);
	EXPECT_NE(state, 'Z');
	kill(outsider, SIGKILL);
	kill(-leader, SIGKILL);
	waitpid(leader, nullptr, 0);
	close(report[0]);
}

TEST(GroupEnd, EndingTheGroupTakesTheCallerWithIt)
{
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t leader = fork();
	ASSERT_GE(leader, 0);
	if (leader == 0) {
		setpgid(0, 0);
		write_number(report[1], start_sleeper());
		lifetime_end_group();
	}
	close(report[1]);
	int member = pidfd_open((pid_t)read_number(report[0]), 0);
	ASSERT_GE(member, 0);
	int status = 0;
	ASSERT_EQ(waitpid(leader, &status, 0), leader);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGKILL);
	// A pidfd turns readable when its process has ended.
	struct pollfd ended = {member, POLLIN, 0};
	EXPECT_EQ(poll(&ended, 1, 30000), 1) << "a member outlived the group's end";
	close(member);
	close(report[0]);
}

}  // namespace
