/*
 * Rules for the names in a delta. The delta is authenticated, but that
 * only proves who made it: a faulty release tool must still not be able to
 * write outside the bundle, write through a link that an earlier entry
 * made, or leave a link that leads out of the bundle. The names are kept
 * in the extractor's keyed table, so that names chosen to collide cannot
 * slow the reader down either.
 */
#include <string.h>

#include "delta_format.h"
#include "name_table.h"
#include "bundle_rules.h"

enum {
	/* Twice the largest entry count, so that the table is at most half
	 * full. */
	NAME_SLOT_BITS = 17,
};
_Static_assert((1 << NAME_SLOT_BITS) == 2 * DELTA_MAXIMUM_ENTRIES, "name table size");
_Static_assert((int)DELTA_NAME_BUFFER_SIZE == (int)NAME_BUFFER_SIZE, "one name limit for both programs");

int
inside_bundle(const char *path)
{
	return inside_root(path, DELTA_BUNDLE_ROOT);
}

struct name_table *
name_table_create(void)
{
	return name_table_new(NAME_SLOT_BITS, DELTA_MAXIMUM_ENTRIES);
}

void
name_table_release(struct name_table *table)
{
	name_table_free(table);
}

/* The delta's entry type as the table's kind; 0 for anything else. */
static enum name_kind
kind_of_type(int type)
{
	switch (type) {
	case DELTA_DIRECTORY:
		return NAME_DIRECTORY;
	case DELTA_FILE:
		return NAME_FILE;
	case DELTA_LINK:
		return NAME_LINK;
	default:
		return 0;
	}
}

int
name_table_add(struct name_table *table, const char *name, int type)
{
	enum name_kind kind = kind_of_type(type);

	return kind != 0 && remember(table, name, kind) == NAME_ADDED;
}

int
parent_is_directory(struct name_table *table, const char *name)
{
	char parent[NAME_BUFFER_SIZE];
	const char *slash = strrchr(name, '/');
	size_t length;

	if (slash == NULL)
		return strcmp(name, DELTA_BUNDLE_ROOT) == 0;
	length = (size_t)(slash - name);
	if (length >= sizeof parent)
		return 0;
	memcpy(parent, name, length);
	parent[length] = '\0';
	return name_kind_of(table, parent) == NAME_DIRECTORY;
}
