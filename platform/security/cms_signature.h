/*
 * The CMS side of a code signature: the detached SignedData over the
 * primary code directory, and the signed hash-agility attributes that
 * bind the other code directories to it.
 */
#ifndef CORVANTIS_SECURITY_CMS_SIGNATURE_H
#define CORVANTIS_SECURITY_CMS_SIGNATURE_H

#include <stddef.h>

#include <openssl/cms.h>

#include "certificates.h"

/* The SignedData in bytes: detached, with exactly one signer, and nothing
 * after its DER. NULL otherwise. */
CMS_ContentInfo *read_code_signature(const unsigned char *bytes, size_t length);

/* The signature verifies over directory (the slot-0 code directory's
 * bytes) with the signer's certificate from the CMS; *signer receives it
 * (one reference). */
int signature_over_directory(CMS_ContentInfo *signature, const struct code_directory_bytes *directory,
    X509 **signer);

/* The hash-agility attributes, where present, name exactly the cdhashes of
 * every code directory of subject. With more than one code directory one
 * of them must be present: otherwise nothing signed covers the others. */
int hash_agility_matches(CMS_ContentInfo *signature, const struct signature_subject *subject);

/* H(code directory) with the directory's own hash type, untruncated;
 * 0 for an unknown type. */
int code_directory_hash(const struct code_directory_bytes *directory, unsigned char *digest, unsigned int *length);

#endif
