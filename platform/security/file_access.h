/*
 * Reaching files inside a bundle without following any symbolic link:
 * every component is looked at, opened relative to its parent with
 * O_NOFOLLOW, and compared by device and inode with the look.
 */
#ifndef CORVANTIS_SECURITY_FILE_ACCESS_H
#define CORVANTIS_SECURITY_FILE_ACCESS_H

#include <stddef.h>
#include <sys/stat.h>

/* Opens name (one component) in directory with flags | O_NOFOLLOW |
 * O_CLOEXEC when it is still the entry looked at (same device and inode);
 * -1 with errno ESTALE when the name now holds something else. */
int open_looked(int directory, const char *name, const struct stat *looked, int flags);

/* Opens relative (components separated by "/", none empty, "." or "..")
 * beneath directory; the last component with flags | O_NOFOLLOW |
 * O_CLOEXEC. -1 on failure. */
int open_beneath(int directory, const char *relative, int flags);

/* The whole content of a regular file (opened by open_beneath) of at most
 * limit bytes, in a new allocation, and (status not NULL) the identity of
 * the file read. 1 on success. */
int read_regular_file(int directory, const char *relative, size_t limit, unsigned char **bytes, size_t *length,
    struct stat *status);

/* lstat-like look at relative beneath directory; 1 on success. */
int stat_beneath(int directory, const char *relative, struct stat *status);

/* readlink of relative beneath directory, NUL-terminated in target; 1
 * when it is a link whose text fits. */
int read_link_beneath(int directory, const char *relative, char *target, size_t size);

/* Closes fd unless it is -1, keeping errno. */
void close_quietly(int fd);

#endif
