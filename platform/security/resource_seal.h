/*
 * The resource seal of a bundle (_CodeSignature/CodeResources, files2 and
 * rules2) checked against the resource directory on disk.
 */
#ifndef CORVANTIS_SECURITY_RESOURCE_SEAL_H
#define CORVANTIS_SECURITY_RESOURCE_SEAL_H

#include <CoreFoundation/CoreFoundation.h>

#include <Security/Security.h>

#include "code_validation.h"
#include "digest.h"
#include "relied_parts.h"
#include "requirement.h"

struct seal_check {
	int root;                          /* the code's root directory (X.app, X.framework) */
	int base;                          /* the resource directory (Contents/ ...) */
	const char *base_from_root;        /* base's path beneath root ("Contents", "Versions/A") */
	const char *location;              /* base's path as reports name it */
	const char *base_path;             /* base's path beneath the outermost code's root */
	struct relied_parts *relied;       /* where each directory walked is recorded; may be NULL */
	const char *main_executable;       /* its path relative to base, never a resource */
	int types[HASH_TYPE_LIMIT];        /* hash types of the code directories */
	int best_type;                     /* the best code directory's type */
	int strict;
	int restrict_symlinks;             /* sealed links must stay inside the code */
	/* Validates nested code at relative (beneath base) against requirement;
	 * 1 when it passes. */
	int (*validate_nested)(void *context, int base, const char *relative,
	    const struct requirement_node *requirement);
	void *context;
	struct resource_problem *problem;  /* the first file that differs; may be NULL */
};

struct resource_seal;

/* errSecSuccess when every file, symbolic link and nested code beneath base
 * agrees with the seal, nothing sealed is missing unless optional, and
 * (strict) the rules are not weakened; otherwise the status that says
 * which of these failed. Marks the entries the walk meets. */
OSStatus resource_seal_check(struct resource_seal *seal, const struct seal_check *check);

/* The seal's bytes read (see seal_reader.h) and checked: a seal that does
 * not read is errSecCSResourcesInvalid, one without files2 and rules2
 * errSecCSWeakResourceEnvelope. */
OSStatus resource_seal_check_bytes(const uint8_t *bytes, size_t length, const struct seal_check *check);

#endif
