/*
 * Extraction of the update archive into the staging directory, which is the
 * working directory by now.
 *
 * The digest only proves that the archive is the one the host downloaded,
 * not that it is harmless: a compromised build or a packaging mistake must
 * not be able to write outside Corvantis.app, write through a link it
 * planted, leave a device, a pipe or a set-user-ID program, or leave a link
 * that leads out of the bundle. Every entry is judged before libarchive
 * creates it and its data while it is copied; the first broken rule ends
 * the extraction. What was written stays: the caller owns the staging
 * directory and throws it away.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include "error_line.h"
#include "safe_extraction.h"

#define BUNDLE_ROOT "Corvantis.app"
#define EXTRACTION_FAILED_LINE "The update archive cannot be extracted safely.\n"

enum {
	READ_BLOCK_SIZE = 65536,
	MAXIMUM_ENTRIES = 65536,
	ENTRY_SLOTS = 131072,
	SLOT_MASK = ENTRY_SLOTS - 1,
	NAME_BUFFER_SIZE = 1024,
	BUNDLE_PREFIX_LENGTH = sizeof BUNDLE_ROOT, /* "Corvantis.app/" */
	SPECIAL_MODE_BITS = S_ISUID | S_ISGID | S_ISVTX,
	/* No owner, ACL or file-flag restoration, no unlinking or
	 * no-overwrite: the writer only creates, inside the working directory,
	 * through no symbolic link, and refuses ".." and absolute names itself
	 * as a second line behind the rules below. */
	WRITER_OPTIONS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
	    ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
	    ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_MAC_METADATA |
	    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS,
};
_Static_assert(WRITER_OPTIONS == 0x12386, "writer options changed");
_Static_assert(SPECIAL_MODE_BITS == 0xe00, "special mode bits");

static const int64_t MAXIMUM_TOTAL_BYTES = 8589934592;
static const uint32_t FNV_OFFSET_BASIS = 2166136261u;
static const uint32_t FNV_PRIME = 16777619u;

struct entry_slot {
	char *name;
	int32_t symbolic_link;
};

/* Every stored name of this run: duplicates are refused, and the links are
 * resolved once everything they may point at exists. */
static struct entry_slot entries[ENTRY_SLOTS];

struct extraction {
	struct archive *reader;
	struct archive *writer;
	int64_t entries_written;
	int64_t total_bytes;
	char name[NAME_BUFFER_SIZE];
};

static int
plain_component(const char *component, size_t length)
{
	if (length == 0)
		return 0;
	if (length == 1 && component[0] == '.')
		return 0;
	return !(length == 2 && component[0] == '.' && component[1] == '.');
}

int
safe_components(const char *path, int directory)
{
	size_t length, start, end;

	if (path == NULL)
		return 0;
	length = strnlen(path, NAME_BUFFER_SIZE);
	if (length == 0 || length >= NAME_BUFFER_SIZE)
		return 0;
	/* A colon is a path separator to parts of macOS, a backslash to
	 * Windows tools that may later copy the tree. */
	if (strpbrk(path, "\\:") != NULL)
		return 0;
	if (path[length - 1] == '/') {
		if (!directory)
			return 0;
		length--;
	}
	for (start = 0;; start = end + 1) {
		for (end = start; end < length && path[end] != '/'; end++)
			;
		if (!plain_component(path + start, end - start))
			return 0;
		if (end == length)
			return 1;
	}
}

static uint32_t
fnv1a(const char *name)
{
	uint32_t hash = FNV_OFFSET_BASIS;

	for (const unsigned char *byte = (const unsigned char *)name; *byte != '\0'; byte++)
		hash = (hash ^ *byte) * FNV_PRIME;
	return hash;
}

int
remember(const char *name, int symbolic_link)
{
	uint32_t slot = fnv1a(name) & SLOT_MASK;

	/* Never more than half full, so a probe always ends; the bound only
	 * keeps a misuse from spinning. */
	for (uint32_t probes = 0; probes < ENTRY_SLOTS; probes++) {
		struct entry_slot *entry = &entries[slot];

		if (entry->name == NULL) {
			entry->name = strdup(name);
			entry->symbolic_link = symbolic_link != 0;
			return entry->name != NULL;
		}
		if (strcmp(entry->name, name) == 0)
			return 0;
		slot = (slot + 1) & SLOT_MASK;
	}
	return 0;
}

/* Writes only to slots in use, so that the pages of a sparse table stay
 * untouched and out of the resident set. */
void
forget_entries(void)
{
	for (size_t slot = 0; slot < ENTRY_SLOTS; slot++) {
		if (entries[slot].name == NULL)
			continue;
		free(entries[slot].name);
		entries[slot].name = NULL;
		entries[slot].symbolic_link = 0;
	}
}

/*
 * realpath into a buffer of NAME_BUFFER_SIZE bytes. Linux's realpath
 * assumes a buffer of PATH_MAX (4096) bytes, so it resolves into its own
 * allocation here, and a result that would not fit fails, as it does where
 * PATH_MAX is 1024.
 */
static int
resolve(const char *path, char resolved[NAME_BUFFER_SIZE])
{
	char *full = realpath(path, NULL);
	size_t length;

	if (full == NULL)
		return 0;
	length = strlen(full);
	if (length < NAME_BUFFER_SIZE)
		memcpy(resolved, full, length + 1);
	free(full);
	return length < NAME_BUFFER_SIZE;
}

int
validate_links(void)
{
	char root[NAME_BUFFER_SIZE];
	char target[NAME_BUFFER_SIZE];
	size_t root_length;

	if (!resolve(BUNDLE_ROOT, root))
		return 0;
	root_length = strlen(root);
	for (size_t slot = 0; slot < ENTRY_SLOTS; slot++) {
		if (entries[slot].name == NULL || !entries[slot].symbolic_link)
			continue;
		/* The final target counts: a chain of links, each harmless on
		 * its own, may still end outside the bundle or nowhere. */
		if (!resolve(entries[slot].name, target))
			return 0;
		if (strncmp(target, root, root_length) != 0 || target[root_length] != '/')
			return 0;
	}
	return 1;
}

static int
set_up(struct extraction *run, int archive_descriptor)
{
	run->reader = archive_read_new();
	run->writer = archive_write_disk_new();
	if (run->reader == NULL || run->writer == NULL)
		return 0;
	if (archive_read_support_format_zip_seekable(run->reader) != ARCHIVE_OK)
		return 0;
	if (archive_read_set_format_option(run->reader, "zip", "mac-ext", "1") != ARCHIVE_OK)
		return 0;
	if (archive_read_open_fd(run->reader, archive_descriptor, READ_BLOCK_SIZE) != ARCHIVE_OK)
		return 0;
	return archive_write_disk_set_options(run->writer, WRITER_OPTIONS) == ARCHIVE_OK;
}

static int
inside_bundle(const char *path)
{
	return strcmp(path, BUNDLE_ROOT) == 0 ||
	    strncmp(path, BUNDLE_ROOT "/", BUNDLE_PREFIX_LENGTH) == 0;
}

/* Only what a bundle is made of: the root is a directory, everything else a
 * directory, a regular file or a symbolic link. */
static int
admissible_type(const char *path, mode_t type)
{
	if (type == AE_IFDIR)
		return 1;
	if (strcmp(path, BUNDLE_ROOT) == 0)
		return 0;
	return type == AE_IFREG || type == AE_IFLNK;
}

/*
 * Nothing may exist yet at the name, except a directory that the writer
 * made as the parent of an earlier entry: otherwise a later entry could
 * replace a checked file, or write through a link planted before it.
 */
static int
unclaimed_name(const char *name, int directory)
{
	struct stat status;

	if (lstat(name, &status) != 0)
		return errno == ENOENT;
	return directory && S_ISDIR(status.st_mode);
}

static int
admit_entry(struct extraction *run, struct archive_entry *entry)
{
	const char *path = archive_entry_pathname(entry);
	mode_t type = archive_entry_filetype(entry);
	int64_t size = archive_entry_size(entry);
	size_t length;

	if (run->entries_written >= MAXIMUM_ENTRIES)
		return 0;
	if (!safe_components(path, type == AE_IFDIR) || !inside_bundle(path))
		return 0;
	if (!admissible_type(path, type) || archive_entry_hardlink(entry) != NULL)
		return 0;
	if (archive_entry_is_encrypted(entry) != 0)
		return 0;
	if ((archive_entry_perm(entry) & SPECIAL_MODE_BITS) != 0)
		return 0;
	if (type == AE_IFLNK && !safe_components(archive_entry_symlink(entry), 0))
		return 0;
	length = strlen(path);
	memcpy(run->name, path, length + 1);
	if (run->name[length - 1] == '/')
		run->name[length - 1] = '\0';
	if (!remember(run->name, type == AE_IFLNK))
		return 0;
	if (!unclaimed_name(run->name, type == AE_IFDIR))
		return 0;
	return size >= 0 && size <= MAXIMUM_TOTAL_BYTES - run->total_bytes;
}

/* Blocks go straight from the reader to the writer, strictly in order and
 * never past the declared size or the budget of the whole archive. */
static int
copy_data(struct extraction *run, int64_t declared, int64_t *written)
{
	const void *block;
	size_t length;
	la_int64_t offset;
	int status;

	while ((status = archive_read_data_block(run->reader, &block, &length, &offset)) == ARCHIVE_OK) {
		if (offset < 0 || offset != *written)
			return 0;
		if (length > (uint64_t)(MAXIMUM_TOTAL_BYTES - run->total_bytes - *written) ||
		    length > (uint64_t)(declared - *written))
			return 0;
		if (archive_write_data_block(run->writer, block, length, offset) != ARCHIVE_OK)
			return 0;
		*written += (int64_t)length;
	}
	return status == ARCHIVE_EOF;
}

static int
write_entry(struct extraction *run, struct archive_entry *entry)
{
	int64_t declared = archive_entry_size(entry);
	int64_t written = 0;

	if (archive_write_header(run->writer, entry) != ARCHIVE_OK)
		return 0;
	run->entries_written++;
	if (!copy_data(run, declared, &written))
		return 0;
	if (archive_entry_filetype(entry) == AE_IFREG && written != declared)
		return 0;
	if (archive_write_finish_entry(run->writer) != ARCHIVE_OK)
		return 0;
	run->total_bytes += written;
	return 1;
}

static int
extract_entries(struct extraction *run)
{
	struct archive_entry *entry;
	int status = archive_read_next_header(run->reader, &entry);

	/* An archive without entries is no update. */
	if (status != ARCHIVE_OK)
		return 0;
	for (;;) {
		if (!admit_entry(run, entry) || !write_entry(run, entry))
			return 0;
		status = archive_read_next_header(run->reader, &entry);
		if (status == ARCHIVE_EOF)
			return 1;
		if (status != ARCHIVE_OK)
			return 0;
	}
}

static int
finish_archive(struct extraction *run)
{
	/* A negative answer means the reader cannot tell; each entry was
	 * already asked on its own. */
	if (archive_read_has_encrypted_entries(run->reader) > 0)
		return 0;
	if (archive_write_close(run->writer) != ARCHIVE_OK)
		return 0;
	return validate_links();
}

int
extract(int archive_descriptor)
{
	struct extraction run = {0};
	int extracted = set_up(&run, archive_descriptor) &&
	    extract_entries(&run) && finish_archive(&run);

	if (!extracted)
		write_error_line(EXTRACTION_FAILED_LINE);
	if (run.writer != NULL)
		archive_write_free(run.writer);
	if (run.reader != NULL)
		archive_read_free(run.reader);
	forget_entries();
	return extracted;
}
