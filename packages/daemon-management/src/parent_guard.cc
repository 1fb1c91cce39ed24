// Parent lifetime guard: guardParent. An owned child must not outlive the
// parent that started it, whatever its JavaScript thread is doing, so the
// guard is a native thread blocked on the lifetime channel: when the channel
// ends it kills the whole process group that this process leads.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calling_conventions.h"
#include "registration.h"

enum {
	CHANNEL_PIECE = 64,
	LOWEST_WATCHER_DESCRIPTOR = 3,
	EXIT_LIFETIME_ENDED = 91,
};

static const char invalid_descriptor[] = "Invalid parent lifetime descriptor";
static const char already_installed[] = "Parent lifetime guard already installed";
static const char not_group_leader[] = "Owned child must lead its process group";
static const char not_a_channel[] = "Parent lifetime channel must be a pipe or socket";
static const char not_blocking[] = "Parent lifetime channel must block";
static const char cannot_retain[] = "Cannot retain parent lifetime channel";
static const char cannot_start[] = "Cannot start native lifetime guard";

// Touched only on the JavaScript thread, and never cleared: one watcher per
// process image.
static unsigned char guard_started;

// Bytes from the parent mean nothing; only the end of the channel does. The
// kill reaches this process and every descendant that stayed in its group,
// and the exit covers the case that the process outlives its own kill.
static void *
watch_parent(void *argument)
{
	int descriptor = (int)(intptr_t)argument;
	char piece[CHANNEL_PIECE];

	for (;;) {
		ssize_t got = read(descriptor, piece, sizeof piece);
		if (got > 0)
			continue;
		if (got < 0 && errno == EINTR)
			continue;
		break;
	}
	kill(-getpid(), SIGKILL);
	_exit(EXIT_LIFETIME_ENDED);
}

static int
descriptor_argument(napi_env env, napi_callback_info info, int *descriptor)
{
	napi_value argument = NULL;
	int32_t value = -1;

	if (!arguments_exactly(env, info, 1, &argument))
		return 0;
	if (napi_get_value_int32(env, argument, &value) != napi_ok)
		return 0;
	if (value < 0)
		return 0;
	*descriptor = value;
	return 1;
}

// Without its own group the kill would either miss the descendants or hit
// the parent's whole group.
static int
leads_own_group(void)
{
	return getpid() == getpgrp();
}

// Only a pipe or a socket reports the parent's end; a regular file or a
// terminal would leave the guard blocked for ever or firing at once.
static int
lifetime_channel(int descriptor)
{
	struct stat status;
	mode_t type;

	if (fstat(descriptor, &status) != 0)
		return 0;
	type = status.st_mode & S_IFMT;
	return type == S_IFIFO || type == S_IFSOCK;
}

// A non-blocking read returns EAGAIN at once, which the watcher would take
// for the end of the channel and kill the group.
static int
blocking_channel(int descriptor)
{
	int flags = fcntl(descriptor, F_GETFL);

	if (flags < 0)
		return 0;
	return (flags & O_NONBLOCK) == 0;
}

// The watcher reads its own close-on-exec duplicate above the standard
// streams: the caller may close the number it passed, and programs this
// process starts never inherit a read end that would keep the group alive.
static int
start_watcher(int descriptor, const char **message)
{
	int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, LOWEST_WATCHER_DESCRIPTOR);
	pthread_t thread;

	if (duplicate < 0) {
		*message = cannot_retain;
		return 0;
	}
	if (pthread_create(&thread, NULL, watch_parent, (void *)(intptr_t)duplicate) != 0) {
		close(duplicate);
		*message = cannot_start;
		return 0;
	}
	guard_started = 1;
	pthread_detach(thread);
	return 1;
}

static napi_value
guard(napi_env env, napi_callback_info info)
{
	const char *message = NULL;
	napi_value result = NULL;
	int descriptor = -1;

	if (!descriptor_argument(env, info, &descriptor))
		return throw_failure(env, invalid_descriptor);
	if (guard_started)
		return throw_failure(env, already_installed);
	if (!leads_own_group())
		return throw_failure(env, not_group_leader);
	if (!lifetime_channel(descriptor))
		return throw_failure(env, not_a_channel);
	if (!blocking_channel(descriptor))
		return throw_failure(env, not_blocking);
	if (!start_watcher(descriptor, &message))
		return throw_failure(env, message);
	// The guard runs from here on whatever happens; a result that cannot be
	// made is still undefined to the caller.
	napi_get_undefined(env, &result);
	return result;
}

const napi_property_descriptor parent_guard_function = FUNCTION_ENTRY("guardParent", guard);
