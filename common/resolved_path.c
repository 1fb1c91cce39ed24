/*
 * realpath into a bounded buffer. glibc's realpath assumes a caller's
 * buffer of PATH_MAX (4096) bytes, more than the 1024 that the records here
 * keep (Darwin's PATH_MAX), so the result is resolved into an allocation of
 * its own and refused when it would not fit: a path cut short would name
 * some other object.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "resolved_path.h"

/* The longest relative path resolve_path_at takes: 1023 bytes, as the
 * names the programs keep. */
enum { NAME_LENGTH_LIMIT = 1024 };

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

/* Linux names an open directory /proc/self/fd/N, a link that realpath
 * follows to where the directory is now; Darwin would ask F_GETPATH. */
int
resolve_path_at(int base, const char *path, char *resolved, size_t size)
{
	char below[64 + NAME_LENGTH_LIMIT];
	int length;

	if (base == AT_FDCWD)
		return resolve_path(path, resolved, size);
	length = snprintf(below, sizeof below, "/proc/self/fd/%d/%s", base, path);
	return length > 0 && (size_t)length < sizeof below && resolve_path(below, resolved, size);
}
