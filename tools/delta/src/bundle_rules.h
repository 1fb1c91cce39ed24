/*
 * What a rebuilt bundle may contain, the same rules as an extracted one:
 * one Corvantis.app of directories, regular files and symbolic links that
 * stay inside it, each name once, a parent directory before its entries.
 */
#ifndef CORVANTIS_BUNDLE_RULES_H
#define CORVANTIS_BUNDLE_RULES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when path is relative, shorter than 1024 bytes, free of backslashes,
 * colons, empty, "." and ".." components; a directory may end in one "/". */
int safe_components(const char *path, int directory);

/* 1 for "Corvantis.app" itself or a name below it. */
int inside_bundle(const char *path);

struct name_table;

struct name_table *name_table_create(void);
void name_table_release(struct name_table *table);

/* 1 when the name was new and is now stored with its type; 0 for a second
 * entry of the same name or a failed allocation. */
int name_table_add(struct name_table *table, const char *name, int type);

/* The type stored for a name, or 0. */
int name_table_type(const struct name_table *table, const char *name);

/* 1 when the name's parent was stored as a directory (the bundle root has
 * no parent and passes). */
int parent_is_directory(const struct name_table *table, const char *name);

/* 1 when every stored link, resolved from the working directory, ends at
 * an existing object strictly inside the resolved bundle root. */
int links_stay_inside(const struct name_table *table, int link_type);

#ifdef __cplusplus
}
#endif

#endif
