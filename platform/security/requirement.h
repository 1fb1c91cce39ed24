/*
 * Code requirements: the tree that SecRequirementCreateWithString builds
 * from the text language, and its evaluation against one signed slice.
 *
 * Certificate clauses (the kinds from REQUIREMENT_ANCHOR_APPLE on) are
 * evaluated by certificates.cc against the chain that the CMS signature
 * yielded; every other kind is evaluated here.
 */
#ifndef CORVANTIS_SECURITY_REQUIREMENT_H
#define CORVANTIS_SECURITY_REQUIREMENT_H

#include <stddef.h>
#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>

enum requirement_kind {
	REQUIREMENT_FALSE,          /* never, false */
	REQUIREMENT_TRUE,           /* always, true */
	REQUIREMENT_AND,            /* left and right */
	REQUIREMENT_OR,             /* left or right */
	REQUIREMENT_NOT,            /* ! left */
	REQUIREMENT_IDENTIFIER,     /* identifier "text": text in value */
	REQUIREMENT_CDHASH,         /* cdhash H"...": 20 bytes in hash */
	REQUIREMENT_PLATFORM,       /* platform = N: N in platform */
	REQUIREMENT_NOTARIZED,      /* notarized */
	REQUIREMENT_LEGACY,         /* legacy (Developer ID before notarization) */
	REQUIREMENT_INFO,           /* info[key] match */
	REQUIREMENT_ENTITLEMENT,    /* entitlement[key] match */
	REQUIREMENT_NAMED_CODE,     /* (name): name in key */

	/* Certificate clauses. slot: 0 leaf, -1 the anchor (root), N > 0
	 * counted from the leaf, N < -1 counted from the root; negative
	 * indices add the chain length. */
	REQUIREMENT_ANCHOR_APPLE,          /* anchor apple */
	REQUIREMENT_ANCHOR_APPLE_GENERIC,  /* anchor apple generic */
	REQUIREMENT_ANCHOR_NAMED,          /* anchor apple NAME: name in key */
	REQUIREMENT_TRUSTED_CERTS,         /* anchor trusted: whole chain trusted */
	REQUIREMENT_TRUSTED_CERT,          /* certificate SLOT trusted */
	REQUIREMENT_CERT_HASH,             /* anchor = H"..." / certificate SLOT = H"...":
	                                      SHA-1 of the certificate's DER in hash,
	                                      or anchor = "path": file path in value
	                                      and has_hash 0 */
	REQUIREMENT_CERT_FIELD,            /* certificate SLOT[subject.X | email] match:
	                                      "subject.CN", "email", ... in key */
	REQUIREMENT_CERT_GENERIC,          /* certificate SLOT[field.OID | extension.OID]
	                                      match: dotted OID text in key */
	REQUIREMENT_CERT_POLICY,           /* certificate SLOT[policy.OID] match */
	REQUIREMENT_CERT_DATE,             /* certificate SLOT[timestamp.OID] match */
};

enum requirement_match_kind {
	MATCH_EXISTS,          /* nothing or "exists" */
	MATCH_EQUAL,           /* = "v", == "v" */
	MATCH_CONTAINS,        /* = *"v"*, ~ "v" */
	MATCH_BEGINS_WITH,     /* = "v"* */
	MATCH_ENDS_WITH,       /* = *"v" */
	MATCH_LESS,            /* < "v" (numeric-aware string order) */
	MATCH_GREATER,
	MATCH_LESS_EQUAL,
	MATCH_GREATER_EQUAL,
	MATCH_ON,              /* = timestamp "..." (seconds in time) */
	MATCH_BEFORE,          /* < timestamp "..." */
	MATCH_AFTER,           /* > timestamp "..." */
	MATCH_ON_OR_BEFORE,    /* <= timestamp "..." */
	MATCH_ON_OR_AFTER,     /* >= timestamp "..." */
	MATCH_ABSENT,          /* absent */
};

struct requirement_match {
	enum requirement_match_kind kind;
	char *value;           /* NUL-terminated; NULL for exists/absent/dates.
	                          0xHEX values are kept as their bytes and
	                          value_length tells how many. */
	size_t value_length;
	int64_t time;          /* seconds since 1970 for the date matches */
};

struct requirement_node {
	enum requirement_kind kind;
	struct requirement_node *left;
	struct requirement_node *right;
	int32_t slot;
	char *key;             /* info/entitlement key, cert field name, OID, name */
	char *value;           /* identifier text, anchor file path */
	unsigned char hash[20];
	int has_hash;
	int32_t platform;
	struct requirement_match match;
};

/* A requirement set "type => requirement ..." keeps one tree per type. */
enum {
	REQUIREMENT_TYPE_HOST = 1,
	REQUIREMENT_TYPE_GUEST = 2,
	REQUIREMENT_TYPE_DESIGNATED = 3,
	REQUIREMENT_TYPE_LIBRARY = 4,
	REQUIREMENT_TYPE_PLUGIN = 5,
};

/* The tree of one requirement text; NULL when the text does not parse
 * (a whole set "x => r" is refused here: SecRequirement takes one). */
struct requirement_node *requirement_parse(const char *text, size_t length);
void requirement_free(struct requirement_node *node);

struct certificate_chain;

/* What a requirement is judged against: one slice's best code directory. */
struct requirement_context {
	const char *identifier;          /* the code directory's identifier */
	const unsigned char *cdhash;     /* 20 bytes */
	CFDictionaryRef info;            /* sealed Info.plist, or NULL */
	CFDictionaryRef entitlements;    /* signed entitlements, or NULL */
	const struct certificate_chain *chain; /* NULL for ad-hoc signatures */
	int platform;                    /* the code directory's platform byte */
};

/* 1 when the requirement holds for the context. */
int requirement_satisfied(const struct requirement_node *node, const struct requirement_context *context);

/* 1 when a string candidate matches; shared with certificates.cc so that
 * certificate fields compare exactly as info keys do. */
int requirement_match_string(const struct requirement_match *match, const char *candidate, size_t length);

#endif
