/*
 * A program's only diagnostics: one fixed line on standard error.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "error_line.h"

void
write_error_line(const char *line)
{
	size_t left = strlen(line);

	while (left > 0) {
		ssize_t written = write(STDERR_FILENO, line, left);

		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return;
		line += written;
		left -= (size_t)written;
	}
}
