/*
 * The certificate side of signature checking: the CMS signature over the
 * primary code directory, the chain it carries, and the requirement
 * clauses that look at that chain.
 *
 * Everything else (Mach-O, code directories, resources, the requirement
 * language) lives elsewhere and calls in here only through these two
 * functions, so the certificate side can change without touching them.
 */
#ifndef CORVANTIS_SECURITY_CERTIFICATES_H
#define CORVANTIS_SECURITY_CERTIFICATES_H

#include <stddef.h>

#include "requirement.h"

/* One code directory of a slice, as its blob bytes (header included). */
struct code_directory_bytes {
	const unsigned char *bytes;
	size_t length;
	int hash_type;                 /* 1 SHA-1, 2 SHA-256, 3 SHA-256/20, 4 SHA-384 */
};

/* What verify_code_signature was asked to check, besides the CMS bytes. */
struct signature_subject {
	const struct code_directory_bytes *directories; /* every CD of the slice */
	size_t count;
	size_t primary;                /* index of the slot-0 CD: what the CMS signs */
	size_t best;                   /* index of the CD picked by hash strength */
	const char *team_identifier;   /* the best CD's team ID, or NULL */
	unsigned int flags;            /* the SecStaticCodeCheckValidity flags */
};

/* Checks a non-empty CMS blob (the BlobWrapper payload) against the code
 * directories. On 1, *chain holds the verified chain [leaf, ..., anchor]
 * (free it with certificate_chain_free). On 0 the signature is not valid
 * and *chain is NULL. Ad-hoc signatures (no or empty CMS) never come here. */
int verify_code_signature(const unsigned char *cms, size_t length,
    const struct signature_subject *subject, struct certificate_chain **chain);

void certificate_chain_free(struct certificate_chain *chain);

/* Evaluates one certificate clause (the certificate kinds of
 * requirement_kind). chain is NULL for ad-hoc code: every certificate
 * clause is then false. */
int certificate_clause_satisfied(const struct requirement_node *node,
    const struct certificate_chain *chain);

#endif
