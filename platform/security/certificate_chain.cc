// Certificate chains of code signatures. There are no trust settings
// here: a chain may end at any self-signed certificate, exactly as code
// signing's default policy allows, and requirements such as
// "anchor apple generic" or "anchor = H..." decide whose root it is. What
// this file guarantees is that the chain is real: each certificate was
// signed by the next one's key, and every issuer is a CA.
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "apple_roots.h"
#include "certificate_chain.h"
#include "certificates.h"

// Longer chains than this are not issued by anyone; a cap also ends a
// loop of certificates that name each other as issuer.
static const int MAXIMUM_CHAIN_LENGTH = 10;

// A signature carries its chain, and a time stamp the authority's: a
// handful of certificates. Every certificate that claims to have issued
// another costs a signature check, so a bag built of thousands of such
// claims is refused before any is tried.
static const int MAXIMUM_CERTIFICATES = 32;

// Certificates claiming to be the issuer of one certificate (by name, key
// identifier and CA status). An honest bag holds one, a re-keyed or
// cross-signed CA two; more are impostors, and none of them is tried.
static const int MAXIMUM_ISSUER_CANDIDATES = 4;

static const char DEVELOPER_ID_CA_MARKER[] = "1.2.840.113635.100.6.2.6";
static const char WWDR_CA_MARKER[] = "1.2.840.113635.100.6.2.1";

static int
signed_by(X509 *subject, X509 *issuer)
{
	EVP_PKEY *key = X509_get0_pubkey(issuer);

	if (key == NULL)
		return 0;
	if (X509_check_issued(issuer, subject) != X509_V_OK)
		return 0;
	return X509_verify(subject, key) == 1;
}

static int
self_signed(X509 *certificate)
{
	return signed_by(certificate, certificate);
}

// An issuer must be a CA by its basic constraints, not merely by name:
// otherwise any leaf could sign another leaf. The claims are gathered
// first, at no cryptographic cost, so that their number is known before
// any signature is checked.
static X509 *
find_issuer(X509 *subject, STACK_OF(X509) *pool)
{
	X509 *candidates[MAXIMUM_ISSUER_CANDIDATES];
	int found = 0;

	for (int i = 0; i < sk_X509_num(pool); i++) {
		X509 *candidate = sk_X509_value(pool, i);
		if (candidate == subject || X509_check_ca(candidate) < 1 ||
		    X509_check_issued(candidate, subject) != X509_V_OK)
			continue;
		if (found == MAXIMUM_ISSUER_CANDIDATES)
			return NULL;
		candidates[found++] = candidate;
	}
	for (int i = 0; i < found; i++)
		if (signed_by(subject, candidates[i]))
			return candidates[i];
	return NULL;
}

static int
append_certificate(STACK_OF(X509) *certificates, X509 *certificate)
{
	if (!X509_up_ref(certificate))
		return 0;
	if (sk_X509_push(certificates, certificate) <= 0) {
		X509_free(certificate);
		return 0;
	}
	return 1;
}

static int
extend_to_anchor(STACK_OF(X509) *certificates, STACK_OF(X509) *pool)
{
	X509 *current = sk_X509_value(certificates, 0);

	while (!self_signed(current)) {
		if (sk_X509_num(certificates) >= MAXIMUM_CHAIN_LENGTH)
			return 0;
		X509 *issuer = find_issuer(current, pool);
		if (issuer == NULL)
			return 0;
		if (!append_certificate(certificates, issuer))
			return 0;
		current = issuer;
	}
	return 1;
}

struct certificate_chain *
build_certificate_chain(X509 *leaf, STACK_OF(X509) *pool)
{
	struct certificate_chain *chain = (struct certificate_chain *)calloc(1, sizeof *chain);

	if (chain == NULL)
		return NULL;
	if (sk_X509_num(pool) > MAXIMUM_CERTIFICATES)
		goto fail;
	chain->certificates = sk_X509_new_null();
	if (chain->certificates == NULL)
		goto fail;
	if (!append_certificate(chain->certificates, leaf))
		goto fail;
	if (!extend_to_anchor(chain->certificates, pool))
		goto fail;
	return chain;
fail:
	sk_X509_pop_free(chain->certificates, X509_free);
	free(chain);
	return NULL;
}

X509 *
chain_certificate(const struct certificate_chain *chain, int32_t slot)
{
	int count;

	if (chain == NULL)
		return NULL;
	count = sk_X509_num(chain->certificates);
	int64_t index = slot < 0 ? (int64_t)count + slot : slot;
	if (index < 0 || index >= count)
		return NULL;
	return sk_X509_value(chain->certificates, (int)index);
}

int
chain_valid_at(const struct certificate_chain *chain, time_t when)
{
	for (int i = 0; i < sk_X509_num(chain->certificates); i++) {
		X509 *certificate = sk_X509_value(chain->certificates, i);
		int after_start = X509_cmp_time(X509_get0_notBefore(certificate), &when);
		int before_end = X509_cmp_time(X509_get0_notAfter(certificate), &when);
		// X509_cmp_time gives 0 for an unreadable time: refuse that too.
		if (after_start >= 0 || before_end <= 0)
			return 0;
	}
	return 1;
}

static int
usable_for(X509 *leaf, uint32_t extended_usage)
{
	uint32_t flags = X509_get_extension_flags(leaf);

	if (flags & EXFLAG_INVALID)
		return 0;
	// Without an extended key usage extension OpenSSL reports "any";
	// code signing wants the usage named.
	if (!(flags & EXFLAG_XKUSAGE))
		return 0;
	if (!(X509_get_extended_key_usage(leaf) & extended_usage))
		return 0;
	if (flags & EXFLAG_KUSAGE) {
		uint32_t usage = X509_get_key_usage(leaf);
		if (!(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
			return 0;
	}
	return 1;
}

int
code_signing_leaf(X509 *leaf)
{
	return usable_for(leaf, XKU_CODE_SIGN);
}

int
time_stamping_leaf(X509 *leaf)
{
	return usable_for(leaf, XKU_TIMESTAMP);
}

int
certificate_digest(X509 *certificate, const EVP_MD *type, unsigned char *digest, unsigned int *length)
{
	return X509_digest(certificate, type, digest, length) == 1;
}

int
apple_anchored(const struct certificate_chain *chain)
{
	X509 *anchor = chain_certificate(chain, -1);
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;

	if (anchor == NULL || !certificate_digest(anchor, EVP_sha256(), digest, &length))
		return 0;
	if (length != APPLE_ROOT_DIGEST_LENGTH)
		return 0;
	for (size_t i = 0; i < sizeof apple_roots / sizeof apple_roots[0]; i++)
		if (memcmp(digest, apple_roots[i].sha256, APPLE_ROOT_DIGEST_LENGTH) == 0)
			return 1;
	return 0;
}

X509_EXTENSION *
certificate_extension(X509 *certificate, const char *oid)
{
	ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
	int index;

	if (object == NULL)
		return NULL;
	index = X509_get_ext_by_OBJ(certificate, object, -1);
	ASN1_OBJECT_free(object);
	return index < 0 ? NULL : X509_get_ext(certificate, index);
}

int
developer_chain(const struct certificate_chain *chain)
{
	X509 *intermediate;

	if (sk_X509_num(chain->certificates) < 3)
		return 0;
	intermediate = chain_certificate(chain, 1);
	return certificate_extension(intermediate, DEVELOPER_ID_CA_MARKER) != NULL ||
	    certificate_extension(intermediate, WWDR_CA_MARKER) != NULL;
}

int
leaf_team_matches(const struct certificate_chain *chain, const char *team)
{
	X509_NAME *subject = X509_get_subject_name(chain_certificate(chain, 0));
	int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
	unsigned char *text = NULL;
	int length, matches;

	if (index < 0)
		return 0;
	length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
	if (length < 0)
		return 0;
	matches = (size_t)length == strlen(team) && memcmp(text, team, (size_t)length) == 0;
	OPENSSL_free(text);
	return matches;
}

void
certificate_chain_free(struct certificate_chain *chain)
{
	if (chain == NULL)
		return;
	sk_X509_pop_free(chain->certificates, X509_free);
	free(chain);
}
