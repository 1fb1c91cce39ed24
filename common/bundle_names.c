/*
 * Name rules shared by corvantis-unzip and corvantis-delta. What they judge
 * comes from an authenticated input, but that only proves who made it: a
 * faulty release tool must still not be able to write outside the bundle
 * or leave a link that leads out of it.
 */
#include <fcntl.h>
#include <string.h>

#include "bundle_names.h"
#include "name_table.h"
#include "resolved_path.h"
#include "tree_limits.h"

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
	/* A colon is a path separator to parts of macOS, a backslash to
	 * Windows tools that may later copy the tree. */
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
inside_root(const char *path, const char *root)
{
	size_t root_length = strlen(root);

	return strncmp(path, root, root_length) == 0 &&
	    (path[root_length] == '\0' || path[root_length] == '/');
}

struct resolved_root {
	int base;
	char path[NAME_BUFFER_SIZE];
};

/* The final target counts: a chain of links, each harmless on its own,
 * may still end outside the bundle, at its root itself, or nowhere. */
static int
link_inside_root(const char *name, void *argument)
{
	const struct resolved_root *root = argument;
	size_t root_length = strlen(root->path);
	char target[NAME_BUFFER_SIZE];

	if (!resolve_path_at(root->base, name, target, sizeof target))
		return 0;
	return strncmp(target, root->path, root_length) == 0 && target[root_length] == '/';
}

int
links_stay_inside_at(int base, const struct name_table *table, const char *root)
{
	struct resolved_root resolved = { base, { 0 } };

	if (!resolve_path_at(base, root, resolved.path, sizeof resolved.path))
		return 0;
	return each_link(table, link_inside_root, &resolved);
}

int
links_stay_inside(const struct name_table *table, const char *root)
{
	return links_stay_inside_at(AT_FDCWD, table, root);
}

/* The root is at depth 0, so a directory's depth is its number of
 * separators; a file's directory lies one separator less deep. Counted
 * the way the tree walkers count, so that whatever is written can also
 * be flushed and removed. */
int
within_tree_depth(const char *name, int directory)
{
	unsigned separators = 0;

	for (const char *at = strchr(name, '/'); at != NULL; at = strchr(at + 1, '/'))
		separators++;
	if (directory)
		return separators <= TREE_DEPTH_LIMIT;
	return separators <= TREE_DEPTH_LIMIT + 1;
}
