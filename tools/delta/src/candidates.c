/*
 * Encoders for a changed file. Every frame is written with the window the
 * patcher's decoders accept (the prefix frame with a window over both
 * files), and with its content size, which the patcher requires.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "code_references.h"
#include "code_sections.h"
#include "delta_format.h"
#include "candidates.h"

enum {
	/* The strongest levels pay for small data; for large data they cost
	 * far more time than they save bytes. */
	SMALL_DATA = 1 << 20,
	SMALL_LEVEL = 19,
	LARGE_LEVEL = 12,
	CONTROL_LEVEL = 19,
	/* A patch stream that still takes this much at the large-data level
	 * is compressed again at the strongest: every installation downloads
	 * the bytes saved (a sixth of a difference stream), the release
	 * machine pays the seconds once. */
	STRONGER_WORTHWHILE = 64 << 10,
	PREFIX_MINIMUM_WINDOW_LOG = 10,
	/* Data this large is shared among the library's workers, in jobs of
	 * this size: a few of them even for one large file. Each worker holds
	 * a level's tables (some tens of MiB), so their number is capped. */
	SHARED_DATA = 8 << 20,
	JOB_SIZE = 8 << 20,
	MAXIMUM_WORKERS = 4,
};

int
compression_level_for(size_t size)
{
	return size <= SMALL_DATA ? SMALL_LEVEL : LARGE_LEVEL;
}

/* Appends one frame of data to out; prefix, when given, is referenced. */
static int
compress_frame(ZSTD_CCtx *context, const void *prefix, size_t prefix_size,
    const unsigned char *data, size_t size, struct byte_buffer *out)
{
	size_t bound = ZSTD_compressBound(size);
	size_t written;

	if (bound > out->capacity - out->length) {
		unsigned char *grown = realloc(out->data, out->length + bound);

		if (grown == NULL)
			return 0;
		out->data = grown;
		out->capacity = out->length + bound;
	}
	if (prefix != NULL && ZSTD_isError(ZSTD_CCtx_refPrefix(context, prefix, prefix_size)))
		return 0;
	written = ZSTD_compress2(context, out->data + out->length, bound, data, size);
	if (ZSTD_isError(written))
		return 0;
	out->length += written;
	return 1;
}

static int
window_log_covering(size_t total)
{
	int log = PREFIX_MINIMUM_WINDOW_LOG;

	while (log < DELTA_PREFIX_WINDOW_LOG && ((size_t)1 << log) < total)
		log++;
	return log;
}

/* Large data is compressed by several workers. The prefix frame is
 * not: a worker's job after the first would not see the old file. A
 * library built without workers refuses them and compresses alone. */
static void
share_work(ZSTD_CCtx *context, size_t size, unsigned threads)
{
	if (size < SHARED_DATA)
		return;
	if (threads > MAXIMUM_WORKERS)
		threads = MAXIMUM_WORKERS;
	if (!ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, threads ? (int)threads : 1)))
		ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, JOB_SIZE);
}

/* A context at level with the patcher's window limit: no larger than the
 * data needs, never past what the decoders accept. */
ZSTD_CCtx *
bounded_compression_context(int level, size_t size, unsigned threads)
{
	ZSTD_CCtx *context = ZSTD_createCCtx();
	int window_log = window_log_covering(size);

	if (context == NULL)
		return NULL;
	if (window_log > DELTA_WINDOW_LOG)
		window_log = DELTA_WINDOW_LOG;
	if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log)) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1))) {
		ZSTD_freeCCtx(context);
		return NULL;
	}
	share_work(context, size, threads);
	return context;
}

int
compress_plain(const unsigned char *data, size_t size, unsigned threads, struct byte_buffer *out)
{
	ZSTD_CCtx *context = bounded_compression_context(compression_level_for(size), size, threads);
	int compressed = context != NULL && compress_frame(context, NULL, 0, data, size, out);

	ZSTD_freeCCtx(context);
	return compressed;
}

int
prefix_allowed(size_t old_size, size_t size)
{
	return (uint64_t)size <= DELTA_PREFIX_MAXIMUM_SIZE && (uint64_t)old_size <= DELTA_PREFIX_MAXIMUM_OLD_SIZE;
}

/* The library form of compressing with the old file as a "patch-from"
 * reference: long-distance matching over a window that covers both. */
int
compress_prefixed(const unsigned char *old_data, size_t old_size,
    const unsigned char *data, size_t size, struct byte_buffer *out)
{
	static const unsigned char empty[1];
	ZSTD_CCtx *context = ZSTD_createCCtx();
	int compressed = 0;

	if (context == NULL || !prefix_allowed(old_size, size))
		goto done;
	if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, compression_level_for(size))) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1)) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log_covering(old_size + size))) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1)))
		goto done;
	compressed = compress_frame(context, old_size ? old_data : empty, old_size, data, size, out);
done:
	ZSTD_freeCCtx(context);
	return compressed;
}

static int
compress_stream(const struct byte_buffer *stream, int level, unsigned threads,
    struct byte_buffer *out, uint64_t *length)
{
	ZSTD_CCtx *context = bounded_compression_context(level, stream->length, threads);
	size_t before = out->length;
	/* Control frames are read with a smaller window when the patch has
	 * moved references, and one frame serves both kinds. */
	int compressed = context != NULL &&
	    (level != CONTROL_LEVEL || stream->length <= ((size_t)1 << DELTA_MOVED_CONTROL_WINDOW_LOG) ||
	    !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, DELTA_MOVED_CONTROL_WINDOW_LOG))) &&
	    compress_frame(context, NULL, 0, stream->data ? stream->data : (const unsigned char *)"", stream->length, out);

	ZSTD_freeCCtx(context);
	*length = out->length - before;
	return compressed;
}

/* A patch stream at the level its size calls for, then, when what is left
 * is large enough to pay for it, at the strongest level if that is
 * smaller. */
static int
compress_patch_stream(const struct byte_buffer *stream, unsigned threads, struct byte_buffer *out, uint64_t *length)
{
	struct byte_buffer stronger = { 0 };
	uint64_t stronger_length = 0;
	size_t start = out->length;
	int level = compression_level_for(stream->length);

	if (!compress_stream(stream, level, threads, out, length))
		return 0;
	if (level >= SMALL_LEVEL || *length < STRONGER_WORTHWHILE)
		return 1;
	if (compress_stream(stream, SMALL_LEVEL, threads, &stronger, &stronger_length) && stronger_length < *length) {
		memcpy(out->data + start, stronger.data, (size_t)stronger_length);
		out->length = start + (size_t)stronger_length;
		*length = stronger_length;
	}
	buffer_release(&stronger);
	return 1;
}

/* The payload of a patch with moved references, from the plain patch's
 * control and extra frames and a difference frame of its own. */
static int
compress_moved(const struct byte_buffer *plain, const uint64_t lengths[3], const struct byte_buffer *difference,
    const struct delta_code_range *ranges, size_t range_count, unsigned threads, struct byte_buffer *out)
{
	unsigned char header[DELTA_MOVED_HEADER_SIZE] = { 0 };
	const unsigned char *frames = plain->data + DELTA_PATCH_HEADER_SIZE;
	uint64_t difference_length;
	size_t start = out->length;
	int made = buffer_append(out, header, sizeof header);

	for (size_t i = 0; made && i < range_count; i++) {
		unsigned char range[DELTA_CODE_RANGE_SIZE];

		delta_put_code_range(range, &ranges[i]);
		made = buffer_append(out, range, sizeof range);
	}
	made = made && buffer_append(out, frames, (size_t)lengths[0]) &&
	    compress_patch_stream(difference, threads, out, &difference_length) &&
	    buffer_append(out, frames + lengths[0] + lengths[1], (size_t)lengths[2]);
	if (made) {
		delta_put_u64(out->data + start, lengths[0]);
		delta_put_u64(out->data + start + 8, difference_length);
		delta_put_u64(out->data + start + 16, lengths[2]);
		/* The count of ranges, then a reserved zero word. */
		delta_put_u64(out->data + start + 24, range_count);
	}
	return made;
}

int
compress_patch(const unsigned char *old_data, size_t old_size,
    const unsigned char *data, size_t size, unsigned threads, struct byte_buffer *out, struct byte_buffer *moved)
{
	struct byte_buffer control = { 0 }, difference = { 0 }, extra = { 0 };
	struct delta_code_range ranges[DELTA_MAXIMUM_CODE_RANGES];
	unsigned char header[DELTA_PATCH_HEADER_SIZE] = { 0 };
	uint64_t lengths[3];
	size_t start = out->length, range_count = 0;
	/* A patch of more records than the patcher accepts is not made: the
	 * file is then compressed whole or against its prefix. */
	int made = diff_files(old_data, old_size, data, size, threads, &control, &difference, &extra) &&
	    delta_control_count_allowed(control.length / DELTA_CONTROL_SIZE, size) &&
	    buffer_append(out, header, sizeof header) &&
	    compress_stream(&control, CONTROL_LEVEL, threads, out, &lengths[0]) &&
	    compress_patch_stream(&difference, threads, out, &lengths[1]) &&
	    compress_patch_stream(&extra, threads, out, &lengths[2]);

	if (made) {
		for (int i = 0; i < 3; i++)
			delta_put_u64(out->data + start + 8 * i, lengths[i]);
	}
	/* Executables get a second difference stream, against the old code
	 * with its moved references predicted; the caller keeps the smaller. */
	if (made && moved != NULL && start == 0 && control.length / DELTA_CONTROL_SIZE <= DELTA_MOVED_MAXIMUM_RECORDS &&
	    (range_count = find_code_ranges(old_data, old_size, ranges, DELTA_MAXIMUM_CODE_RANGES)) > 0 &&
	    (!predict_difference(old_data, old_size, data, &control, ranges, range_count, &difference) ||
	    !compress_moved(out, lengths, &difference, ranges, range_count, threads, moved)))
		buffer_release(moved);
	buffer_release(&control);
	buffer_release(&difference);
	buffer_release(&extra);
	return made;
}
