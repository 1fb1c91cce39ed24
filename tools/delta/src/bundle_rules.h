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

/*
 * Why an entry of a bundle breaks the rules, as zstd's error codes say why
 * a frame is refused: create prints it beside the file's name, the reader
 * keeps it for the tests, and apply's one fixed line stays the same.
 */
enum bundle_rule {
	RULE_HELD = 0,
	RULE_NOT_A_BUNDLE,
	RULE_NAME_FORM,
	RULE_OUTSIDE_BUNDLE,
	RULE_TOO_DEEP,
	RULE_NAME_TWICE,
	RULE_PARENT_NOT_DIRECTORY,
	RULE_NAMES_TOO_LONG,
	RULE_TOO_MANY_ENTRIES,
	RULE_TOO_LARGE,
	RULE_KIND,
	RULE_SPECIAL_MODE,
	RULE_GROUP_WRITABLE,
	RULE_OTHER_WRITABLE,
	RULE_DIRECTORY_CLOSED,
	RULE_LINK_TARGET,
	RULE_LINK_OUTSIDE,
	RULE_LINK_MODE,
	RULE_RECORD,
	RULE_PATCH_RECORDS,
	RULE_TABLE_FORM,
	RULE_SOURCE,
	RULE_OUTPUT_EXISTS,
};

/* A few words for the rule: "group-writable". */
const char *bundle_rule_text(enum bundle_rule rule);

/* The rule a path breaks (its form, the bundle, the walkers' depth), or
 * RULE_HELD. */
enum bundle_rule path_rule(const char *path, int directory);

/* The rule permission bits break for an entry of the delta's type
 * (directory, file or link), or RULE_HELD. */
enum bundle_rule mode_rule(int type, unsigned mode);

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
