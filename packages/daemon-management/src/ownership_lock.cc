// Ownership lock: one process at a time claims a resource named by a lock
// file at a path the host chooses, with an exclusive, never-waiting flock
// lock. The file must belong to the real user, so that a process running
// with borrowed rights cannot be steered onto a file planted by the user
// whose rights it borrows.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "calling_conventions.h"
#include "file_safety.h"
#include "registration.h"

#define EXPECTED_PATH "Expected an absolute private lock-file path"
#define CANNOT_ALLOCATE_LOCK "Cannot allocate ownership lock"
#define INVALID_PATH "Invalid lock-file path"
#define CANNOT_ALLOCATE_PATH "Cannot allocate lock-file path"
#define PATH_WITH_NUL "Lock path cannot contain NUL"
#define PATH_NOT_ABSOLUTE "Lock path must be absolute"
#define CANNOT_OPEN "Cannot open private ownership lock"
#define UNSAFE_FILE "Unsafe ownership lock file"
#define CANNOT_LOCK "Cannot acquire ownership lock"
#define CANNOT_RETAIN "Cannot retain ownership lock"
#define INVALID_LOCK "Invalid ownership lock"

enum {
	LOCK_FILE_MODE = 0600,
	LOCK_ARGUMENTS = 1,
};

static const int lock_open_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

struct lock_record {
	int descriptor;
	int released;
};

static void
close_lock(struct lock_record *record)
{
	if (!record->released) {
		record->released = 1;
		close(record->descriptor);
	}
}

static void
finalize_lock(napi_env, void *data, void *)
{
	struct lock_record *record = (struct lock_record *)data;
	close_lock(record);
	free(record);
}

// The path copy, with each refusal named by its own message; *message stays
// untouched when the path is good.
static char *
lock_path(napi_env env, napi_value value, const char **message)
{
	size_t length = 0, copied = 0;
	char *path;

	if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok || length == 0) {
		*message = INVALID_PATH;
		return NULL;
	}
	path = (char *)malloc(length + 1);
	if (path == NULL) {
		*message = CANNOT_ALLOCATE_PATH;
		return NULL;
	}
	if (napi_get_value_string_utf8(env, value, path, length + 1, &copied) != napi_ok || copied != length)
		*message = INVALID_PATH;
	else if (memchr(path, '\0', length) != NULL)
		*message = PATH_WITH_NUL;
	else if (path[0] != '/')
		*message = PATH_NOT_ABSOLUTE;
	else
		return path;
	free(path);
	return NULL;
}

// Private to the real user: a regular file of its own, no group or other
// bits, and no second name through which someone else could reach it. Not
// private_regular_file: that rule names the effective user as the owner,
// the borrowed rights this lock must not be steered by.
static int
safe_lock_file(int descriptor)
{
	struct stat status;

	if (fstat(descriptor, &status) != 0)
		return 0;
	return S_ISREG(status.st_mode) && status.st_uid == getuid() &&
	    (status.st_mode & GROUP_AND_OTHER_BITS) == 0 && status.st_nlink == 1;
}

static int
open_lock(const char *path)
{
	int descriptor;
	do
		descriptor = open(path, lock_open_flags, LOCK_FILE_MODE);
	while (descriptor < 0 && errno == EINTR);
	return descriptor;
}

// Opens, checks and locks; on success the record holds the locked
// descriptor. *held_elsewhere tells a lock held by someone else from a fault.
static const char *
take_lock(struct lock_record *record, char *path, int *held_elsewhere)
{
	int saved;

	record->descriptor = open_lock(path);
	free(path);
	if (record->descriptor < 0)
		return CANNOT_OPEN;
	if (!safe_lock_file(record->descriptor)) {
		close(record->descriptor);
		return UNSAFE_FILE;
	}
	if (lock_without_waiting(record->descriptor, LOCK_EX) != 0) {
		saved = errno;
		close(record->descriptor);
		*held_elsewhere = saved == EWOULDBLOCK;
		return CANNOT_LOCK;
	}
	return NULL;
}

static napi_value
acquire(napi_env env, napi_callback_info info)
{
	napi_value argument, handle;
	struct lock_record *record;
	const char *message = NULL;
	int held_elsewhere = 0;
	char *path;

	if (!arguments_exactly(env, info, LOCK_ARGUMENTS, &argument))
		return throw_failure(env, EXPECTED_PATH);
	record = (struct lock_record *)calloc(1, sizeof *record);
	if (record == NULL)
		return throw_failure(env, CANNOT_ALLOCATE_LOCK);
	path = lock_path(env, argument, &message);
	if (path != NULL)
		message = take_lock(record, path, &held_elsewhere);
	if (message == NULL) {
		if (create_handle(env, &lock_tag, record, finalize_lock, NULL, 0, &handle))
			return handle;
		close(record->descriptor);
		message = CANNOT_RETAIN;
	}
	free(record);
	if (held_elsewhere)
		return null_result(env, CANNOT_LOCK);
	return throw_failure(env, message);
}

static napi_value
release(napi_env env, napi_callback_info info)
{
	napi_value argument;
	struct lock_record *record;

	if (!arguments_exactly(env, info, LOCK_ARGUMENTS, &argument))
		return throw_failure(env, INVALID_LOCK);
	record = (struct lock_record *)tagged_record(env, argument, &lock_tag);
	if (record == NULL)
		return throw_failure(env, INVALID_LOCK);
	close_lock(record);
	return undefined_result(env, INVALID_LOCK);
}

const napi_property_descriptor acquire_lock_function = FUNCTION_ENTRY("acquireLock", acquire);
const napi_property_descriptor release_lock_function = FUNCTION_ENTRY("releaseLock", release);
