// Putting a tree into place in one atomic rename: swapping two directory
// entries, or moving one to a name that must still be free. Both re-check
// the identities the caller saw before renaming, and look at the names
// again afterwards, since another process may replace an entry between the
// check and the rename; the caller then gets an error, never a success for
// a swap or move of directories it did not name.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "calling_conventions.h"
#include "file_safety.h"
#include "registration.h"
#include "update_directory.h"
#include "darwin/darwin.h"

enum {
	EXCHANGE_ARGUMENTS = 6,
	PUBLISH_ARGUMENTS = 5,
};

static const char failed_swap_format[] = "macOS application replacement failed: %s (%d).\n";

// One of the entries an exchange or publication acts on.
struct named_entry {
	struct directory_record *directory;
	char name[LEAF_BUFFER_SIZE];
	char identity[IDENTITY_BUFFER_SIZE];
	struct stat looked;
};

static int
look_at_directory(struct named_entry *entry)
{
	if (fstatat(entry->directory->descriptor, entry->name, &entry->looked, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	return S_ISDIR(entry->looked.st_mode);
}

static int
exchange_arguments(napi_env env, napi_callback_info info, struct named_entry *first, struct named_entry *second)
{
	napi_value arguments[EXCHANGE_ARGUMENTS];

	if (!arguments_exactly(env, info, EXCHANGE_ARGUMENTS, arguments) ||
	    !leaf_name_argument(env, arguments[1], first->name) || !leaf_name_argument(env, arguments[4], second->name) ||
	    !identity_argument(env, arguments[2], first->identity) ||
	    !identity_argument(env, arguments[5], second->identity))
		return 0;
	first->directory = revalidated_directory(env, arguments[0]);
	second->directory = revalidated_directory(env, arguments[3]);
	return first->directory != NULL && second->directory != NULL && second->directory->private_flag;
}

// Two different directories on one device, each with the identity the
// caller expects.
static int
exchangeable(struct named_entry *first, struct named_entry *second)
{
	if (!look_at_directory(first) || !look_at_directory(second))
		return 0;
	if (first->looked.st_dev != second->looked.st_dev || first->looked.st_ino == second->looked.st_ino)
		return 0;
	return identity_matches(&first->looked, first->identity) &&
	    identity_matches(&second->looked, second->identity);
}

static void
report_failed_swap(int error)
{
	fprintf(stderr, failed_swap_format, strerror(error), error);
}

static napi_value
exchange_directories(napi_env env, napi_callback_info info)
{
	struct named_entry first, second;

	memset(&first, 0, sizeof first);
	memset(&second, 0, sizeof second);
	if (!exchange_arguments(env, info, &first, &second) || !exchangeable(&first, &second))
		return filesystem_failure(env);
	if (renameatx_np(first.directory->descriptor, first.name,
	        second.directory->descriptor, second.name, RENAME_SWAP) != 0) {
		report_failed_swap(errno);
		return filesystem_failure(env);
	}
	// The swap stands even when these fail; the host reads the names'
	// identities afterwards to learn where things are.
	if (!still_named(first.directory->descriptor, first.name, &second.looked) ||
	    !still_named(second.directory->descriptor, second.name, &first.looked))
		return filesystem_failure(env);
	if (fsync(first.directory->descriptor) != 0 || fsync(second.directory->descriptor) != 0)
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

static int
publish_arguments(napi_env env, napi_callback_info info, struct named_entry *destination, struct named_entry *source)
{
	napi_value arguments[PUBLISH_ARGUMENTS];

	if (!arguments_exactly(env, info, PUBLISH_ARGUMENTS, arguments) ||
	    !leaf_name_argument(env, arguments[1], destination->name) || !leaf_name_argument(env, arguments[3], source->name) ||
	    !identity_argument(env, arguments[4], source->identity))
		return 0;
	destination->directory = revalidated_directory(env, arguments[0]);
	source->directory = revalidated_directory(env, arguments[2]);
	return destination->directory != NULL && source->directory != NULL && source->directory->private_flag;
}

// The handles are two different directories on one device, and the source
// entry is a directory of the effective user with the expected identity.
static int
publishable(struct named_entry *destination, struct named_entry *source)
{
	const struct stat *to = &destination->directory->opening_status;
	const struct stat *from = &source->directory->opening_status;

	if (to->st_dev != from->st_dev || to->st_ino == from->st_ino)
		return 0;
	if (!look_at_directory(source) || source->looked.st_uid != geteuid())
		return 0;
	return identity_matches(&source->looked, source->identity);
}

static napi_value
publish_directory(napi_env env, napi_callback_info info)
{
	struct named_entry destination, source;

	memset(&destination, 0, sizeof destination);
	memset(&source, 0, sizeof source);
	if (!publish_arguments(env, info, &destination, &source) || !publishable(&destination, &source))
		return filesystem_failure(env);
	// RENAME_EXCL: whatever already has the new name, even a dangling link,
	// stays and the move fails.
	if (renameatx_np(source.directory->descriptor, source.name,
	        destination.directory->descriptor, destination.name, RENAME_EXCL) != 0)
		return filesystem_failure(env);
	if (!still_named(destination.directory->descriptor, destination.name, &source.looked))
		return filesystem_failure(env);
	if (fsync(destination.directory->descriptor) != 0 || fsync(source.directory->descriptor) != 0)
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

const napi_property_descriptor exchange_directories_function =
    FUNCTION_ENTRY("exchangeMacUpdateDirectories", exchange_directories);
const napi_property_descriptor publish_directory_function =
    FUNCTION_ENTRY("publishMacUpdateDirectory", publish_directory);
