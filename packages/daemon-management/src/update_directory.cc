// Update directory handles. A handle pins one directory inode: its
// descriptor, the real path it was found at and its status when opened.
// Every use re-validates that pinned state, so no operation runs in a
// directory that was moved, replaced, given away or opened up since.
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
#include "registration.h"
#include "resolved_path.h"
#include "update_directory.h"

enum {
	OTHERS_WRITE = S_IWOTH,
	OPEN_ARGUMENTS = 2,
	HANDLE_ARGUMENTS = 1,
	INSPECT_ARGUMENTS = 2,
};

napi_value
filesystem_failure(napi_env env)
{
	return throw_failure(env, UPDATE_FILESYSTEM_FAILURE);
}

// The device goes through uint32_t before widening, so a negative dev_t prints as its unsigned
// 32-bit value (-1 becomes 4294967295). The longest text is 10 digits, a colon and 20 digits, 31
// bytes in all, so the 64-byte buffer is never truncated.
void
format_identity(const struct stat *status, char buffer[IDENTITY_BUFFER_SIZE])
{
	snprintf(buffer, IDENTITY_BUFFER_SIZE, "%llu:%llu",
	    (unsigned long long)(uint32_t)status->st_dev, (unsigned long long)status->st_ino);
}

// Identities are compared as text, so only strings produced by this formatting match;
// "0016777220:5" never equals "16777220:5".
int
identity_matches(const struct stat *status, const char *identity)
{
	char current[IDENTITY_BUFFER_SIZE];
	format_identity(status, current);
	return strcmp(current, identity) == 0;
}

int
identity_argument(napi_env env, napi_value value, char buffer[IDENTITY_BUFFER_SIZE])
{
	return string_argument(env, value, 1, buffer, IDENTITY_BUFFER_SIZE, NULL);
}

int
leaf_name_argument(napi_env env, napi_value value, char buffer[LEAF_BUFFER_SIZE])
{
	// Rejecting "." and "..", slashes, backslashes and colons means the name can only address an
	// entry directly beneath the descriptor it is used with.
	if (!string_argument(env, value, 1, buffer, LEAF_BUFFER_SIZE, NULL))
		return 0;
	if (strcmp(buffer, ".") == 0 || strcmp(buffer, "..") == 0)
		return 0;
	return strpbrk(buffer, "/\\:") == NULL;
}

static void
finalize(napi_env, void *data, void *)
{
	// close_directory may already have closed the descriptor and set it to -1, which is why it is
	// tested here rather than closed twice.
	struct directory_record *record = (struct directory_record *)data;
	if (record->descriptor != -1)
		close(record->descriptor);
	free(record);
}

// The pinned directory is still at its resolved path, with the same owner,
// not writable by others and, for a private handle, still private.
static int
still_pinned(const struct directory_record *record)
{
	// A closed handle fails here because its descriptor is -1. The private rule is checked again
	// on every use because the mode or ACL can change after opening.
	struct stat now;

	if (record->descriptor == -1 || !directory_still_at(record->resolved_path, &record->opening_status, &now))
		return 0;
	if (record->private_flag &&
	    ((now.st_mode & GROUP_AND_OTHER_BITS) != 0 || !no_extended_acl(record->descriptor)))
		return 0;
	return 1;
}

struct directory_record *
revalidated_directory(napi_env env, napi_value value)
{
	// A record comes back only after still_pinned passes, so every caller works with a directory
	// that is still at its resolved path.
	struct directory_record *record =
	    (struct directory_record *)tagged_record(env, value, &directory_tag);
	if (record == NULL || !still_pinned(record))
		return NULL;
	return record;
}

struct directory_record *
revalidated_private_directory(napi_env env, napi_value value)
{
	struct directory_record *record = revalidated_directory(env, value);
	// private_flag is fixed when the handle is opened, so a non-private handle never passes here,
	// even if its directory later becomes private.
	return record != NULL && record->private_flag ? record : NULL;
}

int
still_named(int directory, const char *name, const struct stat *expected)
{
	struct stat now;
	// Because the link is not followed, a symlink planted under the name is compared as itself and
	// fails the identity check.
	if (fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	return same_identity(&now, expected);
}

DIR *
open_listing(int directory)
{
	int duplicate = fcntl(directory, F_DUPFD_CLOEXEC, 0);
	DIR *listing;

	if (duplicate == -1)
		return NULL;
	// fdopendir takes over the duplicate only on success; on failure no DIR owns it, so it is
	// closed here.
	listing = fdopendir(duplicate);
	if (listing == NULL) {
		close(duplicate);
		return NULL;
	}
	// The duplicate shares its offset with the caller's descriptor, which an
	// earlier listing may have left at the end.
	rewinddir(listing);
	return listing;
}

// Owner is the effective user or root, nobody else may write it, and a
// private directory passes the private rule with root no longer enough.
static int
acceptable_directory(const struct directory_record *record)
{
	const struct stat *status = &record->opening_status;
	// These checks use the status taken at open time and run only once; later uses rely on
	// still_pinned.
	if (status->st_uid != geteuid() && status->st_uid != 0)
		return 0;
	if ((status->st_mode & OTHERS_WRITE) != 0)
		return 0;
	return !record->private_flag || private_object(record->descriptor, status);
}

static int
open_pinned(const char *path, struct directory_record *record)
{
	struct stat looked;

	// lstat rejects a symlink at the path. Comparing its identity with the fstat of the opened
	// descriptor fails the open when the directory is swapped between the two steps.
	if (lstat(path, &looked) != 0 || !S_ISDIR(looked.st_mode))
		return 0;
	if (!resolve_path(path, record->resolved_path, sizeof record->resolved_path))
		return 0;
	record->descriptor = open(record->resolved_path, DIRECTORY_OPEN_FLAGS);
	if (record->descriptor == -1)
		return 0;
	// On any failure the descriptor may still be open; open_directory closes it.
	if (fstat(record->descriptor, &record->opening_status) != 0)
		return 0;
	return same_identity(&looked, &record->opening_status) && acceptable_directory(record);
}

static int
wrap_directory(napi_env env, struct directory_record *record, napi_value *result)
{
	char identity[IDENTITY_BUFFER_SIZE];
	napi_value identity_value, path_value;

	// The identity text given to JavaScript is the same format that identity_matches later expects
	// back from the host.
	format_identity(&record->opening_status, identity);
	if (napi_create_string_utf8(env, identity, NAPI_AUTO_LENGTH, &identity_value) != napi_ok ||
	    napi_create_string_utf8(env, record->resolved_path, NAPI_AUTO_LENGTH, &path_value) != napi_ok)
		return 0;
	const napi_property_descriptor properties[] = {
		{ "identity", NULL, NULL, NULL, NULL, identity_value, napi_default, NULL },
		{ "path", NULL, NULL, NULL, NULL, path_value, napi_default, NULL },
	};
	return create_handle(env, &directory_tag, record, finalize, properties, COUNT_OF(properties), result);
}

static napi_value
open_directory(napi_env env, napi_callback_info info)
{
	napi_value arguments[OPEN_ARGUMENTS], result = NULL;
	char path[PATH_BUFFER_SIZE];
	int private_flag = 0;
	struct directory_record *record = NULL;

	// Only absolute paths are accepted; "tmp/x" fails before anything is opened.
	if (!arguments_exactly(env, info, OPEN_ARGUMENTS, arguments) ||
	    !string_argument(env, arguments[0], 1, path, sizeof path, NULL) || path[0] != '/' ||
	    !boolean_argument(env, arguments[1], &private_flag))
		return filesystem_failure(env);
	record = (struct directory_record *)calloc(1, sizeof *record);
	if (record == NULL)
		return filesystem_failure(env);
	// Starting at -1 tells the failure path below whether there is a descriptor to close.
	record->descriptor = -1;
	record->private_flag = private_flag;
	if (!open_pinned(path, record) || !wrap_directory(env, record, &result)) {
		if (record->descriptor != -1)
			close(record->descriptor);
		free(record);
		return filesystem_failure(env);
	}
	return result;
}

static napi_value
close_directory(napi_env env, napi_callback_info info)
{
	napi_value argument;
	struct directory_record *record;

	if (!arguments_exactly(env, info, HANDLE_ARGUMENTS, &argument))
		return filesystem_failure(env);
	record = (struct directory_record *)tagged_record(env, argument, &directory_tag);
	if (record == NULL)
		return filesystem_failure(env);
	// Setting -1 makes later calls fail revalidation and stops finalize from closing again. A
	// second close still returns undefined.
	if (record->descriptor != -1) {
		close(record->descriptor);
		record->descriptor = -1;
	}
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

static napi_value
inspect_directory(napi_env env, napi_callback_info info)
{
	napi_value arguments[INSPECT_ARGUMENTS];
	char name[LEAF_BUFFER_SIZE], identity[IDENTITY_BUFFER_SIZE];
	struct directory_record *record;
	struct stat status;

	if (!arguments_exactly(env, info, INSPECT_ARGUMENTS, arguments) || !leaf_name_argument(env, arguments[1], name))
		return filesystem_failure(env);
	record = revalidated_directory(env, arguments[0]);
	if (record == NULL)
		return filesystem_failure(env);
	// The entry is not followed, so a symlink is seen as a link and is refused by the directory
	// check below.
	if (fstatat(record->descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
		// A missing name gives null, so the host can tell an absent entry from an unsafe one. A
		// file, a link or any other error throws.
		if (errno == ENOENT)
			return null_result(env, UPDATE_FILESYSTEM_FAILURE);
		return filesystem_failure(env);
	}
	if (!S_ISDIR(status.st_mode))
		return filesystem_failure(env);
	format_identity(&status, identity);
	return string_result(env, identity, UPDATE_FILESYSTEM_FAILURE);
}

static napi_value
sync_directory(napi_env env, napi_callback_info info)
{
	napi_value argument;
	struct directory_record *record;

	if (!arguments_exactly(env, info, HANDLE_ARGUMENTS, &argument))
		return filesystem_failure(env);
	record = revalidated_directory(env, argument);
	// fsync on the directory descriptor flushes its entries, such as a rename done beneath it.
	if (record == NULL || fsync(record->descriptor) != 0)
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

const napi_property_descriptor open_directory_function =
    FUNCTION_ENTRY("openMacUpdateDirectory", open_directory);
const napi_property_descriptor close_directory_function =
    FUNCTION_ENTRY("closeMacUpdateDirectory", close_directory);
const napi_property_descriptor sync_directory_function =
    FUNCTION_ENTRY("syncMacUpdateDirectory", sync_directory);
const napi_property_descriptor inspect_directory_function =
    FUNCTION_ENTRY("inspectMacUpdateDirectory", inspect_directory);
