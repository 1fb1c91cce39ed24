/*
 * corvantis-warden: runs one command for the host application so that the
 * command cannot outlive it, and tells the host how the command ended.
 *
 * The host starts us as the leader of a new process group, with the read end
 * of its lifetime channel on descriptor 3 and the write end of a status
 * channel on descriptor 4. The command runs as our child in our group. Its
 * exit status goes out once, as one line, on descriptor 4. When the lifetime
 * channel ends (the host closed its end or died) the whole group receives
 * SIGKILL: ourselves, the command and whatever the command left behind. We
 * stay for as long as the host keeps its end open, even after the command
 * has ended, because leftovers of the command may still be running in the
 * group and only our kill reaches them.
 *
 * We write nothing to standard output or standard error, ever: they belong
 * to the command, and a host that captures them must see only the command.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	LIFETIME_DESCRIPTOR = 3,
	STATUS_DESCRIPTOR = 4,
	CHECK_INTERVAL_MS = 50,
	CHANNEL_PIECE = 64,
	STATUS_LINE_SIZE = 16,
	SIGNAL_STATUS_BASE = 128,
	EXIT_START_FAILED = 125,
	EXIT_NOT_EXECUTED = 127,
	EXIT_LIFETIME_ENDED = 91,
};

/*
 * The one way out once the host is gone or the status cannot be delivered.
 * The signal reaches every process that stayed in our group, ourselves
 * included; the exit is only for the case that we outlive our own kill.
 */
static void __attribute__((noreturn))
end_group(void)
{
	kill(-getpid(), SIGKILL);
	_exit(EXIT_LIFETIME_ENDED);
}

static int
leads_own_group(void)
{
	return getpid() == getpgrp();
}

/* A lifetime or status channel is a pipe or a socket. A regular file or a
 * terminal would never report the host's end, or would swallow the status. */
static int
channel_descriptor(int descriptor)
{
	struct stat status;
	mode_t type;

	if (fstat(descriptor, &status) != 0)
		return 0;
	type = status.st_mode & S_IFMT;
	return type == S_IFIFO || type == S_IFSOCK;
}

static int
startup_requirements_met(int argc)
{
	if (argc < 2)
		return 0;
	if (!leads_own_group())
		return 0;
	if (!channel_descriptor(LIFETIME_DESCRIPTOR))
		return 0;
	return channel_descriptor(STATUS_DESCRIPTOR);
}

/*
 * Reads what the host may have written, at most one piece per check; bytes
 * carry no meaning. Zero bytes is end-of-file. An interrupted read counts as
 * the end too: poll said the descriptor was ready, so a read that still does
 * not deliver means the channel can no longer be trusted.
 */
static void
drain_channel(void)
{
	char piece[CHANNEL_PIECE];

	if (read(LIFETIME_DESCRIPTOR, piece, sizeof piece) > 0)
		return;
	end_group();
}

/* Waits up to timeout milliseconds for news on the lifetime channel; returns
 * only while the host is still there. */
static void
parent_check(int timeout)
{
	struct pollfd entry = { .fd = LIFETIME_DESCRIPTOR, .events = POLLIN, .revents = 0 };
	int ready = poll(&entry, 1, timeout);

	if (ready < 0) {
		if (errno == EINTR)
			return;
		end_group();
	}
	if (ready == 0)
		return;
	if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
		end_group();
	if (entry.revents & POLLIN)
		drain_channel();
}

/*
 * A host that ignores SIGCHLD hands that on through exec, and then the
 * kernel reaps our child by itself: waitpid fails, the status line is lost
 * and the group dies while the host still waits for it. We take the default
 * disposition before the fork, and the command gets back what we inherited.
 */
static struct sigaction inherited_child_signal;

static int
take_child_signal(void)
{
	struct sigaction reaped_by_us;

	memset(&reaped_by_us, 0, sizeof reaped_by_us);
	reaped_by_us.sa_handler = SIG_DFL;
	sigemptyset(&reaped_by_us.sa_mask);
	return sigaction(SIGCHLD, &reaped_by_us, &inherited_child_signal) == 0;
}

/* In the child: the channels are the supervisor's alone. A command holding
 * the lifetime channel's read end would not matter, but one holding the
 * status channel would keep the host from ever seeing its end. */
static void __attribute__((noreturn))
run_command(char **command)
{
	close(LIFETIME_DESCRIPTOR);
	close(STATUS_DESCRIPTOR);
	sigaction(SIGCHLD, &inherited_child_signal, NULL);
	execvp(command[0], command);
	_exit(EXIT_NOT_EXECUTED);
}

static int
status_value(int status)
{
	if ((status & 0x7f) != 0)
		return SIGNAL_STATUS_BASE + (status & 0x7f);
	return (status >> 8) & 0xff;
}

/* One line in one write: a host reading the channel sees the whole line or
 * nothing. A short or failed write (the reader is gone) ends the group, since
 * nobody is left to learn what happened. */
static void
report_status(int status)
{
	char line[STATUS_LINE_SIZE];
	int length = snprintf(line, sizeof line, "%d\n", status_value(status));

	if (length <= 0 || (size_t)length >= sizeof line)
		end_group();
	if (write(STATUS_DESCRIPTOR, line, (size_t)length) != (ssize_t)length)
		end_group();
	close(STATUS_DESCRIPTOR);
}

/* 1 once the command has ended and its status has been reported. */
static int
command_ended(pid_t child)
{
	int status = 0;
	pid_t reaped = waitpid(child, &status, WNOHANG);

	if (reaped == child) {
		report_status(status);
		return 1;
	}
	if (reaped == 0)
		return 0;
	if (errno == EINTR)
		return 0;
	end_group();
}

static void __attribute__((noreturn))
supervise(pid_t child)
{
	int reported = 0;

	for (;;) {
		parent_check(CHECK_INTERVAL_MS);
		if (!reported)
			reported = command_ended(child);
	}
}

/* The command keeps the streams; our copies would only keep a reader of
 * the command's output waiting after the command is gone. */
static void
close_standard_streams(void)
{
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
}

int
main(int argc, char **argv)
{
	pid_t child;

	if (!startup_requirements_met(argc))
		return EXIT_START_FAILED;
	/* A host that died while starting us must not get a command run. */
	parent_check(0);
	if (!take_child_signal())
		return EXIT_START_FAILED;
	child = fork();
	if (child < 0)
		return EXIT_START_FAILED;
	if (child == 0)
		run_command(argv + 1);
	close_standard_streams();
	/* After the fork, so the command starts with the disposition we got. */
	signal(SIGPIPE, SIG_IGN);
	supervise(child);
}
