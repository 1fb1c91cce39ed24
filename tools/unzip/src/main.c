/*
 * corvantis-unzip ARCHIVE STAGING DIGEST BYTE-COUNT
 *
 * Turns the downloaded update archive into a Corvantis.app tree inside the
 * staging directory that the host has just created. Nothing is extracted
 * unless the staging directory is empty and private and the archive is the
 * authenticated one. The archive is hashed as it is copied into a private
 * file without a name, and the extraction reads only that copy, so every
 * byte extracted is a byte that was hashed; the archive is authenticated
 * again afterwards, so exit code 0 also means it was the same archive
 * throughout. Exit code 1 means any failure; whatever was extracted then
 * stays for the caller to discard.
 */
#include <fcntl.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "error_line.h"
#include "input_authentication.h"
#include "safe_extraction.h"

#define USAGE_LINE "Expected archive, private staging directory, authenticated digest and byte count.\n"
#define HEX_DIGITS "0123456789abcdef"
#define DECIMAL_DIGITS "0123456789"

enum {
	ARGUMENT_COUNT = 4,
	DIGEST_LENGTH = 64,
	MAXIMUM_COUNT_DIGITS = 16,
};

static const uint64_t MAXIMUM_ARCHIVE_SIZE = 8589934592;

static int
only_characters(const char *text, const char *allowed)
{
	return text[strspn(text, allowed)] == '\0';
}

/* The form of every argument; the byte count's value is judged apart. */
static int
well_formed(int argc, char **argv)
{
	size_t count_length;

	if (argc != ARGUMENT_COUNT + 1)
		return 0;
	if (argv[1][0] != '/' || argv[2][0] != '/')
		return 0;
	if (strlen(argv[3]) != DIGEST_LENGTH || !only_characters(argv[3], HEX_DIGITS))
		return 0;
	count_length = strlen(argv[4]);
	if (count_length == 0 || count_length > MAXIMUM_COUNT_DIGITS)
		return 0;
	return only_characters(argv[4], DECIMAL_DIGITS);
}

int
main(int argc, char **argv)
{
	uint64_t byte_count;
	struct stat authenticated;
	int archive, staging, copy = -1;
	int succeeded = 0;

	/* Names flagged UTF-8 in the archive are converted to the locale's
	 * character set; in the plain C locale every name beyond ASCII would
	 * fail to convert and refuse the whole bundle. The locale is named
	 * here, never read from the environment, and all name checks stay
	 * byte by byte. */
	setlocale(LC_CTYPE, "C.UTF-8");
	if (!well_formed(argc, argv)) {
		write_error_line(USAGE_LINE);
		return 1;
	}
	/* Sixteen decimal digits cannot overflow 64 bits. */
	byte_count = strtoull(argv[4], NULL, 10);
	if (byte_count == 0 || byte_count > MAXIMUM_ARCHIVE_SIZE)
		return 1;
	/* O_NONBLOCK keeps a FIFO planted at the archive path from hanging
	 * the open; anything but a regular file is refused afterwards. */
	archive = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	staging = open(argv[2], O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
	if (archive < 0 || staging < 0)
		goto done;
	if (!empty_private_directory(staging))
		goto done;
	copy = open_private_copy(staging);
	if (copy < 0)
		goto done;
	if (!copy_authenticated_input(archive, copy, argv[3], byte_count, &authenticated))
		goto done;
	if (fchdir(staging) != 0)
		goto done;
	if (!extract(copy))
		goto done;
	/* Each authentication compares only its own two statuses: a write
	 * between them, even one undone before the second, leaves a new
	 * status-change time. */
	succeeded = verify_input(archive, argv[3], byte_count) &&
	    unchanged_status(archive, &authenticated);
done:
	if (copy >= 0)
		close(copy);
	if (staging >= 0)
		close(staging);
	if (archive >= 0)
		close(archive);
	return succeeded ? 0 : 1;
}
