/*
 * corvantis-delta create [--memory BYTES] OLD.app NEW.app OUT
 * corvantis-delta apply INSTALLED.app DELTA STAGING DIGEST BYTE-COUNT
 *
 * create (release machines) describes NEW.app as a delta against OLD.app.
 * apply (the application) rebuilds the new Corvantis.app inside the staging
 * directory that the host has just created, from the installed bundle and
 * the delta; like corvantis-unzip it does nothing unless the staging
 * directory is empty and private and the delta is the authenticated one,
 * and it authenticates the delta again afterwards. Exit code 0 means
 * success, 1 any failure; whatever was written then stays for the caller
 * to discard (and fall back to the full archive).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include "apply.h"
#include "authentication.h"
#include "create.h"
#include "error_line.h"

#define APPLY_USAGE_LINE "Expected installed bundle, delta, private staging directory, authenticated digest and byte count.\n"
#define CREATE_USAGE_LINE "Expected old bundle, new bundle and delta path.\n"
#define HELP_TEXT \
	"Usage: corvantis-delta create [--memory BYTES] OLD.app NEW.app OUT\n" \
	"       corvantis-delta apply INSTALLED.app DELTA STAGING SHA256 BYTES\n" \
	"\n" \
	"create (on the release machine) describes the bundle NEW.app as a delta against\n" \
	"OLD.app and writes it to OUT, a file that must not exist yet. Both bundles are\n" \
	"directories named *.app holding Contents; every entry of NEW.app must obey the\n" \
	"rules of an extracted update (no set-id, sticky or group- or other-writable\n" \
	"modes, links that descend from their own directory, at most 64 directories\n" \
	"deep); a broken rule is named with its file. Progress goes to standard error,\n" \
	"a summary to standard output.\n" \
	"  --memory BYTES  encode at once only files whose indexes fit in BYTES (suffix\n" \
	"                  K, M or G); default half of the physical memory. A file\n" \
	"                  larger than that is encoded alone, diffed in windows that\n" \
	"                  fit in BYTES.\n" \
	"\n" \
	"apply (in the application) rebuilds Corvantis.app in STAGING, an empty private\n" \
	"directory, from the installed bundle and the delta, which must have the given\n" \
	"SHA-256 and byte count. All paths are absolute. Exit code 0 on success; 1 with\n" \
	"one line on standard error otherwise: fall back to the full archive.\n"
#define HEX_DIGITS "0123456789abcdef"
#define DECIMAL_DIGITS "0123456789"

enum {
	APPLY_ARGUMENT_COUNT = 6,  /* "apply" and five */
	CREATE_ARGUMENT_COUNT = 4, /* "create" and three */
	DIGEST_LENGTH = 64,
	MAXIMUM_COUNT_DIGITS = 16,
};

static const uint64_t MAXIMUM_DELTA_SIZE = 8589934592;

static int
only_characters(const char *text, const char *allowed)
{
	return text[strspn(text, allowed)] == '\0';
}

/* The form of every argument; the byte count's value is judged apart. */
static int
well_formed_apply(int argc, char **argv)
{
	size_t count_length;

	if (argc != APPLY_ARGUMENT_COUNT + 1)
		return 0;
	if (argv[2][0] != '/' || argv[3][0] != '/' || argv[4][0] != '/')
		return 0;
	if (strlen(argv[5]) != DIGEST_LENGTH || !only_characters(argv[5], HEX_DIGITS))
		return 0;
	count_length = strlen(argv[6]);
	if (count_length == 0 || count_length > MAXIMUM_COUNT_DIGITS)
		return 0;
	return only_characters(argv[6], DECIMAL_DIGITS);
}

/* A mapped installed file that shrinks under the decoder raises SIGBUS:
 * that is a changed bundle like any other, not a crash. */
static void
mapped_file_shrank(int signal_number)
{
	(void)signal_number;
	write_error_line(APPLY_FAILED_LINE);
	_exit(1);
}

static int
apply_command(int argc, char **argv)
{
	struct sigaction bus = { .sa_handler = mapped_file_shrank };
	struct stat first;
	uint64_t byte_count;
	int installed, delta, staging, copy = -1;
	int succeeded = 0;

	if (!well_formed_apply(argc, argv)) {
		write_error_line(APPLY_USAGE_LINE);
		return 1;
	}
	/* Sixteen decimal digits cannot overflow 64 bits. */
	byte_count = strtoull(argv[6], NULL, 10);
	if (byte_count == 0 || byte_count > MAXIMUM_DELTA_SIZE)
		return 1;
	/* The installed bundle is pinned here: every old file is reached from
	 * this descriptor. O_NONBLOCK keeps a FIFO planted at the delta's path
	 * from hanging the open. */
	installed = open(argv[2], O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
	delta = open(argv[3], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	staging = open(argv[4], O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
	if (installed < 0 || delta < 0 || staging < 0)
		goto done;
	if (!empty_private_directory(staging))
		goto done;
	copy = authenticated_copy(delta, staging, argv[5], byte_count, &first);
	if (copy < 0)
		goto done;
	sigemptyset(&bus.sa_mask);
	if (sigaction(SIGBUS, &bus, NULL) != 0)
		goto done;
	if (!apply_delta(installed, staging, copy))
		goto done;
	succeeded = still_authentic(delta, argv[5], byte_count, &first);
done:
	if (copy >= 0)
		close(copy);
	if (staging >= 0)
		close(staging);
	if (delta >= 0)
		close(delta);
	if (installed >= 0)
		close(installed);
	return succeeded ? 0 : 1;
}

/* A byte count with an optional K, M or G suffix, at least 1 MiB; 0 when
 * it is not one. */
static uint64_t
parse_bytes(const char *text)
{
	char *end = NULL;
	unsigned long long value;
	unsigned shift = 0;

	if (text[0] < '0' || text[0] > '9')
		return 0;
	errno = 0;
	value = strtoull(text, &end, 10);
	if (errno != 0)
		return 0;
	if (*end == 'K' || *end == 'M' || *end == 'G')
		shift = *end == 'K' ? 10 : *end == 'M' ? 20 : 30;
	if (shift != 0)
		end++;
	if (*end != '\0' || value > (UINT64_MAX >> shift) || (value << shift) < (1u << 20))
		return 0;
	return (uint64_t)value << shift;
}

static int
create_command(int argc, char **argv)
{
	uint64_t memory = 0;
	int first = 2;

	if (argc > 3 && strcmp(argv[2], "--memory") == 0) {
		if ((memory = parse_bytes(argv[3])) == 0) {
			write_error_line("--memory takes a byte count of at least 1M, such as 4G.\n");
			write_error_line(CREATE_USAGE_LINE);
			return 1;
		}
		first = 4;
	}
	if (argc - first != CREATE_ARGUMENT_COUNT - 1 || argv[first][0] == '\0' || argv[first + 1][0] == '\0' ||
	    argv[first + 2][0] == '\0') {
		write_error_line(CREATE_USAGE_LINE);
		return 1;
	}
	return create_delta(argv[first], argv[first + 1], argv[first + 2], memory) ? 0 : 1;
}

static int
asks_for_help(int argc, char **argv, int at)
{
	return argc == at + 1 && (strcmp(argv[at], "--help") == 0 || strcmp(argv[at], "-h") == 0);
}

static int
help(void)
{
	return fputs(HELP_TEXT, stdout) >= 0 && fflush(stdout) == 0 ? 0 : 1;
}

int
main(int argc, char **argv)
{
	if (asks_for_help(argc, argv, 1))
		return help();
	if (argc >= 2 && strcmp(argv[1], "create") == 0)
		return asks_for_help(argc, argv, 2) ? help() : create_command(argc, argv);
	if (argc >= 2 && strcmp(argv[1], "apply") == 0)
		return asks_for_help(argc, argv, 2) ? help() : apply_command(argc, argv);
	write_error_line(APPLY_USAGE_LINE);
	return 1;
}
