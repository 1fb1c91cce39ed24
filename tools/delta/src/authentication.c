/*
 * Authentication of the delta, on the checks it shares with the archive.
 *
 * The delta is hashed while it is copied into an unnamed file in the
 * private staging directory, and only that copy is read afterwards: a
 * process that still holds the downloaded file can change it, but not the
 * bytes that were authenticated. The delta is authenticated once more at
 * the end, so that exit code 0 still means it was the same file
 * throughout, as it does for an extracted archive.
 */
#include <unistd.h>
#include <sys/stat.h>

#include "authentication.h"

int
authenticated_copy(int delta, int staging, const char *digest, uint64_t byte_count, struct stat *first)
{
	int copy = open_private_copy(staging);

	if (copy < 0)
		return -1;
	if (copy_authenticated_input(delta, copy, digest, byte_count, first))
		return copy;
	close(copy);
	return -1;
}

/* Each authentication compares only its own two statuses: a write between
 * the first and the last, even one undone since, leaves a new status-change
 * time. */
int
still_authentic(int delta, const char *digest, uint64_t byte_count, const struct stat *first)
{
	return verify_input(delta, digest, byte_count) && unchanged_status(delta, first);
}
