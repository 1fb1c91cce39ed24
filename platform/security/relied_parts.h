/*
 * The entries a verdict relied on: every directory and file the checks
 * used, each by its path beneath the outermost code's root and the device
 * and inode it had when it was used. Before the verdict is given, each
 * path is walked again from the root: an entry exchanged for another while
 * the checks held the first one open is found there.
 */
#ifndef CORVANTIS_SECURITY_RELIED_PARTS_H
#define CORVANTIS_SECURITY_RELIED_PARTS_H

#include <stddef.h>
#include <sys/stat.h>

struct relied_part {
	char *path;                    /* beneath the root; never empty */
	dev_t device;
	ino_t inode;
};

struct relied_parts {
	struct relied_part *parts;
	size_t count;
	size_t capacity;
	int incomplete;                /* a part could not be recorded */
};

void relied_parts_init(struct relied_parts *parts);
void relied_parts_free(struct relied_parts *parts);

/* Records prefix/relative (either may be empty; both empty names the root
 * itself, which is pinned and not recorded) with the identity in status. */
void relied_parts_add(struct relied_parts *parts, const char *prefix, const char *relative, const struct stat *status);

/* The same with the identity of the open descriptor fd. */
void relied_parts_add_open(struct relied_parts *parts, const char *prefix, const char *relative, int fd);

/* Records every part of from beneath prefix. */
void relied_parts_add_all(struct relied_parts *parts, const char *prefix, const struct relied_parts *from);

/* 1 when every part was recorded and each is still at its path beneath
 * root (no link followed) with the same device and inode; otherwise 0,
 * with the path of the first that is not in moved (size bytes). */
int relied_parts_in_place(const struct relied_parts *parts, int root, char *moved, size_t size);

#endif
