/*
 * The names of one bundle tree being written, by corvantis-unzip or
 * corvantis-delta: every entry's name and every parent directory made for
 * one, so that a name is never written twice and the symbolic links can be
 * resolved once everything exists.
 */
#ifndef CORVANTIS_NAME_TABLE_H
#define CORVANTIS_NAME_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum name_kind {
	NAME_PARENT = 1, /* a directory made only as the parent of an entry */
	NAME_DIRECTORY,
	NAME_FILE,
	NAME_LINK,
};

/* What remember and remember_parent report; 0 is always a refusal. */
enum name_result {
	NAME_REFUSED = 0,
	NAME_ADDED,   /* a new name */
	NAME_CLAIMED, /* a directory entry for a name made as a parent before */
	NAME_PRESENT, /* remember_parent: the directory was already there */
};

struct name_table;

/* A table of at most 2^slot_bits slots holding at most capacity names
 * (less than that slot count), hashed with a key of its own; it starts
 * small and grows with its names. NULL when it cannot be made. */
struct name_table *name_table_new(unsigned slot_bits, uint32_t capacity);
void name_table_free(struct name_table *table);

/* Records an entry's name: NAME_ADDED for a new name, NAME_CLAIMED for a
 * directory entry naming a directory made as a parent; NAME_REFUSED for a
 * name seen before otherwise, a full table or a failed copy. */
enum name_result remember(struct name_table *table, const char *name, enum name_kind kind);

/* Records a directory made as a parent: NAME_ADDED when new, NAME_PRESENT
 * when the name is already a directory; NAME_REFUSED when it names
 * something else, or the table is full or the copy failed. */
enum name_result remember_parent(struct name_table *table, const char *name);

/* The kind recorded for a name; 0 when it is not there or cannot be
 * looked up. */
int name_kind_of(struct name_table *table, const char *name);

/* Calls visit for every recorded symbolic link, in no particular order,
 * until one returns 0; 1 when every call returned 1. */
int each_link(const struct name_table *table, int (*visit)(const char *name, void *argument), void *argument);

/* The most slots that any one lookup has stepped over so far. */
uint32_t longest_probe(const struct name_table *table);

#ifdef __cplusplus
}
#endif

#endif
