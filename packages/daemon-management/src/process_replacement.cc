// Process replacement: the running process continues as the updated
// application through execve, keeping its process ID, its process group and
// every descriptor without close-on-exec (the installation lease's exec
// descriptor among them). The host supplies the whole foreground
// continuation; nothing of this process's environment leaks into it.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "calling_conventions.h"
#include "registration.h"

#define INVALID_CONTINUATION "Invalid foreground continuation"
#define EXEC_FAILED "Could not execute the updated application"

enum {
	REPLACE_ARGUMENTS = 3,
	MAXIMUM_ELEMENTS = 4096,
	STANDARD_STREAMS = 3,
};

// One budget for every string of a call, so that a hostile caller cannot
// make this process copy without bound before execve refuses the sizes.
static const size_t continuation_budget = 1048576;

struct continuation {
	char *path;
	char **arguments;        /* path, the arguments, NULL */
	char **environment;      /* the entries, NULL */
	uint32_t argument_count;
	uint32_t environment_count;
};

static void
free_continuation(struct continuation *continuation)
{
	uint32_t i;

	if (continuation->arguments != NULL) {
		for (i = 1; i <= continuation->argument_count; i++)
			free(continuation->arguments[i]);
		free(continuation->arguments);
	}
	if (continuation->environment != NULL) {
		for (i = 0; i < continuation->environment_count; i++)
			free(continuation->environment[i]);
		free(continuation->environment);
	}
	free(continuation->path);
}

// A fresh copy of a string that still fits the budget; the budget shrinks
// only when the copy is returned.
static char *
continuation_string(napi_env env, napi_value value, size_t *budget)
{
	size_t length = 0;
	char *copy = string_argument_copy(env, value, 0, *budget, &length);

	if (copy == NULL)
		return NULL;
	*budget -= length;
	return copy;
}

static int
bounded_array(napi_env env, napi_value value, uint32_t *length)
{
	bool is_array = false;

	if (napi_is_array(env, value, &is_array) != napi_ok || !is_array)
		return 0;
	return napi_get_array_length(env, value, length) == napi_ok && *length <= MAXIMUM_ELEMENTS;
}

static int
read_element(napi_env env, napi_value array, uint32_t index, size_t *budget, char **result)
{
	napi_value element;

	if (napi_get_element(env, array, index, &element) != napi_ok)
		return 0;
	*result = continuation_string(env, element, budget);
	return *result != NULL;
}

// name=value with a name of at least one byte.
static int
environment_entry(const char *entry)
{
	const char *equals = strchr(entry, '=');
	return equals != NULL && equals != entry;
}

static int
read_continuation(napi_env env, napi_callback_info info, struct continuation *continuation)
{
	napi_value arguments[REPLACE_ARGUMENTS];
	size_t budget = continuation_budget;
	uint32_t i;

	if (!arguments_exactly(env, info, REPLACE_ARGUMENTS, arguments))
		return 0;
	continuation->path = continuation_string(env, arguments[0], &budget);
	if (continuation->path == NULL || continuation->path[0] != '/')
		return 0;
	if (!bounded_array(env, arguments[1], &continuation->argument_count) ||
	    !bounded_array(env, arguments[2], &continuation->environment_count))
		return 0;
	continuation->arguments = (char **)calloc(continuation->argument_count + 2, sizeof(char *));
	continuation->environment = (char **)calloc(continuation->environment_count + 1, sizeof(char *));
	if (continuation->arguments == NULL || continuation->environment == NULL)
		return 0;
	continuation->arguments[0] = continuation->path;
	for (i = 0; i < continuation->argument_count; i++)
		if (!read_element(env, arguments[1], i, &budget, &continuation->arguments[i + 1]))
			return 0;
	for (i = 0; i < continuation->environment_count; i++)
		if (!read_element(env, arguments[2], i, &budget, &continuation->environment[i]) ||
		    !environment_entry(continuation->environment[i]))
			return 0;
	return 1;
}

// Node marks the standard streams it inherited close-on-exec when it starts,
// so without this the new program would start without them, and the first
// files it opened would take their numbers and receive what it prints. The
// previous flags come back when execve fails, leaving the process as it was.
static void
inherit_standard_streams(int previous[STANDARD_STREAMS])
{
	int descriptor;

	for (descriptor = 0; descriptor < STANDARD_STREAMS; descriptor++) {
		previous[descriptor] = fcntl(descriptor, F_GETFD);
		if (previous[descriptor] != -1 && (previous[descriptor] & FD_CLOEXEC) != 0)
			fcntl(descriptor, F_SETFD, previous[descriptor] & ~FD_CLOEXEC);
	}
}

static void
restore_standard_streams(const int previous[STANDARD_STREAMS])
{
	int descriptor;

	for (descriptor = 0; descriptor < STANDARD_STREAMS; descriptor++)
		if (previous[descriptor] != -1)
			fcntl(descriptor, F_SETFD, previous[descriptor]);
}

static napi_value
replace_process(napi_env env, napi_callback_info info)
{
	struct continuation continuation = {};
	int previous[STANDARD_STREAMS];

	if (!read_continuation(env, info, &continuation)) {
		free_continuation(&continuation);
		return throw_failure(env, INVALID_CONTINUATION);
	}
	inherit_standard_streams(previous);
	execve(continuation.path, continuation.arguments, continuation.environment);
	restore_standard_streams(previous);
	free_continuation(&continuation);
	return throw_failure(env, EXEC_FAILED);
}

const napi_property_descriptor replace_process_function = FUNCTION_ENTRY("replaceProcess", replace_process);
