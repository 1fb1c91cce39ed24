/*
 * Checks shared by everything that acts on files another process may change:
 * the extended-ACL test, the private file rule, identity comparison for the
 * check-open-recheck idiom, and the never-waiting lock.
 */
#ifndef CORVANTIS_FILE_SAFETY_H
#define CORVANTIS_FILE_SAFETY_H

#include <fcntl.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	/* A private object grants nothing to its group or to others. */
	GROUP_AND_OTHER_BITS = 077,
	/* What lets someone other than the owner change an object. */
	GROUP_AND_OTHER_WRITE_BITS = S_IWGRP | S_IWOTH,
	/* Every directory is opened without following a final link and
	 * without leaking into a program started later. */
	DIRECTORY_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
};

/* 1 when the object behind the descriptor carries no extended ACL entry;
 * 0 when it does or when that cannot be told. */
int no_extended_acl(int descriptor);

/* 1 when status and descriptor describe a private object: owned by the
 * effective user, no group or other permission bit, no extended ACL. */
int private_object(int descriptor, const struct stat *status);

/* 1 when the descriptor is a private regular file with exactly one link. */
int private_regular_file(int descriptor, const struct stat *status);

/* 1 when two statuses name the same object (device and inode). */
int same_identity(const struct stat *a, const struct stat *b);

/* 1 when path, looked at without following a final link, is still the
 * directory whose status was taken when it was opened, with the same owner
 * and still closed to writers other than owner and group; *now receives
 * what was looked at, for the caller's further checks. */
int directory_still_at(const char *path, const struct stat *opened, struct stat *now);

/* flock with LOCK_NB added, retried when a signal interrupts it: 0 when
 * the lock is taken, -1 with errno (EWOULDBLOCK when someone holds it). */
int lock_without_waiting(int descriptor, int operation);

#ifdef __cplusplus
}
#endif

#endif
