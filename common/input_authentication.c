/*
 * Authentication of the staging directory and of an input file, shared by
 * corvantis-unzip (the archive) and corvantis-delta (the delta).
 *
 * The input is judged on its descriptor, not on its name, and its status is
 * taken before and after hashing. Its bytes are hashed as they are copied
 * into a private file that nobody else can name, and the program reads only
 * that copy: a process that still holds the input, even through a shared
 * writable mapping whose writes change no time stamp, cannot make the
 * program read bytes other than the hashed ones. The input itself is
 * checked in full again at the end.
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
#include "full_io.h"
#include "input_authentication.h"

enum {
	READ_BUFFER_SIZE = 65536,
	DIGEST_TEXT_SIZE = 2 * CC_SHA256_DIGEST_LENGTH + 1,
	COPY_MODE = S_IRUSR | S_IWUSR,
};

static unsigned char read_buffer[READ_BUFFER_SIZE];

static int
private_directory_status(int descriptor)
{
	struct stat status;

	if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode))
		return 0;
	return private_object(descriptor, &status);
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

/* Others may read the input, which the host downloaded; only a writer
 * besides its owner could change it between the checks. */
static int
input_status(int descriptor, uint64_t byte_count, struct stat *status)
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

/* Hashes exactly byte_count bytes, and writes each block that was hashed
 * to the copy unless it is -1: a file that grows past the announced size
 * fails at the read that overshoots, one that shrinks at its end. */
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
int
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

static int
authenticate(int descriptor, const char *digest, uint64_t byte_count, int copy, struct stat *first)
{
	if (!input_status(descriptor, byte_count, first))
		return 0;
	if (!digest_matches(descriptor, digest, byte_count, copy))
		return 0;
	if (!unchanged_status(descriptor, first))
		return 0;
	return lseek(descriptor, 0, SEEK_SET) == 0;
}

int
verify_input(int descriptor, const char *digest, uint64_t byte_count)
{
	struct stat first;

	return authenticate(descriptor, digest, byte_count, -1, &first);
}

/* O_EXCL keeps the file from ever being linked into a directory: it has no
 * name from its creation to its end, the staging directory stays empty for
 * the host, and nothing is left behind. */
int
open_private_copy(int staging)
{
	return openat(staging, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, COPY_MODE);
}

int
copy_authenticated_input(int descriptor, int copy, const char *digest, uint64_t byte_count,
    struct stat *first)
{
	if (!authenticate(descriptor, digest, byte_count, copy, first))
		return 0;
	return lseek(copy, 0, SEEK_SET) == 0;
}
