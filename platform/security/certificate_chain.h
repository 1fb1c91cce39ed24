/*
 * The certificate chain of a CMS code signature: built from the
 * certificates the signature carries, ordered [leaf, ..., anchor], each
 * link's signature checked. The anchor is any self-signed certificate;
 * whether it is one we believe in is the requirement's business.
 */
#ifndef CORVANTIS_SECURITY_CERTIFICATE_CHAIN_H
#define CORVANTIS_SECURITY_CERTIFICATE_CHAIN_H

#include <stdint.h>
#include <time.h>

#include <openssl/x509.h>

struct certificate_chain {
	STACK_OF(X509) *certificates;   /* [leaf, intermediates..., anchor], one reference each */
};

/* The chain from leaf up through pool to a self-signed certificate, or
 * NULL when a link is missing, a signature does not verify or an issuer
 * is not a CA; also NULL, before any signature is checked, for a pool far
 * larger than any signature needs or with more certificates claiming to
 * have issued one certificate than an honest bag holds. */
struct certificate_chain *build_certificate_chain(X509 *leaf, STACK_OF(X509) *pool);

/* Requirement slot to certificate: 0 the leaf, N from the leaf, -1 the
 * anchor, -N from the anchor. NULL when out of range. */
X509 *chain_certificate(const struct certificate_chain *chain, int32_t slot);

/* Every certificate of the chain was valid at when. */
int chain_valid_at(const struct certificate_chain *chain, time_t when);

/* The leaf may sign code: extended key usage codeSigning, and a key usage
 * (when there is one) that allows digital signatures. */
int code_signing_leaf(X509 *leaf);

/* The leaf may sign RFC 3161 time stamps. */
int time_stamping_leaf(X509 *leaf);

/* The chain ends at one of Apple's production roots. */
int apple_anchored(const struct certificate_chain *chain);

/* The chain is a developer chain: its first intermediate carries the
 * Developer ID or WWDR CA marker, so its leaf's first OU is a team. */
int developer_chain(const struct certificate_chain *chain);

/* The leaf's first subject OU equals team. */
int leaf_team_matches(const struct certificate_chain *chain, const char *team);

/* SHA-1 / SHA-256 of the certificate's DER into digest. */
int certificate_digest(X509 *certificate, const EVP_MD *type, unsigned char *digest, unsigned int *length);

/* The extension with the dotted OID, or NULL. */
X509_EXTENSION *certificate_extension(X509 *certificate, const char *oid);

#endif
