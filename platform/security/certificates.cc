// Checking a certificate-signed slice: the CMS signature over the primary
// code directory, the hash-agility binding of the others, the signer's
// chain and usage, expiry, and the team the chain vouches for. Any failure
// makes the whole signature invalid; nothing here is advisory.
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <openssl/cms.h>
#include <openssl/err.h>

#include "certificate_chain.h"
#include "certificates.h"
#include "cms_signature.h"
#include "signature_timestamp.h"

// kSecCSConsiderExpiration: the caller wants expired chains refused even
// without a time stamp; the signer can ask the same with the code
// directory flag forceExpiration.
static const unsigned int CONSIDER_EXPIRATION = 1u << 31;
static const uint32_t CD_FLAG_FORCE_EXPIRATION = 0x400;
static const size_t CD_FLAGS_OFFSET = 12;

static int
expiration_demanded(const struct signature_subject *subject)
{
	const struct code_directory_bytes *best = &subject->directories[subject->best];
	const unsigned char *flags = best->bytes + CD_FLAGS_OFFSET;

	if (subject->flags & CONSIDER_EXPIRATION)
		return 1;
	if (best->length < CD_FLAGS_OFFSET + 4)
		return 1;
	return ((uint32_t)flags[0] << 24 | (uint32_t)flags[1] << 16 | (uint32_t)flags[2] << 8 | flags[3]) &
	    CD_FLAG_FORCE_EXPIRATION;
}

// With a time stamp the chain is judged at the stamped time, and a chain
// that claims Apple's root must be stamped by Apple's time stamping
// authority too; without one, expiry is tolerated. When expiry is
// demanded, the chain must also be valid now.
static int
expiry_acceptable(CMS_ContentInfo *signature, STACK_OF(X509) *pool,
    const struct certificate_chain *chain, int demanded)
{
	struct signature_timestamp timestamp;
	int ok;

	if (!read_signature_timestamp(signature, pool, &timestamp))
		return 0;
	if (!timestamp.present)
		return !demanded || chain_valid_at(chain, time(NULL));
	ok = chain_valid_at(chain, timestamp.time) &&
	    (!apple_anchored(chain) || apple_anchored(timestamp.chain)) &&
	    (!demanded || chain_valid_at(chain, time(NULL)));
	certificate_chain_free(timestamp.chain);
	return ok;
}

// The code directory names a team; an Apple developer certificate names
// one too, in its first OU. They must agree, or anyone's certificate could
// vouch for someone else's team identifier.
static int
team_consistent(const struct certificate_chain *chain, const char *team)
{
	if (team == NULL || !developer_chain(chain))
		return 1;
	return leaf_team_matches(chain, team);
}

static int
signing_subject_usable(const struct signature_subject *subject)
{
	return subject != NULL && subject->count > 0 && subject->primary < subject->count &&
	    subject->best < subject->count && subject->directories != NULL;
}

int
verify_code_signature(const unsigned char *cms, size_t length,
    const struct signature_subject *subject, struct certificate_chain **chain)
{
	CMS_ContentInfo *signature = NULL;
	STACK_OF(X509) *pool = NULL;
	X509 *signer = NULL;
	struct certificate_chain *built = NULL;
	int ok = 0;

	*chain = NULL;
	if (!signing_subject_usable(subject))
		return 0;
	if ((signature = read_code_signature(cms, length)) == NULL)
		goto done;
	if (!signature_over_directory(signature, &subject->directories[subject->primary], &signer))
		goto done;
	if (!hash_agility_matches(signature, subject))
		goto done;
	if ((pool = CMS_get1_certs(signature)) == NULL)
		goto done;
	if ((built = build_certificate_chain(signer, pool)) == NULL)
		goto done;
	if (!code_signing_leaf(signer))
		goto done;
	if (!expiry_acceptable(signature, pool, built, expiration_demanded(subject)))
		goto done;
	if (!team_consistent(built, subject->team_identifier))
		goto done;
	*chain = built;
	built = NULL;
	ok = 1;
done:
	certificate_chain_free(built);
	sk_X509_pop_free(pool, X509_free);
	X509_free(signer);
	CMS_ContentInfo_free(signature);
	ERR_clear_error();
	return ok;
}
