/*
 * Where a piece of code keeps its parts: an app bundle (Contents/), a
 * framework (Versions/Current/) or a bare Mach-O file, with the Info.plist,
 * main executable and resource seal read from it.
 */
#ifndef CORVANTIS_SECURITY_CODE_LAYOUT_H
#define CORVANTIS_SECURITY_CODE_LAYOUT_H

#include <limits.h>
#include <stddef.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "relied_parts.h"

enum code_kind { CODE_APP, CODE_FRAMEWORK, CODE_FILE };

struct code_layout {
	enum code_kind kind;
	int root;                      /* the bundle directory; for a file, the file itself */
	int base;                      /* the resource directory; -1 for a file */
	char base_path[NAME_MAX + 16]; /* base beneath root: "Contents", "Versions/A" */
	int signature_directory;       /* _CodeSignature beneath base; -1 when absent */
	char version[NAME_MAX + 1];    /* a framework's version directory (the name in Versions/) */
	int other_version;             /* 1 when that version is not the one Current names */
	char executable[PATH_MAX];     /* relative to base */
	char executable_from_root[PATH_MAX];
	int executable_fd;
	unsigned char *info_bytes;
	size_t info_length;
	CFDictionaryRef info;
	unsigned char *resources_bytes;    /* the seal as read; parsed only once the signature binds it */
	size_t resources_length;
	OSStatus status;               /* why opening failed (errSecCS...) */
	struct relied_parts parts;     /* every entry read above, beneath root */
};

/* Opens the code at relative beneath directory (or at an absolute path
 * when directory is -1, following links only in its parents). 1 when its
 * parts are where its layout puts them. Free with code_layout_close. */
int code_layout_open(int directory, const char *path, struct code_layout *layout);

/* The same for code whose root (directory or file) is already open at
 * root; the layout takes the descriptor over, also on failure. */
int code_layout_open_root(int root, struct code_layout *layout);

/* Opens version (one name in Versions/) of the framework whose root
 * directory is open at root, as code of its own. Free with
 * code_layout_close. */
int code_layout_open_version(int root, const char *version, struct code_layout *layout);
void code_layout_close(struct code_layout *layout);

/* An empty layout, which code_layout_close accepts. */
void code_layout_init(struct code_layout *layout);

/* Strict structure checks of the bundle directories around the parts:
 * errSecSuccess, or the status that names the part that is wrong. */
OSStatus code_layout_strict(const struct code_layout *layout);

/* Calls check with the name of every version of a framework opened at its
 * current version, other than that one; 1 when each call returned 1. */
int code_layout_each_other_version(const struct code_layout *layout,
    int (*check)(void *context, const char *version), void *context);

#endif
