/*
 * Extraction of the update archive into the staging directory, which is the
 * working directory by now.
 *
 * The digest only proves that the archive is the one the host downloaded,
 * not that it is harmless: a compromised build or a packaging mistake must
 * not be able to write outside Corvantis.app, write through a link it
 * planted, leave a device, a pipe, a set-user-ID program or anything that
 * other users may write, leave a link that leads out of the bundle, or a
 * tree too deep or too large for the calls that later flush and remove it.
 * Every entry is judged before libarchive creates it and its data while it
 * is copied; the first broken rule ends the extraction. What was written
 * stays: the caller owns the staging directory and throws it away.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include "bundle_names.h"
#include "central_directory.h"
#include "error_line.h"
#include "file_safety.h"
#include "name_table.h"
#include "safe_extraction.h"
#include "tree_limits.h"

#define BUNDLE_ROOT "Corvantis.app"
#define EXTRACTION_FAILED_LINE "The update archive cannot be extracted safely.\n"

enum {
	READ_BLOCK_SIZE = 65536,
	MAXIMUM_ENTRIES = 65536,
	/* Room for every name of the tree and the root, at most half full. */
	NAME_SLOT_BITS = 18,
	NAME_CAPACITY = TREE_NAME_LIMIT + 1,
	SPECIAL_MODE_BITS = S_ISUID | S_ISGID | S_ISVTX,
	OWNER_DIRECTORY_BITS = S_IRWXU,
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
_Static_assert(NAME_CAPACITY <= (1 << NAME_SLOT_BITS) / 2, "name table more than half full");

static const int64_t MAXIMUM_TOTAL_BYTES = (int64_t)TREE_BYTE_LIMIT;

/* Everything one extraction works with; nothing outlives it. */
struct extraction {
	int archive_descriptor;
	struct archive *reader;
	struct archive *writer;
	struct central_directory *directory;
	/* Every stored name and every parent made for one: duplicates are
	 * refused, and the links are resolved once everything they may point
	 * at exists. */
	struct name_table *names;
	int64_t entries_written;
	uint32_t tree_names; /* below the root, parents included */
	int64_t total_bytes;
	char name[NAME_BUFFER_SIZE];
	char parent[NAME_BUFFER_SIZE];
};

static int
set_up(struct extraction *run, int archive_descriptor)
{
	mode_t mask = umask(0);

	/* The parents that the writer makes itself get 0777 less the umask,
	 * which it reads when it is made: whatever the host's umask, they must
	 * not be writable by others and must stay the owner's to remove. */
	umask((mask | GROUP_AND_OTHER_WRITE_BITS) & ~OWNER_DIRECTORY_BITS);
	run->archive_descriptor = archive_descriptor;
	run->names = name_table_new(NAME_SLOT_BITS, NAME_CAPACITY);
	run->directory = read_central_directory(archive_descriptor);
	run->reader = archive_read_new();
	run->writer = archive_write_disk_new();
	if (run->names == NULL || run->directory == NULL || run->reader == NULL || run->writer == NULL)
		return 0;
	if (archive_read_support_format_zip_seekable(run->reader) != ARCHIVE_OK)
		return 0;
	if (archive_read_set_format_option(run->reader, "zip", "mac-ext", "1") != ARCHIVE_OK)
		return 0;
	if (archive_read_open_fd(run->reader, archive_descriptor, READ_BLOCK_SIZE) != ARCHIVE_OK)
		return 0;
	return archive_write_disk_set_options(run->writer, WRITER_OPTIONS) == ARCHIVE_OK;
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

/* The root is the top of the tree and not one of its names. */
static int
count_tree_name(struct extraction *run, const char *name)
{
	if (strcmp(name, BUNDLE_ROOT) == 0)
		return 1;
	return ++run->tree_names <= TREE_NAME_LIMIT;
}

/* Records the directories that the writer will make for the stored name,
 * up to the first one already known (whose own parents are known too). */
static int
remember_parents(struct extraction *run)
{
	char *slash;

	memcpy(run->parent, run->name, strlen(run->name) + 1);
	while ((slash = strrchr(run->parent, '/')) != NULL) {
		enum name_result result;

		*slash = '\0';
		result = remember_parent(run->names, run->parent);
		if (result == NAME_PRESENT)
			return 1;
		if (result != NAME_ADDED || !count_tree_name(run, run->parent))
			return 0;
	}
	return 1;
}

static int
remember_entry(struct extraction *run, mode_t type)
{
	enum name_kind kind = type == AE_IFDIR ? NAME_DIRECTORY : type == AE_IFLNK ? NAME_LINK : NAME_FILE;
	enum name_result result;

	if (!remember_parents(run))
		return 0;
	result = remember(run->names, run->name, kind);
	if (result == NAME_ADDED)
		return count_tree_name(run, run->name);
	return result == NAME_CLAIMED;
}

/* The entry's name is the one its central directory record gives. */
static int
listed_under_its_name(struct extraction *run, const char *path, mode_t type)
{
	int64_t position = archive_filter_bytes(run->reader, 0);

	return central_name_matches(run->directory, run->archive_descriptor, position, path,
	    type == AE_IFLNK);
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
	if (!safe_components(path, type == AE_IFDIR) || !inside_root(path, BUNDLE_ROOT))
		return 0;
	if (!listed_under_its_name(run, path, type))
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
	if (!within_tree_depth(run->name, type == AE_IFDIR) || !remember_entry(run, type))
		return 0;
	if (!unclaimed_name(run->name, type == AE_IFDIR))
		return 0;
	return size >= 0 && size <= MAXIMUM_TOTAL_BYTES - run->total_bytes;
}

/*
 * Modes are not covered by the code signature: a bundle that others may
 * write to could be changed under the signature and run as its owner.
 * Nothing extracted keeps a group or other write bit, and every directory
 * is the owner's to list, enter and empty, so the tree can always be
 * removed by whoever extracted it. A link's own mode means nothing.
 */
static void
harden_mode(struct archive_entry *entry)
{
	mode_t type = archive_entry_filetype(entry);
	mode_t mode = archive_entry_perm(entry) & ~(mode_t)GROUP_AND_OTHER_WRITE_BITS;

	if (type == AE_IFLNK)
		return;
	if (type == AE_IFDIR)
		mode |= OWNER_DIRECTORY_BITS;
	archive_entry_set_perm(entry, mode);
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

	harden_mode(entry);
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
	return links_stay_inside(run->names, BUNDLE_ROOT);
}

int
extract(int archive_descriptor)
{
	struct extraction *run = calloc(1, sizeof *run);
	int extracted = run != NULL && set_up(run, archive_descriptor) &&
	    extract_entries(run) && finish_archive(run);

	if (!extracted)
		write_error_line(EXTRACTION_FAILED_LINE);
	if (run == NULL)
		return 0;
	if (run->writer != NULL)
		archive_write_free(run->writer);
	if (run->reader != NULL)
		archive_read_free(run->reader);
	free_central_directory(run->directory);
	name_table_free(run->names);
	free(run);
	return extracted;
}
