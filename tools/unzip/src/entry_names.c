/*
 * The depth of a name in the archive, judged by its bytes alone, before
 * anything of its entry is written.
 */
#include <string.h>

#include "tree_limits.h"
#include "entry_names.h"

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
