/*
 * File safety checks. Each is a plain function of a descriptor, a status or
 * a path, keeps no state and fails closed: any error counts as "not safe".
 */
#include <errno.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "darwin/darwin.h"
#include "file_safety.h"

int
no_extended_acl(int descriptor)
{
	acl_t acl = acl_get_fd_np(descriptor, ACL_TYPE_EXTENDED);
	acl_entry_t entry;
	int none;

	if (acl == NULL)
		return errno == ENOENT;
	/* A valid ACL without a single entry is the only other "none": even an
	 * entry that only denies counts, since what it grants is not judged. */
	none = acl_valid(acl) == 0 &&
	    acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == -1 && errno == EINVAL;
	int saved = errno;
	acl_free(acl);
	errno = saved;
	return none;
}

int
private_object(int descriptor, const struct stat *status)
{
	return status->st_uid == geteuid() &&
	    (status->st_mode & GROUP_AND_OTHER_BITS) == 0 &&
	    no_extended_acl(descriptor);
}

int
private_regular_file(int descriptor, const struct stat *status)
{
	return S_ISREG(status->st_mode) && status->st_nlink == 1 &&
	    private_object(descriptor, status);
}

int
same_identity(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* A directory moved away, replaced by another or by a link, given to
 * another owner or opened to every writer is no longer the one that was
 * judged when it was opened, even though its descriptor still works. */
int
directory_still_at(const char *path, const struct stat *opened, struct stat *now)
{
	if (lstat(path, now) != 0 || !S_ISDIR(now->st_mode))
		return 0;
	if (!same_identity(now, opened))
		return 0;
	return now->st_uid == opened->st_uid && (now->st_mode & S_IWOTH) == 0;
}

int
lock_without_waiting(int descriptor, int operation)
{
	int result;

	do
		result = flock(descriptor, operation | LOCK_NB);
	while (result != 0 && errno == EINTR);
	return result;
}
