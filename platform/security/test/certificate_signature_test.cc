// CMS code signatures and their chains, on identities and signatures the
// test makes with OpenSSL: each row breaks one thing that a forger or a
// careless signer could get wrong, and says whether the signature holds.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "../certificates.h"
#include "../requirement.h"
#include "../fixtures/identity.h"

namespace {

// Seconds in a day, used to turn day counts into times relative to now.
const time_t DAY = 24 * 3600;

// A code directory stand-in: magic, length and version left zero, the
// flags, then text. The CMS layer reads nothing else of it.
std::vector<unsigned char>
directory_bytes(const char *text, uint32_t flags = 0)
{
	// The flags are stored big-endian in bytes 12 to 15, so FORCE_EXPIRATION, 0x400, gives 00 00
	// 04 00. The text follows without its terminating NUL.
	std::vector<unsigned char> bytes = { 0xFA, 0xDE, 0x0C, 0x02, 0, 0, 0, 0, 0, 0, 0, 0,
		(unsigned char)(flags >> 24), (unsigned char)(flags >> 16), (unsigned char)(flags >> 8), (unsigned char)flags };
	std::string rest(text);
	bytes.insert(bytes.end(), rest.begin(), rest.end());
	return bytes;
}

// A code directory flag. By the rows below, with it set an expired chain fails even when a time
// stamp falls inside its validity; without it an expired chain still verifies.
const uint32_t FORCE_EXPIRATION = 0x400;

struct signature_case {
	const char *name;
	struct identity_options identity;
	struct signing_options signing;
	int dual;                 // a SHA-1 primary and a SHA-256 alternate
	const char *team;         // the code directory's team identifier
	int tamper_primary;       // verify against other primary bytes
	int swap_alternate;       // verify against another alternate directory
	int append_byte;          // a byte after the CMS DER
	uint32_t directory_flags; // code directory flags
	// 1 when verify_code_signature must accept the row and return a chain, 0 when it must refuse
	// and return none.
	int expected;
};

time_t
days_from_now(long days)
{
	// Negative counts give times in the past; -30 is thirty days ago.
	return time(NULL) + days * DAY;
}

// A hash-agility list nested far deeper than any list a signer writes: a
// reader that recursed into it would exhaust the stack.
const char *
deep_agility_list()
{
	// The text is built once and held in a static, so the returned pointer stays valid for the
	// cases that store it after this function returns. It nests 200000 arrays.
	static const std::string text = std::string("<plist><dict><key>cdhashes</key>") +
	    [] { std::string s; for (int i = 0; i < 200000; i++) s += "<array>"; return s; }() +
	    [] { std::string s; for (int i = 0; i < 200000; i++) s += "</array>"; return s; }() + "</dict></plist>";
	return text.c_str();
}

std::vector<signature_case>
signature_cases()
{
	std::vector<signature_case> cases;
	auto add = [&](signature_case c) { cases.push_back(c); };
	// base is zeroed, so every option, flag and tamper switch starts off. Each row copies it and
	// changes only what it tests, and a row verifies unless it sets expected to 0.
	signature_case base;
	memset(&base, 0, sizeof base);
	base.team = "TESTTEAM01";
	base.expected = 1;

	signature_case c = base; c.name = "correct"; add(c);
	c = base; c.name = "correct with two code directories"; c.dual = 1; add(c);
	c = base; c.name = "no team identifier in the code directory"; c.team = NULL; add(c);
	c = base; c.name = "signature over other bytes"; c.tamper_primary = 1; c.expected = 0; add(c);
	c = base; c.name = "intermediate missing from the signature"; c.signing.without_intermediate = 1;
	c.expected = 0; add(c);
	c = base; c.name = "root missing from the signature"; c.signing.without_root = 1; c.expected = 0; add(c);
	c = base; c.name = "intermediate that is not a CA"; c.identity.intermediate_not_ca = 1; c.expected = 0; add(c);
	c = base; c.name = "leaf without code signing usage"; c.identity.without_code_signing = 1; c.expected = 0; add(c);
	c = base; c.name = "leaf OU differs from the team identifier"; c.team = "OTHERTEAM9"; c.expected = 0; add(c);
	c = base; c.name = "no marker: not a developer chain, so no team binding"; c.identity.without_marker = 1;
	c.team = "OTHERTEAM9"; add(c);
	c = base; c.name = "hash agility disagrees"; c.dual = 1; c.signing.wrong_agility = 1; c.expected = 0; add(c);
	c = base; c.name = "hash agility disagrees with the only directory"; c.signing.wrong_agility = 1;
	c.expected = 0; add(c);
	c = base; c.name = "alternate directory swapped after signing"; c.dual = 1; c.swap_alternate = 1;
	c.expected = 0; add(c);
	c = base; c.name = "hash agility list nested deeper than any list"; c.signing.agility_v1_text = deep_agility_list();
	c.expected = 0; add(c);
	c = base; c.name = "two directories without hash agility"; c.dual = 1; c.signing.without_agility = 1;
	c.expected = 0; add(c);
	c = base; c.name = "one directory without hash agility"; c.signing.without_agility = 1; add(c);
	c = base; c.name = "trailing byte after the CMS"; c.append_byte = 1; c.expected = 0; add(c);
	// The expiry rows share a leaf valid from 800 to 30 days ago. A stamp 400 days ago lies inside
	// that span and passes; a stamp 10 days ago lies after it and fails.
	c = base; c.name = "expired, no time stamp"; c.identity.not_before = days_from_now(-800);
	c.identity.not_after = days_from_now(-30); add(c);
	c = base; c.name = "expired, stamped while valid"; c.identity.not_before = days_from_now(-800);
	c.identity.not_after = days_from_now(-30); c.identity.with_time_stamping = 1;
	c.signing.timestamp = days_from_now(-400); add(c);
	c = base; c.name = "expired, no time stamp, signer demands expiry"; c.identity.not_before = days_from_now(-800);
	c.identity.not_after = days_from_now(-30); c.directory_flags = FORCE_EXPIRATION; c.expected = 0; add(c);
	c = base; c.name = "expired, stamped while valid, signer demands expiry"; c.identity.not_before = days_from_now(-800);
	c.identity.not_after = days_from_now(-30); c.identity.with_time_stamping = 1;
	c.signing.timestamp = days_from_now(-400); c.directory_flags = FORCE_EXPIRATION; c.expected = 0; add(c);
	c = base; c.name = "valid, signer demands expiry"; c.directory_flags = FORCE_EXPIRATION; add(c);
	c = base; c.name = "expired, stamped after expiry"; c.identity.not_before = days_from_now(-800);
	c.identity.not_after = days_from_now(-30); c.identity.with_time_stamping = 1;
	c.signing.timestamp = days_from_now(-10); c.expected = 0; add(c);
	c = base; c.name = "time stamp over other data"; c.identity.with_time_stamping = 1;
	c.signing.timestamp = time(NULL); c.signing.wrong_timestamp = 1; c.expected = 0; add(c);
	// The stamp, thirty days back, falls before the default identity's validity begins, so the
	// chain cannot verify at the stamp's time.
	c = base; c.name = "stamped before the certificate existed"; c.identity.with_time_stamping = 1;
	c.signing.timestamp = days_from_now(-30); c.expected = 0; add(c);
	c = base; c.name = "valid and stamped now"; c.identity.with_time_stamping = 1;
	c.signing.timestamp = time(NULL); c.dual = 1; add(c);
	return cases;
}

std::pair<size_t, size_t>
first_span(const std::vector<unsigned char> &bytes, std::vector<unsigned char> pattern, size_t from)
{
	// The span starts at the match and runs for the pattern's length. With no match, at equals
	// bytes.size(), so the span covers no index of the signature.
	auto found = std::search(bytes.begin() + (long)from, bytes.end(), pattern.begin(), pattern.end());
	size_t at = (size_t)(found - bytes.begin());
	return { at, at + pattern.size() };
}

std::pair<size_t, size_t>
last_span(const std::vector<unsigned char> &bytes, std::vector<unsigned char> pattern)
{
	// As first_span, but for the last match; std::find_end returns end when nothing matches,
	// giving a span past the bytes.
	auto found = std::find_end(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
	size_t at = (size_t)(found - bytes.begin());
	return { at, at + pattern.size() };
}

// The SignerInfo's version: the INTEGER 1 right after the SET OF
// SignerInfo and SEQUENCE headers that follow the certificates.
std::pair<size_t, size_t>
signer_version_span(const std::vector<unsigned char> &bytes)
{
	// The pattern includes the following SEQUENCE tag, so only an INTEGER 1 just before a SEQUENCE
	// matches; the span covers the three INTEGER bytes and not that tag.
	std::vector<unsigned char> pattern = { 0x02, 0x01, 0x01, 0x30 };
	auto found = std::find_end(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
	size_t at = (size_t)(found - bytes.begin());
	return { at, at + 3 };
}

// CTest lists each row by its name, not by the bytes of the record.
void
PrintTo(const signature_case &c, std::ostream *out)
{
	*out << c.name;
}

class SignatureTable : public ::testing::TestWithParam<signature_case> {};

TEST_P(SignatureTable, VerifiesAsExpected)
{
	const signature_case &c = GetParam();
	struct test_identity *identity = make_test_identity(&c.identity);
	ASSERT_NE(identity, nullptr);

	// The two directory texts differ, so neither directory's bytes can pass for the other's.
	std::vector<unsigned char> sha1 = directory_bytes("sha1 directory", c.directory_flags);
	std::vector<unsigned char> sha256 = directory_bytes("sha256 dir", c.directory_flags);
	std::vector<signed_directory> signing;
	// By the dual field's meaning, the third field is the hash type: 1 for the SHA-1 primary when
	// dual, 2 for a lone directory and for the SHA-256 alternate.
	signing.push_back({ sha1.data(), sha1.size(), c.dual ? 1 : 2 });
	if (c.dual)
		signing.push_back({ sha256.data(), sha256.size(), 2 });
	size_t length = 0;
	unsigned char *der = sign_code_directories(identity, signing.data(), signing.size(), 0, &c.signing, &length);
	ASSERT_NE(der, nullptr);
	std::vector<unsigned char> cms(der, der + length);
	free(der);
	// The byte is added after signing, so the DER itself is sound and only the trailing data can
	// make the row fail.
	if (c.append_byte)
		cms.push_back(0);

	// Each altered copy differs from its original only in the case of its last letter and keeps
	// the length, so only the bytes, not the size, tell them apart.
	std::vector<unsigned char> other_primary = directory_bytes("sha1 directorY", c.directory_flags);
	std::vector<unsigned char> other_alternate = directory_bytes("sha256 diR", c.directory_flags);
	std::vector<code_directory_bytes> checked;
	const std::vector<unsigned char> &primary = c.tamper_primary ? other_primary : sha1;
	checked.push_back({ primary.data(), primary.size(), c.dual ? 1 : 2 });
	if (c.dual) {
		const std::vector<unsigned char> &alternate = c.swap_alternate ? other_alternate : sha256;
		checked.push_back({ alternate.data(), alternate.size(), 2 });
	}
	struct signature_subject subject;
	memset(&subject, 0, sizeof subject);
	subject.directories = checked.data();
	subject.count = checked.size();
	// best is the last directory: the SHA-256 alternate when dual, the lone directory otherwise.
	subject.best = checked.size() - 1;
	subject.team_identifier = c.team;
	subject.flags = 0x19;

	struct certificate_chain *chain = NULL;
	EXPECT_EQ(verify_code_signature(cms.data(), cms.size(), &subject, &chain), c.expected) << c.name;
	// A chain must come back exactly when the signature holds; refused rows pass NULL to
	// certificate_chain_free.
	EXPECT_EQ(chain != NULL, c.expected == 1);
	certificate_chain_free(chain);
	free_test_identity(identity);
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignatureTable, ::testing::ValuesIn(signature_cases()),
    [](const ::testing::TestParamInfo<signature_case> &info) {
	    // Test names may hold only letters, digits and underscores, so every other character
	    // becomes '_'; "expired, no time stamp" becomes expired__no_time_stamp.
	    std::string name;
	    for (const char *p = info.param.name; *p; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

// One code directory signed by a test identity, and the subject that
// verifies it: the set-up of the byte-level and clause tests.
struct SignedDirectory {
	struct test_identity *identity = NULL;
	std::vector<unsigned char> directory;
	unsigned char *der = NULL;
	size_t length = 0;
	// checked points into directory's buffer and subject points at checked, which is why the type
	// can be neither copied nor assigned.
	code_directory_bytes checked;
	struct signature_subject subject;

	// team defaults to NULL, leaving both the identity's team and the subject's team identifier
	// unset.
	SignedDirectory(const char *text, const char *team = NULL)
	{
		struct identity_options options;
		memset(&options, 0, sizeof options);
		options.team = team;
		memset(&subject, 0, sizeof subject);
		identity = make_test_identity(&options);
		directory = directory_bytes(text);
		checked = { directory.data(), directory.size(), 2 };
		subject.directories = &checked;
		subject.count = 1;
		subject.team_identifier = team;
		// Without an identity, der stays NULL and length 0; every test asserts on der before using
		// the rest.
		if (identity == NULL)
			return;
		signed_directory signing = { directory.data(), directory.size(), 2 };
		// Signed with no signing options, so none of the table's breakages apply.
		der = sign_code_directories(identity, &signing, 1, 0, NULL, &length);
	}
	~SignedDirectory()
	{
		free(der);
		free_test_identity(identity);
	}
	SignedDirectory(const SignedDirectory &) = delete;
	SignedDirectory &operator=(const SignedDirectory &) = delete;
};

TEST(SignatureBytes, HostileInputIsRefused)
{
	SignedDirectory signed_directory("directory");
	ASSERT_NE(signed_directory.der, nullptr);
	unsigned char *der = signed_directory.der;
	size_t length = signed_directory.length;
	struct signature_subject &subject = signed_directory.subject;

	struct certificate_chain *chain = NULL;
	// The untouched signature must verify first, or refusing every change below would prove
	// nothing.
	ASSERT_EQ(verify_code_signature(der, length, &subject, &chain), 1);
	certificate_chain_free(chain);
	// Every truncation fails.
	for (size_t cut = 0; cut < length; cut++) {
		// Every prefix, from empty up to one byte short, must fail and leave no chain.
		EXPECT_EQ(verify_code_signature(der, cut, &subject, &chain), 0) << cut;
		EXPECT_EQ(chain, nullptr);
	}
	// The low bit flipped in every byte: lengths, tags, OIDs, names,
	// attributes, certificates and signature values. Only fields that no
	// check reads may change: the two version numbers, the outer list of
	// digest algorithms and the signer's signature algorithm (the key
	// decides how the signature is checked).
	std::vector<unsigned char> bytes(der, der + length);
	std::vector<std::pair<size_t, size_t>> unread = {
		first_span(bytes, { 0x02, 0x01, 0x01 }, 0),
		first_span(bytes, { 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x09 }, 0),
		last_span(bytes, { 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00 }),
	};
	unread.push_back(signer_version_span(bytes));
	// Widens the digest-algorithm span past its six-byte header pattern to take in the OID's
	// value.
	unread[1].second += 11;   // the OID's value after its header
	for (size_t at = 0; at < length; at++) {
		// Each byte is flipped, tried and restored before the next, so each trial changes exactly
		// one bit of an otherwise valid signature.
		der[at] ^= 0x01;
		int result = verify_code_signature(der, length, &subject, &chain);
		certificate_chain_free(chain);
		der[at] ^= 0x01;
		// A flip inside one of the unread spans may verify or not, so its result is not checked;
		// every other position must give 0.
		bool neutral = false;
		for (auto &span : unread)
			neutral = neutral || (at >= span.first && at < span.second);
		if (!neutral) {
			EXPECT_EQ(result, 0) << at;
		}
	}
}

// A CA certificate that claims to be `like` (its subject, its issuer's
// name and its key identifier) but holds another key: what an attacker
// stuffs into a signature's certificate bag. With like NULL, an unrelated
// CA named by number.
X509 *
impostor(X509 *like, EVP_PKEY *key, size_t number)
{
	X509 *certificate = X509_new();
	X509_NAME *name = X509_NAME_new();
	X509V3_CTX context;
	X509_EXTENSION *constraints, *usage;
	std::string unrelated = "Unrelated CA " + std::to_string(number);
	bool ok;

	if (certificate == NULL || name == NULL)
		return NULL;
	X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, (const unsigned char *)unrelated.c_str(), -1, -1, 0);
	X509V3_set_ctx(&context, NULL, certificate, NULL, NULL, 0);
	constraints = X509V3_EXT_conf_nid(NULL, &context, NID_basic_constraints, "critical,CA:TRUE");
	usage = X509V3_EXT_conf_nid(NULL, &context, NID_key_usage, "critical,keyCertSign");
	// The certificate is valid from an hour ago to an hour ahead, so its dates never set it apart.
	// Serial numbers start at 1 and grow with number.
	ok = X509_set_version(certificate, 2) && ASN1_INTEGER_set(X509_get_serialNumber(certificate), (long)number + 1) &&
	    X509_set_subject_name(certificate, like ? X509_get_subject_name(like) : name) &&
	    X509_set_issuer_name(certificate, like ? X509_get_issuer_name(like) : name) &&
	    X509_set_pubkey(certificate, key) && X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) &&
	    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600) && constraints && usage &&
	    X509_add_ext(certificate, constraints, -1) && X509_add_ext(certificate, usage, -1);
	if (ok && like != NULL) {
		// The real certificate's subject key identifier is copied, so a lookup by identifier finds
		// the impostor beside the real one; a certificate without that extension makes the build
		// fail.
		int at = X509_get_ext_by_NID(like, NID_subject_key_identifier, -1);
		ok = at >= 0 && X509_add_ext(certificate, X509_get_ext(like, at), -1);
	}
	// Signed with the impostor's own key, not the real issuer's, so any signature the real
	// issuer's key is said to have made on it fails to check.
	ok = ok && X509_sign(certificate, key, EVP_sha256()) > 0;
	// The extensions and the name are freed here whether the build succeeded or not.
	X509_EXTENSION_free(constraints);
	X509_EXTENSION_free(usage);
	X509_NAME_free(name);
	if (!ok) {
		X509_free(certificate);
		return NULL;
	}
	return certificate;
}

// The signature's DER with more certificates in its bag; the bag is not
// signed, so the signature itself still verifies.
std::vector<unsigned char>
with_certificates(const unsigned char *der, size_t length, const std::vector<X509 *> &extra)
{
	const unsigned char *cursor = der;
	// A parse failure, or any certificate that cannot be added, returns an empty vector, which the
	// caller asserts against.
	CMS_ContentInfo *cms = d2i_CMS_ContentInfo(NULL, &cursor, (long)length);
	std::vector<unsigned char> out;
	unsigned char *encoded = NULL;
	int encoded_length;

	if (cms == NULL)
		return out;
	for (X509 *certificate : extra)
		if (CMS_add1_cert(cms, certificate) != 1) {
			CMS_ContentInfo_free(cms);
			return out;
		}
	encoded_length = i2d_CMS_ContentInfo(cms, &encoded);
	if (encoded_length > 0)
		out.assign(encoded, encoded + encoded_length);
	OPENSSL_free(encoded);
	CMS_ContentInfo_free(cms);
	return out;
}

enum impersonated { UNRELATED, INTERMEDIATE, ROOT };

// Counts against the bounds: the bag starts with three certificates, so 29 unrelated CAs make 32
// and pass, while 30 make 33 and fail. A real issuer with 3 impostors gives four claimants and
// passes; with 4 impostors, five claimants fail. 2000 impostors break both bounds.
struct bag_case {
	const char *name;
	enum impersonated like;
	size_t count;
	int expected;
};

void
PrintTo(const bag_case &c, std::ostream *out)
{
	*out << c.name;
}

// The bag holds leaf, intermediate and root; it may grow to 32, and up to
// four certificates may claim to have issued one certificate.
const bag_case bag_cases[] = {
	{ "two thousand impostors of the intermediate", INTERMEDIATE, 2000, 0 },
	{ "unrelated CAs filling the bag to its bound", UNRELATED, 29, 1 },
	{ "unrelated CAs one past the bag's bound", UNRELATED, 30, 0 },
	{ "three impostors of the intermediate beside it", INTERMEDIATE, 3, 1 },
	{ "four impostors of the intermediate beside it", INTERMEDIATE, 4, 0 },
	{ "three impostors of the root beside it", ROOT, 3, 1 },
	{ "four impostors of the root beside it", ROOT, 4, 0 },
};

class CertificateBag : public ::testing::TestWithParam<bag_case> {};

// A hostile bag is refused by its size or by the number of claimants for
// one issuer, before their signatures are tried; every row would verify
// if all claimants were tried, because the real issuer is always there.
TEST_P(CertificateBag, BoundsTheCertificatesTried)
{
	const bag_case &c = GetParam();
	SignedDirectory signed_directory("bag directory");
	ASSERT_NE(signed_directory.der, nullptr);
	// like is the real certificate the impostors copy, or NULL for unrelated CAs.
	X509 *like = c.like == INTERMEDIATE ? signed_directory.identity->intermediate :
	    c.like == ROOT ? signed_directory.identity->root : NULL;
	// One key serves every impostor, and it is not the key of any certificate they copy.
	EVP_PKEY *key = EVP_EC_gen("P-256");
	ASSERT_NE(key, nullptr);
	std::vector<X509 *> extra;
	for (size_t i = 0; i < c.count; i++) {
		extra.push_back(impostor(like, key, i));
		ASSERT_NE(extra.back(), nullptr);
	}
	std::vector<unsigned char> der = with_certificates(signed_directory.der, signed_directory.length, extra);
	ASSERT_FALSE(der.empty());
	struct certificate_chain *chain = NULL;
	EXPECT_EQ(verify_code_signature(der.data(), der.size(), &signed_directory.subject, &chain), c.expected);
	EXPECT_EQ(chain != NULL, c.expected == 1);
	certificate_chain_free(chain);
	// with_certificates took its own references, so the impostors made here are freed here as
	// well.
	for (X509 *certificate : extra)
		X509_free(certificate);
	EVP_PKEY_free(key);
}

INSTANTIATE_TEST_SUITE_P(Bags, CertificateBag, ::testing::ValuesIn(bag_cases),
    [](const ::testing::TestParamInfo<bag_case> &info) {
	    // Non-alphanumeric characters become '_' to make valid test names, as for the signature
	    // table.
	    std::string name;
	    for (const char *p = info.param.name; *p; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

}  // namespace

namespace {

// Certificate clauses of the requirement language against a chain made
// here: the chain comes from a verified signature, exactly as in use.
struct clause_case {
	const char *text;     // "%ROOT%" / "%LEAF%" stand for SHA-1 hashes
	int expected;
};

// Chain positions count from the leaf: leaf is 0, the intermediate 1, the root 2, and negative
// positions count back from the end, so -3 is the leaf. Positions 3, 5 and 7 lie past the
// three-certificate chain and fail even with absent. String matches are case-sensitive, and the
// anchor apple forms fail on the test's own root.
const clause_case clause_cases[] = {
	{ "anchor = H\"%ROOT%\"", 1 },
	{ "certificate root = H\"%ROOT%\"", 1 },
	{ "certificate leaf = H\"%LEAF%\"", 1 },
	{ "certificate 2 = H\"%ROOT%\"", 1 },
	{ "certificate -3 = H\"%LEAF%\"", 1 },
	{ "anchor = H\"%LEAF%\"", 0 },
	{ "certificate 3 = H\"%ROOT%\"", 0 },
	{ "anchor = H\"0000000000000000000000000000000000000000\"", 0 },
	{ "anchor apple generic", 0 },
	{ "anchor apple", 0 },
	{ "anchor trusted", 0 },
	{ "certificate leaf trusted", 0 },
	{ "certificate leaf[subject.OU] = \"TEAMCLAUSE\"", 1 },
	{ "certificate leaf[subject.OU] = \"OTHERTEAM0\"", 0 },
	{ "certificate leaf[subject.OU] = \"teamclause\"", 0 },
	{ "certificate leaf[subject.CN] = \"Developer ID Application: \"*", 1 },
	{ "certificate leaf[subject.CN] = *\"(TEAMCLAUSE)\"", 1 },
	{ "certificate leaf[subject.CN] ~ \"Corvantis\"", 1 },
	{ "certificate leaf[subject.UID] = \"TEAMCLAUSE\"", 1 },
	{ "certificate leaf[subject.O] = \"Corvantis Test\"", 1 },
	{ "certificate leaf[subject.C] = \"US\"", 1 },
	{ "certificate leaf[subject.L] absent", 1 },
	{ "certificate leaf[subject.L] exists", 0 },
	{ "certificate leaf[subject.OU] exists", 1 },
	{ "certificate 1[subject.OU] absent", 1 },
	{ "certificate 5[subject.OU] absent", 0 },
	{ "certificate 1[subject.CN] = \"Corvantis Test Developer ID CA\"", 1 },
	{ "certificate leaf[email] absent", 1 },
	{ "certificate 1[field.1.2.840.113635.100.6.2.6]", 1 },
	{ "certificate 1[field.1.2.840.113635.100.6.2.6] exists", 1 },
	{ "certificate 1[extension.1.2.840.113635.100.6.2.6] exists", 1 },
	{ "certificate 1[field.1.2.840.113635.100.6.2.6] absent", 0 },
	{ "certificate leaf[field.1.2.840.113635.100.6.2.6]", 0 },
	{ "certificate leaf[field.1.2.840.113635.100.6.1.13]", 1 },
	{ "certificate root[field.1.2.840.113635.100.6.1.13] absent", 1 },
	{ "certificate 7[field.1.2.840.113635.100.6.1.13] absent", 0 },
	{ "certificate leaf[policy.1.2.840.113635.100.5.1]", 0 },
	{ "certificate leaf[policy.1.2.840.113635.100.5.1] absent", 1 },
	{ "anchor = H\"%ROOT%\" and certificate 1[field.1.2.840.113635.100.6.2.6] and "
	  "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"TEAMCLAUSE\"", 1 },
	{ "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
	  "certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = \"TEAMCLAUSE\"", 0 },
	{ "anchor apple generic or certificate leaf[subject.OU] = \"TEAMCLAUSE\"", 1 },
	{ "!anchor apple generic", 1 },
};

std::string
hex_digest(X509 *certificate)
{
	// SHA-1 over the certificate's DER gives 20 bytes, written as 40 uppercase hex digits to match
	// the H literals; pair holds two digits and the NUL.
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	std::string text;
	char pair[3];

	X509_digest(certificate, EVP_sha1(), digest, &length);
	for (unsigned int i = 0; i < length; i++) {
		snprintf(pair, sizeof pair, "%02X", digest[i]);
		text += pair;
	}
	return text;
}

std::string
substitute(std::string text, const char *name, const std::string &value)
{
	// Each pass searches again from the start, which ends only because the hex value never
	// contains the placeholder.
	for (size_t at; (at = text.find(name)) != std::string::npos;)
		text.replace(at, strlen(name), value);
	return text;
}

TEST(CertificateClauses, EvaluateAgainstTheSigningChain)
{
	SignedDirectory signed_directory("clause directory", "TEAMCLAUSE");
	ASSERT_NE(signed_directory.der, nullptr);
	struct test_identity *identity = signed_directory.identity;
	struct certificate_chain *chain = NULL;
	ASSERT_EQ(verify_code_signature(signed_directory.der, signed_directory.length, &signed_directory.subject, &chain), 1);

	unsigned char cdhash[20] = { 0 };
	struct requirement_context context;
	memset(&context, 0, sizeof context);
	// The identifier and hash are fixed, so only the chain differs between the two evaluations
	// below.
	context.identifier = "com.example.clause";
	context.cdhash = cdhash;
	for (const clause_case &c : clause_cases) {
		std::string text = substitute(substitute(c.text, "%ROOT%", hex_digest(identity->root)),
		    "%LEAF%", hex_digest(identity->leaf));
		struct requirement_node *node = requirement_parse(text.data(), text.size());
		ASSERT_NE(node, nullptr) << text;
		context.chain = chain;
		EXPECT_EQ(requirement_satisfied(node, &context), c.expected) << text;
		// Ad-hoc code has no chain: no certificate clause can hold.
		context.chain = NULL;
		// Negated clauses are skipped, since a clause that fails without a chain makes its
		// negation hold. The or row also fails here, because neither branch can hold without a
		// chain.
		if (c.expected && text[0] != '!') {
			EXPECT_EQ(requirement_satisfied(node, &context), 0) << "ad hoc: " << text;
		}
		requirement_free(node);
	}
	certificate_chain_free(chain);
}

TEST(CertificateClauses, DateExtensionsCompareAsTimes)
{
	// The leaf carries Apple's Developer ID date extension, 2015-08-29.
	const clause_case cases[] = {
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] exists", 1 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] absent", 0 },
		{ "certificate 1[timestamp.1.2.840.113635.100.6.1.33] absent", 1 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] = timestamp \"20150829000000Z\"", 1 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] = timestamp \"20150829000001Z\"", 0 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] < timestamp \"20200101000000Z\"", 1 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] > timestamp \"20200101000000Z\"", 0 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] >= timestamp \"20150829000000Z\"", 1 },
		{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] <= timestamp \"20150828235959Z\"", 0 },
		{ "certificate 1[timestamp.1.2.840.113635.100.6.1.33] < timestamp \"20200101000000Z\"", 0 },
	};
	// No team is given; the date rows need only the chain.
	SignedDirectory signed_directory("date directory");
	ASSERT_NE(signed_directory.der, nullptr);
	struct certificate_chain *chain = NULL;
	ASSERT_EQ(verify_code_signature(signed_directory.der, signed_directory.length, &signed_directory.subject, &chain), 1);
	for (const clause_case &c : cases) {
		struct requirement_node *node = requirement_parse(c.text, strlen(c.text));
		ASSERT_NE(node, nullptr) << c.text;
		// certificate_clause_satisfied takes the chain alone, with no requirement context.
		// Equality holds to the second, and on certificate 1, which lacks the extension, a
		// comparison fails instead of holding.
		EXPECT_EQ(certificate_clause_satisfied(node, chain), c.expected) << c.text;
		requirement_free(node);
	}
	certificate_chain_free(chain);
}

}  // namespace
