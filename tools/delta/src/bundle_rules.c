/*
 * Rules for the names in a delta. The delta is authenticated, but that
 * only proves who made it: a faulty release tool must still not be able to
 * write outside the bundle, write through a link that an earlier entry
 * made, or leave a link that leads out of the bundle.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "delta_format.h"
#include "bundle_rules.h"

enum {
	NAME_BUFFER_SIZE = DELTA_NAME_BUFFER_SIZE,
	/* Twice the largest entry count, so a probe always meets a free slot. */
	SLOT_COUNT = 2 * DELTA_MAXIMUM_ENTRIES,
	SLOT_MASK = SLOT_COUNT - 1,
	BUNDLE_PREFIX_LENGTH = sizeof DELTA_BUNDLE_ROOT, /* with its "/" */
};

static const uint32_t FNV_OFFSET_BASIS = 2166136261u;
static const uint32_t FNV_PRIME = 16777619u;

struct name_slot {
	char *name;
	int type;
};

struct name_table {
	struct name_slot slots[SLOT_COUNT];
};

static int
plain_component(const char *component, size_t length)
{
	if (length == 0)
		return 0;
	if (length == 1 && component[0] == '.')
		return 0;
	return !(length == 2 && component[0] == '.' && component[1] == '.');
}

int
safe_components(const char *path, int directory)
{
	size_t length, start, end;

	if (path == NULL)
		return 0;
	length = strnlen(path, NAME_BUFFER_SIZE);
	if (length == 0 || length >= NAME_BUFFER_SIZE)
		return 0;
	/* A colon separates paths for parts of macOS, a backslash for
	 * Windows tools that may copy the tree later. */
	if (strpbrk(path, "\\:") != NULL)
		return 0;
	if (path[length - 1] == '/') {
		if (!directory)
			return 0;
		length--;
	}
	for (start = 0;; start = end + 1) {
		for (end = start; end < length && path[end] != '/'; end++)
			;
		if (!plain_component(path + start, end - start))
			return 0;
		if (end == length)
			return 1;
	}
}

int
inside_bundle(const char *path)
{
	return strcmp(path, DELTA_BUNDLE_ROOT) == 0 ||
	    strncmp(path, DELTA_BUNDLE_ROOT "/", BUNDLE_PREFIX_LENGTH) == 0;
}

struct name_table *
name_table_create(void)
{
	return calloc(1, sizeof(struct name_table));
}

void
name_table_release(struct name_table *table)
{
	if (table == NULL)
		return;
	for (size_t i = 0; i < SLOT_COUNT; i++)
		free(table->slots[i].name);
	free(table);
}

static uint32_t
fnv1a(const char *name)
{
	uint32_t hash = FNV_OFFSET_BASIS;

	for (const unsigned char *byte = (const unsigned char *)name; *byte != '\0'; byte++)
		hash = (hash ^ *byte) * FNV_PRIME;
	return hash;
}

/* The slot holding name, or the free slot where it would go. */
static struct name_slot *
find_slot(const struct name_table *table, const char *name)
{
	uint32_t slot = fnv1a(name) & SLOT_MASK;

	for (uint32_t probes = 0; probes < SLOT_COUNT; probes++) {
		const struct name_slot *entry = &table->slots[slot];

		if (entry->name == NULL || strcmp(entry->name, name) == 0)
			return (struct name_slot *)entry;
		slot = (slot + 1) & SLOT_MASK;
	}
	return NULL;
}

int
name_table_add(struct name_table *table, const char *name, int type)
{
	struct name_slot *slot = find_slot(table, name);

	if (slot == NULL || slot->name != NULL)
		return 0;
	slot->name = strdup(name);
	slot->type = type;
	return slot->name != NULL;
}

int
name_table_type(const struct name_table *table, const char *name)
{
	const struct name_slot *slot = find_slot(table, name);

	return slot != NULL && slot->name != NULL ? slot->type : 0;
}

int
parent_is_directory(const struct name_table *table, const char *name)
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
	return name_table_type(table, parent) == DELTA_DIRECTORY;
}

/* realpath into its own allocation: a result that would not fit the
 * bundle's name limit fails, whatever PATH_MAX the system has. */
static char *
resolve(const char *path)
{
	char *full = realpath(path, NULL);

	if (full != NULL && strlen(full) >= NAME_BUFFER_SIZE) {
		free(full);
		return NULL;
	}
	return full;
}

int
links_stay_inside(const struct name_table *table, int link_type)
{
	char *root = resolve(DELTA_BUNDLE_ROOT);
	size_t root_length;
	int inside = root != NULL;

	root_length = inside ? strlen(root) : 0;
	for (size_t i = 0; inside && i < SLOT_COUNT; i++) {
		const struct name_slot *slot = &table->slots[i];
		char *target;

		if (slot->name == NULL || slot->type != link_type)
			continue;
		/* The final target counts: a chain of harmless-looking links may
		 * still end outside the bundle, at the root itself, or nowhere. */
		target = resolve(slot->name);
		inside = target != NULL && strncmp(target, root, root_length) == 0 &&
		    target[root_length] == '/';
		free(target);
	}
	free(root);
	return inside;
}
