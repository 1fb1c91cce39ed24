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
	/* Fast enough to size a large stream in a fraction of the strong
	 * levels' time. */
	CHOICE_LEVEL = 3,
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

/* Replaces a patch stream's frame, made at the level its size calls for,
 * with one at the strongest level when what is left is large enough to
 * pay for it and that is smaller. */
static int
strengthen(const struct byte_buffer *stream, unsigned threads, struct byte_buffer *frame)
{
	struct byte_buffer stronger = { 0 };
	uint64_t length;

	if (compression_level_for(stream->length) >= SMALL_LEVEL || frame->length < STRONGER_WORTHWHILE)
		return 1;
	if (compress_stream(stream, SMALL_LEVEL, threads, &stronger, &length) && stronger.length < frame->length) {
		buffer_release(frame);
		*frame = stronger;
		return 1;
	}
	buffer_release(&stronger);
	return 1;
}

/* One frame of a stream written window by window, its content size
 * pledged: the stream itself is never whole in memory. */
struct streamed_frame {
	ZSTD_CCtx *context;
	struct byte_buffer out;
	uint64_t length;
	int level;
};

static int
stream_into(struct streamed_frame *frame, const struct byte_buffer *piece, ZSTD_EndDirective directive)
{
	ZSTD_inBuffer input = { piece->data, piece->length, 0 };
	size_t left;

	do {
		ZSTD_outBuffer output;

		if (frame->out.capacity - frame->out.length < ZSTD_CStreamOutSize()) {
			size_t capacity = frame->out.capacity ? 2 * frame->out.capacity : ZSTD_CStreamOutSize();
			unsigned char *grown = realloc(frame->out.data, capacity);

			if (grown == NULL)
				return 0;
			frame->out.data = grown;
			frame->out.capacity = capacity;
		}
		output = (ZSTD_outBuffer){ frame->out.data + frame->out.length, frame->out.capacity - frame->out.length, 0 };
		left = ZSTD_compressStream2(frame->context, &output, &input, directive);
		if (ZSTD_isError(left))
			return 0;
		frame->out.length += output.pos;
	} while (directive == ZSTD_e_end ? left != 0 : input.pos < input.size);
	return 1;
}

/* The streams that wanted is set for, each compressed at its frame's level
 * as the windows write them. */
static int
stream_windows(const struct diff_windows *windows, unsigned threads, const int wanted[3],
    struct streamed_frame frames[3])
{
	struct byte_buffer pieces[3] = { { 0 } };
	static const struct byte_buffer nothing = { 0 };
	int streamed = 1;

	for (int i = 0; streamed && i < 3; i++) {
		if (!wanted[i])
			continue;
		frames[i].context = bounded_compression_context(frames[i].level, (size_t)frames[i].length, threads);
		streamed = frames[i].context != NULL &&
		    !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(frames[i].context, frames[i].length));
	}
	for (size_t k = 0; streamed && k < diff_window_count(windows); k++) {
		streamed = diff_window_streams(windows, k, threads, &pieces[0], &pieces[1], &pieces[2]);
		for (int i = 0; streamed && i < 3; i++)
			streamed = !wanted[i] || stream_into(&frames[i], &pieces[i], ZSTD_e_continue);
	}
	for (int i = 0; streamed && i < 3; i++)
		streamed = !wanted[i] || stream_into(&frames[i], &nothing, ZSTD_e_end);
	for (int i = 0; i < 3; i++) {
		buffer_release(&pieces[i]);
		ZSTD_freeCCtx(frames[i].context);
		frames[i].context = NULL;
	}
	return streamed;
}

/* A patch of several windows: each stream at the level its size calls for
 * and, as compress_patch_stream does, the large ones again at the
 * strongest, written once more from the windows. */
static int
compress_windowed_streams(const struct diff_windows *windows, unsigned threads, struct streamed_frame frames[3])
{
	struct streamed_frame stronger[3] = { { 0 } };
	int wanted[3] = { 1, 1, 1 }, again[3] = { 0 }, any = 0;
	uint64_t lengths[3];

	diff_stream_lengths(windows, lengths);
	for (int i = 0; i < 3; i++) {
		frames[i].length = stronger[i].length = lengths[i];
		frames[i].level = i == 0 ? CONTROL_LEVEL : compression_level_for((size_t)lengths[i]);
		stronger[i].level = SMALL_LEVEL;
	}
	if (!stream_windows(windows, threads, wanted, frames))
		return 0;
	for (int i = 1; i < 3; i++) {
		again[i] = frames[i].level < SMALL_LEVEL && frames[i].out.length >= STRONGER_WORTHWHILE;
		any = any || again[i];
	}
	if (any && stream_windows(windows, threads, again, stronger)) {
		for (int i = 1; i < 3; i++) {
			if (again[i] && stronger[i].out.length < frames[i].out.length) {
				buffer_release(&frames[i].out);
				frames[i].out = stronger[i].out;
				memset(&stronger[i].out, 0, sizeof stronger[i].out);
			}
		}
	}
	for (int i = 0; i < 3; i++)
		buffer_release(&stronger[i].out);
	return 1;
}

static int
compress_windowed(const struct diff_windows *windows, size_t size, unsigned threads, struct byte_buffer *out)
{
	struct streamed_frame frames[3] = { { 0 } };
	unsigned char header[DELTA_PATCH_HEADER_SIZE] = { 0 };
	uint64_t lengths[3];
	int made;

	diff_stream_lengths(windows, lengths);
	made = delta_control_count_allowed(lengths[0] / DELTA_CONTROL_SIZE, size) &&
	    compress_windowed_streams(windows, threads, frames);
	for (int i = 0; made && i < 3; i++)
		delta_put_u64(header + 8 * i, frames[i].out.length);
	made = made && buffer_append(out, header, sizeof header);
	for (int i = 0; i < 3; i++) {
		made = made && buffer_append(out, frames[i].out.data, frames[i].out.length);
		buffer_release(&frames[i].out);
	}
	return made;
}

static int
compress_patch_stream(const struct byte_buffer *stream, unsigned threads, struct byte_buffer *frame)
{
	uint64_t length;

	return compress_stream(stream, compression_level_for(stream->length), threads, frame, &length) &&
	    strengthen(stream, threads, frame);
}

/* A patch's payload: the lengths of its three frames and, for a patch with
 * moved references (range_count > 0), its code ranges, then the frames. */
static int
assemble_patch(struct byte_buffer *out, const struct delta_code_range *ranges, size_t range_count,
    const struct byte_buffer *control, const struct byte_buffer *difference, const struct byte_buffer *extra)
{
	unsigned char header[DELTA_MOVED_HEADER_SIZE] = { 0 };
	size_t header_size = range_count > 0 ? DELTA_MOVED_HEADER_SIZE : DELTA_PATCH_HEADER_SIZE;
	int made;

	delta_put_u64(header, control->length);
	delta_put_u64(header + 8, difference->length);
	delta_put_u64(header + 16, extra->length);
	/* The count of ranges, then a reserved zero word. */
	delta_put_u64(header + 24, range_count);
	made = buffer_append(out, header, header_size);
	for (size_t i = 0; made && i < range_count; i++) {
		unsigned char range[DELTA_CODE_RANGE_SIZE];

		delta_put_code_range(range, &ranges[i]);
		made = buffer_append(out, range, sizeof range);
	}
	return made && buffer_append(out, control->data, control->length) &&
	    buffer_append(out, difference->data, difference->length) && buffer_append(out, extra->data, extra->length);
}

/* What a stream takes at a fast level: enough to choose between two
 * streams, and to know whether the strongest level would pay. */
static int
sized_at_choice_level(const struct byte_buffer *stream, unsigned threads, uint64_t *length)
{
	struct byte_buffer frame = { 0 };
	int sized = compress_stream(stream, CHOICE_LEVEL, threads, &frame, length);

	buffer_release(&frame);
	return sized;
}

/* The frame of a difference stream whose fast-level size is sized: at the
 * strongest level when the stream is small or what is left is large
 * enough to pay for it, else at the level its size calls for. */
static int
compress_difference(const struct byte_buffer *difference, uint64_t sized, unsigned threads, struct byte_buffer *frame)
{
	int level = compression_level_for(difference->length);
	uint64_t length;

	if (sized >= STRONGER_WORTHWHILE)
		level = SMALL_LEVEL;
	return compress_stream(difference, level, threads, frame, &length);
}

/* Executables get a second difference stream, against the old code with
 * its moved references predicted, in place of the plain one; 1 when it
 * was made, with its fast-level size. */
static int
moved_difference(const unsigned char *old_data, size_t old_size, const unsigned char *data,
    const struct byte_buffer *control, struct delta_code_range *ranges, size_t *range_count,
    struct byte_buffer *difference, unsigned threads, uint64_t *sized)
{
	if (control->length / DELTA_CONTROL_SIZE > DELTA_MOVED_MAXIMUM_RECORDS)
		return 0;
	*range_count = find_code_ranges(old_data, old_size, ranges, DELTA_MAXIMUM_CODE_RANGES);
	return *range_count > 0 &&
	    predict_difference(old_data, old_size, data, control, ranges, *range_count, difference) &&
	    sized_at_choice_level(difference, threads, sized);
}

/* A patch of one window: for an executable, the plain one or the one with
 * its moved references predicted, whichever difference stream is smaller
 * at a fast level. Only that one is compressed at the level it is worth:
 * the strong levels cost seconds for a large executable, and the fast
 * level ranks the two streams as they do. */
static int
compress_whole(const struct diff_windows *windows, const unsigned char *old_data, size_t old_size,
    const unsigned char *data, size_t size, unsigned threads, struct byte_buffer *out, struct byte_buffer *moved)
{
	struct byte_buffer control = { 0 }, difference = { 0 }, extra = { 0 };
	struct byte_buffer frames[3] = { { 0 } }; /* control, difference, extra */
	struct delta_code_range ranges[DELTA_MAXIMUM_CODE_RANGES];
	size_t range_count = 0;
	uint64_t length, plain_size = 0, moved_size = 0;
	/* A patch of more records than the patcher accepts is not made: the
	 * file is then compressed whole or against its prefix. */
	int made = diff_window_streams(windows, 0, threads, &control, &difference, &extra) &&
	    delta_control_count_allowed(control.length / DELTA_CONTROL_SIZE, size) &&
	    compress_stream(&control, CONTROL_LEVEL, threads, &frames[0], &length) &&
	    compress_patch_stream(&extra, threads, &frames[2]) &&
	    sized_at_choice_level(&difference, threads, &plain_size);
	int predicted = made && moved != NULL &&
	    moved_difference(old_data, old_size, data, &control, ranges, &range_count, &difference, threads, &moved_size) &&
	    moved_size < plain_size;

	/* The plain difference is taken again from the control records when
	 * the prediction replaced it and lost. */
	if (predicted)
		made = compress_difference(&difference, moved_size, threads, &frames[1]) &&
		    assemble_patch(moved, ranges, range_count, &frames[0], &frames[1], &frames[2]);
	else if (made)
		made = (range_count == 0 || predict_difference(old_data, old_size, data, &control, NULL, 0, &difference)) &&
		    compress_difference(&difference, plain_size, threads, &frames[1]) &&
		    assemble_patch(out, NULL, 0, &frames[0], &frames[1], &frames[2]);
	if (!made && moved != NULL)
		buffer_release(moved);
	for (int i = 0; i < 3; i++)
		buffer_release(&frames[i]);
	buffer_release(&control);
	buffer_release(&difference);
	buffer_release(&extra);
	return made;
}

int
compress_patch(const unsigned char *old_data, size_t old_size, const unsigned char *data, size_t size,
    unsigned threads, uint64_t memory, struct byte_buffer *out, struct byte_buffer *moved)
{
	struct diff_windows *windows = diff_scan(old_data, old_size, data, size, threads, memory);
	int made = windows != NULL && (diff_window_count(windows) == 1 ?
	    compress_whole(windows, old_data, old_size, data, size, threads, out, moved) :
	    compress_windowed(windows, size, threads, out));

	diff_release(windows);
	return made;
}
