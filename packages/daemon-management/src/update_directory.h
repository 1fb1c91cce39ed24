/*
 * Update directory handles: the pinned directory record, its re-validation
 * on every use, leaf names and identity strings. Every update-directory
 * operation works on entries directly beneath a handle's descriptor; the
 * record, tree and exchange files build on what is declared here, and this
 * file knows nothing of them.
 */
#ifndef CORVANTIS_UPDATE_DIRECTORY_H
#define CORVANTIS_UPDATE_DIRECTORY_H

#include <dirent.h>
#include <sys/stat.h>
#include <node_api.h>

#define UPDATE_FILESYSTEM_FAILURE "The macOS update filesystem operation could not be completed safely."

enum {
	PATH_BUFFER_SIZE = 1024,       /* paths of 1 to 1023 bytes */
	LEAF_BUFFER_SIZE = 256,        /* leaf names of 1 to 255 bytes */
	IDENTITY_BUFFER_SIZE = 64,     /* identity strings of 1 to 63 bytes */
};

struct directory_record {
	int descriptor;
	int private_flag;
	char resolved_path[PATH_BUFFER_SIZE];
	struct stat opening_status;
};

/* The record of a directory handle that still passes re-validation. */
struct directory_record *revalidated_directory(napi_env env, napi_value value);

/* The same, and the handle must also have been opened as private. */
struct directory_record *revalidated_private_directory(napi_env env, napi_value value);

/* 1 when value is a leaf name; it is copied into buffer. */
int leaf_name_argument(napi_env env, napi_value value, char buffer[LEAF_BUFFER_SIZE]);

/* 1 when value is an identity string argument of 1 to 63 bytes. */
int identity_argument(napi_env env, napi_value value, char buffer[IDENTITY_BUFFER_SIZE]);

/* Formats "%llu:%llu" of the device (as unsigned 32-bit) and the inode. */
void format_identity(const struct stat *status, char buffer[IDENTITY_BUFFER_SIZE]);

/* 1 when the status formats to exactly the identity text. */
int identity_matches(const struct stat *status, const char *identity);

/* 1 when name, looked at without following a link, is still the object of
 * expected (device and inode). */
int still_named(int directory, const char *name, const struct stat *expected);

/* A listing of the directory read through a close-on-exec duplicate, so
 * that closedir leaves the caller's descriptor open; NULL on failure. */
DIR *open_listing(int directory);

/* Throws the family's single message; returns NULL. */
napi_value filesystem_failure(napi_env env);

#endif
