/*
 * Byte layout of the delta file, written and read in one place so that the
 * differ and the patcher cannot disagree about it.
 */
#include <string.h>

#include "delta_format.h"

/* Encodes and decodes the delta file's fixed-size little-endian records (the header, page hash
   ranges, code ranges and control records), so that the writer and the reader share one byte
   layout. Each put function writes every byte of its record, and zeroes reserved bytes where the
   record has them; each get function checks those bytes are zero. The kept digest is fed one kept
   file at a time, in entry order. delta_difference and delta_restore share one routine, so they
   split a run into words and bytes at the same places and undo each other exactly. */
void
delta_put_u64(unsigned char *out, uint64_t value)
{
	for (int i = 0; i < 8; i++)
		out[i] = (unsigned char)(value >> (8 * i));
}

uint64_t
delta_get_u64(const unsigned char *in)
{
	uint64_t value = 0;

	for (int i = 0; i < 8; i++)
		value |= (uint64_t)in[i] << (8 * i);
	return value;
}

void
delta_put_u32(unsigned char *out, uint32_t value)
{
	for (int i = 0; i < 4; i++)
		out[i] = (unsigned char)(value >> (8 * i));
}

uint32_t
delta_get_u32(const unsigned char *in)
{
	/* Each byte is cast to uint32_t before shifting, because in[3] << 24 on a plain int could
	   overflow when the top bit is set. */
	return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

void
delta_put_u16(unsigned char *out, uint16_t value)
{
	out[0] = (unsigned char)value;
	out[1] = (unsigned char)(value >> 8);
}

uint16_t
delta_get_u16(const unsigned char *in)
{
	return (uint16_t)(in[0] | in[1] << 8);
}

void
delta_put_header(unsigned char out[DELTA_HEADER_SIZE], const struct delta_header *header)
{
	/* The 64 bytes are magic 0–7, version 8, entry count 12, table length 16, stream length 24 and
	   digest 32–63, so no byte is left unwritten. */
	memcpy(out, DELTA_MAGIC, DELTA_MAGIC_LENGTH);
	delta_put_u32(out + 8, DELTA_VERSION);
	delta_put_u32(out + 12, header->entry_count);
	delta_put_u64(out + 16, header->table_length);
	delta_put_u64(out + 24, header->stream_length);
	memcpy(out + 32, header->kept_digest, DELTA_DIGEST_SIZE);
}

int
delta_get_header(const unsigned char in[DELTA_HEADER_SIZE], struct delta_header *header)
{
	/* Cleared first, so a refused header leaves zeros rather than partial fields. */
	memset(header, 0, sizeof *header);
	if (memcmp(in, DELTA_MAGIC, DELTA_MAGIC_LENGTH) != 0)
		return 0;
	if (delta_get_u32(in + 8) != DELTA_VERSION)
		return 0;
	header->entry_count = delta_get_u32(in + 12);
	header->table_length = delta_get_u64(in + 16);
	header->stream_length = delta_get_u64(in + 24);
	memcpy(header->kept_digest, in + 32, DELTA_DIGEST_SIZE);
	/* A stream_length of 0 is allowed, and neither length is checked against the file size here. */
	return header->entry_count >= 1 && header->entry_count <= DELTA_MAXIMUM_ENTRIES && header->table_length > 0;
}

/* Paths hold no NUL, so the zero byte ends each one unambiguously. A file
 * kept from another path names both, so that a delta cannot take a kept
 * file from elsewhere without the digest saying so. */
int
delta_kept_digest_add(CC_SHA256_CTX *context, const char *path, const char *source,
    const unsigned char digest[DELTA_DIGEST_SIZE])
{
	static const unsigned char end_of_path = 0;

	/* A file kept from its own path hashes its path twice, as "a\0a\0" followed by the digest. */
	if (source == NULL || *source == '\0')
		source = path;
	/* CC_SHA256_Update returns 1 on success, and && stops at the first failed update. */
	return CC_SHA256_Update(context, path, (CC_LONG)strlen(path)) == 1 &&
	    CC_SHA256_Update(context, &end_of_path, 1) == 1 &&
	    CC_SHA256_Update(context, source, (CC_LONG)strlen(source)) == 1 &&
	    CC_SHA256_Update(context, &end_of_path, 1) == 1 &&
	    CC_SHA256_Update(context, digest, DELTA_DIGEST_SIZE) == 1;
}

void
delta_put_hash_range(unsigned char out[DELTA_HASH_RANGE_SIZE], const struct delta_hash_range *range)
{
	/* Zeroing first leaves reserved bytes 30 and 31 at zero, which delta_get_hash_range requires. */
	memset(out, 0, DELTA_HASH_RANGE_SIZE);
	delta_put_u64(out, range->slot_offset);
	delta_put_u64(out + 8, range->code_offset);
	delta_put_u64(out + 16, range->code_limit);
	delta_put_u32(out + 24, range->slot_count);
	out[28] = range->hash_type;
	out[29] = range->page_log;
}

int
delta_get_hash_range(const unsigned char in[DELTA_HASH_RANGE_SIZE], struct delta_hash_range *range)
{
	range->slot_offset = delta_get_u64(in);
	range->code_offset = delta_get_u64(in + 8);
	range->code_limit = delta_get_u64(in + 16);
	range->slot_count = delta_get_u32(in + 24);
	range->hash_type = in[28];
	range->page_log = in[29];
	return in[30] == 0 && in[31] == 0;
}

void
delta_put_code_range(unsigned char out[DELTA_CODE_RANGE_SIZE], const struct delta_code_range *range)
{
	/* Bytes 20–23, between kind and base, stay zero as the reserved word that delta_get_code_range
	   checks. */
	memset(out, 0, DELTA_CODE_RANGE_SIZE);
	delta_put_u64(out, range->start);
	delta_put_u64(out + 8, range->end);
	delta_put_u32(out + 16, range->kind);
	delta_put_u64(out + 24, range->base);
	delta_put_u64(out + 32, range->strings);
}

int
delta_get_code_range(const unsigned char in[DELTA_CODE_RANGE_SIZE], struct delta_code_range *range)
{
	range->start = delta_get_u64(in);
	range->end = delta_get_u64(in + 8);
	range->kind = delta_get_u32(in + 16);
	range->base = delta_get_u64(in + 24);
	range->strings = delta_get_u64(in + 32);
	return delta_get_u32(in + 20) == 0;
}

int
delta_control_count_allowed(uint64_t count, uint64_t new_size)
{
	/* With new_size 1000, 1000 / 64 + 1 = 16 records are allowed; an empty file still allows one. */
	return count <= new_size / DELTA_BYTES_PER_CONTROL + 1;
}

void
delta_put_control(unsigned char out[DELTA_CONTROL_SIZE], const struct delta_control *control)
{
	/* A negative seek is stored as its two's complement, so -1 becomes eight 0xFF bytes and the
	   signed cast in delta_get_control restores it. */
	delta_put_u64(out, (uint64_t)control->seek);
	delta_put_u64(out + 8, control->add_length);
	delta_put_u64(out + 16, control->extra_length);
}

void
delta_get_control(const unsigned char in[DELTA_CONTROL_SIZE], struct delta_control *control)
{
	control->seek = (int64_t)delta_get_u64(in);
	control->add_length = delta_get_u64(in + 8);
	control->extra_length = delta_get_u64(in + 16);
}

static uint32_t
get_word(const unsigned char *in)
{
	return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

/* sign 1 subtracts old from new, -1 adds old back. */
static void
combine(unsigned char *out, const unsigned char *bytes, const unsigned char *old_bytes,
    size_t length, uint64_t new_offset, int subtract)
{
	/* Alignment follows the new-file offset, not the pointer. For new_offset 2 and length 9, bytes
	   0–1 go singly, bytes 2–5 form the word at offset 4, and bytes 6–8 go singly because fewer
	   than four remain. */
	size_t i = 0;

	while (i < length) {
		if (((new_offset + i) & 3) == 0 && length - i >= 4) {
			/* Unsigned arithmetic wraps modulo 2^32, so adding back exactly undoes subtracting. */
			uint32_t value = subtract ? get_word(bytes + i) - get_word(old_bytes + i)
			    : get_word(bytes + i) + get_word(old_bytes + i);

			delta_put_u32(out + i, value);
			i += 4;
			continue;
		}
		out[i] = (unsigned char)(subtract ? bytes[i] - old_bytes[i] : bytes[i] + old_bytes[i]);
		i++;
	}
}

void
delta_difference(unsigned char *out, const unsigned char *new_bytes, const unsigned char *old_bytes,
    size_t length, uint64_t new_offset)
{
	combine(out, new_bytes, old_bytes, length, new_offset, 1);
}

void
delta_restore(unsigned char *bytes, const unsigned char *old_bytes, size_t length, uint64_t new_offset)
{
	/* out is bytes here, which works because each word or byte is read before its position is
	   written. */
	combine(bytes, bytes, old_bytes, length, new_offset, 0);
}
