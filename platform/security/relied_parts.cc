// The entries a verdict relied on. The checks hold each directory and file
// open while they use it, so an exchange of a name (rename, or
// renameat2 with RENAME_EXCHANGE) leaves them reading the detached entry
// while the name holds something nobody signed. Walking every name again
// once the checks are done, from the root the caller pinned, finds that.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_access.h"
#include "relied_parts.h"

enum { FIRST_CAPACITY = 32 };

void
relied_parts_init(struct relied_parts *parts)
{
	memset(parts, 0, sizeof *parts);
}

void
relied_parts_free(struct relied_parts *parts)
{
	for (size_t i = 0; i < parts->count; i++)
		free(parts->parts[i].path);
	free(parts->parts);
	relied_parts_init(parts);
}

static int
make_room(struct relied_parts *parts)
{
	size_t capacity = parts->capacity == 0 ? (size_t)FIRST_CAPACITY : parts->capacity * 2;
	struct relied_part *grown;
	if (parts->count < parts->capacity)
		return 1;
	grown = (struct relied_part *)realloc(parts->parts, capacity * sizeof *grown);
	if (grown == NULL)
		return 0;
	parts->parts = grown;
	parts->capacity = capacity;
	return 1;
}

void
relied_parts_add(struct relied_parts *parts, const char *prefix, const char *relative, const struct stat *status)
{
	struct relied_part *part;
	const char *slash = prefix[0] != '\0' && relative[0] != '\0' ? "/" : "";
	size_t length = strlen(prefix) + strlen(slash) + strlen(relative);
	if (length == 0)
		return;
	if (!make_room(parts)) {
		parts->incomplete = 1;
		return;
	}
	part = &parts->parts[parts->count];
	part->path = (char *)malloc(length + 1);
	if (part->path == NULL) {
		parts->incomplete = 1;
		return;
	}
	snprintf(part->path, length + 1, "%s%s%s", prefix, slash, relative);
	part->device = status->st_dev;
	part->inode = status->st_ino;
	parts->count++;
}

void
relied_parts_add_open(struct relied_parts *parts, const char *prefix, const char *relative, int fd)
{
	struct stat status;
	if (fd < 0 || fstat(fd, &status) != 0) {
		parts->incomplete = 1;
		return;
	}
	relied_parts_add(parts, prefix, relative, &status);
}

void
relied_parts_add_all(struct relied_parts *parts, const char *prefix, const struct relied_parts *from)
{
	struct stat status;
	if (from->incomplete)
		parts->incomplete = 1;
	memset(&status, 0, sizeof status);
	for (size_t i = 0; i < from->count; i++) {
		status.st_dev = from->parts[i].device;
		status.st_ino = from->parts[i].inode;
		relied_parts_add(parts, prefix, from->parts[i].path, &status);
	}
}

int
relied_parts_in_place(const struct relied_parts *parts, int root, char *moved, size_t size)
{
	struct stat status;
	if (parts->incomplete) {
		snprintf(moved, size, "%s", "");
		return 0;
	}
	for (size_t i = 0; i < parts->count; i++) {
		const struct relied_part *part = &parts->parts[i];
		if (stat_beneath(root, part->path, &status) && status.st_dev == part->device &&
		    status.st_ino == part->inode)
			continue;
		snprintf(moved, size, "%s", part->path);
		return 0;
	}
	return 1;
}
