// Component-by-component opening. A bundle being checked may be changed by
// someone else at the same time; refusing every symbolic link on the way
// keeps each open inside the directory the check started from.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file_access.h"

void
close_quietly(int fd)
{
	int saved = errno;
	if (fd >= 0)
		close(fd);
	errno = saved;
}

/* What was opened is the entry that was looked at, so a name exchanged
 * between the two is refused, not followed. O_NONBLOCK: a FIFO swapped in
 * for a file must not stall the check in open; callers refuse anything but
 * regular files after fstat. */
int
open_looked(int directory, const char *name, const struct stat *looked, int flags)
{
	struct stat opened;
	int fd;
	if (S_ISLNK(looked->st_mode)) {
		errno = ELOOP;
		return -1;
	}
	do
		fd = openat(directory, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return -1;
	if (fstat(fd, &opened) != 0 || opened.st_dev != looked->st_dev || opened.st_ino != looked->st_ino) {
		close_quietly(fd);
		errno = ESTALE;
		return -1;
	}
	return fd;
}

static int
open_retrying(int directory, const char *name, int flags)
{
	struct stat looked;
	if (fstatat(directory, name, &looked, AT_SYMLINK_NOFOLLOW) != 0)
		return -1;
	return open_looked(directory, name, &looked, flags);
}

static int
valid_component(const char *name)
{
	return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* Opens the directory holding the last component; *last points at it. */
static int
open_parent(int directory, char *path, char **last)
{
	int current = directory, next;
	char *slash, *name = path;
	while ((slash = strchr(name, '/')) != NULL) {
		*slash = '\0';
		if (!valid_component(name)) {
			next = -1;
			errno = EINVAL;
		} else {
			next = open_retrying(current, name, O_RDONLY | O_DIRECTORY);
		}
		if (current != directory)
			close_quietly(current);
		if (next < 0)
			return -1;
		current = next;
		name = slash + 1;
	}
	*last = name;
	if (!valid_component(name)) {
		if (current != directory)
			close_quietly(current);
		return -1;
	}
	return current == directory ? fcntl(directory, F_DUPFD_CLOEXEC, 0) : current;
}

int
open_beneath(int directory, const char *relative, int flags)
{
	char path[PATH_MAX];
	char *last = NULL;
	int parent, fd;
	if (strlen(relative) >= sizeof path)
		return -1;
	strcpy(path, relative);
	parent = open_parent(directory, path, &last);
	if (parent < 0)
		return -1;
	fd = open_retrying(parent, last, flags);
	close_quietly(parent);
	return fd;
}

int
stat_beneath(int directory, const char *relative, struct stat *status)
{
	char path[PATH_MAX];
	char *last = NULL;
	int parent, result;
	if (strlen(relative) >= sizeof path)
		return 0;
	strcpy(path, relative);
	parent = open_parent(directory, path, &last);
	if (parent < 0)
		return 0;
	result = fstatat(parent, last, status, AT_SYMLINK_NOFOLLOW);
	close_quietly(parent);
	return result == 0;
}

int
read_link_beneath(int directory, const char *relative, char *target, size_t size)
{
	char path[PATH_MAX];
	char *last = NULL;
	int parent;
	ssize_t got;
	if (strlen(relative) >= sizeof path || size < 2)
		return 0;
	strcpy(path, relative);
	parent = open_parent(directory, path, &last);
	if (parent < 0)
		return 0;
	got = readlinkat(parent, last, target, size - 1);
	close_quietly(parent);
	if (got <= 0 || (size_t)got >= size - 1)
		return 0;
	target[got] = '\0';
	return 1;
}

static int
read_all(int fd, unsigned char *buffer, size_t length)
{
	size_t done = 0;
	while (done < length) {
		ssize_t got = read(fd, buffer + done, length - done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return 0;
		done += (size_t)got;
	}
	return 1;
}

int
read_regular_file(int directory, const char *relative, size_t limit, unsigned char **bytes, size_t *length,
    struct stat *read_status)
{
	struct stat status;
	unsigned char *buffer = NULL;
	int fd = open_beneath(directory, relative, O_RDONLY);
	int ok = 0;
	if (fd < 0)
		return 0;
	if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (uint64_t)status.st_size > limit)
		goto done;
	buffer = (unsigned char *)malloc(status.st_size > 0 ? (size_t)status.st_size : 1);
	if (buffer == NULL || !read_all(fd, buffer, (size_t)status.st_size))
		goto done;
	*bytes = buffer;
	*length = (size_t)status.st_size;
	if (read_status != NULL)
		*read_status = status;
	buffer = NULL;
	ok = 1;
done:
	free(buffer);
	close_quietly(fd);
	return ok;
}
