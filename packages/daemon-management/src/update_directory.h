/*
 * Update directory handles: the pinned directory record, its re-validation
 * on every use, leaf names and identity strings. Every update-directory
 * operation works on entries directly beneath a handle's descriptor.
 */
#ifndef CORVANTIS_UPDATE_DIRECTORY_H
#define CORVANTIS_UPDATE_DIRECTORY_H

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
struct directory_record *unwrap(napi_env env, napi_value value);

/* 1 when value is a leaf name; it is copied into buffer. */
int leaf(napi_env env, napi_value value, char buffer[LEAF_BUFFER_SIZE]);

/* 1 when value is an identity string argument of 1 to 63 bytes. */
int identity_argument(napi_env env, napi_value value, char buffer[IDENTITY_BUFFER_SIZE]);

/* Formats "%llu:%llu" of the device (as unsigned 32-bit) and the inode. */
void format_identity(const struct stat *status, char buffer[IDENTITY_BUFFER_SIZE]);

/* 1 when the status formats to exactly the identity text. */
int identity_matches(const struct stat *status, const char *identity);

/* Throws the family's single message; returns NULL. */
napi_value filesystem_failure(napi_env env);

/* Helpers of the tree, record and exchange operations. */

/* The record of a handle that passes re-validation and is private. */
struct directory_record *private_directory(napi_env env, napi_value value);

/* 1 when name, looked at without following a link, is still the object of
 * expected (device and inode). */
int still_named(int directory, const char *name, const struct stat *expected);

/* The callbacks that corvantis_register_mac_update_filesystem defines
 * besides its own. */
napi_value read_record(napi_env env, napi_callback_info info);
napi_value remove_record(napi_env env, napi_callback_info info);
napi_value write_record(napi_env env, napi_callback_info info);
napi_value sync_tree(napi_env env, napi_callback_info info);
napi_value remove_tree(napi_env env, napi_callback_info info);
napi_value remove_empty_directory(napi_env env, napi_callback_info info);
napi_value exchange(napi_env env, napi_callback_info info);
napi_value publish(napi_env env, napi_callback_info info);

#endif
