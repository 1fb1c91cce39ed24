/*
 * Validation of one piece of code (bundle, framework or Mach-O file) and
 * the signing information read from it.
 */
#ifndef CORVANTIS_SECURITY_CODE_VALIDATION_H
#define CORVANTIS_SECURITY_CODE_VALIDATION_H

#include <limits.h>

#include <Security/Security.h>

#include "code_layout.h"
#include "macho_file.h"
#include "requirement.h"

/* The code as its static code object holds it: the parts were read once,
 * when the object was made, and everything here works on those. */
struct code_target {
	const struct code_layout *layout;
	const char *path;              /* the root's absolute path; NULL when made from a descriptor */
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
};

/* What a successful validation vouches for, of the chosen architecture. */
struct signed_values {
	CFStringRef identifier;
	CFDictionaryRef info;          /* the Info.plist, when the signature binds it */
	CFDataRef unique;              /* the cdhash */
	CFStringRef team;
	int32_t cputypes[MACHO_MAXIMUM_SLICES];  /* of the slices validated, in the file's order */
	unsigned slice_count;
};

/* The first file that differs from the seal, anywhere in the code or its
 * nested code: what happened to it and its path from the code's root. */
struct resource_problem {
	const char *what;              /* "file modified", "file added", ...; NULL: none */
	char path[PATH_MAX];
};

/* Validates; on success values (when not NULL) receives what was
 * validated. problem (when not NULL) names the first differing file. */
OSStatus validate_code(const struct code_target *target, SecCSFlags flags, const struct requirement_node *requirement,
    struct signed_values *values, struct resource_problem *problem);

/* The signing information: from validated values when given, else read
 * from the parts without validating them. */
OSStatus copy_signing_information(const struct code_target *target, const struct signed_values *validated,
    CFDictionaryRef *information);

void signed_values_clear(struct signed_values *values);

#endif
