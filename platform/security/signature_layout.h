/*
 * The layout of an embedded code signature: the SuperBlob's index of
 * blobs and the fields of its code directories, each offset and length
 * checked against the blob that holds it. The verifier and the delta
 * tool's page-hash finder both read signatures here, so that neither can
 * accept a layout the other refuses.
 */
#ifndef CORVANTIS_SECURITY_SIGNATURE_LAYOUT_H
#define CORVANTIS_SECURITY_SIGNATURE_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	SIGNATURE_MAXIMUM_SIZE = 64 << 20,
	SIGNATURE_MAXIMUM_DIRECTORIES = 6,   /* slot 0 and 0x1000..0x1004 */
	SPECIAL_SLOT_INFO = 1,
	SPECIAL_SLOT_REQUIREMENTS = 2,
	SPECIAL_SLOT_RESOURCES = 3,
	SPECIAL_SLOT_TOP_DIRECTORY = 4,
	SPECIAL_SLOT_ENTITLEMENTS = 5,
	SPECIAL_SLOT_REP_SPECIFIC = 6,
	SPECIAL_SLOT_DER_ENTITLEMENTS = 7,
	SPECIAL_SLOT_LIMIT = 11,             /* the highest slot that is checked */
	SLOT_CODE_DIRECTORY = 0,
	SLOT_ALTERNATE_FIRST = 0x1000,
	SLOT_ALTERNATE_COUNT = 5,
	SLOT_SIGNATURE = 0x10000,
	SLOT_FIRST_COMPONENT = 2,            /* slots 1 and 3 name bundle files, never blobs */
	// One entry per type this reader knows: the code directory, its
	// alternates, the component slots and the CMS.
	SUPERBLOB_MAXIMUM_ENTRIES = 1 + SLOT_ALTERNATE_COUNT + (SPECIAL_SLOT_LIMIT - SLOT_FIRST_COMPONENT) + 1,
	CD_FLAG_ADHOC = 0x2,
	CD_FLAG_LINKER_SIGNED = 0x20000,
	CDHASH_SIZE = 20,
};

struct blob_range {
	const unsigned char *bytes;
	uint32_t length;
};

struct superblob_entry {
	uint32_t type;
	uint32_t offset;               /* from the SuperBlob's start */
	uint32_t length;
};

struct superblob_index {
	uint32_t length;               /* the SuperBlob's own, at most the space reserved */
	uint32_t count;
	struct superblob_entry entries[SUPERBLOB_MAXIMUM_ENTRIES];
};

struct code_directory {
	struct blob_range blob;        /* the whole CD blob, header included */
	uint32_t version;
	uint32_t flags;
	uint32_t hash_offset;
	uint32_t special_slots;
	uint32_t code_slots;
	uint64_t limit;                /* the signing limit */
	unsigned hash_size;
	int hash_type;
	int platform;
	unsigned page_shift;
	const char *identifier;
	const char *team;              /* NULL when there is none */
	unsigned char cdhash[CDHASH_SIZE];       /* set by the verifier */
	unsigned char full_cdhash[48];
};

/* The index of the SuperBlob in the length bytes reserved for it: 1 when
 * every entry is of a type this reader knows, once, and its blob lies
 * past the index, inside the SuperBlob and apart from every other. */
int superblob_read_index(const unsigned char *bytes, size_t length, struct superblob_index *index);

/* The entry of type; NULL when there is none. */
const struct superblob_entry *superblob_find(const struct superblob_index *index, uint32_t type);

/* The code directories, slot 0 first and then each alternate until one is
 * missing, into directories (SIGNATURE_MAXIMUM_DIRECTORIES of them); 1
 * when there is a slot-0 one and each has a sound layout and a hash type
 * of its own. Hash sizes are the caller's to check against its types. */
int superblob_code_directories(const unsigned char *bytes, const struct superblob_index *index,
    struct code_directory *directories, unsigned *count);

#ifdef __cplusplus
}
#endif

#endif
