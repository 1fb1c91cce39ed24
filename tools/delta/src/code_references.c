/*
 * The reference scan and its prediction. The scan is fixed, not a
 * disassembler's: create and apply must find the same references in the
 * same bytes for as long as deltas are applied, so it reads a few
 * instruction forms by their bit patterns, the way branch-conversion
 * filters do, and nothing outside the code ranges create named.
 *
 * arm64: every aligned word of a code range; B and BL (26-bit word
 * offset), B.cond, CBZ/CBNZ and LDR literal (19-bit), TBZ/TBNZ (14-bit),
 * ADR (21-bit byte offset), and ADRP (21-bit page offset) together with
 * the first ADD (immediate) or LDR/STR (unsigned immediate) within eight
 * words that uses its register as base, when no other ADRP writes that
 * register before it: the two give one target, page plus offset.
 * x86-64: a greedy byte scan; CALL and JMP rel32 (E8, E9), Jcc rel32
 * (0F 80 to 8F), and RIP-relative MOV, LEA, CMP, ADD, MOVSXD, and CALL
 * or JMP through memory, with or without a REX prefix. A candidate counts
 * only when its target lies inside the old file; the scan passes over a
 * counted one whole and over anything else by one byte.
 * Tables of addresses: every 64-bit pointer of a data range, and every
 * entry of a symbol table, whose address and string index both name an
 * old-file offset.
 *
 * A reference counts only when all of it lies inside one code range and
 * inside the stretch being copied. A target inside the same stretch moves
 * with it; any other moves as the map says; a target the map does not
 * cover, or a new offset the instruction cannot encode, leaves the old
 * bytes as they are.
 */
#include <stdlib.h>
#include <string.h>

#include "code_references.h"
#include "differ.h"

enum {
	ARM64_PARTNER_WORDS = 8,
	PAGE_BITS = 12,
};

static uint32_t
get_word(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void
put_word(unsigned char *p, uint32_t value)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(value >> (8 * i));
}

static int64_t
sign_extend(uint64_t value, unsigned bits)
{
	uint64_t sign = (uint64_t)1 << (bits - 1);

	value &= (sign << 1) - 1;
	return (int64_t)((value ^ sign) - sign);
}

/* value fits a signed field of bits bits. */
static int
fits(int64_t value, unsigned bits)
{
	int64_t limit = (int64_t)1 << (bits - 1);

	return value >= -limit && value < limit;
}

int
reference_map_add(struct reference_map *map, uint64_t old_start, uint64_t new_start, uint64_t length)
{
	if (length == 0)
		return 1;
	if (map->count == map->capacity) {
		size_t capacity = map->capacity ? 2 * map->capacity : 1024;
		struct moved_piece *grown = realloc(map->pieces, capacity * sizeof *grown);

		if (grown == NULL)
			return 0;
		map->pieces = grown;
		map->capacity = capacity;
	}
	map->pieces[map->count++] = (struct moved_piece){ old_start, length, new_start };
	return 1;
}

static int
piece_order(const void *a, const void *b)
{
	const struct moved_piece *left = a, *right = b;

	if (left->old_start != right->old_start)
		return left->old_start < right->old_start ? -1 : 1;
	return left->new_start < right->new_start ? -1 : left->new_start > right->new_start;
}

/* Buckets of a power of two bytes, at least a page, and no more of them
 * than pieces: the index costs at most four bytes a piece. */
static void
index_buckets(struct reference_map *map)
{
	unsigned shift = PAGE_BITS;
	size_t at = 0;

	free(map->first);
	map->first = NULL;
	if (map->count < 2 || map->count > UINT32_MAX)
		return;
	while (shift < 63 && (map->old_size >> shift) >= map->count)
		shift++;
	map->bucket_shift = shift;
	map->bucket_count = (size_t)(map->old_size >> shift) + 1;
	map->first = malloc(map->bucket_count * sizeof *map->first);
	if (map->first == NULL)
		return;
	for (size_t bucket = 0; bucket < map->bucket_count; bucket++) {
		while (at < map->count && map->pieces[at].old_start < ((uint64_t)bucket << shift))
			at++;
		map->first[bucket] = (uint32_t)at;
	}
}

void
reference_map_finish(struct reference_map *map)
{
	uint64_t covered = 0;
	size_t kept = 0;

	if (map->count > 1)
		qsort(map->pieces, map->count, sizeof *map->pieces, piece_order);
	for (size_t i = 0; i < map->count; i++) {
		struct moved_piece piece = map->pieces[i];
		uint64_t end = piece.old_start + piece.length;

		if (end <= covered)
			continue;
		if (piece.old_start < covered) {
			piece.new_start += covered - piece.old_start;
			piece.length = end - covered;
			piece.old_start = covered;
		}
		map->pieces[kept++] = piece;
		covered = end;
	}
	map->count = kept;
	index_buckets(map);
}

void
reference_map_release(struct reference_map *map)
{
	free(map->first);
	free(map->pieces);
	memset(map, 0, sizeof *map);
}

int
acceptable_code_ranges(const struct delta_code_range *ranges, size_t count, uint64_t old_size)
{
	uint64_t previous_end = 0;

	if (count == 0 || count > DELTA_MAXIMUM_CODE_RANGES)
		return 0;
	for (size_t i = 0; i < count; i++) {
		if (ranges[i].kind < DELTA_CODE_ARM64 || ranges[i].kind > DELTA_CODE_POINTERS)
			return 0;
		/* Only tables of addresses have a base, only symbol tables
		 * strings. */
		if ((ranges[i].kind <= DELTA_CODE_X86_64 && ranges[i].base != 0) ||
		    (ranges[i].kind != DELTA_CODE_SYMBOLS && ranges[i].strings != 0))
			return 0;
		if (ranges[i].start < previous_end || ranges[i].start >= ranges[i].end || ranges[i].end > old_size)
			return 0;
		previous_end = ranges[i].end;
	}
	return 1;
}

/* The new offset of an old target, by binary search over the pieces that
 * may hold it: from the last one that starts before its bucket to the
 * last one that starts in it. */
static int
mapped(const struct reference_map *map, uint64_t target, uint64_t *moved)
{
	size_t low = 0, high = map->count;

	if (map->first != NULL && (target >> map->bucket_shift) < map->bucket_count) {
		size_t bucket = (size_t)(target >> map->bucket_shift);

		low = map->first[bucket] > 0 ? map->first[bucket] - 1 : 0;
		if (bucket + 1 < map->bucket_count)
			high = map->first[bucket + 1];
	} else if (map->first != NULL && map->count > 0)
		low = map->count - 1;

	while (high - low > 1) {
		size_t middle = low + (high - low) / 2;

		if (map->pieces[middle].old_start <= target)
			low = middle;
		else
			high = middle;
	}
	if (map->count == 0 || target < map->pieces[low].old_start ||
	    target - map->pieces[low].old_start >= map->pieces[low].length)
		return 0;
	*moved = target - map->pieces[low].old_start + map->pieces[low].new_start;
	return 1;
}

/* Where an old target is now: with the stretch when it lies in it. */
static int
moved_target(const struct reference_scan *scan, uint64_t target, uint64_t *moved)
{
	if (target >= scan->start && target < scan->end) {
		*moved = target + scan->shift;
		return 1;
	}
	return mapped(scan->map, target, moved);
}

/* One scan step's view: the piece's buffer, the old offset of its first
 * byte, and where the current reference must end. */
struct view {
	unsigned char *bytes;
	uint64_t base;
	uint64_t limit;
};

/* The new displacement to where target went from the new offset of old
 * offset from (the instruction's own on arm64, the next one's on x86-64),
 * when there is one. */
static int
new_displacement(const struct reference_scan *scan, uint64_t from, uint64_t target,
    int64_t *displacement)
{
	uint64_t moved;

	if (!moved_target(scan, target, &moved))
		return 0;
	*displacement = (int64_t)(moved - (from + scan->shift));
	return 1;
}

/* Points a PC-relative field of width bits at shift, which counts units
 * of unit bytes, at where its target went. */
static void
retarget_field(const struct reference_scan *scan, const struct view *view, uint64_t at, uint32_t word,
    unsigned shift, unsigned width, int64_t unit)
{
	uint32_t mask = (((uint32_t)1 << width) - 1) << shift;
	int64_t displacement;

	if (!new_displacement(scan, at, at + (uint64_t)(sign_extend(word >> shift, width) * unit), &displacement))
		return;
	if (displacement % unit != 0 || !fits(displacement / unit, width))
		return;
	word = (word & ~mask) | (((uint32_t)(uint64_t)(displacement / unit) << shift) & mask);
	put_word(view->bytes + (at - view->base), word);
}

static int64_t
adr_immediate(uint32_t word)
{
	return sign_extend((uint64_t)((word >> 5) & 0x7ffff) << 2 | ((word >> 29) & 3), 21);
}

static uint32_t
with_adr_immediate(uint32_t word, int64_t immediate)
{
	uint32_t value = (uint32_t)immediate & 0x1fffff;

	return (word & 0x9f00001f) | (value & 3) << 29 | (value >> 2) << 5;
}

/* The page offset that an instruction adds to base register, and the
 * scale of its 12-bit field; 0 when it is no such instruction. */
static int
page_offset_user(uint32_t word, unsigned *base, unsigned *scale)
{
	*base = (word >> 5) & 31;
	if ((word & 0xffc00000) == 0x91000000) { /* ADD Xd, Xn, #imm12 */
		*scale = 0;
		return 1;
	}
	if ((word & 0x3b000000) == 0x39000000) { /* LDR/STR (unsigned immediate) */
		unsigned size = word >> 30;

		*scale = (word & 0x04000000) ? (size | ((word >> 21) & 4)) : size;
		return *scale <= 4;
	}
	return 0;
}

static int
is_adrp(uint32_t word)
{
	return (word & 0x9f000000) == 0x90000000;
}

/* The instruction that completes the ADRP at at, within the window. */
static int
adrp_partner(const struct view *view, uint64_t at, uint32_t adrp, uint64_t *partner, unsigned *scale)
{
	unsigned target_register = adrp & 31;

	for (unsigned k = 1; k <= ARM64_PARTNER_WORDS && at + 4 * k + 4 <= view->limit; k++) {
		uint32_t word = get_word(view->bytes + (at + 4 * k - view->base));
		unsigned base;

		if (is_adrp(word) && (word & 31) == target_register)
			return 0;
		if (page_offset_user(word, &base, scale) && base == target_register) {
			*partner = at + 4 * k;
			return 1;
		}
	}
	return 0;
}

static void
retarget_page(const struct reference_scan *scan, const struct view *view, uint64_t at, uint32_t adrp)
{
	uint64_t partner, target, moved, new_at = at + scan->shift;
	unsigned scale;
	uint32_t word;
	int64_t pages;

	if (!adrp_partner(view, at, adrp, &partner, &scale))
		return;
	word = get_word(view->bytes + (partner - view->base));
	target = (at & ~(uint64_t)0xfff) + (uint64_t)(adr_immediate(adrp) * ((int64_t)1 << PAGE_BITS)) +
	    ((uint64_t)((word >> 10) & 0xfff) << scale);
	if (!moved_target(scan, target, &moved))
		return;
	pages = (int64_t)((moved >> PAGE_BITS) - (new_at >> PAGE_BITS));
	if (!fits(pages, 21) || (moved & (((uint64_t)1 << scale) - 1)) != 0)
		return;
	put_word(view->bytes + (at - view->base), with_adr_immediate(adrp, pages));
	word = (word & ~((uint32_t)0xfff << 10)) | (uint32_t)(((moved & 0xfff) >> scale) << 10);
	put_word(view->bytes + (partner - view->base), word);
}

/* One aligned word; the scan always moves on by four bytes. */
static void
arm64_step(const struct reference_scan *scan, const struct view *view, uint64_t at)
{
	uint32_t word = get_word(view->bytes + (at - view->base));

	if ((word & 0x7c000000) == 0x14000000) /* B, BL */
		retarget_field(scan, view, at, word, 0, 26, 4);
	else if ((word & 0xff000010) == 0x54000000 || /* B.cond */
	    (word & 0x7e000000) == 0x34000000 ||      /* CBZ, CBNZ */
	    (word & 0x3b000000) == 0x18000000)        /* LDR (literal) */
		retarget_field(scan, view, at, word, 5, 19, 4);
	else if ((word & 0x7e000000) == 0x36000000) /* TBZ, TBNZ */
		retarget_field(scan, view, at, word, 5, 14, 4);
	else if ((word & 0x9f000000) == 0x10000000) { /* ADR */
		int64_t displacement;

		if (new_displacement(scan, at, at + (uint64_t)adr_immediate(word), &displacement) &&
		    fits(displacement, 21))
			put_word(view->bytes + (at - view->base), with_adr_immediate(word, displacement));
	} else if (is_adrp(word))
		retarget_page(scan, view, at, word);
}

/* Where the rel32 of an x86-64 instruction at at starts and how long the
 * instruction is, for the forms the scan knows. */
static int
x86_form(const unsigned char *p, size_t available, size_t *field, size_t *length)
{
	size_t prefix = available > 0 && (p[0] & 0xf0) == 0x40;

	if (available >= 5 && (p[0] == 0xe8 || p[0] == 0xe9)) {
		*field = 1;
		*length = 5;
		return 1;
	}
	if (available >= 6 && p[0] == 0x0f && (p[1] & 0xf0) == 0x80) {
		*field = 2;
		*length = 6;
		return 1;
	}
	if (available < prefix + 6)
		return 0;
	p += prefix;
	if (((p[0] == 0x8b || p[0] == 0x8d || p[0] == 0x89 || p[0] == 0x3b || p[0] == 0x39 || p[0] == 0x03 ||
	    p[0] == 0x63) && (p[1] & 0xc7) == 0x05) || (p[0] == 0xff && (p[1] == 0x15 || p[1] == 0x25))) {
		*field = prefix + 2;
		*length = prefix + 6;
		return 1;
	}
	return 0;
}

/* How far the scan moves on from at. */
static uint64_t
x86_step(const struct reference_scan *scan, const struct view *view, uint64_t at)
{
	unsigned char *p = view->bytes + (at - view->base);
	size_t field, length;
	uint64_t target;
	int64_t displacement;

	if (!x86_form(p, (size_t)(view->limit - at), &field, &length))
		return 1;
	target = at + length + (uint64_t)sign_extend(get_word(p + field), 32);
	if (target >= scan->map->old_size)
		return 1;
	if (new_displacement(scan, at + length, target, &displacement) && fits(displacement, 32))
		put_word(p + field, (uint32_t)displacement);
	return length;
}

static uint64_t
get_u64(const unsigned char *p)
{
	return (uint64_t)get_word(p) | (uint64_t)get_word(p + 4) << 32;
}

/* An address in a table: base plus an old offset, which moves as the map
 * says. */
static void
address_step(const struct reference_scan *scan, const struct view *view, const struct delta_code_range *range,
    uint64_t at)
{
	unsigned char *p = view->bytes + (at - view->base);
	uint64_t target, moved;

	if (at + 8 > view->limit)
		return;
	target = get_u64(p) - range->base;
	if (target >= scan->map->old_size || !moved_target(scan, target, &moved))
		return;
	put_word(p, (uint32_t)(moved + range->base));
	put_word(p + 4, (uint32_t)((moved + range->base) >> 32));
}

/* A symbol's string index: the offset of its name in the string table,
 * which moves as the map says, from where the table's start went. */
static void
string_step(const struct reference_scan *scan, const struct view *view, const struct delta_code_range *range,
    uint64_t at)
{
	unsigned char *p = view->bytes + (at - view->base);
	uint64_t name = range->strings + get_word(p), table, moved;

	if (at + 4 > view->limit || name >= scan->map->old_size)
		return;
	if (!mapped(scan->map, range->strings, &table) || !moved_target(scan, name, &moved) || moved < table ||
	    moved - table > UINT32_MAX)
		return;
	put_word(p, (uint32_t)(moved - table));
}

/* The first offset from offset on where the range's kind looks: aligned
 * words on arm64, every byte on x86-64, the address of every entry of a
 * table. */
static uint64_t
aligned(const struct delta_code_range *range, uint64_t offset)
{
	uint64_t stride = range->kind == DELTA_CODE_SYMBOLS ? 16 : 8;
	uint64_t first = range->start;

	if (range->kind == DELTA_CODE_ARM64)
		return (offset + 3) & ~(uint64_t)3;
	if (range->kind == DELTA_CODE_X86_64)
		return offset;
	if (offset <= first)
		return first;
	return first + (offset - first + stride - 1) / stride * stride;
}

/* Predicts what stands at at; how far the scan moves on. */
static uint64_t
scan_step(const struct reference_scan *scan, const struct view *view, const struct delta_code_range *range,
    uint64_t at)
{
	switch (range->kind) {
	case DELTA_CODE_ARM64:
		if (at + 4 <= view->limit)
			arm64_step(scan, view, at);
		return 4;
	case DELTA_CODE_X86_64:
		return x86_step(scan, view, at);
	case DELTA_CODE_SYMBOLS:
		string_step(scan, view, range, at);
		address_step(scan, view, range, at + 8);
		return 16;
	default:
		address_step(scan, view, range, at);
		return 8;
	}
}

/* The range that holds offset, or the first after it; advances the
 * scan's index. NULL past the last. */
static const struct delta_code_range *
current_range(struct reference_scan *scan, uint64_t offset)
{
	while (scan->range < scan->range_count && scan->ranges[scan->range].end <= offset)
		scan->range++;
	return scan->range < scan->range_count ? &scan->ranges[scan->range] : NULL;
}

void
reference_scan_start(struct reference_scan *scan, const struct reference_map *map,
    const struct delta_code_range *ranges, size_t range_count, uint64_t old_position, uint64_t new_position,
    uint64_t length)
{
	memset(scan, 0, sizeof *scan);
	scan->map = map;
	scan->ranges = ranges;
	scan->range_count = range_count;
	scan->start = old_position;
	scan->position = old_position;
	scan->end = old_position + length;
	scan->shift = new_position - old_position;
	scan->next = old_position;
	/* Ranges are sorted: start the search where this stretch begins. */
	size_t low = 0, high = range_count;
	while (low < high) {
		size_t middle = low + (high - low) / 2;

		if (ranges[middle].end <= old_position)
			low = middle + 1;
		else
			high = middle;
	}
	scan->range = low;
}

size_t
reference_scan_ahead(const struct reference_scan *scan, size_t length)
{
	uint64_t left = scan->end - scan->position - length;

	return left < REFERENCE_REACH ? (size_t)left : REFERENCE_REACH;
}

void
reference_scan_predict(struct reference_scan *scan, unsigned char *bytes, size_t length)
{
	size_t ahead = reference_scan_ahead(scan, length);
	struct view view = { bytes, scan->position, 0 };
	uint64_t stop = scan->position + length;
	const struct delta_code_range *range;

	memcpy(bytes, scan->carry, scan->carry_length < length + ahead ? scan->carry_length : length + ahead);
	while ((range = current_range(scan, scan->next)) != NULL) {
		scan->next = aligned(range, scan->next < range->start ? range->start : scan->next);
		if (scan->next >= stop)
			break;
		if (scan->next >= range->end)
			continue;
		view.limit = range->end < scan->end ? range->end : scan->end;
		scan->next += scan_step(scan, &view, range, scan->next);
	}
	scan->carry_length = ahead;
	memcpy(scan->carry, bytes + length, ahead);
	scan->position = stop;
}

/* The copied stretches of a control stream, one call each: old offset,
 * new offset, length. */
static int
each_stretch(const struct byte_buffer *control, int (*take)(void *, uint64_t, uint64_t, uint64_t), void *context)
{
	uint64_t cursor = 0, written = 0;

	for (size_t at = 0; at + DELTA_CONTROL_SIZE <= control->length; at += DELTA_CONTROL_SIZE) {
		struct delta_control record;

		delta_get_control(control->data + at, &record);
		cursor += (uint64_t)record.seek;
		if (record.add_length > 0 && !take(context, cursor, written, record.add_length))
			return 0;
		cursor += record.add_length;
		written += record.add_length + record.extra_length;
	}
	return 1;
}

static int
add_to_map(void *map, uint64_t old_start, uint64_t new_start, uint64_t length)
{
	return reference_map_add(map, old_start, new_start, length);
}

struct prediction {
	const struct reference_map *map;
	const struct delta_code_range *ranges;
	size_t range_count;
	const unsigned char *old_data;
	const unsigned char *new_data;
	unsigned char *difference;
};

/* The stretch's old bytes with their references predicted, as the
 * patcher will see them, subtracted from the new bytes in place. */
static int
predict_stretch(void *context, uint64_t old_start, uint64_t new_start, uint64_t length)
{
	struct prediction *prediction = context;
	struct reference_scan scan;

	memcpy(prediction->difference, prediction->old_data + old_start, (size_t)length);
	reference_scan_start(&scan, prediction->map, prediction->ranges, prediction->range_count,
	    old_start, new_start, length);
	reference_scan_predict(&scan, prediction->difference, (size_t)length);
	delta_difference(prediction->difference, prediction->new_data + new_start, prediction->difference,
	    (size_t)length, new_start);
	prediction->difference += length;
	return 1;
}

int
predict_difference(const unsigned char *old_data, size_t old_size, const unsigned char *data,
    const struct byte_buffer *control, const struct delta_code_range *ranges, size_t range_count,
    struct byte_buffer *difference)
{
	struct reference_map map = { 0 };
	struct prediction prediction = { &map, ranges, range_count, old_data, data, difference->data };
	int predicted;

	map.old_size = old_size;
	predicted = each_stretch(control, add_to_map, &map);
	if (predicted) {
		reference_map_finish(&map);
		predicted = each_stretch(control, predict_stretch, &prediction);
	}
	reference_map_release(&map);
	return predicted;
}
