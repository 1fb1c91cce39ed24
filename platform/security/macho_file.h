/*
 * Thin and universal Mach-O files: the slices, each one's code signature
 * location, and the structure checks that strict validation demands. The
 * verifier and the delta tool's page-hash finder both read files here.
 */
#ifndef CORVANTIS_SECURITY_MACHO_FILE_H
#define CORVANTIS_SECURITY_MACHO_FILE_H

#include <stdint.h>

#include "byte_source.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
	MACHO_MAXIMUM_SLICES = 16,
	CPU_TYPE_X86_64 = 0x01000007,
	CPU_TYPE_ARM64 = 0x0100000C,
	CPU_SUBTYPE_X86_64_ALL = 3,
	CPU_SUBTYPE_ARM64_ALL = 0,
	CPU_SUBTYPE_FEATURE_MASK = (int32_t)0xFF000000,
	LC_SYMTAB = 0x2,
	LC_SEGMENT_64 = 0x19,
};

struct macho_slice {
	uint64_t offset;               /* of the slice in the file */
	uint64_t size;
	int32_t cputype;
	int32_t cpusubtype;
	int is64;
	int has_signature;
	uint64_t signature_offset;     /* LC_CODE_SIGNATURE dataoff, slice-relative */
	uint64_t signature_size;
};

struct macho_file {
	int universal;
	unsigned count;
	struct macho_slice slices[MACHO_MAXIMUM_SLICES];
};

/* Reads the file's structure; 1 when it is a well-formed thin or universal
 * Mach-O file that also passes the strict checks. */
int macho_file_read(const struct byte_source *source, struct macho_file *file);

/* Called with each load command of a slice in order, its bytes already
 * within the slice's sizeofcmds and at least 8 long; swapped when the slice
 * is of the other byte order. Returning 0 ends the walk. */
typedef int (*macho_command_visit)(void *context, const unsigned char *command, uint32_t size, int swapped);

/* Walks the load commands of a slice macho_file_read returned; 1 when every
 * command was visited and each visit returned 1. */
int macho_slice_commands(const struct byte_source *source, const struct macho_slice *slice,
    macho_command_visit visit, void *context);

/* The slice for (cputype, cpusubtype) as Apple looks it up; -1 if none. */
int macho_find_slice(const struct macho_file *file, int32_t cputype, int32_t cpusubtype);

/* The slice checked when no architecture was asked for. */
int macho_default_slice(const struct macho_file *file);

#ifdef __cplusplus
}
#endif

#endif
