/*
 * The rules for a name in the archive, on its own: its form, and how deep
 * in the bundle tree it lies.
 */
#ifndef CORVANTIS_ENTRY_NAMES_H
#define CORVANTIS_ENTRY_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
	NAME_BUFFER_SIZE = 1024,
};

/* 1 when the path is relative, of 1 to 1023 bytes, and made only of plain
 * components; a directory may end in one "/". */
int safe_components(const char *path, int directory);

/* 1 when a stored name (plain components, no trailing "/") of the bundle
 * tree lies within the walkers' depth: a directory at most the depth limit
 * below the root, anything else in a directory at most that deep. */
int within_tree_depth(const char *stored_name, int directory);

#ifdef __cplusplus
}
#endif

#endif
