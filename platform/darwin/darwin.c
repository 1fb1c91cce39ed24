/*
 * Darwin's extended ACLs, renameatx_np and F_FULLFSYNC on Linux.
 *
 * An extended ACL on Darwin holds only the entries beyond the mode bits.
 * The Linux equivalent is every POSIX ACL entry that the mode cannot
 * express: named users and groups and the mask of the access ACL, and any
 * entry of a directory's default ACL, which grants rights to what is created
 * inside. Any failure to read them is reported, never taken for "none", so
 * that a caller testing for privacy fails closed.
 */
#define CORVANTIS_DARWIN_NO_ALIASES
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <acl/libacl.h>

#include "darwin/darwin.h"

static const char default_acl_attribute[] = "system.posix_acl_default";
/* On-disk POSIX ACL xattr: a 4-byte version header, then 8-byte entries. */
enum { ACL_XATTR_HEADER = 4, ACL_XATTR_ENTRY = 8 };

struct corvantis_acl_entry {
	int tag;
};

struct corvantis_acl {
	size_t count;
	struct corvantis_acl_entry *entries;
	size_t next;
};

static int
unsupported(int error)
{
	return error == ENOTSUP || error == ENODATA;
}

/* Named users, named groups and the mask of the access ACL. */
static int
append_access_entries(int fd, struct corvantis_acl *acl)
{
	acl_t access = acl_get_fd(fd);
	acl_entry_t entry;
	acl_tag_t tag;
	int which = ACL_FIRST_ENTRY;
	int found;

	if (access == NULL)
		return unsupported(errno) ? 1 : 0;
	while ((found = acl_get_entry(access, which, &entry)) == 1) {
		which = ACL_NEXT_ENTRY;
		if (acl_get_tag_type(entry, &tag) != 0)
			break;
		if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_MASK)
			continue;
		struct corvantis_acl_entry *grown = realloc(acl->entries, (acl->count + 1) * sizeof *grown);
		if (grown == NULL) {
			found = -1;
			break;
		}
		acl->entries = grown;
		acl->entries[acl->count++].tag = (int)tag;
	}
	int saved = errno;
	acl_free(access);
	errno = saved;
	return found == 0;
}

/* Every entry of a default ACL counts; only directories have one. */
static int
append_default_entries(int fd, struct corvantis_acl *acl)
{
	ssize_t size = fgetxattr(fd, default_acl_attribute, NULL, 0);
	if (size < 0)
		return unsupported(errno) ? 1 : 0;
	if (size < ACL_XATTR_HEADER) {
		errno = EINVAL;
		return 0;
	}
	size_t count = ((size_t)size - ACL_XATTR_HEADER) / ACL_XATTR_ENTRY;
	if (count == 0)
		return 1;
	struct corvantis_acl_entry *grown = realloc(acl->entries, (acl->count + count) * sizeof *grown);
	if (grown == NULL)
		return 0;
	acl->entries = grown;
	for (size_t i = 0; i < count; i++)
		acl->entries[acl->count++].tag = ACL_UNDEFINED_TAG;
	return 1;
}

corvantis_acl_t
corvantis_acl_get_fd_np(int fd, int type)
{
	struct corvantis_acl *acl;
	int saved;

	if (type != CORVANTIS_ACL_TYPE_EXTENDED) {
		errno = EINVAL;
		return NULL;
	}
	acl = calloc(1, sizeof *acl);
	if (acl == NULL)
		return NULL;
	if (!append_access_entries(fd, acl) || !append_default_entries(fd, acl))
		goto fail;
	if (acl->count == 0) {
		corvantis_acl_free(acl);
		errno = ENOENT;
		return NULL;
	}
	return acl;
fail:
	saved = errno;
	corvantis_acl_free(acl);
	errno = saved != 0 ? saved : EIO;
	return NULL;
}

int
corvantis_acl_valid(corvantis_acl_t acl)
{
	if (acl == NULL) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int
corvantis_acl_get_entry(corvantis_acl_t acl, int entry_id, corvantis_acl_entry_t *entry)
{
	if (acl == NULL || entry == NULL) {
		errno = EINVAL;
		return -1;
	}
	if (entry_id == CORVANTIS_ACL_FIRST_ENTRY)
		acl->next = 0;
	else if (entry_id == CORVANTIS_ACL_LAST_ENTRY)
		acl->next = acl->count > 0 ? acl->count - 1 : 0;
	else if (entry_id != CORVANTIS_ACL_NEXT_ENTRY) {
		errno = EINVAL;
		return -1;
	}
	/* Darwin reports the end of the entries as EINVAL. */
	if (acl->next >= acl->count) {
		errno = EINVAL;
		return -1;
	}
	*entry = &acl->entries[acl->next++];
	return 0;
}

int
corvantis_acl_free(void *object)
{
	struct corvantis_acl *acl = object;
	if (acl != NULL) {
		free(acl->entries);
		free(acl);
	}
	return 0;
}

int
corvantis_renameatx_np(int from_fd, const char *from, int to_fd, const char *to, unsigned int flags)
{
	unsigned int linux_flags = 0;

	if (flags & ~(unsigned int)(CORVANTIS_RENAME_SWAP | CORVANTIS_RENAME_EXCL) ||
	    flags == (CORVANTIS_RENAME_SWAP | CORVANTIS_RENAME_EXCL)) {
		errno = EINVAL;
		return -1;
	}
	if (flags & CORVANTIS_RENAME_SWAP)
		linux_flags |= RENAME_EXCHANGE;
	if (flags & CORVANTIS_RENAME_EXCL)
		linux_flags |= RENAME_NOREPLACE;
	return renameat2(from_fd, from, to_fd, to, linux_flags);
}

int
corvantis_fcntl(int fd, int command, ...)
{
	va_list arguments;
	void *argument;

	/* fsync already asks the device to flush its write cache on Linux. */
	if (command == CORVANTIS_F_FULLFSYNC)
		return fsync(fd);
	/* Like the C library itself: the argument, where the command has one,
	 * is passed on as one word. */
	va_start(arguments, command);
	argument = va_arg(arguments, void *);
	va_end(arguments);
	return fcntl(fd, command, argument);
}
