/*
 * The rules for a name inside a bundle tree that a program writes from an
 * archive or a delta: its form, judged by its bytes alone, and where the
 * symbolic links of the finished tree lead.
 */
#ifndef CORVANTIS_BUNDLE_NAMES_H
#define CORVANTIS_BUNDLE_NAMES_H

#ifdef __cplusplus
extern "C" {
#endif

struct name_table;

enum {
	/* Darwin's PATH_MAX: a name and its terminating NUL. */
	NAME_BUFFER_SIZE = 1024,
};

/* 1 when the path is relative, of 1 to 1023 bytes, free of backslashes and
 * colons, and made only of plain components (no empty, "." or ".."); a
 * directory may end in one "/". */
int safe_components(const char *path, int directory);

/* 1 when a name of plain components (no trailing "/") below the root
 * lies within the tree walkers' depth: a directory at most the depth limit
 * below the root, anything else in a directory at most that deep. */
int within_tree_depth(const char *name, int directory);

/* 1 for the root name itself or a name below it. */
int inside_root(const char *path, const char *root);

/* 1 when every link recorded in the table, resolved from the working
 * directory, ends at an existing object strictly inside the resolved
 * root (a relative name, such as "Corvantis.app"). */
int links_stay_inside(const struct name_table *table, const char *root);

/* The same, with the names and the root below the directory open as base. */
int links_stay_inside_at(int base, const struct name_table *table, const char *root);

#ifdef __cplusplus
}
#endif

#endif
