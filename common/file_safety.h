/*
 * Checks shared by everything that acts on files another process may change:
 * the extended-ACL test, the private file rule, and identity comparison for
 * the check-open-recheck idiom.
 */
#ifndef CORVANTIS_FILE_SAFETY_H
#define CORVANTIS_FILE_SAFETY_H

#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
