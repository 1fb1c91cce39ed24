// Flushing and removing whole trees beneath a private directory handle.
// The walkers never follow a symbolic link and never act on an entry that
// was replaced while they worked: every open is compared by device and
// inode with the look before it, and every unlink is preceded by a second
// look. All work happens relative to descriptors of directories already
// verified, so a subdirectory swapped for a link to somewhere else can make
// the call fail but cannot lead it out of the tree. Nor do they cross into
// another mount: a directory mounted inside the tree (a bind mount of
// something outside it keeps the same device) is refused before anything
// beneath it is touched.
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
#include "registration.h"
#include "update_directory.h"
#include "darwin/darwin.h"
#include "tree_limits.h"

enum {
	TREE_ARGUMENTS = 3,
	REMOVE_EMPTY_ARGUMENTS = 3,
	FDINFO_PATH_SIZE = 64,
	FDINFO_SIZE = 4096,
};

// Where statx cannot name the mount, the kernel's description of the open
// descriptor still does.
static const char fdinfo_format[] = "/proc/self/fdinfo/%d";
static const char fdinfo_mount_key[] = "\nmnt_id:";

// O_NONBLOCK keeps an entry that turned into a named pipe between the look
// and the open from blocking the walk; the identity check then refuses it.
static const int entry_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

static int sync_tree_contents(int directory, int depth, uint32_t *count, uint64_t *sum);
static int remove_tree_contents(int directory, int depth, uint32_t *count);

static int
mount_from_fdinfo(int descriptor, uint64_t *mount)
{
	char path[FDINFO_PATH_SIZE], text[FDINFO_SIZE];
	const char *key;
	char *end;
	ssize_t got;
	int info;

	snprintf(path, sizeof path, fdinfo_format, descriptor);
	info = open(path, O_RDONLY | O_CLOEXEC);
	if (info == -1)
		return 0;
	do
		got = read(info, text, sizeof text - 1);
	while (got < 0 && errno == EINTR);
	close(info);
	if (got <= 0)
		return 0;
	text[got] = '\0';
	key = strstr(text, fdinfo_mount_key);
	if (key == NULL)
		return 0;
	key += strlen(fdinfo_mount_key);
	errno = 0;
	*mount = strtoull(key, &end, 10);
	return errno == 0 && end != key && *end == '\n';
}

// The mount that the descriptor's object lies on.
static int
mount_of(int descriptor, uint64_t *mount)
{
	struct statx status;

	if (statx(descriptor, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) == 0 &&
	    (status.stx_mask & STATX_MNT_ID) != 0) {
		*mount = status.stx_mnt_id;
		return 1;
	}
	return mount_from_fdinfo(descriptor, mount);
}

// 1 when child lies on the mount of its parent directory, so it is not the
// root of another mount. Devices alone cannot tell: a bind mount of a
// directory of the same file system keeps the device.
static int
on_same_mount(int parent, int child)
{
	uint64_t parent_mount, child_mount;

	return mount_of(parent, &parent_mount) && mount_of(child, &child_mount) &&
	    parent_mount == child_mount;
}

static int
dot_or_dot_dot(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

static int
flush_file(int descriptor, const struct stat *opened, uint64_t *sum)
{
	if (opened->st_nlink != 1 || opened->st_size < 0)
		return 0;
	if ((uint64_t)opened->st_size > TREE_BYTE_LIMIT - *sum)
		return 0;
	*sum += (uint64_t)opened->st_size;
	return fsync(descriptor) == 0;
}

// One name of a directory being flushed. Links are skipped, not followed;
// pipes, sockets and devices have no place in a bundle and fail the call.
static int
sync_entry(int directory, const char *name, int depth, uint32_t *count, uint64_t *sum)
{
	struct stat looked, opened;
	int descriptor, ok;

	if (fstatat(directory, name, &looked, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	if (S_ISLNK(looked.st_mode))
		return 1;
	if (!S_ISDIR(looked.st_mode) && !S_ISREG(looked.st_mode))
		return 0;
	if (looked.st_uid != geteuid())
		return 0;
	descriptor = openat(directory, name,
	    S_ISDIR(looked.st_mode) ? entry_open_flags | O_DIRECTORY : entry_open_flags);
	if (descriptor == -1)
		return 0;
	ok = fstat(descriptor, &opened) == 0 && same_identity(&looked, &opened) &&
	    on_same_mount(directory, descriptor);
	if (ok && S_ISDIR(looked.st_mode))
		ok = sync_tree_contents(descriptor, depth + 1, count, sum);
	else if (ok)
		ok = flush_file(descriptor, &opened, sum);
	close(descriptor);
	return ok;
}

// Where a walker stands: the directory being listed, its depth and the
// budgets spent so far (sum only while flushing).
struct walk {
	int directory;
	int depth;
	uint32_t *count;
	uint64_t *sum;
};

// Calls visit for every name the listing delivers but "." and "..",
// counting each against the name budget; stops at the first failure.
static int
each_entry(const struct walk *walk, int (*visit)(const struct walk *, const char *))
{
	struct dirent *entry;
	DIR *listing = open_listing(walk->directory);
	int ok = 1;

	if (listing == NULL)
		return 0;
	for (;;) {
		errno = 0;
		entry = readdir(listing);
		if (entry == NULL) {
			ok = errno == 0;
			break;
		}
		if (dot_or_dot_dot(entry->d_name))
			continue;
		if (++*walk->count > TREE_NAME_LIMIT || !visit(walk, entry->d_name)) {
			ok = 0;
			break;
		}
	}
	closedir(listing);
	return ok;
}

static int
sync_visit(const struct walk *walk, const char *name)
{
	return sync_entry(walk->directory, name, walk->depth, walk->count, walk->sum);
}

// Flushes every regular file and directory below, each directory after its
// contents, and the directory itself last.
static int
sync_tree_contents(int directory, int depth, uint32_t *count, uint64_t *sum)
{
	const struct walk walk = { directory, depth, count, sum };

	if (depth > TREE_DEPTH_LIMIT)
		return 0;
	return each_entry(&walk, sync_visit) && fsync(directory) == 0;
}

static int
remove_subdirectory(int directory, const char *name, const struct stat *looked, int depth, uint32_t *count)
{
	struct stat opened;
	int descriptor = openat(directory, name, DIRECTORY_OPEN_FLAGS);
	int ok;

	if (descriptor == -1)
		return 0;
	ok = fstat(descriptor, &opened) == 0 && same_identity(looked, &opened) &&
	    on_same_mount(directory, descriptor) && remove_tree_contents(descriptor, depth + 1, count);
	close(descriptor);
	return ok;
}

// One name of a directory being emptied. A link is unlinked itself; its
// target is never looked at. The second look keeps an entry that was swapped
// in while its subtree was walked from being removed in its place.
static int
remove_entry(int directory, const char *name, int depth, uint32_t *count)
{
	struct stat looked;

	if (fstatat(directory, name, &looked, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	if (S_ISDIR(looked.st_mode) && !remove_subdirectory(directory, name, &looked, depth, count))
		return 0;
	if (!still_named(directory, name, &looked))
		return 0;
	return unlinkat(directory, name, S_ISDIR(looked.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

static int
remove_visit(const struct walk *walk, const char *name)
{
	return remove_entry(walk->directory, name, walk->depth, walk->count);
}

// Empties the directory, then flushes it. A name that the listing does not
// deliver stays, and the removal of this directory by the caller then fails.
static int
remove_tree_contents(int directory, int depth, uint32_t *count)
{
	const struct walk walk = { directory, depth, count, NULL };

	if (depth > TREE_DEPTH_LIMIT)
		return 0;
	return each_entry(&walk, remove_visit) && fsync(directory) == 0;
}

struct tree_call {
	struct directory_record *parent;
	char name[LEAF_BUFFER_SIZE];
	char identity[IDENTITY_BUFFER_SIZE];
	struct stat looked;
	int descriptor;
};

static int
tree_arguments(napi_env env, napi_callback_info info, struct tree_call *call)
{
	napi_value arguments[TREE_ARGUMENTS];

	call->descriptor = -1;
	if (!arguments_exactly(env, info, TREE_ARGUMENTS, arguments) ||
	    !leaf_name_argument(env, arguments[1], call->name) || !identity_argument(env, arguments[2], call->identity))
		return 0;
	call->parent = revalidated_private_directory(env, arguments[0]);
	return call->parent != NULL;
}

// The top of the tree: a directory (of the effective user where asked) with
// the identity the caller saw, opened and compared before anything is done.
static int
open_tree_top(struct tree_call *call, int owner_required)
{
	struct stat opened;
	int parent = call->parent->descriptor;

	if (fstatat(parent, call->name, &call->looked, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	if (!S_ISDIR(call->looked.st_mode))
		return 0;
	if (owner_required && call->looked.st_uid != geteuid())
		return 0;
	if (!identity_matches(&call->looked, call->identity))
		return 0;
	call->descriptor = openat(parent, call->name, DIRECTORY_OPEN_FLAGS);
	if (call->descriptor == -1)
		return 0;
	return fstat(call->descriptor, &opened) == 0 && same_identity(&call->looked, &opened) &&
	    on_same_mount(parent, call->descriptor);
}

static int
sync_whole_tree(struct tree_call *call)
{
	uint32_t count = 0;
	uint64_t sum = 0;
	int parent = call->parent->descriptor;

	if (!open_tree_top(call, 1) || !sync_tree_contents(call->descriptor, 0, &count, &sum))
		return 0;
	return still_named(parent, call->name, &call->looked) && fsync(parent) == 0;
}

static int
remove_whole_tree(struct tree_call *call)
{
	uint32_t count = 0;
	int parent = call->parent->descriptor;

	if (!open_tree_top(call, 0) || !remove_tree_contents(call->descriptor, 0, &count))
		return 0;
	if (!still_named(parent, call->name, &call->looked))
		return 0;
	return unlinkat(parent, call->name, AT_REMOVEDIR) == 0 && fsync(parent) == 0;
}

// The common frame of both tree calls: arguments, the whole-tree work, and
// the top descriptor closed whatever happened.
static napi_value
run_tree_call(napi_env env, napi_callback_info info, int (*whole_tree)(struct tree_call *))
{
	struct tree_call call;
	int ok;

	memset(&call, 0, sizeof call);
	ok = tree_arguments(env, info, &call) && whole_tree(&call);
	if (call.descriptor != -1)
		close(call.descriptor);
	if (!ok)
		return filesystem_failure(env);
	return undefined_result(env, UPDATE_FILESYSTEM_FAILURE);
}

static napi_value
sync_tree(napi_env env, napi_callback_info info)
{
	return run_tree_call(env, info, sync_whole_tree);
}

static napi_value
remove_tree(napi_env env, napi_callback_info info)
{
	return run_tree_call(env, info, remove_whole_tree);
}

static napi_value
remove_empty_directory(napi_env env, napi_callback_info info)
{
	napi_value arguments[REMOVE_EMPTY_ARGUMENTS];
	struct directory_record *parent, *child;
	char name[LEAF_BUFFER_SIZE];

	if (!arguments_exactly(env, info, REMOVE_EMPTY_ARGUMENTS, arguments) || !leaf_name_argument(env, arguments[1], name))
		return filesystem_failure(env);
	parent = revalidated_directory(env, arguments[0]);
	child = revalidated_directory(env, arguments[2]);
	if (parent == NULL || child == NULL || !child->private_flag)
		return filesystem_failure(env);
	// The name must still lead to the very directory the child handle pins.
	if (!still_named(parent->descriptor, name, &child->opening_status))
		return filesystem_failure(env);
	if (unlinkat(parent->descriptor, name, AT_REMOVEDIR) == 0) {
		if (fsync(parent->descriptor) != 0)
			return filesystem_failure(env);
		return boolean_result(env, 1, UPDATE_FILESYSTEM_FAILURE);
	}
	if (errno == ENOTEMPTY || errno == EEXIST)
		return boolean_result(env, 0, UPDATE_FILESYSTEM_FAILURE);
	return filesystem_failure(env);
}

const napi_property_descriptor remove_empty_directory_function =
    FUNCTION_ENTRY("removeEmptyMacUpdateDirectory", remove_empty_directory);
const napi_property_descriptor sync_tree_function = FUNCTION_ENTRY("syncMacUpdateTree", sync_tree);
const napi_property_descriptor remove_tree_function = FUNCTION_ENTRY("removeMacUpdateTree", remove_tree);
