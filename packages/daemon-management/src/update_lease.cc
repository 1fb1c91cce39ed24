// Installation lease: a never-waiting flock lock on an empty lock file that
// lives beside the installed bundle, so that processes of different users can
// coordinate their work on one bundle, and an exclusive lease can cross an
// exec without ever being free. The lock file is trusted only while its name,
// its directory's path and its own status still describe what was locked.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "calling_conventions.h"
#include "file_safety.h"
#include "registration.h"
#include "resolved_path.h"

#define LEASE_FAILURE "The macOS installation lease could not be acquired safely."
#define LEASE_UNOWNED_CODE "MAC_UPDATE_LEASE_UNOWNED"
#define LEASE_UNOWNED_MESSAGE "The macOS installation bundle is owned by another user and has no installation lock."
#define LOCK_NAME_FORMAT ".%s.installation.lock"

enum {
	LEASE_PATH_SIZE = 1024,        /* bundle and directory paths of up to 1023 bytes */
	LOCK_NAME_SIZE = 256,          /* the lock name, up to 255 bytes */
	BUNDLE_NAME_MAXIMUM = 236,     /* leaves room for the 19 bytes the lock name adds */
	LOCK_FILE_MODE = 0644,
	PERMISSION_BITS = 07777,
	FIRST_INHERITED_DESCRIPTOR = 3,
	EXEC_REGISTRY_FIRST_CAPACITY = 4,
	ACQUIRE_ARGUMENTS = 2,
	HANDLE_ARGUMENTS = 1,
};

static const double smallest_descriptor = 3.0;
static const double largest_descriptor = 2147483647.0;
static const int lock_open_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
static const int lock_create_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

struct lease_record {
	int lock_descriptor;
	int directory_descriptor;
	int exec_descriptor;
	int exclusive;
	char directory_path[LEASE_PATH_SIZE];
	char lock_name[LOCK_NAME_SIZE];
	struct stat lock_status;
	struct stat directory_status;
};

enum lease_mode { LEASE_ACQUISITION, LEASE_ADOPTION };

// How a step of obtaining a lease ended: go on, give the caller null, or
// throw one of the two errors.
enum lease_outcome { LEASE_PROCEED, LEASE_BUSY, LEASE_FAILED, LEASE_UNOWNED };

// What one call was asked for and what it found on the way; it lives on the
// stack of that call only.
struct lease_request {
	enum lease_mode mode;
	char path[LEASE_PATH_SIZE];
	const char *parent;
	const char *bundle_name;
	int exclusive;
	int passed_descriptor;
	uid_t expected_owner;
	int bundle_present;
	struct stat bundle_status;
	int replaced;
};

// The exec descriptors of every live lease of this process, whichever
// thread or environment prepared them. Adoption must refuse those numbers:
// adopting one would close a descriptor that a lease still records, and that
// lease would later close whatever file had been given the number since.
// Recursive, because a finalizer may run on the thread that holds it.
struct exec_registry {
	pthread_once_t once;
	pthread_mutex_t lock;
	int *descriptors;
	size_t count;
	size_t capacity;
};

static struct exec_registry exec_registry = { PTHREAD_ONCE_INIT, {}, NULL, 0, 0 };

static void
make_exec_registry_lock(void)
{
	pthread_mutexattr_t attributes;

	pthread_mutexattr_init(&attributes);
	pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&exec_registry.lock, &attributes);
	pthread_mutexattr_destroy(&attributes);
}

static void
lock_exec_registry(void)
{
	pthread_once(&exec_registry.once, make_exec_registry_lock);
	pthread_mutex_lock(&exec_registry.lock);
}

static void
unlock_exec_registry(void)
{
	pthread_mutex_unlock(&exec_registry.lock);
}

// Callers hold the registry lock in the three functions below.
static int
exec_registry_holds(int descriptor)
{
	for (size_t i = 0; i < exec_registry.count; i++)
		if (exec_registry.descriptors[i] == descriptor)
			return 1;
	return 0;
}

static int
exec_registry_add(int descriptor)
{
	if (exec_registry.count == exec_registry.capacity) {
		size_t capacity = exec_registry.capacity == 0 ? (size_t)EXEC_REGISTRY_FIRST_CAPACITY : 2 * exec_registry.capacity;
		int *grown = (int *)realloc(exec_registry.descriptors, capacity * sizeof *grown);
		if (grown == NULL)
			return 0;
		exec_registry.descriptors = grown;
		exec_registry.capacity = capacity;
	}
	exec_registry.descriptors[exec_registry.count++] = descriptor;
	return 1;
}

static void
exec_registry_remove(int descriptor)
{
	for (size_t i = 0; i < exec_registry.count; i++) {
		if (exec_registry.descriptors[i] == descriptor) {
			exec_registry.descriptors[i] = exec_registry.descriptors[--exec_registry.count];
			return;
		}
	}
}

static napi_value
lease_failure(napi_env env)
{
	return throw_failure(env, LEASE_FAILURE);
}

static void
close_field(int *descriptor)
{
	if (*descriptor >= 0) {
		close(*descriptor);
		*descriptor = -1;
	}
}

// The number leaves the registry only together with its close, so that no
// adoption in between can take it for a free descriptor.
static void
close_exec_descriptor(struct lease_record *record)
{
	lock_exec_registry();
	if (record->exec_descriptor >= 0)
		exec_registry_remove(record->exec_descriptor);
	close_field(&record->exec_descriptor);
	unlock_exec_registry();
}

static void
release_lease_descriptors(struct lease_record *record)
{
	close_exec_descriptor(record);
	close_field(&record->lock_descriptor);
	close_field(&record->directory_descriptor);
}

static void
finalize_lease(napi_env, void *data, void *)
{
	struct lease_record *record = (struct lease_record *)data;
	release_lease_descriptors(record);
	free(record);
}

// The lock name still names the locked file, and that file is still the
// empty, single-link, 0644 file of its original owner without extended ACL
// entries. Anything else means someone has tampered with the lease's file.
static int
lease_still_stands(const struct lease_record *record)
{
	struct stat directory_now, named, opened;

	if (record->lock_descriptor < 0 || record->directory_descriptor < 0)
		return 0;
	if (!directory_still_at(record->directory_path, &record->directory_status, &directory_now))
		return 0;
	if (fstatat(record->directory_descriptor, record->lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !same_identity(&named, &record->lock_status))
		return 0;
	if (fstat(record->lock_descriptor, &opened) != 0 || !same_identity(&opened, &named))
		return 0;
	if (!S_ISREG(opened.st_mode) || (opened.st_mode & PERMISSION_BITS) != LOCK_FILE_MODE)
		return 0;
	if (opened.st_uid != record->lock_status.st_uid || opened.st_nlink != 1 || opened.st_size != 0)
		return 0;
	return no_extended_acl(record->lock_descriptor);
}

// A descriptor number handed over across an exec: an integral number of 3 or
// more that is open, was made inheritable on purpose, and is not the exec
// descriptor of a live lease of this very process (the caller holds the
// registry lock).
static int
inherited_descriptor(napi_env env, napi_value value, int *descriptor)
{
	double number = 0;
	int flags;

	if (!number_argument(env, value, &number))
		return 0;
	if (isnan(number) || isinf(number) || number < smallest_descriptor ||
	    number > largest_descriptor || floor(number) != number)
		return 0;
	*descriptor = (int)number;
	flags = fcntl(*descriptor, F_GETFD);
	if (flags == -1 || (flags & FD_CLOEXEC) != 0)
		return 0;
	return !exec_registry_holds(*descriptor);
}

// Splits the bundle path at its last slash into the parent path and the
// bundle name; the parent of "/name" is the root directory.
static int
split_bundle_path(struct lease_request *request)
{
	char *slash = strrchr(request->path, '/');
	size_t length;

	request->bundle_name = slash + 1;
	length = strlen(request->bundle_name);
	if (length < 1 || length > BUNDLE_NAME_MAXIMUM)
		return 0;
	if (strcmp(request->bundle_name, ".") == 0 || strcmp(request->bundle_name, "..") == 0)
		return 0;
	*slash = '\0';
	request->parent = slash == request->path ? "/" : request->path;
	return 1;
}

static int
read_request(napi_env env, napi_callback_info info, struct lease_request *request)
{
	napi_value arguments[ACQUIRE_ARGUMENTS];

	if (!arguments_exactly(env, info, ACQUIRE_ARGUMENTS, arguments))
		return 0;
	if (!string_argument(env, arguments[0], 1, request->path, sizeof request->path, NULL) ||
	    request->path[0] != '/')
		return 0;
	if (request->mode == LEASE_ACQUISITION) {
		if (!boolean_argument(env, arguments[1], &request->exclusive))
			return 0;
	} else {
		if (!inherited_descriptor(env, arguments[1], &request->passed_descriptor))
			return 0;
		request->exclusive = 1;
	}
	return split_bundle_path(request);
}

static int
open_parent(struct lease_record *record, const char *parent)
{
	if (!resolve_path(parent, record->directory_path, sizeof record->directory_path))
		return 0;
	record->directory_descriptor = open(record->directory_path, DIRECTORY_OPEN_FLAGS);
	if (record->directory_descriptor < 0 ||
	    fstat(record->directory_descriptor, &record->directory_status) != 0)
		return 0;
	return (record->directory_status.st_mode & S_IWOTH) == 0;
}

// The bundle's owner decides who owns the lock file. Only an exclusive
// acquisition may work on a bundle that is not there yet.
static int
check_bundle(const struct lease_record *record, struct lease_request *request)
{
	if (fstatat(record->directory_descriptor, request->bundle_name, &request->bundle_status,
	        AT_SYMLINK_NOFOLLOW) == 0) {
		if (!S_ISDIR(request->bundle_status.st_mode))
			return 0;
		request->bundle_present = 1;
		request->expected_owner = request->bundle_status.st_uid;
		return 1;
	}
	if (errno != ENOENT || request->mode != LEASE_ACQUISITION || !request->exclusive)
		return 0;
	request->bundle_present = 0;
	request->expected_owner = geteuid();
	return 1;
}

// The bundle found before the lock was taken is still the one there, or
// still absent: a bundle swapped meanwhile is not the one this lease covers.
static int
bundle_unchanged(const struct lease_record *record, const struct lease_request *request)
{
	struct stat now;

	if (fstatat(record->directory_descriptor, request->bundle_name, &now, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT && !request->bundle_present;
	return request->bundle_present && same_identity(&now, &request->bundle_status);
}

static int
open_lock_file(const struct lease_record *record)
{
	int descriptor;
	do
		descriptor = openat(record->directory_descriptor, record->lock_name, lock_open_flags);
	while (descriptor < 0 && errno == EINTR);
	return descriptor;
}

// A fresh lock file is made durable before anyone can rely on it; fchmod
// undoes whatever the process umask took away from 0644. Losing the O_EXCL
// race to another process only means opening the winner's file.
static int
create_lock_file(struct lease_record *record)
{
	record->lock_descriptor = openat(record->directory_descriptor, record->lock_name,
	    lock_create_flags, LOCK_FILE_MODE);
	if (record->lock_descriptor < 0) {
		if (errno != EEXIST)
			return 0;
		record->lock_descriptor = open_lock_file(record);
		return record->lock_descriptor >= 0;
	}
	return fchmod(record->lock_descriptor, LOCK_FILE_MODE) == 0 &&
	    fsync(record->lock_descriptor) == 0 && fsync(record->directory_descriptor) == 0;
}

static enum lease_outcome
obtain_lock_descriptor(struct lease_record *record, const struct lease_request *request)
{
	if (request->mode == LEASE_ADOPTION) {
		record->lock_descriptor = fcntl(request->passed_descriptor, F_DUPFD_CLOEXEC,
		    FIRST_INHERITED_DESCRIPTOR);
		return record->lock_descriptor >= 0 ? LEASE_PROCEED : LEASE_FAILED;
	}
	record->lock_descriptor = open_lock_file(record);
	if (record->lock_descriptor >= 0)
		return LEASE_PROCEED;
	if (errno != ENOENT)
		return LEASE_FAILED;
	// Another user's bundle without a lock file: this process may not create
	// the file in that user's name, and a shared caller is told why.
	if (request->expected_owner != geteuid())
		return request->exclusive ? LEASE_FAILED : LEASE_UNOWNED;
	return create_lock_file(record) ? LEASE_PROCEED : LEASE_FAILED;
}

static enum lease_outcome
lock_and_confirm(struct lease_record *record, const struct lease_request *request)
{
	if (lock_without_waiting(record->lock_descriptor, record->exclusive ? LOCK_EX : LOCK_SH) != 0) {
		if (request->mode == LEASE_ACQUISITION && errno == EWOULDBLOCK)
			return LEASE_BUSY;
		return LEASE_FAILED;
	}
	if (!lease_still_stands(record) || !bundle_unchanged(record, request))
		return LEASE_FAILED;
	return LEASE_PROCEED;
}

// A lock file of someone other than the bundle's owner may have been planted
// to steer or block the lease. The bundle's owner removes it, but only while
// holding it exclusively and only when the name still means that file, so a
// lease that someone still holds on it is never broken.
static enum lease_outcome
replace_stale(struct lease_record *record, struct lease_request *request)
{
	struct stat named;

	if (request->mode == LEASE_ADOPTION || request->replaced || geteuid() != request->expected_owner)
		return LEASE_FAILED;
	if (lock_without_waiting(record->lock_descriptor, LOCK_EX) != 0)
		return errno == EWOULDBLOCK ? LEASE_BUSY : LEASE_FAILED;
	if (fstatat(record->directory_descriptor, record->lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !same_identity(&named, &record->lock_status))
		return LEASE_FAILED;
	if (unlinkat(record->directory_descriptor, record->lock_name, 0) != 0 ||
	    fsync(record->directory_descriptor) != 0)
		return LEASE_FAILED;
	close_field(&record->lock_descriptor);
	request->replaced = 1;
	return LEASE_PROCEED;
}

static enum lease_outcome
obtain_lease(struct lease_record *record, struct lease_request *request)
{
	enum lease_outcome outcome;
	int written;

	if (!open_parent(record, request->parent) || !check_bundle(record, request))
		return LEASE_FAILED;
	written = snprintf(record->lock_name, sizeof record->lock_name, LOCK_NAME_FORMAT, request->bundle_name);
	if (written < 0 || (size_t)written >= sizeof record->lock_name)
		return LEASE_FAILED;
	// At most two rounds: a stale file is replaced once per call.
	for (;;) {
		outcome = obtain_lock_descriptor(record, request);
		if (outcome != LEASE_PROCEED)
			return outcome;
		if (fstat(record->lock_descriptor, &record->lock_status) != 0 || !lease_still_stands(record))
			return LEASE_FAILED;
		if (record->lock_status.st_uid == request->expected_owner)
			return lock_and_confirm(record, request);
		outcome = replace_stale(record, request);
		if (outcome != LEASE_PROCEED)
			return outcome;
	}
}

static struct lease_record *
allocate_record(int exclusive)
{
	struct lease_record *record = (struct lease_record *)calloc(1, sizeof *record);
	if (record == NULL)
		return NULL;
	record->lock_descriptor = -1;
	record->directory_descriptor = -1;
	record->exec_descriptor = -1;
	record->exclusive = exclusive;
	return record;
}

static napi_value
acquire_internal(napi_env env, napi_callback_info info, enum lease_mode mode)
{
	struct lease_request request = {};
	struct lease_record *record;
	enum lease_outcome outcome;
	napi_value handle;

	request.mode = mode;
	if (!read_request(env, info, &request))
		return lease_failure(env);
	record = allocate_record(request.exclusive);
	if (record == NULL)
		return lease_failure(env);
	outcome = obtain_lease(record, &request);
	if (outcome == LEASE_PROCEED) {
		if (create_handle(env, &lease_tag, record, finalize_lease, NULL, 0, &handle)) {
			// The lease now lives on its own close-on-exec duplicate.
			if (mode == LEASE_ADOPTION)
				close(request.passed_descriptor);
			return handle;
		}
		outcome = LEASE_FAILED;
	}
	release_lease_descriptors(record);
	free(record);
	if (outcome == LEASE_BUSY)
		return null_result(env, LEASE_FAILURE);
	if (outcome == LEASE_UNOWNED) {
		napi_throw_error(env, LEASE_UNOWNED_CODE, LEASE_UNOWNED_MESSAGE);
		return NULL;
	}
	return lease_failure(env);
}

static napi_value
acquire_lease(napi_env env, napi_callback_info info)
{
	return acquire_internal(env, info, LEASE_ACQUISITION);
}

// The registry stays locked for the whole adoption, so that no other thread
// can cancel a lease and prepare another under the passed number between
// the check and the close of that number.
static napi_value
adopt_lease(napi_env env, napi_callback_info info)
{
	napi_value result;

	lock_exec_registry();
	result = acquire_internal(env, info, LEASE_ADOPTION);
	unlock_exec_registry();
	return result;
}

static struct lease_record *
lease_argument(napi_env env, napi_callback_info info)
{
	napi_value argument;

	if (!arguments_exactly(env, info, HANDLE_ARGUMENTS, &argument))
		return NULL;
	return (struct lease_record *)tagged_record(env, argument, &lease_tag);
}

// The duplicate shares the open file description that carries the lock, so
// a program that inherits it across an exec holds the lease from the first
// instruction on. It is the one descriptor here left without close-on-exec.
static napi_value
prepare_exec(napi_env env, napi_callback_info info)
{
	struct lease_record *record = lease_argument(env, info);

	if (record == NULL || !record->exclusive || !lease_still_stands(record) || record->exec_descriptor != -1)
		return lease_failure(env);
	lock_exec_registry();
	record->exec_descriptor = fcntl(record->lock_descriptor, F_DUPFD, FIRST_INHERITED_DESCRIPTOR);
	if (record->exec_descriptor >= 0 && !exec_registry_add(record->exec_descriptor))
		close_field(&record->exec_descriptor);
	unlock_exec_registry();
	if (record->exec_descriptor < 0) {
		record->exec_descriptor = -1;
		return lease_failure(env);
	}
	return int32_result(env, record->exec_descriptor, LEASE_FAILURE);
}

static napi_value
cancel_exec(napi_env env, napi_callback_info info)
{
	struct lease_record *record = lease_argument(env, info);

	if (record == NULL)
		return lease_failure(env);
	close_exec_descriptor(record);
	return undefined_result(env, LEASE_FAILURE);
}

static napi_value
close_lease(napi_env env, napi_callback_info info)
{
	struct lease_record *record = lease_argument(env, info);

	if (record == NULL)
		return lease_failure(env);
	release_lease_descriptors(record);
	return undefined_result(env, LEASE_FAILURE);
}

static napi_value
validate(napi_env env, napi_callback_info info)
{
	struct lease_record *record = lease_argument(env, info);

	if (record == NULL || !lease_still_stands(record))
		return lease_failure(env);
	return undefined_result(env, LEASE_FAILURE);
}

const napi_property_descriptor acquire_lease_function = FUNCTION_ENTRY("acquireMacUpdateLease", acquire_lease);
const napi_property_descriptor adopt_lease_function = FUNCTION_ENTRY("adoptMacUpdateLease", adopt_lease);
const napi_property_descriptor prepare_exec_function = FUNCTION_ENTRY("prepareMacUpdateLeaseExec", prepare_exec);
const napi_property_descriptor cancel_exec_function = FUNCTION_ENTRY("cancelMacUpdateLeaseExec", cancel_exec);
const napi_property_descriptor close_lease_function = FUNCTION_ENTRY("releaseMacUpdateLease", close_lease);
const napi_property_descriptor validate_lease_function = FUNCTION_ENTRY("validateMacUpdateLease", validate);
