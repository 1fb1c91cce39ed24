/*
 * The RFC 3161 time stamp that a code signature may carry as an unsigned
 * attribute: when it is present and sound, the signing chain is judged at
 * its time instead of being let off expiry altogether.
 */
#ifndef CORVANTIS_SECURITY_SIGNATURE_TIMESTAMP_H
#define CORVANTIS_SECURITY_SIGNATURE_TIMESTAMP_H

#include <time.h>

#include <openssl/cms.h>

#include "certificate_chain.h"

struct signature_timestamp {
	int present;
	time_t time;                       /* the token's genTime */
	struct certificate_chain *chain;   /* the time stamping authority's chain */
};

/* 1 when the signature has no time stamp (present 0), or one whose token
 * signs this signature's value and whose own chain verifies at its time
 * (present 1, time and chain filled; free the chain). 0 when a time stamp
 * is there but does not hold. */
int read_signature_timestamp(CMS_ContentInfo *signature, STACK_OF(X509) *pool,
    struct signature_timestamp *timestamp);

#endif
