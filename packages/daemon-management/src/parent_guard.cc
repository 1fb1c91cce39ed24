// Parent lifetime guard: guardParent. An owned child must not outlive the
// parent that started it, whatever its JavaScript thread is doing, so the
// guard is a native thread waiting on the lifetime channel: when the channel
// ends it kills the whole process group that this process leads.
//
// A stop signal (SIGTERM from the parent's child.kill(), SIGINT, SIGHUP, ...)
// that would end this process by its default action would leave the group
// behind, so the guard takes over those signals whose action is still the
// default: the handler only wakes the watcher, which kills every other
// member of the group and then gives the signal back to its old action, so
// the process ends as that signal says. A handler the host installed itself
// (a JavaScript listener, Node's own SIGUSR1) is left alone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "calling_conventions.h"
#include "lifetime_channel.h"
#include "registration.h"

enum {
	LOWEST_WATCHER_DESCRIPTOR = 3,
	SIGNAL_PIECE = 64,
};

// The entries of the one poll that the watcher waits in.
enum {
	WATCH_CHANNEL,
	WATCH_SIGNALS,
	WATCH_COUNT,
};

static const char invalid_descriptor[] = "Invalid parent lifetime descriptor";
static const char already_installed[] = "Parent lifetime guard already installed";
static const char not_group_leader[] = "Owned child must lead its process group";
static const char not_a_channel[] = "Parent lifetime channel must be a pipe or socket";
static const char not_blocking[] = "Parent lifetime channel must block";
static const char cannot_retain[] = "Cannot retain parent lifetime channel";
static const char cannot_start[] = "Cannot start native lifetime guard";

// The watcher's descriptors: its own duplicate of the channel and both ends
// of the self-pipe that the signal handler writes to.
struct watch {
	int channel;
	int signals_read;
	int signals_write;
};

// Touched only on the JavaScript thread, and never cleared: one watcher per
// process image.
static unsigned char guard_started;

// Set before any handler is installed and never changed after: the handler
// and the watcher only read them.
static int forwarded_signals = -1;
static struct sigaction given_back[LIFETIME_STOP_SIGNAL_COUNT];

static void
forward_signal(int signal_number)
{
	unsigned char byte = (unsigned char)signal_number;
	int saved = errno;

	// A full pipe already holds a wake-up, and the watcher acts on the
	// first byte.
	if (write(forwarded_signals, &byte, 1) < 0)
		byte = 0;
	errno = saved;
}

static int
stop_signal_index(int signal_number)
{
	for (int i = 0; i < LIFETIME_STOP_SIGNAL_COUNT; i++) {
		if (lifetime_stop_signals[i] == signal_number)
			return i;
	}
	return -1;
}

// Every other member first, then the signal goes back to the action it had
// before the guard, and arrives again: the default action, or the one-shot
// handler that ends with it. Where the members cannot be told apart from
// this process, the whole group ends with SIGKILL.
static void
end_as_signalled(int signals_read)
{
	unsigned char piece[SIGNAL_PIECE];
	ssize_t got = read(signals_read, piece, sizeof piece);
	int index;

	if (got <= 0)
		return;
	index = stop_signal_index(piece[0]);
	if (index < 0)
		return;
	if (!lifetime_kill_group_but_self())
		lifetime_end_group();
	sigaction(piece[0], &given_back[index], NULL);
	kill(getpid(), piece[0]);
}

// Bytes from the parent mean nothing, and neither does EAGAIN: another part
// of the process may have made the shared channel non-blocking. Only the end
// of the channel, or a failure, ends the group.
static void *
watch_parent(void *argument)
{
	struct watch *watch = (struct watch *)argument;
	struct pollfd entries[WATCH_COUNT];

	memset(entries, 0, sizeof entries);
	entries[WATCH_CHANNEL].fd = watch->channel;
	entries[WATCH_CHANNEL].events = POLLIN;
	entries[WATCH_SIGNALS].fd = watch->signals_read;
	entries[WATCH_SIGNALS].events = POLLIN;
	for (;;) {
		if (poll(entries, WATCH_COUNT, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (entries[WATCH_SIGNALS].revents)
			end_as_signalled(watch->signals_read);
		if (entries[WATCH_CHANNEL].revents && !lifetime_channel_open_after_read(watch->channel))
			break;
	}
	lifetime_end_group();
}

static int
descriptor_argument(napi_env env, napi_callback_info info, int *descriptor)
{
	napi_value argument = NULL;
	int32_t value = -1;

	if (!arguments_exactly(env, info, 1, &argument))
		return 0;
	if (!int32_argument(env, argument, &value))
		return 0;
	if (value < 0)
		return 0;
	*descriptor = value;
	return 1;
}

// The check at installation: a channel that is already non-blocking was
// handed over wrongly. One made non-blocking later is the watcher's to bear.
static int
blocking_channel(int descriptor)
{
	int flags = fcntl(descriptor, F_GETFL);

	if (flags < 0)
		return 0;
	return (flags & O_NONBLOCK) == 0;
}

// The host installed no handler of its own: the action is the default, or a
// one-shot handler (SA_RESETHAND) after which the default applies. Node's
// own for SIGINT and SIGTERM is of that kind: it restores the terminal and
// raises the signal again. An ignored signal ends nothing.
static int
ends_by_default(const struct sigaction *action)
{
	if (action->sa_flags & SA_RESETHAND)
		return (action->sa_flags & SA_SIGINFO) || action->sa_handler != SIG_IGN;
	return !(action->sa_flags & SA_SIGINFO) && action->sa_handler == SIG_DFL;
}

static void
take_over_stop_signals(int signals_write)
{
	struct sigaction forwarded;

	forwarded_signals = signals_write;
	memset(&forwarded, 0, sizeof forwarded);
	forwarded.sa_handler = forward_signal;
	forwarded.sa_flags = SA_RESTART;
	sigfillset(&forwarded.sa_mask);
	for (int i = 0; i < LIFETIME_STOP_SIGNAL_COUNT; i++) {
		int signal_number = lifetime_stop_signals[i];
		if (sigaction(signal_number, NULL, &given_back[i]) != 0 || !ends_by_default(&given_back[i]))
			continue;
		sigaction(signal_number, &forwarded, NULL);
	}
}

static void
close_watch(struct watch *watch)
{
	close(watch->channel);
	close(watch->signals_read);
	close(watch->signals_write);
	free(watch);
}

// Both ends above the standard streams and close-on-exec; the read end is
// drained without waiting.
static int
open_signal_pipe(struct watch *watch)
{
	int ends[2];

	if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
		return 0;
	watch->signals_read = lifetime_descriptor_at_least(ends[0], LOWEST_WATCHER_DESCRIPTOR);
	watch->signals_write = lifetime_descriptor_at_least(ends[1], LOWEST_WATCHER_DESCRIPTOR);
	return watch->signals_read >= 0 && watch->signals_write >= 0;
}

// The stop signals stay blocked in the watcher from its first instruction:
// a handler running on the watcher's own thread could not wake it.
static int
start_thread(struct watch *watch)
{
	sigset_t stop_signals, previous;
	pthread_t thread;
	int failed;

	sigemptyset(&stop_signals);
	for (int i = 0; i < LIFETIME_STOP_SIGNAL_COUNT; i++)
		sigaddset(&stop_signals, lifetime_stop_signals[i]);
	pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
	failed = pthread_create(&thread, NULL, watch_parent, watch);
	pthread_sigmask(SIG_SETMASK, &previous, NULL);
	if (failed)
		return 0;
	pthread_detach(thread);
	return 1;
}

// The watcher reads its own close-on-exec duplicate above the standard
// streams: the caller may close the number it passed, and programs this
// process starts never inherit a read end that would keep the group alive.
static int
start_watcher(int descriptor, const char **message)
{
	struct watch *watch = (struct watch *)calloc(1, sizeof *watch);

	*message = cannot_start;
	if (watch == NULL)
		return 0;
	watch->signals_read = watch->signals_write = -1;
	watch->channel = fcntl(descriptor, F_DUPFD_CLOEXEC, LOWEST_WATCHER_DESCRIPTOR);
	if (watch->channel < 0)
		*message = cannot_retain;
	if (watch->channel < 0 || !open_signal_pipe(watch) || !start_thread(watch)) {
		close_watch(watch);
		return 0;
	}
	guard_started = 1;
	take_over_stop_signals(watch->signals_write);
	return 1;
}

static napi_value
guard(napi_env env, napi_callback_info info)
{
	const char *message = NULL;
	int descriptor = -1;

	if (!descriptor_argument(env, info, &descriptor))
		return throw_failure(env, invalid_descriptor);
	if (guard_started)
		return throw_failure(env, already_installed);
	if (!lifetime_leads_own_group())
		return throw_failure(env, not_group_leader);
	if (!lifetime_channel_descriptor(descriptor))
		return throw_failure(env, not_a_channel);
	if (!blocking_channel(descriptor))
		return throw_failure(env, not_blocking);
	if (!start_watcher(descriptor, &message))
		return throw_failure(env, message);
	// The guard runs from here on whatever happens.
	return undefined_value(env);
}

const napi_property_descriptor guard_parent_function = FUNCTION_ENTRY("guardParent", guard);
