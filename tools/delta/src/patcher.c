/*
 * Applies a patch made by the differ. The streams come from the delta, so
 * every control record is judged before it is followed: a move that leaves
 * the old file, a length past the new file's size, a record that produces
 * nothing (which could spin over an endless stream), more records than the
 * new file's size allows (each costs work whatever bytes it makes) or a
 * stream with bytes left over fails the patch.
 */
#include <stdint.h>

#include "delta_format.h"
#include "patcher.h"

enum { CHUNK_SIZE = 65536 };

struct patch_state {
	const struct patch_io *io;
	uint64_t cursor;
	uint64_t written;
	struct reference_scan scan;
	unsigned char difference[CHUNK_SIZE];
	/* A piece of the old file, and as much after it as predicting its
	 * references reads. */
	unsigned char old[CHUNK_SIZE + REFERENCE_REACH];
};

static int
acceptable_control(const struct patch_io *io, uint64_t old_cursor, uint64_t written,
    const struct delta_control *control, uint64_t *cursor)
{
	uint64_t remaining = io->new_size - written;

	if (control->seek < 0 && (uint64_t)(-(control->seek + 1)) + 1 > old_cursor)
		return 0;
	if (control->seek > 0 && (uint64_t)control->seek > io->old_size - old_cursor)
		return 0;
	*cursor = old_cursor + (uint64_t)control->seek;
	if (control->add_length == 0 && control->extra_length == 0)
		return 0;
	if (control->add_length > remaining || control->extra_length > remaining - control->add_length)
		return 0;
	return control->add_length <= io->old_size - *cursor;
}

static int
add_old(struct patch_state *state, uint64_t length)
{
	const struct patch_io *io = state->io;

	while (length > 0) {
		size_t piece = length < CHUNK_SIZE ? (size_t)length : CHUNK_SIZE;
		size_t ahead;

		/* Pieces before the last end on a word boundary of the new file,
		 * so that no word of the difference is split. */
		if (piece < length)
			piece -= (size_t)((state->written + piece) & 3);
		ahead = io->map != NULL ? reference_scan_ahead(&state->scan, piece) : 0;
		if (!io->difference.read(io->difference.context, state->difference, piece))
			return 0;
		if (!io->read_old(io->old_context, state->old, piece + ahead, state->cursor))
			return 0;
		if (io->map != NULL)
			reference_scan_predict(&state->scan, state->old, piece);
		delta_restore(state->difference, state->old, piece, state->written);
		if (!io->write_new(io->new_context, state->difference, piece))
			return 0;
		state->cursor += piece;
		state->written += piece;
		length -= piece;
	}
	return 1;
}

static int
copy_extra(struct patch_state *state, uint64_t length)
{
	const struct patch_io *io = state->io;

	while (length > 0) {
		size_t piece = length < CHUNK_SIZE ? (size_t)length : CHUNK_SIZE;

		if (!io->extra.read(io->extra.context, state->difference, piece))
			return 0;
		if (!io->write_new(io->new_context, state->difference, piece))
			return 0;
		state->written += piece;
		length -= piece;
	}
	return 1;
}

int
apply_patch(const struct patch_io *io)
{
	static _Thread_local struct patch_state state;
	unsigned char bytes[DELTA_CONTROL_SIZE];
	struct delta_control control;

	state.io = io;
	state.cursor = 0;
	state.written = 0;
	for (uint64_t records = 1; state.written < io->new_size; records++) {
		uint64_t cursor;

		if (!delta_control_count_allowed(records, io->new_size))
			return 0;
		if (!io->control.read(io->control.context, bytes, sizeof bytes))
			return 0;
		delta_get_control(bytes, &control);
		if (!acceptable_control(io, state.cursor, state.written, &control, &cursor))
			return 0;
		state.cursor = cursor;
		if (io->map != NULL)
			reference_scan_start(&state.scan, io->map, io->code_ranges, io->code_range_count, cursor,
			    state.written, control.add_length);
		if (!add_old(&state, control.add_length) || !copy_extra(&state, control.extra_length))
			return 0;
	}
	return io->control.finished(io->control.context) &&
	    io->difference.finished(io->difference.context) &&
	    io->extra.finished(io->extra.context);
}

int
patch_stretches(const struct patch_io *io, uint64_t maximum_records,
    int (*take)(void *context, uint64_t old_start, uint64_t new_start, uint64_t length), void *context)
{
	unsigned char bytes[DELTA_CONTROL_SIZE];
	struct delta_control control;
	uint64_t cursor = 0, written = 0;

	for (uint64_t records = 1; written < io->new_size; records++) {
		if (records > maximum_records || !delta_control_count_allowed(records, io->new_size))
			return 0;
		if (!io->control.read(io->control.context, bytes, sizeof bytes))
			return 0;
		delta_get_control(bytes, &control);
		if (!acceptable_control(io, cursor, written, &control, &cursor))
			return 0;
		if (control.add_length > 0 && !take(context, cursor, written, control.add_length))
			return 0;
		cursor += control.add_length;
		written += control.add_length + control.extra_length;
	}
	return io->control.finished(io->control.context);
}
