/*
 * A resource seal (_CodeSignature/CodeResources) read into compact records:
 * one array of entries sorted by path, whose paths, texts and hashes lie
 * in one arena, beside the rules2 dictionary. An XML seal is read as a
 * stream, so that its memory follows what it seals rather than the size
 * of the document's tree; a binary one is small by rule and read whole.
 */
#ifndef CORVANTIS_SECURITY_SEAL_READER_H
#define CORVANTIS_SECURITY_SEAL_READER_H

#include <stddef.h>
#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>

#include "digest.h"

/* Why a seal was refused. */
enum seal_reason {
	SEAL_READ = 0,
	SEAL_NOT_A_LIST,           /* the XML, or a value within it, does not parse */
	SEAL_UNEXPECTED_STRUCTURE, /* not a plist holding one dictionary of keys and values */
	SEAL_DUPLICATE_KEY,
	SEAL_DECLARATIONS,         /* a document type with declarations of its own */
	SEAL_TOO_LARGE,
	SEAL_NO_MEMORY,
	SEAL_WEAK_ENVELOPE,        /* a list, but files2 or rules2 is no dictionary */
};

enum {
	SEALED_OPTIONAL = 1 << 0,  /* optional is true */
	SEALED_SYMLINK = 1 << 1,   /* a symlink key, whatever its value */
	SEALED_NESTED = 1 << 2,    /* a requirement key, whatever its value */
};

/* One path of files2. Texts are arena offsets of NUL-terminated UTF-8;
 * offset 0 means none. */
struct sealed_entry {
	uint32_t path;
	uint32_t target;           /* the symlink value when it is a string */
	uint32_t requirement;      /* the requirement value when it is a string */
	uint32_t digests;          /* the hashes of their type's size, in type order */
	uint8_t flags;
	uint8_t hashes;            /* bit t: a hash of type t held as data */
	uint8_t sized;             /* bit t: ... and of type t's size */
	uint8_t seen;              /* set by the walk */
};

struct resource_seal {
	struct sealed_entry *entries;
	size_t count;
	size_t capacity;
	char *arena;
	size_t arena_used;
	size_t arena_capacity;
	CFDictionaryRef rules;     /* rules2 */
};

/* Reads the seal's bytes (XML or binary). SEAL_READ with *seal set, or the
 * reason it was refused with *seal NULL. */
enum seal_reason resource_seal_read(const uint8_t *bytes, size_t length, struct resource_seal **seal);

/* The same records from a list already read whole. */
enum seal_reason resource_seal_from_list(CFTypeRef list, struct resource_seal **seal);

void resource_seal_free(struct resource_seal *seal);

/* The entry sealing path; NULL when none does. */
struct sealed_entry *resource_seal_find(const struct resource_seal *seal, const char *path);

/* The entry's hash of type (digest_size(type) bytes); NULL when the seal
 * holds none of that type and size. */
const unsigned char *sealed_entry_digest(const struct resource_seal *seal, const struct sealed_entry *entry,
    int type);

/* An arena text of the seal; "" for offset 0. */
static inline const char *
seal_text(const struct resource_seal *seal, uint32_t offset)
{
	return seal->arena + offset;
}

#endif
