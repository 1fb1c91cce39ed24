/*
 * Authentication of the staging directory and of the delta.
 *
 * The delta is hashed while it is copied into an unnamed file in the
 * private staging directory, and only that copy is read afterwards: a
 * process that still holds the downloaded file can change it, but not the
 * bytes that were authenticated. The delta is authenticated once more at
 * the end, so that exit code 0 still means it was the same file
 * throughout, as it does for an extracted archive.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <CommonCrypto/CommonDigest.h>

#include "darwin/darwin.h"
#include "file_safety.h"
#include "authentication.h"

enum {
	READ_BUFFER_SIZE = 65536,
	DIGEST_TEXT_SIZE = 2 * CC_SHA256_DIGEST_LENGTH + 1,
	GROUP_AND_OTHER_BITS = 077,
	GROUP_AND_OTHER_WRITE_BITS = 022,
	COPY_MODE = 0600,
};

static unsigned char read_buffer[READ_BUFFER_SIZE];

static int
private_directory_status(int descriptor)
{
	struct stat status;

	if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode))
		return 0;
	if (status.st_uid != geteuid())
		return 0;
	if ((status.st_mode & GROUP_AND_OTHER_BITS) != 0)
		return 0;
	return no_extended_acl(descriptor);
}

/* Reads the listing through a duplicate, since closedir closes the
 * descriptor under the stream and the staging descriptor must stay open. */
static int
empty_listing(int descriptor)
{
	int duplicate = dup(descriptor);
	DIR *listing;
	struct dirent *entry;
	int empty = 1;

	if (duplicate < 0)
		return 0;
	listing = fdopendir(duplicate);
	if (listing == NULL) {
		close(duplicate);
		return 0;
	}
	errno = 0;
	while ((entry = readdir(listing)) != NULL) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
			empty = 0;
			break;
		}
	}
	if (entry == NULL && errno != 0)
		empty = 0;
	closedir(listing);
	return empty;
}

int
empty_private_directory(int descriptor)
{
	return private_directory_status(descriptor) && empty_listing(descriptor);
}

static int
delta_status(int descriptor, uint64_t byte_count, struct stat *status)
{
	if (fstat(descriptor, status) != 0 || !S_ISREG(status->st_mode))
		return 0;
	if (status->st_uid != geteuid() || status->st_nlink != 1)
		return 0;
	if ((status->st_mode & GROUP_AND_OTHER_WRITE_BITS) != 0)
		return 0;
	if (status->st_size < 0 || (uint64_t)status->st_size != byte_count)
		return 0;
	if (!no_extended_acl(descriptor))
		return 0;
	return lseek(descriptor, 0, SEEK_SET) == 0;
}

static int
write_all(int descriptor, const unsigned char *data, size_t length)
{
	while (length > 0) {
		ssize_t written = write(descriptor, data, length);

		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return 0;
		data += written;
		length -= (size_t)written;
	}
	return 1;
}

/* Hashes exactly byte_count bytes, writing them to copy unless it is -1:
 * a file that grows past the announced size fails at the read that
 * overshoots, one that shrinks at its end. */
static int
hash_contents(int descriptor, uint64_t byte_count, CC_SHA256_CTX *context, int copy)
{
	uint64_t total = 0;

	for (;;) {
		ssize_t length = read(descriptor, read_buffer, READ_BUFFER_SIZE);

		if (length < 0 && errno == EINTR)
			continue;
		if (length < 0)
			return 0;
		if (length == 0)
			return total == byte_count;
		if ((uint64_t)length > byte_count - total)
			return 0;
		if (CC_SHA256_Update(context, read_buffer, (CC_LONG)length) != 1)
			return 0;
		if (copy >= 0 && !write_all(copy, read_buffer, (size_t)length))
			return 0;
		total += (uint64_t)length;
	}
}

static int
digest_matches(int descriptor, const char *digest, uint64_t byte_count, int copy)
{
	CC_SHA256_CTX context;
	unsigned char computed[CC_SHA256_DIGEST_LENGTH];
	char text[DIGEST_TEXT_SIZE];
	int hashed;

	if (CC_SHA256_Init(&context) != 1)
		return 0;
	hashed = hash_contents(descriptor, byte_count, &context, copy);
	/* Finished on every path, so that the context releases its state. */
	if (CC_SHA256_Final(computed, &context) != 1 || !hashed)
		return 0;
	for (int i = 0; i < CC_SHA256_DIGEST_LENGTH; i++)
		snprintf(text + 2 * i, 3, "%02x", computed[i]);
	return strcmp(text, digest) == 0;
}

/* Same bytes but a new modification or status-change time still fails:
 * the file was written to while it was being read. */
static int
unchanged_status(int descriptor, const struct stat *first)
{
	struct stat second;

	if (fstat(descriptor, &second) != 0)
		return 0;
	return second.st_size == first->st_size &&
	    second.st_mtimespec.tv_sec == first->st_mtimespec.tv_sec &&
	    second.st_mtimespec.tv_nsec == first->st_mtimespec.tv_nsec &&
	    second.st_ctimespec.tv_sec == first->st_ctimespec.tv_sec &&
	    second.st_ctimespec.tv_nsec == first->st_ctimespec.tv_nsec;
}

int
authenticated_copy(int delta, int staging, const char *digest, uint64_t byte_count, struct stat *first)
{
	/* Unnamed: the staging directory stays empty for the host, and the
	 * copy disappears with the program. */
	int copy = openat(staging, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, COPY_MODE);

	if (copy < 0)
		return -1;
	if (delta_status(delta, byte_count, first) &&
	    digest_matches(delta, digest, byte_count, copy) &&
	    unchanged_status(delta, first))
		return copy;
	close(copy);
	return -1;
}

int
still_authentic(int delta, const char *digest, uint64_t byte_count, const struct stat *first)
{
	struct stat again;

	if (!delta_status(delta, byte_count, &again))
		return 0;
	if (!digest_matches(delta, digest, byte_count, -1))
		return 0;
	return unchanged_status(delta, &again) && unchanged_status(delta, first);
}
