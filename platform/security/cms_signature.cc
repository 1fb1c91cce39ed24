// The CMS signature of signed code. OpenSSL checks the signature and the
// messageDigest over the slot-0 code directory; the signer's chain is
// left to certificate_chain.cc because OpenSSL's S/MIME purpose has no
// place for code signing. The hash-agility attributes are what make the
// other code directories (the SHA-256 one that usually decides) as signed
// as the one the CMS covers: without them an attacker could swap the
// alternate directory and keep the signature.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <CoreFoundation/CoreFoundation.h>

#include "cms_signature.h"

static const char HASH_AGILITY_V1[] = "1.2.840.113635.100.9.1";   // plist {cdhashes: [data]}
static const char HASH_AGILITY_V2[] = "1.2.840.113635.100.9.2";   // SEQUENCE {alg, full cdhash} per CD
static const size_t CDHASH_LENGTH = 20;
static const size_t MAXIMUM_DIRECTORIES = 8;

enum { HASH_SHA1 = 1, HASH_SHA256 = 2, HASH_SHA256_TRUNCATED = 3, HASH_SHA384 = 4 };

static int
digest_nid(int hash_type)
{
	switch (hash_type) {
	case HASH_SHA1: return NID_sha1;
	case HASH_SHA256: return NID_sha256;
	case HASH_SHA256_TRUNCATED: return NID_sha256;
	case HASH_SHA384: return NID_sha384;
	default: return NID_undef;
	}
}

int
code_directory_hash(const struct code_directory_bytes *directory, unsigned char *digest, unsigned int *length)
{
	const EVP_MD *type = EVP_get_digestbynid(digest_nid(directory->hash_type));

	if (type == NULL)
		return 0;
	return EVP_Digest(directory->bytes, directory->length, digest, length, type, NULL) == 1;
}

static CMS_SignerInfo *
only_signer(CMS_ContentInfo *signature)
{
	STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(signature);

	if (signers == NULL || sk_CMS_SignerInfo_num(signers) != 1)
		return NULL;
	return sk_CMS_SignerInfo_value(signers, 0);
}

CMS_ContentInfo *
read_code_signature(const unsigned char *bytes, size_t length)
{
	const unsigned char *cursor = bytes;
	CMS_ContentInfo *signature;

	if (length == 0 || length > (size_t)LONG_MAX)
		return NULL;
	signature = d2i_CMS_ContentInfo(NULL, &cursor, (long)length);
	if (signature == NULL) {
		ERR_clear_error();
		return NULL;
	}
	if ((size_t)(cursor - bytes) != length ||
	    OBJ_obj2nid(CMS_get0_type(signature)) != NID_pkcs7_signed ||
	    OBJ_obj2nid(CMS_get0_eContentType(signature)) != NID_pkcs7_data ||
	    CMS_is_detached(signature) != 1 || only_signer(signature) == NULL) {
		CMS_ContentInfo_free(signature);
		return NULL;
	}
	return signature;
}

// The signer's digest, if it is one a collision cannot undermine.
static const EVP_MD *
signer_digest(CMS_SignerInfo *signer)
{
	X509_ALGOR *digest = NULL;
	const ASN1_OBJECT *algorithm = NULL;

	CMS_SignerInfo_get0_algs(signer, NULL, NULL, &digest, NULL);
	if (digest == NULL)
		return NULL;
	X509_ALGOR_get0(&algorithm, NULL, NULL, digest);
	switch (OBJ_obj2nid(algorithm)) {
	case NID_sha1: return EVP_sha1();
	case NID_sha256: return EVP_sha256();
	case NID_sha384: return EVP_sha384();
	case NID_sha512: return EVP_sha512();
	default: return NULL;
	}
}

// The signed messageDigest attribute equals the directory's digest and the
// signed contentType is id-data. CMS_verify would do the same but, in this
// OpenSSL, leaks its content BIO when the outer digest list is unreadable.
static int
attributes_cover(CMS_SignerInfo *signer, const struct code_directory_bytes *directory)
{
	const EVP_MD *type = signer_digest(signer);
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	ASN1_OCTET_STRING *expected;
	ASN1_OBJECT *content_type;

	if (type == NULL || CMS_signed_get_attr_count(signer) <= 0)
		return 0;
	content_type = (ASN1_OBJECT *)CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_contentType), -3,
	    V_ASN1_OBJECT);
	if (content_type == NULL || OBJ_obj2nid(content_type) != NID_pkcs7_data)
		return 0;
	expected = (ASN1_OCTET_STRING *)CMS_signed_get0_data_by_OBJ(signer,
	    OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING);
	if (expected == NULL || EVP_Digest(directory->bytes, directory->length, digest, &length, type, NULL) != 1)
		return 0;
	return ASN1_STRING_length(expected) == (int)length &&
	    memcmp(ASN1_STRING_get0_data(expected), digest, length) == 0;
}

// Signer certificate from the CMS's own certificates, then the signature
// over the signed attributes, which carry the directory's digest.
int
signature_over_directory(CMS_ContentInfo *signature, const struct code_directory_bytes *directory, X509 **signer)
{
	CMS_SignerInfo *info = only_signer(signature);
	X509 *certificate = NULL;
	int ok = 0;

	*signer = NULL;
	if (info == NULL || CMS_set1_signers_certs(signature, NULL, 0) != 1)
		goto done;
	CMS_SignerInfo_get0_algs(info, NULL, &certificate, NULL, NULL);
	if (certificate == NULL || !attributes_cover(info, directory))
		goto done;
	if (CMS_SignerInfo_verify(info) != 1 || !X509_up_ref(certificate))
		goto done;
	*signer = certificate;
	ok = 1;
done:
	ERR_clear_error();
	return ok;
}

// The one instance of a signed attribute; NULL when absent, *twice set
// when it occurs more than once (a second copy could say something else).
static X509_ATTRIBUTE *
signed_attribute(CMS_SignerInfo *signer, const char *oid, int *twice)
{
	ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
	int index, again;

	*twice = 0;
	if (object == NULL) {
		*twice = 1;
		return NULL;
	}
	index = CMS_signed_get_attr_by_OBJ(signer, object, -1);
	again = index < 0 ? -1 : CMS_signed_get_attr_by_OBJ(signer, object, index);
	ASN1_OBJECT_free(object);
	if (again >= 0)
		*twice = 1;
	return index < 0 ? NULL : CMS_signed_get_attr(signer, index);
}

// Directory indices in ascending hash type, the order of the v1 list.
static int
directories_by_type(const struct signature_subject *subject, size_t *order)
{
	if (subject->count == 0 || subject->count > MAXIMUM_DIRECTORIES)
		return 0;
	for (size_t i = 0; i < subject->count; i++)
		order[i] = i;
	for (size_t i = 1; i < subject->count; i++)
		for (size_t j = i; j > 0 && subject->directories[order[j - 1]].hash_type >
		    subject->directories[order[j]].hash_type; j--) {
			size_t swap = order[j];
			order[j] = order[j - 1];
			order[j - 1] = swap;
		}
	return 1;
}

static int
data_equals(CFTypeRef value, const unsigned char *expected, size_t length)
{
	return value != NULL && CFGetTypeID(value) == CFDataGetTypeID() &&
	    (size_t)CFDataGetLength((CFDataRef)value) == length &&
	    memcmp(CFDataGetBytePtr((CFDataRef)value), expected, length) == 0;
}

static int
cdhash_list_matches(CFTypeRef list, const struct signature_subject *subject)
{
	size_t order[MAXIMUM_DIRECTORIES];

	if (list == NULL || CFGetTypeID(list) != CFArrayGetTypeID())
		return 0;
	if (!directories_by_type(subject, order) || (size_t)CFArrayGetCount((CFArrayRef)list) != subject->count)
		return 0;
	for (size_t i = 0; i < subject->count; i++) {
		unsigned char digest[EVP_MAX_MD_SIZE];
		unsigned int length = 0;
		if (!code_directory_hash(&subject->directories[order[i]], digest, &length) || length < CDHASH_LENGTH)
			return 0;
		if (!data_equals(CFArrayGetValueAtIndex((CFArrayRef)list, (CFIndex)i), digest, CDHASH_LENGTH))
			return 0;
	}
	return 1;
}

// The list is signed, but by whoever made the signature: it goes through
// the same guarded reader as every other property list.
static int
agility_v1_matches(X509_ATTRIBUTE *attribute, const struct signature_subject *subject)
{
	ASN1_TYPE *value;
	CFTypeRef root;
	int ok;

	if (X509_ATTRIBUTE_count(attribute) != 1)
		return 0;
	value = X509_ATTRIBUTE_get0_type(attribute, 0);
	if (value == NULL || value->type != V_ASN1_OCTET_STRING)
		return 0;
	root = CFPropertyListCreateWithBytes(ASN1_STRING_get0_data(value->value.octet_string),
	    (size_t)ASN1_STRING_length(value->value.octet_string));
	ok = root != NULL && CFGetTypeID(root) == CFDictionaryGetTypeID() &&
	    cdhash_list_matches(CFDictionaryGetValue((CFDictionaryRef)root, CFSTR("cdhashes")), subject);
	if (root != NULL)
		CFRelease(root);
	return ok;
}

// One v2 value: SEQUENCE { OBJECT digest algorithm, OCTET STRING cdhash }.
static int
agility_entry_matches(ASN1_TYPE *value, int nid, const unsigned char *digest, unsigned int length)
{
	const unsigned char *cursor;
	ASN1_SEQUENCE_ANY *entry;
	int matches = 0;

	if (value == NULL || value->type != V_ASN1_SEQUENCE)
		return 0;
	cursor = ASN1_STRING_get0_data(value->value.sequence);
	entry = d2i_ASN1_SEQUENCE_ANY(NULL, &cursor, ASN1_STRING_length(value->value.sequence));
	if (entry == NULL) {
		ERR_clear_error();
		return 0;
	}
	if (sk_ASN1_TYPE_num(entry) == 2) {
		ASN1_TYPE *algorithm = sk_ASN1_TYPE_value(entry, 0), *hash = sk_ASN1_TYPE_value(entry, 1);
		matches = algorithm->type == V_ASN1_OBJECT && OBJ_obj2nid(algorithm->value.object) == nid &&
		    hash->type == V_ASN1_OCTET_STRING &&
		    ASN1_STRING_length(hash->value.octet_string) == (int)length &&
		    memcmp(ASN1_STRING_get0_data(hash->value.octet_string), digest, length) == 0;
	}
	sk_ASN1_TYPE_pop_free(entry, ASN1_TYPE_free);
	return matches;
}

static int
agility_v2_matches(X509_ATTRIBUTE *attribute, const struct signature_subject *subject)
{
	int count = X509_ATTRIBUTE_count(attribute);

	if (count < 0 || (size_t)count != subject->count)
		return 0;
	for (size_t i = 0; i < subject->count; i++) {
		unsigned char digest[EVP_MAX_MD_SIZE];
		unsigned int length = 0;
		int found = 0;
		if (!code_directory_hash(&subject->directories[i], digest, &length))
			return 0;
		for (int j = 0; j < count && !found; j++)
			found = agility_entry_matches(X509_ATTRIBUTE_get0_type(attribute, j),
			    digest_nid(subject->directories[i].hash_type), digest, length);
		if (!found)
			return 0;
	}
	return 1;
}

int
hash_agility_matches(CMS_ContentInfo *signature, const struct signature_subject *subject)
{
	CMS_SignerInfo *signer = only_signer(signature);
	X509_ATTRIBUTE *v1, *v2;
	int v1_twice, v2_twice;

	if (signer == NULL)
		return 0;
	v1 = signed_attribute(signer, HASH_AGILITY_V1, &v1_twice);
	v2 = signed_attribute(signer, HASH_AGILITY_V2, &v2_twice);
	if (v1_twice || v2_twice)
		return 0;
	if (v1 == NULL && v2 == NULL)
		return subject->count == 1;
	if (v1 != NULL && !agility_v1_matches(v1, subject))
		return 0;
	if (v2 != NULL && !agility_v2_matches(v2, subject))
		return 0;
	return 1;
}
