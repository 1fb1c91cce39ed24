/*
 * Rules for the names in a delta. The delta is authenticated, but that
 * only proves who made it: a faulty release tool must still not be able to
 * write outside the bundle, write through a link that an earlier entry
 * made, or leave a link that leads out of the bundle. The names are kept
 * in the extractor's keyed table, so that names chosen to collide cannot
 * slow the reader down either.
 */
#include <string.h>
#include <sys/stat.h>

#include "delta_format.h"
#include "name_table.h"
#include "bundle_rules.h"

enum {
	/* Twice the largest entry count, so that the table is at most half
	 * full. */
	NAME_SLOT_BITS = 17,
	PERMISSION_BITS = 0777,
	SPECIAL_BITS = 07000,
	OWNER_ALL = 0700,
};

static const char *const RULE_TEXTS[] = {
	[RULE_HELD] = "within the rules",
	[RULE_NOT_A_BUNDLE] = "not a bundle directory (a directory named *.app holding Contents)",
	[RULE_NAME_FORM] = "name with an empty, \".\" or \"..\" component, a backslash or a colon, or of 1024 bytes or more",
	[RULE_OUTSIDE_BUNDLE] = "outside the bundle",
	[RULE_TOO_DEEP] = "deeper than the tree walkers reach (64 directories below the bundle)",
	[RULE_NAME_TWICE] = "named twice",
	[RULE_PARENT_NOT_DIRECTORY] = "its directory is not listed before it",
	[RULE_NAMES_TOO_LONG] = "the paths of the bundle add up to more than 8 MiB",
	[RULE_TOO_MANY_ENTRIES] = "more than 65536 entries in the bundle",
	[RULE_TOO_LARGE] = "the files of the bundle add up to more than 8 GiB",
	[RULE_KIND] = "neither a directory, a regular file nor a symbolic link",
	[RULE_SPECIAL_MODE] = "set-user-ID, set-group-ID or sticky",
	[RULE_GROUP_WRITABLE] = "group-writable",
	[RULE_OTHER_WRITABLE] = "writable by others",
	[RULE_DIRECTORY_CLOSED] = "a directory its owner cannot read, write and enter",
	[RULE_LINK_TARGET] = "a link that does not descend from its own directory",
	[RULE_LINK_OUTSIDE] = "a link that does not end at something inside the bundle",
	[RULE_LINK_MODE] = "a link with a mode",
	[RULE_RECORD] = "a record field out of its bounds",
	[RULE_PATCH_RECORDS] = "a patch of more control records than its file's size allows",
	[RULE_TABLE_FORM] = "an entry table whose columns do not hold its entries",
	[RULE_SOURCE] = "a source path that is not another file of the installed bundle",
	[RULE_OUTPUT_EXISTS] = "exists already or cannot be created (create writes over nothing)",
};

const char *
bundle_rule_text(enum bundle_rule rule)
{
	if ((size_t)rule >= sizeof RULE_TEXTS / sizeof RULE_TEXTS[0] || RULE_TEXTS[rule] == NULL)
		return "an unknown rule";
	return RULE_TEXTS[rule];
}

enum bundle_rule
path_rule(const char *path, int directory)
{
	if (!safe_components(path, 0))
		return RULE_NAME_FORM;
	if (!inside_bundle(path))
		return RULE_OUTSIDE_BUNDLE;
	/* A tree deeper than the walkers reach could never be flushed nor
	 * removed, and would block the staging directory for good. */
	if (!within_tree_depth(path, directory))
		return RULE_TOO_DEEP;
	return RULE_HELD;
}

/* Nothing an extracted bundle may not hold: no set-id or sticky bit, no
 * write permission for group or others, directories open to their owner;
 * links carry no mode of their own. */
enum bundle_rule
mode_rule(int type, unsigned mode)
{
	if (type == DELTA_LINK)
		return mode == 0 ? RULE_HELD : RULE_LINK_MODE;
	if ((mode & SPECIAL_BITS) != 0)
		return RULE_SPECIAL_MODE;
	if ((mode & ~(unsigned)PERMISSION_BITS) != 0)
		return RULE_RECORD;
	if ((mode & S_IWGRP) != 0)
		return RULE_GROUP_WRITABLE;
	if ((mode & S_IWOTH) != 0)
		return RULE_OTHER_WRITABLE;
	if (type == DELTA_DIRECTORY && (mode & OWNER_ALL) != OWNER_ALL)
		return RULE_DIRECTORY_CLOSED;
	return RULE_HELD;
}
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
