/*
 * corvantis-zip APP OUT: the update archive of a release, written through
 * libarchive so that the same tree always gives the same bytes. Entries are
 * stored in name order under "Corvantis.app/" whatever the folder is
 * called, with one fixed time, owner 0 and the tree's permission bits;
 * links stay links. What the application's extractor would refuse (a
 * device, a pipe, a set-user-ID bit, something other users may write) is
 * refused here first, naming the file and the rule, so that a release
 * never ships an archive its clients turn away.
 *
 * Exit code 0 with one line on standard output, the archive's SHA-256 in
 * hexadecimal and its size in bytes, hashed as it is written so that the
 * release need not read the archive back; or 1 with one line on standard
 * error.
 */
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include "CommonCrypto/CommonDigest.h"

#define ROOT_NAME "Corvantis.app"

enum {
	COPY_BLOCK_SIZE = 1 << 20,
	/* 2000-01-01T00:00:00Z: a time every ZIP date field can hold. */
	FIXED_TIME = 946684800,
	REFUSED_MODE_BITS = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH,
	/* The writer sets up and frees a compressor for every entry; without
	 * this the heap's top is handed back and faulted in again each time,
	 * which cost more than the compression itself. */
	HEAP_KEPT_BYTES = 64 << 20,
	OUTPUT_MODE = 0666,
};

/* The archive's file and the digest of everything written to it. */
struct output {
	int descriptor;
	int hashing;
	uint64_t size;
	CC_SHA256_CTX digest;
};

/* One archive being written; nothing outlives it. */
struct packing {
	struct archive *writer;
	struct output output;
	struct archive_entry *entry;
	char *block;
	/* Copied: the walker and the writer free their texts when closed. */
	char failed_path[PATH_MAX];
	char failed_rule[256];
};

static void
fail(struct packing *run, const char *file, const char *rule)
{
	if (run->failed_rule[0] != '\0')
		return;
	snprintf(run->failed_path, sizeof run->failed_path, "%s", file);
	snprintf(run->failed_rule, sizeof run->failed_rule, "%s", rule != NULL ? rule : "failed");
}

static int
by_name(const FTSENT **left, const FTSENT **right)
{
	return strcmp((*left)->fts_name, (*right)->fts_name);
}

static ssize_t
write_output(struct archive *writer, void *data, const void *buffer, size_t length)
{
	struct output *output = (struct output *)data;
	const char *bytes = (const char *)buffer;
	size_t done = 0;

	while (done < length) {
		ssize_t wrote = write(output->descriptor, bytes + done, length - done);
		if (wrote < 0 && errno == EINTR)
			continue;
		if (wrote <= 0) {
			archive_set_error(writer, wrote < 0 ? errno : EIO, "cannot be written");
			return -1;
		}
		done += (size_t)wrote;
	}
	for (size_t at = 0; at < length; at += UINT32_MAX) {
		size_t part = length - at < UINT32_MAX ? length - at : UINT32_MAX;
		if (!CC_SHA256_Update(&output->digest, bytes + at, (CC_LONG)part)) {
			archive_set_error(writer, EIO, "cannot be hashed");
			return -1;
		}
	}
	output->size += length;
	return (ssize_t)length;
}

static int
close_output(struct archive *writer, void *data)
{
	struct output *output = (struct output *)data;
	int closed = close(output->descriptor);

	output->descriptor = -1;
	if (closed != 0) {
		archive_set_error(writer, errno, "cannot be closed");
		return ARCHIVE_FATAL;
	}
	return ARCHIVE_OK;
}

static int
open_writer(struct packing *run, const char *out)
{
	run->writer = archive_write_new();
	run->entry = archive_entry_new();
	run->block = malloc(COPY_BLOCK_SIZE);
	if (run->writer == NULL || run->entry == NULL || run->block == NULL)
		return 0;
	if (archive_write_set_format_zip(run->writer) != ARCHIVE_OK ||
	    archive_write_set_options(run->writer, "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK)
		return 0;
	run->output.hashing = CC_SHA256_Init(&run->output.digest);
	if (!run->output.hashing)
		return 0;
	do
		run->output.descriptor = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, OUTPUT_MODE);
	while (run->output.descriptor < 0 && errno == EINTR);
	if (run->output.descriptor < 0) {
		archive_set_error(run->writer, errno, "cannot be created");
		return 0;
	}
	/* A file, not a tape: the last block is not padded. */
	archive_write_set_bytes_in_last_block(run->writer, 1);
	return archive_write_open2(run->writer, &run->output, NULL, write_output, close_output, NULL) == ARCHIVE_OK;
}

static void
print_digest(struct output *output)
{
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];

	output->hashing = 0;
	if (!CC_SHA256_Final(digest, &output->digest))
		return;
	for (size_t at = 0; at < sizeof digest; at++)
		printf("%02x", digest[at]);
	printf(" %llu\n", (unsigned long long)output->size);
}

static int
allowed_type(const struct stat *status)
{
	return S_ISDIR(status->st_mode) || S_ISREG(status->st_mode) || S_ISLNK(status->st_mode);
}

/* The entry's name: the root's own name replaced, the rest kept. */
static int
entry_name(const FTSENT *node, size_t root_length, char *name, size_t size)
{
	int written = snprintf(name, size, "%s%s%s", ROOT_NAME, node->fts_path + root_length,
	    S_ISDIR(node->fts_statp->st_mode) ? "/" : "");
	return written > 0 && (size_t)written < size;
}

static int
copy_data(struct packing *run, const FTSENT *node)
{
	int descriptor = open(node->fts_accpath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	int ok = descriptor >= 0;
	int64_t left = node->fts_statp->st_size;
	while (ok && left > 0) {
		ssize_t got = read(descriptor, run->block, COPY_BLOCK_SIZE);
		if (got < 0 && errno == EINTR)
			continue;
		ok = got > 0 && got <= left &&
		    archive_write_data(run->writer, run->block, (size_t)got) == got;
		left -= got > 0 ? got : 0;
	}
	if (descriptor >= 0)
		close(descriptor);
	return ok;
}

static int
link_target(const FTSENT *node, char *target, size_t size)
{
	ssize_t length = readlink(node->fts_accpath, target, size);
	if (length < 0 || (size_t)length >= size)
		return 0;
	target[length] = '\0';
	return 1;
}

static int
add_node(struct packing *run, const FTSENT *node, size_t root_length)
{
	char name[PATH_MAX + sizeof ROOT_NAME + 1];
	char target[PATH_MAX];
	const struct stat *status = node->fts_statp;
	if (!allowed_type(status))
		return fail(run, node->fts_path, "not a file, directory or link"), 0;
	if (!S_ISLNK(status->st_mode) && (status->st_mode & REFUSED_MODE_BITS) != 0)
		return fail(run, node->fts_path, "group- or other-writable, or a set-ID or sticky bit"), 0;
	if (!entry_name(node, root_length, name, sizeof name))
		return fail(run, node->fts_path, "name too long"), 0;
	archive_entry_clear(run->entry);
	archive_entry_set_pathname(run->entry, name);
	archive_entry_set_mode(run->entry, status->st_mode & (S_IFMT | 07777));
	archive_entry_set_mtime(run->entry, FIXED_TIME, 0);
	archive_entry_set_uid(run->entry, 0);
	archive_entry_set_gid(run->entry, 0);
	archive_entry_set_size(run->entry, S_ISREG(status->st_mode) ? status->st_size : 0);
	if (S_ISLNK(status->st_mode)) {
		if (!link_target(node, target, sizeof target))
			return fail(run, node->fts_path, "link cannot be read"), 0;
		archive_entry_set_symlink(run->entry, target);
	}
	if (archive_write_header(run->writer, run->entry) != ARCHIVE_OK)
		return fail(run, node->fts_path, archive_error_string(run->writer)), 0;
	if (S_ISREG(status->st_mode) && !copy_data(run, node))
		return fail(run, node->fts_path, "cannot be read whole"), 0;
	return 1;
}

static int
walk_tree(struct packing *run, const char *app)
{
	char *roots[] = { (char *)app, NULL };
	FTS *walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, by_name);
	FTSENT *node;
	size_t root_length = strlen(app);
	int ok = walk != NULL;
	if (!ok)
		fail(run, app, "cannot be walked");
	while (ok && (node = fts_read(walk)) != NULL) {
		if (node->fts_info == FTS_DP)
			continue;
		if (node->fts_info == FTS_DNR || node->fts_info == FTS_ERR || node->fts_info == FTS_NS) {
			fail(run, node->fts_path, "cannot be read");
			ok = 0;
		} else if (node->fts_level == 0 && node->fts_info != FTS_D) {
			fail(run, app, "not a directory");
			ok = 0;
		} else {
			ok = add_node(run, node, root_length);
		}
	}
	if (ok && errno != 0 && node == NULL) {
		fail(run, app, "cannot be walked");
		ok = 0;
	}
	if (walk != NULL)
		fts_close(walk);
	return ok;
}

int
main(int argc, char **argv)
{
	struct packing run = { 0 };
	int ok = 0;
	unsigned char discarded[CC_SHA256_DIGEST_LENGTH];
	if (argc != 3) {
		fputs("usage: corvantis-zip APP OUT\n", stderr);
		return 1;
	}
	run.output.descriptor = -1;
	mallopt(M_TRIM_THRESHOLD, HEAP_KEPT_BYTES);
	mallopt(M_TOP_PAD, HEAP_KEPT_BYTES);
	errno = 0;
	if (!open_writer(&run, argv[2]))
		fail(&run, argv[2], run.writer ? archive_error_string(run.writer) : "out of memory");
	else
		ok = walk_tree(&run, argv[1]);
	if (run.writer != NULL && archive_write_close(run.writer) != ARCHIVE_OK && ok) {
		fail(&run, argv[2], archive_error_string(run.writer));
		ok = 0;
	}
	if (run.writer != NULL)
		archive_write_free(run.writer);
	if (run.entry != NULL)
		archive_entry_free(run.entry);
	free(run.block);
	if (run.output.descriptor >= 0)
		close(run.output.descriptor);
	if (ok)
		print_digest(&run.output);
	if (run.output.hashing)
		CC_SHA256_Final(discarded, &run.output.digest);
	if (ok && (fflush(stdout) != 0 || ferror(stdout))) {
		fail(&run, "standard output", "cannot be written");
		ok = 0;
	}
	if (!ok) {
		fprintf(stderr, "corvantis-zip: %s: %s\n", run.failed_path,
		    run.failed_rule);
		return 1;
	}
	return 0;
}
