/*
 * The embedded signature of one Mach-O slice: its SuperBlob, the code
 * directories with their integrity checks, the best of them, the other
 * components, and the checks of page hashes and special slots.
 */
#ifndef CORVANTIS_SECURITY_CODE_SIGNATURE_H
#define CORVANTIS_SECURITY_CODE_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

#include "byte_source.h"
#include "hash_pool.h"
#include "macho_file.h"
#include "signature_layout.h"

struct embedded_signature {
	unsigned char *bytes;          /* the SuperBlob as read */
	uint32_t length;
	size_t mapped;                 /* bytes was mapped with this size; 0: allocated */
	struct code_directory directories[SIGNATURE_MAXIMUM_DIRECTORIES];
	unsigned count;
	unsigned primary;              /* the slot-0 CD, which the CMS signs */
	unsigned best;
	struct blob_range components[SPECIAL_SLOT_LIMIT + 1]; /* blob slots 2, 5, 7..11 */
	int has_cms;
	struct blob_range cms;         /* the BlobWrapper payload */
};

/* Component bytes that live outside the signature (bundle files), for the
 * special slots that name them; NULL bytes when the file does not exist. */
struct external_components {
	struct blob_range info;        /* raw Info.plist */
	struct blob_range resources;   /* raw _CodeSignature/CodeResources */
};

/* Reads and checks the slice's SuperBlob and code directories; 1 on
 * success. Free with signature_free even after a failure. */
int signature_read(const struct byte_source *source, const struct macho_slice *slice,
    struct embedded_signature *signature);

/* The same over SuperBlob bytes already in memory (copied). */
int signature_parse(const unsigned char *bytes, size_t length, struct embedded_signature *signature);

void signature_free(struct embedded_signature *signature);

/* Every code directory's page hashes against the slice's bytes; strict
 * also demands that the code limit is where the signature begins. */
int signature_pages_valid(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, int strict);

/* Hashing threads for the page check of slice, started at once so that
 * they are ready when the signature has been read; NULL when the slice is
 * too small to share or there is one CPU. */
struct hash_crew *signature_pages_crew(const struct macho_slice *slice);

/* signature_pages_valid with the pages hashed on crew (NULL: threads of
 * its own), which it ends whatever the outcome. */
int signature_pages_valid_on(const struct byte_source *source, const struct macho_slice *slice,
    const struct embedded_signature *signature, int strict, struct hash_crew *crew);

/* Every present special slot of every code directory against its component. */
int signature_special_slots_valid(const struct embedded_signature *signature,
    const struct external_components *external);

/* 1 when the best CD has a non-zero hash for special slot n. */
int signature_slot_present(const struct code_directory *directory, unsigned n);

/* The CD's stored hash for slot n (negative: special slot -n). */
const unsigned char *signature_slot_hash(const struct code_directory *directory, int64_t n);

#endif
