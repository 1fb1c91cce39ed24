/*
 * The form and the depth of a name in the archive, judged by its bytes
 * alone, before anything of its entry is written.
 */
#include <string.h>

#include "tree_limits.h"
#include "entry_names.h"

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

/* The root is at depth 0, so a directory's depth is its number of
 * separators; a file's directory lies one separator less deep. Counted
 * the way the tree walkers count, so that whatever is extracted can also
 * be flushed and removed. */
int
within_tree_depth(const char *stored_name, int directory)
{
	unsigned separators = 0;

	for (const char *at = strchr(stored_name, '/'); at != NULL; at = strchr(at + 1, '/'))
		separators++;
	if (directory)
		return separators <= TREE_DEPTH_LIMIT;
	return separators <= TREE_DEPTH_LIMIT + 1;
}
