/*
 * realpath into a bounded buffer. glibc's realpath assumes a caller's
 * buffer of PATH_MAX (4096) bytes, more than the 1024 that the records here
 * keep (Darwin's PATH_MAX), so the result is resolved into an allocation of
 * its own and refused when it would not fit: a path cut short would name
 * some other object.
 */
#include <stdlib.h>
#include <string.h>

#include "resolved_path.h"

int
resolve_path(const char *path, char *resolved, size_t size)
{
	char *full = realpath(path, NULL);
	size_t length;
	int fits;

	if (full == NULL)
		return 0;
	length = strlen(full);
	fits = length < size;
	if (fits)
		memcpy(resolved, full, length + 1);
	free(full);
	return fits;
}
