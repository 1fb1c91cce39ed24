// Requirement clauses about the signing chain. Each looks at one
// certificate picked by slot (or at the anchor) and is false when the
// slot lies outside the chain, when the code has no chain (ad hoc), or
// when the clause needs something that does not exist here.
//
// "anchor trusted" and "certificate N trusted" ask the system's trust
// settings whether the user or administrator trusts that certificate for
// code signing. No such settings exist on this system, and borrowing the
// TLS root store would let any web CA vouch for code, so they are false.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "certificate_chain.h"
#include "certificates.h"

static const size_t ANCHOR_HASH_LENGTH = 20;
static const char SUBJECT_PREFIX[] = "subject.";
static const char EMAIL_KEY[] = "email";

// "anchor apple": Apple's own code, signed by its code signing CA under
// one of its roots with the macOS software signing extension on the leaf.
static const char APPLE_CODE_SIGNING_CA[] = "Apple Code Signing Certification Authority";
static const char APPLE_ORGANIZATION[] = "Apple Inc.";
static const char APPLE_SOFTWARE_SIGNING[] = "1.2.840.113635.100.6.22";

struct subject_key {
	const char *name;
	int nid;
};

static const struct subject_key subject_keys[] = {
	{ "C", NID_countryName },
	{ "CN", NID_commonName },
	{ "D", NID_description },
	{ "L", NID_localityName },
	{ "O", NID_organizationName },
	{ "OU", NID_organizationalUnitName },
	{ "ST", NID_stateOrProvinceName },
	{ "STREET", NID_streetAddress },
	{ "UID", NID_userId },
};

static int
hash_matches(X509 *certificate, const unsigned char *expected)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;

	return certificate != NULL && certificate_digest(certificate, EVP_sha1(), digest, &length) &&
	    length == ANCHOR_HASH_LENGTH && memcmp(digest, expected, ANCHOR_HASH_LENGTH) == 0;
}

static int
name_has(X509_NAME *name, int nid, const char *expected)
{
	int found = 0;

	for (int index = -1; !found && (index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0;) {
		unsigned char *text = NULL;
		int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
		found = length >= 0 && (size_t)length == strlen(expected) && memcmp(text, expected, (size_t)length) == 0;
		OPENSSL_free(text);
	}
	return found;
}

static int
anchor_apple(const struct certificate_chain *chain)
{
	X509 *authority = chain_certificate(chain, -2);

	if (!apple_anchored(chain) || authority == NULL)
		return 0;
	return name_has(X509_get_subject_name(authority), NID_commonName, APPLE_CODE_SIGNING_CA) &&
	    name_has(X509_get_subject_name(authority), NID_organizationName, APPLE_ORGANIZATION) &&
	    certificate_extension(chain_certificate(chain, 0), APPLE_SOFTWARE_SIGNING) != NULL;
}

// Whether one text value satisfies the match; the value-less matches are
// decided by the caller from presence alone.
static int
text_matches(const struct requirement_match *match, ASN1_STRING *value)
{
	unsigned char *text = NULL;
	int length = ASN1_STRING_to_UTF8(&text, value);
	int matches;

	if (length < 0)
		return 0;
	matches = requirement_match_string(match, (const char *)text, (size_t)length);
	OPENSSL_free(text);
	return matches;
}

static int
presence_matches(const struct requirement_match *match, int present)
{
	if (match->kind == MATCH_ABSENT)
		return !present;
	if (match->kind == MATCH_EXISTS)
		return present;
	return -1;
}

static int
subject_field_matches(X509 *certificate, int nid, const struct requirement_match *match)
{
	X509_NAME *name = X509_get_subject_name(certificate);
	int present = X509_NAME_get_index_by_NID(name, nid, -1) >= 0;
	int decided = presence_matches(match, present);

	if (decided >= 0)
		return decided;
	for (int index = -1; (index = X509_NAME_get_index_by_NID(name, nid, index)) >= 0;)
		if (text_matches(match, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index))))
			return 1;
	return 0;
}

// Every address the certificate names: the subject's emailAddress
// attributes and the rfc822Name entries of its alternative names.
static int
email_matches(X509 *certificate, const struct requirement_match *match)
{
	GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(certificate, NID_subject_alt_name, NULL, NULL);
	int present = 0, matched = 0;

	for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
		GENERAL_NAME *entry = sk_GENERAL_NAME_value(names, i);
		if (entry->type != GEN_EMAIL)
			continue;
		present = 1;
		if (match->kind != MATCH_EXISTS && match->kind != MATCH_ABSENT)
			matched = matched || text_matches(match, entry->d.rfc822Name);
	}
	GENERAL_NAMES_free(names);
	if (X509_NAME_get_index_by_NID(X509_get_subject_name(certificate), NID_pkcs9_emailAddress, -1) >= 0)
		present = 1;
	int decided = presence_matches(match, present);
	if (decided >= 0)
		return decided;
	return matched || subject_field_matches(certificate, NID_pkcs9_emailAddress, match);
}

static int
certificate_field_matches(X509 *certificate, const char *key, const struct requirement_match *match)
{
	if (strcmp(key, EMAIL_KEY) == 0)
		return email_matches(certificate, match);
	if (strncmp(key, SUBJECT_PREFIX, sizeof SUBJECT_PREFIX - 1) != 0)
		return 0;
	key += sizeof SUBJECT_PREFIX - 1;
	for (size_t i = 0; i < sizeof subject_keys / sizeof subject_keys[0]; i++)
		if (strcmp(key, subject_keys[i].name) == 0)
			return subject_field_matches(certificate, subject_keys[i].nid, match);
	return 0;
}

// field.OID / extension.OID: only whether the extension is there means
// anything; its contents are not a string to compare.
static int
extension_matches(X509 *certificate, const char *oid, const struct requirement_match *match)
{
	int decided = presence_matches(match, certificate_extension(certificate, oid) != NULL);

	return decided > 0;
}

static int
has_policy(X509 *certificate, const char *oid)
{
	CERTIFICATEPOLICIES *policies = (CERTIFICATEPOLICIES *)X509_get_ext_d2i(certificate,
	    NID_certificate_policies, NULL, NULL);
	ASN1_OBJECT *wanted = OBJ_txt2obj(oid, 1);
	int found = 0;

	for (int i = 0; wanted != NULL && i < sk_POLICYINFO_num(policies); i++)
		if (OBJ_cmp(sk_POLICYINFO_value(policies, i)->policyid, wanted) == 0)
			found = 1;
	ASN1_OBJECT_free(wanted);
	CERTIFICATEPOLICIES_free(policies);
	return found;
}

static int
policy_matches(X509 *certificate, const char *oid, const struct requirement_match *match)
{
	return presence_matches(match, has_policy(certificate, oid)) > 0;
}

// Apple's date extensions hold a UTF8String with a GeneralizedTime text.
static int
extension_time(X509_EXTENSION *extension, time_t *when)
{
	ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
	const unsigned char *cursor = ASN1_STRING_get0_data(data);
	ASN1_UTF8STRING *text = d2i_ASN1_UTF8STRING(NULL, &cursor, ASN1_STRING_length(data));
	ASN1_GENERALIZEDTIME *time_value = NULL;
	struct tm parts;
	int ok = 0;

	memset(&parts, 0, sizeof parts);
	if (text != NULL && (time_value = ASN1_GENERALIZEDTIME_new()) != NULL &&
	    ASN1_GENERALIZEDTIME_set_string(time_value, (const char *)ASN1_STRING_get0_data(text)) == 1 &&
	    ASN1_TIME_to_tm(time_value, &parts) == 1) {
		*when = timegm(&parts);
		ok = *when != (time_t)-1;
	}
	ASN1_GENERALIZEDTIME_free(time_value);
	ASN1_UTF8STRING_free(text);
	return ok;
}

static int
date_matches(X509 *certificate, const char *oid, const struct requirement_match *match)
{
	X509_EXTENSION *extension = certificate_extension(certificate, oid);
	int decided = presence_matches(match, extension != NULL);
	time_t when;

	if (decided >= 0)
		return decided;
	if (extension == NULL || !extension_time(extension, &when))
		return 0;
	switch (match->kind) {
	case MATCH_ON: return when == match->time;
	case MATCH_BEFORE: return when < match->time;
	case MATCH_AFTER: return when > match->time;
	case MATCH_ON_OR_BEFORE: return when <= match->time;
	case MATCH_ON_OR_AFTER: return when >= match->time;
	default: return 0;
	}
}

int
certificate_clause_satisfied(const struct requirement_node *node, const struct certificate_chain *chain)
{
	X509 *certificate;

	if (node == NULL || chain == NULL)
		return 0;
	certificate = chain_certificate(chain, node->slot);
	switch (node->kind) {
	case REQUIREMENT_ANCHOR_APPLE:
		return anchor_apple(chain);
	case REQUIREMENT_ANCHOR_APPLE_GENERIC:
		return apple_anchored(chain);
	case REQUIREMENT_CERT_HASH:
		return node->has_hash && hash_matches(certificate, node->hash);
	case REQUIREMENT_CERT_FIELD:
		return certificate != NULL && node->key != NULL &&
		    certificate_field_matches(certificate, node->key, &node->match);
	case REQUIREMENT_CERT_GENERIC:
		return certificate != NULL && node->key != NULL &&
		    extension_matches(certificate, node->key, &node->match);
	case REQUIREMENT_CERT_POLICY:
		return certificate != NULL && node->key != NULL &&
		    policy_matches(certificate, node->key, &node->match);
	case REQUIREMENT_CERT_DATE:
		return certificate != NULL && node->key != NULL &&
		    date_matches(certificate, node->key, &node->match);
	default:
		// Named anchors and trust settings: none exist here.
		return 0;
	}
}
