/*
 * The lifetime channel and the end of a reader's process group, written once
 * for corvantis-warden and guardParent.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "lifetime_channel.h"

enum {
	PROCESS_STAT_SIZE = 1024,
};

static const char process_table[] = "/proc";

const int lifetime_stop_signals[LIFETIME_STOP_SIGNAL_COUNT] = {
	SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
};

int
lifetime_leads_own_group(void)
{
	return getpid() == getpgrp();
}

/* A regular file or a terminal would never report the parent's end, or
 * would report it at once. */
int
lifetime_channel_descriptor(int descriptor)
{
	struct stat status;
	mode_t type;

	if (fstat(descriptor, &status) != 0)
		return 0;
	type = status.st_mode & S_IFMT;
	return type == S_IFIFO || type == S_IFSOCK;
}

/* A channel that another part of the process made non-blocking (a Node
 * socket over the same descriptor shares its status flags) answers EAGAIN
 * while the parent lives: that is "nothing yet", never the end. */
int
lifetime_channel_open_after_read(int descriptor)
{
	char piece[LIFETIME_CHANNEL_PIECE];
	ssize_t got = read(descriptor, piece, sizeof piece);

	if (got > 0)
		return 1;
	if (got == 0)
		return 0;
	return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

int
lifetime_descriptor_at_least(int descriptor, int lowest)
{
	int moved;
	int saved;

	if (descriptor < 0 || descriptor >= lowest)
		return descriptor;
	moved = fcntl(descriptor, F_DUPFD_CLOEXEC, lowest);
	saved = errno;
	close(descriptor);
	errno = saved;
	return moved;
}

void
lifetime_end_group(void)
{
	kill(-getpid(), SIGKILL);
	_exit(LIFETIME_EXIT_ENDED);
}

static int
process_number(const char *name, pid_t *pid)
{
	char *end = NULL;
	long value;

	if (name[0] < '1' || name[0] > '9')
		return 0;
	errno = 0;
	value = strtol(name, &end, 10);
	if (errno != 0 || *end != '\0' || value <= 0 || value != (pid_t)value)
		return 0;
	*pid = (pid_t)value;
	return 1;
}

/* 1 when the process runs in the group: its state is not zombie or dead.
 * The command name may hold spaces and parentheses; the fields follow the
 * last ')'. A process that is gone is no member. */
static int
running_member(pid_t pid, pid_t group)
{
	char path[64];
	char text[PROCESS_STAT_SIZE];
	char state = 0;
	int parent = 0, member_of = 0;
	ssize_t got;
	char *fields;
	int descriptor;

	snprintf(path, sizeof path, "%s/%d/stat", process_table, (int)pid);
	descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (descriptor < 0)
		return 0;
	do
		got = read(descriptor, text, sizeof text - 1);
	while (got < 0 && errno == EINTR);
	close(descriptor);
	if (got <= 0)
		return 0;
	text[got] = '\0';
	fields = strrchr(text, ')');
	if (fields == NULL || sscanf(fields + 1, " %c %d %d", &state, &parent, &member_of) != 3)
		return 0;
	return member_of == group && state != 'Z' && state != 'X';
}

/* The pidfd is taken before the status is read: should the number be
 * reused in between, the status describes the newcomer while the signal
 * goes to the process that is gone, and the next pass finds the newcomer.
 * So nothing outside the group is ever signalled. */
static int
kill_if_member(pid_t pid, pid_t group, int *found)
{
	int pidfd = pidfd_open(pid, 0);
	int sent = 1;

	if (pidfd < 0)
		return errno == ESRCH;
	if (running_member(pid, group)) {
		*found += 1;
		if (pidfd_send_signal(pidfd, SIGKILL, NULL, 0) != 0 && errno != ESRCH)
			sent = 0;
	}
	close(pidfd);
	return sent;
}

/* One pass over the process table; -1 when it cannot be made. */
static int
kill_members_once(pid_t group)
{
	DIR *table = opendir(process_table);
	struct dirent *entry;
	int found = 0;
	pid_t pid;

	if (table == NULL)
		return -1;
	while ((entry = readdir(table)) != NULL) {
		if (!process_number(entry->d_name, &pid) || pid == group)
			continue;
		if (!kill_if_member(pid, group, &found)) {
			found = -1;
			break;
		}
	}
	closedir(table);
	return found;
}

/*
 * kill(-group) cannot spare the caller, and the caller must live on to end
 * as its own signal says. A member forked while a pass runs may be missed
 * by that pass, so passes repeat until one finds no member running; killed
 * members count until they are zombies, so when this returns 1 the group
 * is truly gone, not merely signalled.
 */
int
lifetime_kill_group_but_self(void)
{
	pid_t group = getpid();
	int found;

	for (;;) {
		found = kill_members_once(group);
		if (found < 0)
			return 0;
		if (found == 0)
			return 1;
		sched_yield();
	}
}
