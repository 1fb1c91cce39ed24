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
#include <pthread.h>
#include <signal.h>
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
#include "processor_count.h"
#include "tree_limits.h"

enum {
	TREE_ARGUMENTS = 3,
	REMOVE_EMPTY_ARGUMENTS = 3,
	FDINFO_PATH_SIZE = 64,
	FDINFO_SIZE = 4096,
	// One tree is removed by at most this many threads, whatever the
	// machine: past a handful, the unlinks of one file system mostly wait
	// on its journal and on each other's directory locks.
	REMOVAL_MAXIMUM_THREADS = 8,
};

// Where statx cannot name the mount, the kernel's description of the open
// descriptor still does.
static const char fdinfo_format[] = "/proc/self/fdinfo/%d";
static const char fdinfo_mount_key[] = "\nmnt_id:";

// O_NONBLOCK keeps an entry that turned into a named pipe between the look
// and the open from blocking the walk; the identity check then refuses it.
static const int entry_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct removal;
struct removal_node;

static int sync_tree_contents(int directory, int depth, uint32_t *count, uint64_t *sum);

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
// budgets spent so far (sum only while flushing, node only while removing).
struct walk {
	int directory;
	int depth;
	uint32_t *count;
	uint64_t *sum;
	struct removal_node *node;
};

// Calls visit for every name the listing delivers but "." and "..",
// counting each against the name budget, which the threads of a removal
// share; stops at the first failure.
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
		if (__atomic_add_fetch(walk->count, 1, __ATOMIC_RELAXED) > TREE_NAME_LIMIT || !visit(walk, entry->d_name)) {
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
	const struct walk walk = { directory, depth, count, sum, NULL };

	if (depth > TREE_DEPTH_LIMIT)
		return 0;
	return each_entry(&walk, sync_visit) && fsync(directory) == 0;
}

// --- removal -------------------------------------------------------------
//
// A tree is removed by the calling thread and by helpers started for the
// call and joined before it returns (so no thread outlives the call and the
// add-on can be unloaded). Disjoint subtrees go to different threads; each
// directory is still opened, compared, emptied, flushed, looked at again
// and removed in that order, relative to its pinned parent, exactly as one
// thread would. A directory's name is removed only once everything beneath
// it is gone, by whichever thread finishes its last piece; until then it
// holds its parent's descriptor open. The first failure anywhere stops
// every thread at its next name.

// A directory of the tree being removed. pending counts its own listing and
// every subdirectory found in it that is not yet removed.
struct removal_node {
	struct removal *removal;
	struct removal_node *parent;   /* NULL for the top, whose name the caller removes */
	struct removal_node *next;     /* in the queue */
	struct stat looked;            /* the look in the parent */
	int descriptor;                /* -1 until opened; the top's belongs to the caller */
	int depth;
	unsigned pending;
	char name[LEAF_BUFFER_SIZE];
};

// What the threads of one call share. A subdirectory is queued only when a
// thread is free to take it at once (an idle helper, or room to start one),
// so the queue never grows beyond the helpers; otherwise the thread that
// found it empties it itself, depth first. A queued node holds no
// descriptor: it is opened by the thread that takes it.
struct removal {
	pthread_mutex_t lock;
	pthread_cond_t changed;
	struct removal_node *queue;
	unsigned queued;
	unsigned idle;
	unsigned started;
	unsigned helper_limit;
	int done;                      /* the top is emptied, or given up */
	int failed;
	uint32_t count;
	pthread_t helpers[REMOVAL_MAXIMUM_THREADS - 1];
};

static void empty_directory(struct removal_node *node);

static int
removal_failed(struct removal *removal)
{
	return __atomic_load_n(&removal->failed, __ATOMIC_RELAXED);
}

static void
fail_removal(struct removal *removal)
{
	__atomic_store_n(&removal->failed, 1, __ATOMIC_RELAXED);
}

// The last piece of a subdirectory is done: flush it, then remove its name
// from the parent after a second look, which keeps a directory swapped in
// while the subtree was emptied from being removed in its place.
static void
remove_emptied(struct removal_node *node)
{
	int parent = node->parent->descriptor;
	int ok = !removal_failed(node->removal) && node->descriptor != -1 && fsync(node->descriptor) == 0;

	if (node->descriptor != -1)
		close(node->descriptor);
	ok = ok && still_named(parent, node->name, &node->looked) && unlinkat(parent, node->name, AT_REMOVEDIR) == 0;
	if (!ok)
		fail_removal(node->removal);
}

// The top is emptied: it is flushed, and the threads waiting for work end.
static void
finish_top(struct removal_node *top)
{
	struct removal *removal = top->removal;

	if (!removal_failed(removal) && fsync(top->descriptor) != 0)
		fail_removal(removal);
	pthread_mutex_lock(&removal->lock);
	removal->done = 1;
	pthread_cond_broadcast(&removal->changed);
	pthread_mutex_unlock(&removal->lock);
}

// Gives up one pending piece of node; the thread that gives up the last one
// finishes the node, and so passes on up the tree.
static void
release_node(struct removal_node *node)
{
	while (__atomic_sub_fetch(&node->pending, 1, __ATOMIC_ACQ_REL) == 0) {
		struct removal_node *parent = node->parent;

		if (parent == NULL) {
			finish_top(node);
			return;
		}
		remove_emptied(node);
		free(node);
		node = parent;
	}
}

// Empties queued directories until the whole tree is done: what every
// helper does, and the calling thread once its own walk is over.
static void
take_queued_directories(struct removal *removal)
{
	pthread_mutex_lock(&removal->lock);
	while (!removal->done) {
		struct removal_node *node = removal->queue;

		if (node == NULL) {
			removal->idle++;
			pthread_cond_wait(&removal->changed, &removal->lock);
			removal->idle--;
			continue;
		}
		removal->queue = node->next;
		removal->queued--;
		pthread_mutex_unlock(&removal->lock);
		empty_directory(node);
		pthread_mutex_lock(&removal->lock);
	}
	pthread_mutex_unlock(&removal->lock);
}

static void *
removal_helper(void *data)
{
	take_queued_directories((struct removal *)data);
	return NULL;
}

// Under the lock. A helper that cannot start lowers the limit; what is
// queued is then taken by the calling thread once its own walk is over.
// Helpers take no signals: the host's handlers expect its own threads.
static void
start_helper(struct removal *removal)
{
	sigset_t all, previous;

	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &previous);
	if (pthread_create(&removal->helpers[removal->started], NULL, removal_helper, removal) == 0)
		removal->started++;
	else
		removal->helper_limit = removal->started;
	pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

// 1 when the node was queued for a thread that is free to take it now.
static int
hand_off(struct removal_node *node)
{
	struct removal *removal = node->removal;
	int queued = 0;

	pthread_mutex_lock(&removal->lock);
	if (removal->idle > removal->queued || removal->started < removal->helper_limit) {
		node->next = removal->queue;
		removal->queue = node;
		removal->queued++;
		if (removal->idle < removal->queued)
			start_helper(removal);
		pthread_cond_signal(&removal->changed);
		queued = 1;
	}
	pthread_mutex_unlock(&removal->lock);
	return queued;
}

// A subdirectory found in parent: its node takes one of the parent's
// pending pieces until it is removed, and is emptied here or elsewhere.
static int
remove_subdirectory(struct removal_node *parent, const char *name, const struct stat *looked)
{
	struct removal_node *node;
	size_t length = strlen(name);

	if (length >= sizeof node->name)
		return 0;
	node = (struct removal_node *)calloc(1, sizeof *node);
	if (node == NULL)
		return 0;
	node->removal = parent->removal;
	node->parent = parent;
	node->looked = *looked;
	node->descriptor = -1;
	node->depth = parent->depth + 1;
	node->pending = 1;
	memcpy(node->name, name, length + 1);
	__atomic_add_fetch(&parent->pending, 1, __ATOMIC_ACQ_REL);
	if (!hand_off(node))
		empty_directory(node);
	return !removal_failed(parent->removal);
}

// One name of a directory being emptied. A link is unlinked itself; its
// target is never looked at.
static int
remove_visit(const struct walk *walk, const char *name)
{
	struct removal_node *node = walk->node;
	struct stat looked;

	if (removal_failed(node->removal))
		return 0;
	if (fstatat(node->descriptor, name, &looked, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	if (S_ISDIR(looked.st_mode))
		return remove_subdirectory(node, name, &looked);
	return still_named(node->descriptor, name, &looked) && unlinkat(node->descriptor, name, 0) == 0;
}

// A subdirectory is opened relative to its pinned parent, and must be the
// directory that was looked at, on the same mount.
static int
open_subdirectory(struct removal_node *node)
{
	struct stat opened;
	int parent = node->parent->descriptor;

	node->descriptor = openat(parent, node->name, DIRECTORY_OPEN_FLAGS);
	if (node->descriptor == -1)
		return 0;
	return fstat(node->descriptor, &opened) == 0 && same_identity(&node->looked, &opened) &&
	    on_same_mount(parent, node->descriptor);
}

// Removes every name the listing delivers, then gives up the listing's
// pending piece. A name that the listing does not deliver stays, and the
// removal of this directory then fails.
static void
empty_directory(struct removal_node *node)
{
	int ok = !removal_failed(node->removal) && node->depth <= TREE_DEPTH_LIMIT;

	if (ok && node->parent != NULL)
		ok = open_subdirectory(node);
	if (ok) {
		const struct walk walk = { node->descriptor, node->depth, &node->removal->count, NULL, node };
		ok = each_entry(&walk, remove_visit);
	}
	if (!ok)
		fail_removal(node->removal);
	release_node(node);
}

static unsigned
removal_helper_limit(void)
{
	unsigned threads = usable_processors();

	return (threads < REMOVAL_MAXIMUM_THREADS ? threads : (unsigned)REMOVAL_MAXIMUM_THREADS) - 1;
}

// Empties the tree below directory and flushes it; every helper has ended
// when it returns.
static int
remove_tree_contents(int directory)
{
	struct removal removal;
	struct removal_node top;
	int ok;

	memset(&removal, 0, sizeof removal);
	memset(&top, 0, sizeof top);
	if (pthread_mutex_init(&removal.lock, NULL) != 0)
		return 0;
	if (pthread_cond_init(&removal.changed, NULL) != 0) {
		pthread_mutex_destroy(&removal.lock);
		return 0;
	}
	removal.helper_limit = removal_helper_limit();
	top.removal = &removal;
	top.descriptor = directory;
	top.pending = 1;
	empty_directory(&top);
	take_queued_directories(&removal);
	for (unsigned i = 0; i < removal.started; i++)
		pthread_join(removal.helpers[i], NULL);
	ok = !removal.failed;
	pthread_cond_destroy(&removal.changed);
	pthread_mutex_destroy(&removal.lock);
	return ok;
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
	int parent = call->parent->descriptor;

	if (!open_tree_top(call, 0) || !remove_tree_contents(call->descriptor))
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
