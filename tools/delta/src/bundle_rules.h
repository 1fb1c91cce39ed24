/*
 * What a rebuilt bundle may contain, the same rules as an extracted one:
 * one Corvantis.app of directories, regular files and symbolic links that
 * stay inside it, each name once, a parent directory before its entries.
 * The form of a name and where links lead are judged by bundle_names.h.
 */
#ifndef CORVANTIS_BUNDLE_RULES_H
#define CORVANTIS_BUNDLE_RULES_H

#include <stdint.h>

#include "bundle_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for "Corvantis.app" itself or a name below it. */
int inside_bundle(const char *path);

struct name_table;

/* A table for the names of one delta, as many as a delta may hold. */
struct name_table *name_table_create(void);
void name_table_release(struct name_table *table);

/* 1 when the name was new and is now stored with its entry type; 0 for a
 * second entry of the same name, an unknown type or a failed allocation. */
int name_table_add(struct name_table *table, const char *name, int type);

/* 1 when the name's parent was stored as a directory (the bundle root has
 * no parent and passes). */
int parent_is_directory(struct name_table *table, const char *name);

#ifdef __cplusplus
}
#endif

#endif
