/*
 * The write loop every writer here needs: write may stop short on a pipe,
 * a full disk or a signal, and a caller that ignored it would leave a file
 * shorter than what it hashed.
 */
#include <errno.h>
#include <unistd.h>

#include "full_write.h"

int
write_all(int descriptor, const void *data, size_t length)
{
	const unsigned char *bytes = data;

	while (length > 0) {
		ssize_t written = write(descriptor, bytes, length);

		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return 0;
		bytes += written;
		length -= (size_t)written;
	}
	return 1;
}
