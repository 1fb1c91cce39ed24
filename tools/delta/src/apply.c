/*
 * Applying a delta. The installed bundle was opened once by the caller and
 * every file of it is reached from that descriptor, one component at a
 * time, without following a link: a link where a file or a directory was
 * fails, and so does a file whose digest is not the one the delta was made
 * against (the host then falls back to the full archive). Every file
 * written is hashed and compared with its recorded digest, the kept files
 * together with the kept digest once all are written; nothing is trusted
 * because the delta said so.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <CommonCrypto/CommonDigest.h>

#include "apply.h"
#include "background_digest.h"
#include "bundle_rules.h"
#include "delta_reader.h"
#include "error_line.h"
#include "full_io.h"
#include "page_hashes.h"
#include "payload.h"

enum {
	OUTPUT_BUFFER_SIZE = 1 << 18,
	HASH_BUFFER_SIZE = 1 << 18,
	CREATION_MODE = 0600,
	DIRECTORY_CREATION_MODE = 0700,
	BUNDLE_PREFIX_LENGTH = sizeof DELTA_BUNDLE_ROOT, /* with its "/" */
	OPEN_DIRECTORY = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
};

/* The new file being written: buffered, and hashed on the way out unless
 * page hashes are still to be filled in, in which case a follower hashes
 * it from the file, up to the first slot while it is written. */
struct file_sink {
	int descriptor;
	uint64_t written;
	size_t used;
	int hashing;
	CC_SHA256_CTX hash;
	struct background_digest *follower;
	uint64_t flushed;
	uint64_t final_below;
	unsigned char buffer[OUTPUT_BUFFER_SIZE];
};

/* The directory of the previous entry, kept open: entries come in tree
 * order, so siblings follow one another. */
struct directory_cache {
	char path[DELTA_NAME_BUFFER_SIZE];
	int descriptor;
};

struct application {
	int installed;
	int staging;
	int delta;
	struct delta_reader reader;
	struct delta_entry entry;
	struct directory_cache new_parent;
	struct directory_cache old_parent;
	struct file_sink sink;
	CC_SHA256_CTX kept;
	unsigned char hash_buffer[HASH_BUFFER_SIZE];
};

static int
sink_flush(struct file_sink *sink)
{
	int flushed = write_all(sink->descriptor, sink->buffer, sink->used);

	/* written already counts the rest of the piece being buffered. */
	sink->flushed += sink->used;
	sink->used = 0;
	if (flushed && sink->follower != NULL)
		background_digest_advance(sink->follower,
		    sink->flushed < sink->final_below ? sink->flushed : sink->final_below, 0);
	return flushed;
}

static int
sink_write(void *context, const unsigned char *data, size_t length)
{
	struct file_sink *sink = context;

	if (sink->hashing && CC_SHA256_Update(&sink->hash, data, (CC_LONG)length) != 1)
		return 0;
	sink->written += length;
	while (length > 0) {
		size_t room = OUTPUT_BUFFER_SIZE - sink->used;
		size_t piece = length < room ? length : room;

		memcpy(sink->buffer + sink->used, data, piece);
		sink->used += piece;
		data += piece;
		length -= piece;
		if (sink->used == OUTPUT_BUFFER_SIZE && !sink_flush(sink))
			return 0;
	}
	return 1;
}

/* Opens directory below base one component at a time, never through a
 * link. path is relative to base; "" is base itself. */
static int
open_directory_below(int base, const char *path)
{
	char component[DELTA_NAME_BUFFER_SIZE];
	int current = fcntl(base, F_DUPFD_CLOEXEC, 0);

	while (current >= 0 && *path != '\0') {
		size_t length = strcspn(path, "/");
		int next;

		memcpy(component, path, length);
		component[length] = '\0';
		next = openat(current, component, OPEN_DIRECTORY);
		close(current);
		current = next;
		path += length + (path[length] == '/');
	}
	return current;
}

/* The directory that holds name, below base: from the cache when the
 * previous entry had the same one. */
static int
parent_directory(struct directory_cache *cache, int base, const char *name, const char **leaf)
{
	const char *slash = strrchr(name, '/');
	size_t length = slash ? (size_t)(slash - name) : 0;

	*leaf = slash ? slash + 1 : name;
	if (cache->descriptor >= 0 && strlen(cache->path) == length && memcmp(cache->path, name, length) == 0)
		return cache->descriptor;
	if (cache->descriptor >= 0)
		close(cache->descriptor);
	memcpy(cache->path, name, length);
	cache->path[length] = '\0';
	cache->descriptor = open_directory_below(base, cache->path);
	return cache->descriptor;
}

static void
close_cache(struct directory_cache *cache)
{
	if (cache->descriptor >= 0)
		close(cache->descriptor);
	cache->descriptor = -1;
}

/* The SHA-256 of the whole file behind descriptor. */
static int
file_digest(struct application *run, int descriptor, unsigned char computed[CC_SHA256_DIGEST_LENGTH])
{
	CC_SHA256_CTX context;
	uint64_t offset = 0;
	int hashed = 1;

	if (CC_SHA256_Init(&context) != 1)
		return 0;
	for (;;) {
		ssize_t got = pread(descriptor, run->hash_buffer, HASH_BUFFER_SIZE, (off_t)offset);

		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			hashed = got == 0;
			break;
		}
		if (CC_SHA256_Update(&context, run->hash_buffer, (CC_LONG)got) != 1)
			hashed = 0;
		offset += (uint64_t)got;
	}
	return CC_SHA256_Final(computed, &context) == 1 && hashed;
}

/* The installed file at the entry's place in the installed bundle, or at
 * its source path when it has one: a regular file reached without
 * following any link. */
static int
open_installed_file(struct application *run, struct stat *status)
{
	const char *from = run->entry.source[0] != '\0' ? run->entry.source : run->entry.path;
	const char *inner = from + BUNDLE_PREFIX_LENGTH;
	const char *leaf;
	int parent = parent_directory(&run->old_parent, run->installed, inner, &leaf);
	int descriptor;

	if (parent < 0)
		return -1;
	descriptor = openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (descriptor < 0)
		return -1;
	if (fstat(descriptor, status) != 0 || !S_ISREG(status->st_mode)) {
		close(descriptor);
		return -1;
	}
	return descriptor;
}

/* Unchanged files are copied inside the file system (a shared extent where
 * it offers one) and then hashed as written: the copies matching the kept
 * digest prove that the installed files held those bytes. */
static int
copy_kept(int from, int to, uint64_t size)
{
	loff_t in = 0, out = 0;

	while ((uint64_t)out < size) {
		ssize_t copied = copy_file_range(from, &in, to, &out, (size_t)(size - (uint64_t)out), 0);

		if (copied < 0 && errno == EINTR)
			continue;
		if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
			break;
		if (copied <= 0)
			return 0;
	}
	/* File systems without the call: a plain copy. */
	while ((uint64_t)out < size) {
		unsigned char piece[65536];
		size_t want = size - (uint64_t)out < sizeof piece ? (size_t)(size - (uint64_t)out) : sizeof piece;
		ssize_t got = pread(from, piece, want, in);

		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0 || !write_all(to, piece, (size_t)got))
			return 0;
		in += got;
		out += got;
	}
	return 1;
}

static int
write_kept(struct application *run, int output)
{
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];
	struct stat status;
	int old = open_installed_file(run, &status);
	int written;

	if (old < 0)
		return 0;
	written = (uint64_t)status.st_size == run->entry.record.size &&
	    copy_kept(old, output, run->entry.record.size);
	close(old);
	return written && file_digest(run, output, digest) && delta_kept_digest_add(&run->kept, run->entry.path, run->entry.source, digest);
}

/* Where the first slot of any page-hash range lies: every byte before it
 * is final once written. */
static uint64_t
first_slot(const struct delta_entry *entry)
{
	uint64_t first = entry->record.size;

	for (unsigned i = 0; i < entry->record.hash_range_count; i++)
		if (entry->hash_ranges[i].slot_offset < first)
			first = entry->hash_ranges[i].slot_offset;
	return first;
}

/* The page hashes were carried as zeros: compute them, then judge the
 * finished file as a whole. The follower is waited for on every path. */
static int
finish_signed(struct application *run, int output, int decoded)
{
	struct file_sink *sink = &run->sink;
	int filled = decoded && sink->written == run->entry.record.size &&
	    fill_page_hashes(output, run->entry.hash_ranges, run->entry.record.hash_range_count);

	if (filled)
		background_digest_advance(sink->follower, run->entry.record.size, 1);
	filled = background_digest_matches(sink->follower, run->entry.record.digest) && filled;
	sink->follower = NULL;
	return filled;
}

static int
decode_into(struct application *run, int output, int old, uint64_t old_size)
{
	struct file_sink *sink = &run->sink;
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];
	int decoded;

	sink->descriptor = output;
	sink->written = 0;
	sink->flushed = 0;
	sink->used = 0;
	sink->hashing = run->entry.record.hash_range_count == 0;
	sink->follower = NULL;
	sink->final_below = first_slot(&run->entry);
	if (!sink->hashing && (sink->follower = background_digest_follow(output)) == NULL)
		return 0;
	if (CC_SHA256_Init(&sink->hash) != 1)
		sink->hashing = 0;
	decoded = decode_payload(&run->reader, &run->entry, old, old_size, sink_write, sink) && sink_flush(sink);
	if (sink->follower != NULL)
		return finish_signed(run, output, decoded);
	if (CC_SHA256_Final(digest, &sink->hash) != 1 || !decoded || !sink->hashing)
		return 0;
	return sink->written == run->entry.record.size &&
	    memcmp(digest, run->entry.record.digest, CC_SHA256_DIGEST_LENGTH) == 0;
}

/* The installed file is hashed on another thread while the patch is
 * decoded from it; the result is not accepted before that digest is
 * confirmed, whatever the decoding gave. */
static int
write_decoded(struct application *run, int output)
{
	struct stat status = { 0 };
	struct background_digest *installed = NULL;
	int old = -1, written;

	if (run->entry.record.method != DELTA_COMPRESSED) {
		old = open_installed_file(run, &status);
		if (old >= 0)
			installed = background_digest_whole(old);
		if (installed == NULL) {
			if (old >= 0)
				close(old);
			return 0;
		}
	}
	written = decode_into(run, output, old, (uint64_t)status.st_size);
	if (installed != NULL)
		written = background_digest_matches(installed, run->entry.record.old_digest) && written;
	if (old >= 0)
		close(old);
	return written;
}

static int
create_file(struct application *run, int parent, const char *leaf)
{
	int output = openat(parent, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CREATION_MODE);
	int written;

	if (output < 0)
		return 0;
	written = run->entry.record.method == DELTA_KEEP ? write_kept(run, output) : write_decoded(run, output);
	written = written && fchmod(output, run->entry.record.mode) == 0;
	close(output);
	return written;
}

static int
create_directory(int parent, const char *leaf, mode_t mode)
{
	int directory;
	int created;

	if (mkdirat(parent, leaf, DIRECTORY_CREATION_MODE) != 0)
		return 0;
	directory = openat(parent, leaf, OPEN_DIRECTORY);
	if (directory < 0)
		return 0;
	created = fchmod(directory, mode) == 0;
	close(directory);
	return created;
}

static int
create_entry(struct application *run)
{
	const struct delta_entry *entry = &run->entry;
	const char *leaf = entry->path;
	int parent = run->staging;

	/* The root's parent is the staging directory. */
	if (strcmp(entry->path, DELTA_BUNDLE_ROOT) != 0) {
		parent = parent_directory(&run->new_parent, run->staging, entry->path, &leaf);
		if (parent < 0)
			return 0;
	}
	switch (entry->record.type) {
	case DELTA_DIRECTORY:
		return create_directory(parent, leaf, entry->record.mode);
	case DELTA_LINK:
		return symlinkat(entry->target, parent, leaf) == 0;
	case DELTA_FILE:
		return create_file(run, parent, leaf);
	default:
		return 0;
	}
}

static int
kept_files_match(struct application *run)
{
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];

	return CC_SHA256_Final(digest, &run->kept) == 1 &&
	    memcmp(digest, run->reader.header.kept_digest, CC_SHA256_DIGEST_LENGTH) == 0;
}

static int
apply_entries(struct application *run)
{
	if (!delta_reader_open(&run->reader, run->delta) || CC_SHA256_Init(&run->kept) != 1)
		return 0;
	while (run->reader.entries_read < run->reader.header.entry_count) {
		if (!delta_reader_next(&run->reader, &run->entry) || !create_entry(run))
			return 0;
	}
	if (!delta_reader_complete(&run->reader) || !kept_files_match(run))
		return 0;
	close_cache(&run->new_parent);
	return links_stay_inside_at(run->staging, run->reader.names, DELTA_BUNDLE_ROOT);
}

int
apply_delta(int installed, int staging, int delta_copy)
{
	struct application *run = calloc(1, sizeof *run);
	int applied = 0;

	if (run != NULL) {
		run->installed = installed;
		run->staging = staging;
		run->delta = delta_copy;
		run->new_parent.descriptor = -1;
		run->old_parent.descriptor = -1;
		applied = apply_entries(run);
		close_cache(&run->new_parent);
		close_cache(&run->old_parent);
		delta_reader_close(&run->reader);
		free(run);
	}
	if (!applied)
		write_error_line(APPLY_FAILED_LINE);
	return applied;
}
