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
 * A stop signal to us (SIGTERM from a host's child.kill(), SIGINT, SIGHUP,
 * ...) must not leave the command behind either: we kill every other member
 * of the group and then end as that signal says, as if the group had gone
 * down together. No status line is written then unless the command had
 * already ended by itself: a command we killed has no status of its own, and
 * the host that sent the signal knows why it ended.
 *
 * We wait for everything at once in one poll: the lifetime channel, a pidfd
 * of the command (a self-pipe fed by SIGCHLD where no pidfd can be had) and
 * a self-pipe fed by the stop signals, so the command's end is reported the
 * moment the kernel knows of it.
 *
 * We write nothing to standard output or standard error, ever: they belong
 * to the command, and a host that captures them must see only the command.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lifetime_channel.h"

enum {
	LIFETIME_DESCRIPTOR = 3,
	STATUS_DESCRIPTOR = 4,
	STATUS_LINE_SIZE = 16,
	SIGNAL_STATUS_BASE = 128,
	EXIT_START_FAILED = 125,
	EXIT_NOT_EXECUTED = 127,
	SIGNAL_PIECE = 64,
	/* Above the standard streams and both channels: closing our copies
	 * of the streams must never close a descriptor of our own. */
	LOWEST_PRIVATE_DESCRIPTOR = 5,
};

/* The entries of the one poll that the supervisor waits in. */
enum {
	WATCH_LIFETIME,
	WATCH_COMMAND,
	WATCH_SIGNALS,
	WATCH_COUNT,
};

/* Written by the signal handler, read by the loop; both ends close-on-exec
 * and non-blocking, so a handler never waits and the command never holds
 * either end. */
static int signal_pipe[2] = { -1, -1 };

/* The mask and SIGCHLD disposition we were started with; the command gets
 * them back. */
static sigset_t inherited_mask;
static struct sigaction inherited_child_signal;

static int
startup_requirements_met(int argc)
{
	if (argc < 2)
		return 0;
	if (!lifetime_leads_own_group())
		return 0;
	if (!lifetime_channel_descriptor(LIFETIME_DESCRIPTOR))
		return 0;
	return lifetime_channel_descriptor(STATUS_DESCRIPTOR);
}

/* What poll reported for the lifetime channel; returns only while the host
 * is still there. Bytes carry no meaning, at most one piece per wake-up. */
static void
lifetime_news(short events)
{
	if (events & (POLLERR | POLLHUP | POLLNVAL))
		lifetime_end_group();
	if ((events & POLLIN) && !lifetime_channel_open_after_read(LIFETIME_DESCRIPTOR))
		lifetime_end_group();
}

/* A host that died while starting us must not get a command run. */
static void
host_still_there(void)
{
	struct pollfd entry = { .fd = LIFETIME_DESCRIPTOR, .events = POLLIN, .revents = 0 };
	int ready = poll(&entry, 1, 0);

	if (ready < 0 && errno != EINTR)
		lifetime_end_group();
	if (ready > 0)
		lifetime_news(entry.revents);
}

/*
 * The stop signals and SIGCHLD wait, blocked, from before the fork until
 * their handlers are in place: a signal in between is taken late, never by
 * the default action that would end us and leave the command behind.
 */
static int
hold_signals(void)
{
	sigset_t held;
	size_t i;

	sigemptyset(&held);
	for (i = 0; i < LIFETIME_STOP_SIGNAL_COUNT; i++)
		sigaddset(&held, lifetime_stop_signals[i]);
	sigaddset(&held, SIGCHLD);
	return sigprocmask(SIG_BLOCK, &held, &inherited_mask) == 0;
}

/*
 * A host that ignores SIGCHLD hands that on through exec, and then the
 * kernel reaps our child by itself: waitpid fails, the status line is lost
 * and the group dies while the host still waits for it. We take the default
 * disposition before the fork, and the command gets back what we inherited.
 */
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
	sigprocmask(SIG_SETMASK, &inherited_mask, NULL);
	execvp(command[0], command);
	_exit(EXIT_NOT_EXECUTED);
}

static void
forward_signal(int signal_number)
{
	unsigned char byte = (unsigned char)signal_number;
	int saved = errno;

	/* A full pipe already holds a wake-up for the loop, and a stop signal
	 * is acted on at its first byte. */
	if (write(signal_pipe[1], &byte, 1) < 0)
		byte = 0;
	errno = saved;
}

static int
open_signal_pipe(void)
{
	if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		return 0;
	signal_pipe[0] = lifetime_descriptor_at_least(signal_pipe[0], LOWEST_PRIVATE_DESCRIPTOR);
	signal_pipe[1] = lifetime_descriptor_at_least(signal_pipe[1], LOWEST_PRIVATE_DESCRIPTOR);
	return signal_pipe[0] >= 0 && signal_pipe[1] >= 0;
}

static int
forward_to_loop(int signal_number)
{
	struct sigaction forwarded;

	memset(&forwarded, 0, sizeof forwarded);
	forwarded.sa_handler = forward_signal;
	forwarded.sa_flags = SA_RESTART;
	sigfillset(&forwarded.sa_mask);
	return sigaction(signal_number, &forwarded, NULL) == 0;
}

/* The stop signals always come through the self-pipe; SIGCHLD only where
 * the command has no pidfd (a kernel without pidfd_open, no descriptor to
 * spare). */
static int
take_signals(int command_watch)
{
	sigset_t mask = inherited_mask;
	size_t i;

	for (i = 0; i < LIFETIME_STOP_SIGNAL_COUNT; i++) {
		if (!forward_to_loop(lifetime_stop_signals[i]))
			return 0;
	}
	if (command_watch < 0) {
		if (!forward_to_loop(SIGCHLD))
			return 0;
		/* Even from a host that blocked it: it is our only wake-up. */
		sigdelset(&mask, SIGCHLD);
	}
	return sigprocmask(SIG_SETMASK, &mask, NULL) == 0;
}

static int
status_value(int status)
{
	if (WIFSIGNALED(status))
		return SIGNAL_STATUS_BASE + WTERMSIG(status);
	return WEXITSTATUS(status);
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
		lifetime_end_group();
	if (write(STATUS_DESCRIPTOR, line, (size_t)length) != (ssize_t)length)
		lifetime_end_group();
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
	lifetime_end_group();
}

/*
 * A stop signal ends us and everything in our group. A command that had
 * already ended by itself still gets its line; then every other member is
 * killed and we end by the same signal, so the host sees what it sent.
 * Where the members cannot be told apart from us, the whole group, we
 * included, gets SIGKILL instead.
 */
static void __attribute__((noreturn))
stop_for_signal(pid_t child, int reported, int signal_number)
{
	sigset_t taken;

	if (!reported)
		command_ended(child);
	if (!lifetime_kill_group_but_self())
		lifetime_end_group();
	signal(signal_number, SIG_DFL);
	sigemptyset(&taken);
	sigaddset(&taken, signal_number);
	sigprocmask(SIG_UNBLOCK, &taken, NULL);
	raise(signal_number);
	_exit(SIGNAL_STATUS_BASE + signal_number);
}

/* Returns whether the status has been reported, after every signal that
 * the handler forwarded since the last look. */
static int
signals_arrived(pid_t child, int reported)
{
	unsigned char piece[SIGNAL_PIECE];
	ssize_t got = read(signal_pipe[0], piece, sizeof piece);
	ssize_t i;

	for (i = 0; i < got; i++) {
		if (piece[i] != SIGCHLD)
			stop_for_signal(child, reported, piece[i]);
		if (!reported)
			reported = command_ended(child);
	}
	return reported;
}

static void __attribute__((noreturn))
supervise(pid_t child, int command_watch)
{
	struct pollfd watch[WATCH_COUNT] = {
		[WATCH_LIFETIME] = { .fd = LIFETIME_DESCRIPTOR, .events = POLLIN, .revents = 0 },
		[WATCH_COMMAND] = { .fd = command_watch, .events = POLLIN, .revents = 0 },
		[WATCH_SIGNALS] = { .fd = signal_pipe[0], .events = POLLIN, .revents = 0 },
	};
	int reported = 0;

	for (;;) {
		if (poll(watch, WATCH_COUNT, -1) < 0) {
			if (errno == EINTR)
				continue;
			lifetime_end_group();
		}
		if (watch[WATCH_LIFETIME].revents)
			lifetime_news(watch[WATCH_LIFETIME].revents);
		if (!reported && watch[WATCH_COMMAND].revents)
			reported = command_ended(child);
		if (watch[WATCH_SIGNALS].revents)
			reported = signals_arrived(child, reported);
		if (reported && watch[WATCH_COMMAND].fd >= 0) {
			/* A negative entry is skipped by poll: the lifetime channel
			 * and the signals are all that is left to wait for. */
			close(watch[WATCH_COMMAND].fd);
			watch[WATCH_COMMAND].fd = -1;
		}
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
	int command_watch;
	pid_t child;

	if (!startup_requirements_met(argc))
		return EXIT_START_FAILED;
	host_still_there();
	if (!hold_signals() || !take_child_signal())
		return EXIT_START_FAILED;
	child = fork();
	if (child < 0)
		return EXIT_START_FAILED;
	if (child == 0)
		run_command(argv + 1);
	/* The self-pipe first: where descriptors are short, the pidfd is what
	 * goes without, and SIGCHLD stands in for it. */
	if (!open_signal_pipe())
		lifetime_end_group();
	command_watch = lifetime_descriptor_at_least(pidfd_open(child, 0), LOWEST_PRIVATE_DESCRIPTOR);
	if (!take_signals(command_watch))
		lifetime_end_group();
	close_standard_streams();
	/* After the fork, so the command starts with the disposition we got. */
	signal(SIGPIPE, SIG_IGN);
	supervise(child, command_watch);
}
