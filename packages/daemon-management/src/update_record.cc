// The transaction record: a small opaque file that the host keeps in a
// private directory. It is replaced only by an atomic rename of a fully
// flushed temporary file, so a crash leaves either the old bytes or the new
// ones under the record's name, never a mix; and it is removed only while
// it still holds the bytes the caller expects. A writer that died between
// creating its temporary file and the rename leaves that file behind; the
// next write or removal takes such files away, but only those that are
// exactly of the writer's making: named as it names them and private.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "calling_conventions.h"
#include "file_safety.h"
#include "full_io.h"
#include "registration.h"
#include "update_directory.h"
#include "darwin/darwin.h"

enum {
	RECORD_MAXIMUM = 16384,
	// One byte more than the largest record, so that a file that grew after
	// its status was taken shows up as too long instead of being cut.
	READ_BUFFER_SIZE = RECORD_MAXIMUM + 1,
	TEMPORARY_NAME_SIZE = 64,
	TEMPORARY_MODE = 0600,
	// ".transaction-", 16 lower-case hexadecimal digits, ".tmp"
	TEMPORARY_PREFIX_LENGTH = 13,
	TEMPORARY_DIGITS = 16,
	TEMPORARY_NAME_LENGTH = 33,
	READ_ARGUMENTS = 1,
	WRITE_ARGUMENTS = 2,
	REMOVE_ARGUMENTS = 2,
};

static const char record_name[] = "transaction.json";
static const char temporary_format[] = ".transaction-%08x%08x.tmp";
static const char temporary_prefix[] = ".transaction-";
static const char temporary_suffix[] = ".tmp";
// O_NONBLOCK: a named pipe put in the record's place must not hang the
// call; it opens at once and then fails the type check.
static const int record_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
static const int temporary_open_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

static int
open_record(int directory)
{
	return openat(directory, record_name, record_open_flags);
}

// A private regular file with one link and a size within the bounds. A
// second link would let whoever holds it see or change the record.
static int
record_usable(int descriptor, off_t minimum, off_t maximum, struct stat *status)
{
	if (fstat(descriptor, status) != 0)
		return 0;
	if (status->st_size < minimum || status->st_size > maximum)
		return 0;
	return private_regular_file(descriptor, status);
}

static int
read_bytes(int descriptor, char buffer[READ_BUFFER_SIZE], size_t *count)
{
	*count = 0;
	while (*count < READ_BUFFER_SIZE) {
		ssize_t got = read(descriptor, buffer + *count, READ_BUFFER_SIZE - *count);
		if (got == 0)
			return 1;
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return 0;
		}
		*count += (size_t)got;
	}
	return 1;
}

static int
record_buffer(napi_env env, napi_value value, void **data, size_t *length)
{
	return buffer_argument(env, value, data, length) && *length >= 1 && *length <= RECORD_MAXIMUM;
}

static napi_value
read_record(napi_env env, napi_callback_info info)
{
	napi_value argument, result;
	struct directory_record *directory;
	char bytes[READ_BUFFER_SIZE];
	struct stat status;
	size_t count = 0;
	int descriptor, whole;

	if (!arguments_exactly(env, info, READ_ARGUMENTS, &argument))
		return filesystem_failure(env);
	directory = revalidated_private_directory(env, argument);
	if (directory == NULL)
		return filesystem_failure(env);
	descriptor = open_record(directory->descriptor);
	if (descriptor == -1)
		return errno == ENOENT ? null_result(env, UPDATE_FILESYSTEM_FAILURE) : filesystem_failure(env);
	whole = record_usable(descriptor, 1, RECORD_MAXIMUM, &status) && read_bytes(descriptor, bytes, &count);
	close(descriptor);
	// A file that grew or shrank while it was read is not the record whose
	// status was judged.
	if (!whole || count > RECORD_MAXIMUM || (off_t)count != status.st_size)
		return filesystem_failure(env);
	if (napi_create_buffer_copy(env, count, bytes, NULL, &result) != napi_ok)
		return filesystem_failure(env);
	return result;
}

// An existing record that is not private, has another link, or is empty or
// oversized is left for the host to deal with, never replaced.
static int
existing_record_replaceable(int directory)
{
	struct stat status;
	int descriptor = open_record(directory);
	int usable;

	if (descriptor == -1)
		return errno == ENOENT;
	usable = record_usable(descriptor, 1, RECORD_MAXIMUM, &status);
	close(descriptor);
	return usable;
}

static void
temporary_name(char buffer[TEMPORARY_NAME_SIZE])
{
	uint32_t first = arc4random();
	uint32_t second = arc4random();
	snprintf(buffer, TEMPORARY_NAME_SIZE, temporary_format, (unsigned)first, (unsigned)second);
}

// 1 when name is one that temporary_name makes, and nothing else: no other
// case, length or ending.
static int
temporary_record_name(const char *name)
{
	if (strlen(name) != TEMPORARY_NAME_LENGTH || strncmp(name, temporary_prefix, TEMPORARY_PREFIX_LENGTH) != 0)
		return 0;
	for (int i = 0; i < TEMPORARY_DIGITS; i++) {
		char digit = name[TEMPORARY_PREFIX_LENGTH + i];
		if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
			return 0;
	}
	return strcmp(name + TEMPORARY_PREFIX_LENGTH + TEMPORARY_DIGITS, temporary_suffix) == 0;
}

// Removes one stale temporary file if it is checked like the record itself:
// a private regular file of ours with one link, looked at without following
// a link, opened the same way and still the entry of that name when it goes.
// Anything else of that name (another user's file, a link, a directory, a
// file others may read) is not ours to remove and stays.
static void
remove_stale_temporary(int directory, const char *name)
{
	struct stat looked, opened;
	int descriptor;

	if (fstatat(directory, name, &looked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(looked.st_mode))
		return;
	descriptor = openat(directory, name, record_open_flags);
	if (descriptor == -1)
		return;
	if (fstat(descriptor, &opened) == 0 && same_identity(&looked, &opened) &&
	    private_regular_file(descriptor, &opened) && still_named(directory, name, &opened))
		unlinkat(directory, name, 0);
	close(descriptor);
}

// Runs after the record's own rename or unlink and before the directory is
// flushed, so that one flush makes both durable. A file that cannot be
// removed does not fail the call: the record operation itself succeeded.
static void
remove_stale_temporaries(int directory)
{
	DIR *listing = open_listing(directory);
	struct dirent *entry;

	if (listing == NULL)
		return;
	while ((entry = readdir(listing)) != NULL) {
		if (temporary_record_name(entry->d_name))
			remove_stale_temporary(directory, entry->d_name);
	}
	closedir(listing);
}

// Writes and flushes the new bytes under a fresh name, then renames it over
// the record. Until the rename succeeds the old record is untouched, and the
// temporary name is taken away again on failure.
static int
replace_record(int directory, const unsigned char *content, size_t length)
{
	char name[TEMPORARY_NAME_SIZE];
	int descriptor, durable;

	temporary_name(name);
	descriptor = openat(directory, name, temporary_open_flags, TEMPORARY_MODE);
	if (descriptor == -1)
		return 0;
	if (!write_all(descriptor, content, length) || fsync(descriptor) != 0 ||
	    fcntl(descriptor, F_FULLFSYNC) != 0 ||
	    renameat(directory, name, directory, record_name) != 0) {
		close(descriptor);
		unlinkat(directory, name, 0);
		return 0;
	}
	remove_stale_temporaries(directory);
	durable = fsync(directory) == 0 && fcntl(descriptor, F_FULLFSYNC) == 0;
	close(descriptor);
	return durable;
}

static napi_value
write_record(napi_env env, napi_callback_info info)
{
	napi_value arguments[WRITE_ARGUMENTS];
	struct directory_record *directory;
	void *content = NULL;
	size_t length = 0;

	if (!arguments_exactly(env, info, WRITE_ARGUMENTS, arguments) ||
	    !record_buffer(env, arguments[1], &content, &length))
		return filesystem_failure(env);
	directory = revalidated_private_directory(env, arguments[0]);
	if (directory == NULL || !existing_record_replaceable(directory->descriptor))
		return filesystem_failure(env);
	if (!replace_record(directory->descriptor, (const unsigned char *)content, length))
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

static int
record_holds(int descriptor, const void *expected, size_t length, struct stat *status)
{
	char bytes[READ_BUFFER_SIZE];
	size_t count = 0;

	if (!record_usable(descriptor, (off_t)length, (off_t)length, status))
		return 0;
	if (!read_bytes(descriptor, bytes, &count))
		return 0;
	return count == length && memcmp(bytes, expected, length) == 0;
}

// Compares, checks that the name still leads to the compared file, unlinks
// and flushes; a record whose bytes differ is never removed.
static int
remove_compared_record(int directory, int descriptor, const void *expected, size_t length)
{
	struct stat opened;

	if (!record_holds(descriptor, expected, length, &opened))
		return 0;
	if (!still_named(directory, record_name, &opened))
		return 0;
	if (unlinkat(directory, record_name, 0) != 0)
		return 0;
	remove_stale_temporaries(directory);
	if (fsync(directory) != 0)
		return 0;
	return fcntl(descriptor, F_FULLFSYNC) == 0;
}

static napi_value
remove_record(napi_env env, napi_callback_info info)
{
	napi_value arguments[REMOVE_ARGUMENTS];
	struct directory_record *directory;
	void *expected = NULL;
	size_t length = 0;
	int descriptor, removed;

	if (!arguments_exactly(env, info, REMOVE_ARGUMENTS, arguments) ||
	    !record_buffer(env, arguments[1], &expected, &length))
		return filesystem_failure(env);
	directory = revalidated_private_directory(env, arguments[0]);
	if (directory == NULL)
		return filesystem_failure(env);
	descriptor = open_record(directory->descriptor);
	if (descriptor == -1)
		return filesystem_failure(env);
	removed = remove_compared_record(directory->descriptor, descriptor, expected, length);
	close(descriptor);
	if (!removed)
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

const napi_property_descriptor read_record_function = FUNCTION_ENTRY("readMacUpdateRecord", read_record);
const napi_property_descriptor remove_record_function = FUNCTION_ENTRY("removeMacUpdateRecord", remove_record);
const napi_property_descriptor write_record_function = FUNCTION_ENTRY("writeMacUpdateRecord", write_record);
