// RFC 3161 time stamps on code signatures. The token is itself a CMS
// SignedData over a TSTInfo whose message imprint is a hash of this
// signature's signature value; OpenSSL's TS API checks that imprint and
// the token's signature. Its chain is built and judged here, at the
// token's own time, the same way as the code signing chain: an expired
// time stamping certificate is normal years later, a forged one is not.
#include <string.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include "certificates.h"
#include "signature_timestamp.h"

static const char TIMESTAMP_TOKEN[] = "1.2.840.113549.1.9.16.2.14";   // id-aa-timeStampToken

static CMS_SignerInfo *
signer_of(CMS_ContentInfo *signature)
{
	STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(signature);

	return sk_CMS_SignerInfo_num(signers) == 1 ? sk_CMS_SignerInfo_value(signers, 0) : NULL;
}

// The token of the attribute, *absent set when there is none. More than
// one token, or one that is not a single well-formed DER value, is refused.
static PKCS7 *
timestamp_token(CMS_SignerInfo *signer, int *absent)
{
	ASN1_OBJECT *object = OBJ_txt2obj(TIMESTAMP_TOKEN, 1);
	int index, again;
	X509_ATTRIBUTE *attribute;
	ASN1_TYPE *value;
	const unsigned char *cursor;
	PKCS7 *token;

	*absent = 0;
	if (object == NULL)
		return NULL;
	index = CMS_unsigned_get_attr_by_OBJ(signer, object, -1);
	again = index < 0 ? -1 : CMS_unsigned_get_attr_by_OBJ(signer, object, index);
	ASN1_OBJECT_free(object);
	if (index < 0) {
		*absent = 1;
		return NULL;
	}
	attribute = CMS_unsigned_get_attr(signer, index);
	if (again >= 0 || X509_ATTRIBUTE_count(attribute) != 1)
		return NULL;
	value = X509_ATTRIBUTE_get0_type(attribute, 0);
	if (value == NULL || value->type != V_ASN1_SEQUENCE)
		return NULL;
	cursor = ASN1_STRING_get0_data(value->value.sequence);
	token = d2i_PKCS7(NULL, &cursor, ASN1_STRING_length(value->value.sequence));
	if (token != NULL && cursor != ASN1_STRING_get0_data(value->value.sequence) +
	    ASN1_STRING_length(value->value.sequence)) {
		PKCS7_free(token);
		return NULL;
	}
	return token;
}

static int
token_time(PKCS7 *token, time_t *when)
{
	TS_TST_INFO *info = PKCS7_to_TS_TST_INFO(token);
	const ASN1_GENERALIZEDTIME *generated;
	struct tm parts;
	int ok = 0;

	if (info == NULL)
		return 0;
	generated = TS_TST_INFO_get_time(info);
	memset(&parts, 0, sizeof parts);
	if (generated != NULL && ASN1_TIME_to_tm(generated, &parts) == 1) {
		*when = timegm(&parts);
		ok = *when != (time_t)-1;
	}
	TS_TST_INFO_free(info);
	return ok;
}

// Certificates the token may draw on: its own, then the signature's
// (Apple's tokens leave the shared root to the signature).
static STACK_OF(X509) *
token_pool(PKCS7 *token, STACK_OF(X509) *pool)
{
	STACK_OF(X509) *all = X509_chain_up_ref(pool);
	STACK_OF(X509) *own = PKCS7_type_is_signed(token) ? token->d.sign->cert : NULL;

	if (all == NULL)
		return NULL;
	for (int i = 0; i < sk_X509_num(own); i++)
		if (!X509_add_cert(all, sk_X509_value(own, i), X509_ADD_FLAG_UP_REF)) {
			sk_X509_pop_free(all, X509_free);
			return NULL;
		}
	return all;
}

static struct certificate_chain *
token_chain(PKCS7 *token, STACK_OF(X509) *pool, time_t when)
{
	STACK_OF(X509) *signers = PKCS7_get0_signers(token, pool, 0);
	struct certificate_chain *chain = NULL;

	if (signers != NULL && sk_X509_num(signers) == 1 && time_stamping_leaf(sk_X509_value(signers, 0)))
		chain = build_certificate_chain(sk_X509_value(signers, 0), pool);
	sk_X509_free(signers);
	if (chain != NULL && !chain_valid_at(chain, when)) {
		certificate_chain_free(chain);
		chain = NULL;
	}
	return chain;
}

static X509_STORE *
anchor_store(const struct certificate_chain *chain, time_t when)
{
	X509_STORE *store = X509_STORE_new();

	if (store == NULL)
		return NULL;
	if (X509_STORE_add_cert(store, chain_certificate(chain, -1)) != 1) {
		X509_STORE_free(store);
		return NULL;
	}
	X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), when);
	return store;
}

// The token's signature, its ESS binding to the signer certificate and
// its imprint over this signature's value. The verify context owns what
// it is handed, so each piece is given over only once it exists.
static int
token_signs(PKCS7 *token, CMS_SignerInfo *signer, STACK_OF(X509) *pool,
    const struct certificate_chain *chain, time_t when)
{
	TS_VERIFY_CTX *context = TS_VERIFY_CTX_new();
	ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(signer);
	X509_STORE *store = NULL;
	STACK_OF(X509) *untrusted = NULL;
	BIO *data = NULL;
	int ok = 0;

	if (context == NULL || value == NULL)
		goto done;
	if ((store = anchor_store(chain, when)) == NULL)
		goto done;
	TS_VERIFY_CTX_set_store(context, store);
	if ((untrusted = X509_chain_up_ref(pool)) == NULL)
		goto done;
	TS_VERIFY_CTX_set_certs(context, untrusted);
	data = BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
	if (data == NULL)
		goto done;
	TS_VERIFY_CTX_set_data(context, data);
	TS_VERIFY_CTX_set_flags(context, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA);
	ok = TS_RESP_verify_token(context, token) == 1;
done:
	TS_VERIFY_CTX_free(context);
	ERR_clear_error();
	return ok;
}

int
read_signature_timestamp(CMS_ContentInfo *signature, STACK_OF(X509) *pool, struct signature_timestamp *timestamp)
{
	CMS_SignerInfo *signer = signer_of(signature);
	STACK_OF(X509) *all = NULL;
	PKCS7 *token = NULL;
	int absent = 0, ok = 0;

	memset(timestamp, 0, sizeof *timestamp);
	if (signer == NULL)
		return 0;
	token = timestamp_token(signer, &absent);
	if (token == NULL) {
		ERR_clear_error();
		return absent;
	}
	if (!token_time(token, &timestamp->time) || (all = token_pool(token, pool)) == NULL)
		goto done;
	timestamp->chain = token_chain(token, all, timestamp->time);
	if (timestamp->chain == NULL || !token_signs(token, signer, all, timestamp->chain, timestamp->time))
		goto done;
	timestamp->present = 1;
	ok = 1;
done:
	if (!ok) {
		certificate_chain_free(timestamp->chain);
		timestamp->chain = NULL;
	}
	sk_X509_pop_free(all, X509_free);
	PKCS7_free(token);
	ERR_clear_error();
	return ok;
}
