// The requirement language: texts that parse, with the tree they must give
// (written in a prefix form below), and texts that must be refused.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "requirement.h"

namespace {

// show indexes this table with node->kind, so it must hold one name per kind value, in the same
// order as those values.
const char *const KIND_NAMES[] = {
	"false", "true", "and", "or", "not", "identifier", "cdhash", "platform", "notarized", "legacy",
	"info", "entitlement", "named", "anchor-apple", "anchor-apple-generic", "anchor-named",
	"trusted-certs", "trusted-cert", "cert-hash", "cert-field", "cert-generic", "cert-policy", "cert-date",
};

// Indexed by match.kind the same way; the date kinds must also form a contiguous run from MATCH_ON
// to MATCH_ON_OR_AFTER for the range test in show_match.
const char *const MATCH_NAMES[] = {
	"exists", "=", "contains", "begins", "ends", "<", ">", "<=", ">=", "on", "before", "after",
	"on-or-before", "on-or-after", "absent",
};

std::string
hex(const unsigned char *bytes, size_t length)
{
	// Two lowercase digits per byte, so a hash written in either case prints in lower case: the
	// mixed-case H20 comes back as H20_LOWER.
	std::string out;
	char two[3];
	for (size_t i = 0; i < length; i++) {
		snprintf(two, sizeof two, "%02x", bytes[i]);
		out += two;
	}
	return out;
}

std::string
show_match(const requirement_match &match)
{
	// The value is copied with its explicit length, so it need not be NUL-terminated; date matches
	// add their time as a decimal count after the quoted value.
	std::string out = MATCH_NAMES[match.kind];
	if (match.value != NULL)
		out += " '" + std::string(match.value, match.value_length) + "'";
	if (match.kind >= MATCH_ON && match.kind <= MATCH_ON_OR_AFTER)
		out += " " + std::to_string(match.time);
	return out;
}

std::string
show(const requirement_node *node)
{
	// Renders a tree in prefix form: the kind name, then the operands in parentheses, recursing
	// into both sides of and/or. For example, "!(never)" gives not(false), and "always or never
	// and never" gives or(true, and(false, false)).
	std::string out = KIND_NAMES[node->kind];
	switch (node->kind) {
	case REQUIREMENT_AND:
	case REQUIREMENT_OR:
		return out + "(" + show(node->left) + ", " + show(node->right) + ")";
	case REQUIREMENT_NOT:
		return out + "(" + show(node->left) + ")";
	case REQUIREMENT_IDENTIFIER:
		return out + "(" + node->value + ")";
	case REQUIREMENT_CDHASH:
		return out + "(" + hex(node->hash, sizeof node->hash) + ")";
	case REQUIREMENT_PLATFORM:
		return out + "(" + std::to_string(node->platform) + ")";
	case REQUIREMENT_INFO:
	case REQUIREMENT_ENTITLEMENT:
		return out + "(" + node->key + " " + show_match(node->match) + ")";
	case REQUIREMENT_NAMED_CODE:
	case REQUIREMENT_ANCHOR_NAMED:
		return out + "(" + node->key + ")";
	case REQUIREMENT_TRUSTED_CERT:
		return out + "(" + std::to_string(node->slot) + ")";
	case REQUIREMENT_CERT_HASH:
		return out + "(" + std::to_string(node->slot) + " " +
		    (node->has_hash ? hex(node->hash, sizeof node->hash) : std::string("path ") + node->value) + ")";
	case REQUIREMENT_CERT_FIELD:
	case REQUIREMENT_CERT_GENERIC:
	case REQUIREMENT_CERT_POLICY:
	case REQUIREMENT_CERT_DATE:
		return out + "(" + std::to_string(node->slot) + " " + node->key + " " + show_match(node->match) + ")";
	// Kinds with no operands, such as true, notarized or anchor-apple, print their name alone.
	default:
		return out;
	}
}

// One accepted text and the prefix tree show must produce for it.
struct accepted_text {
	const char *text;
	const char *tree;
};

// Forty hex digits (twenty bytes) in mixed case; H20_LOWER is the same digits as hex prints them.
#define H20 "0123456789abcdef0123456789ABCDEF01234567"
#define H20_LOWER "0123456789abcdef0123456789abcdef01234567"

// The rows fix the grammar. and binds tighter than or, and both group to the left; "!" negates the
// next term. leaf is slot 0, while anchor and root are slot -1. A leading * means ends, a trailing
// * means begins, both or ~ mean contains, and == equals =. A 0x value gives raw bytes, and a
// trailing ";" or comments in three styles are allowed.
const accepted_text ACCEPTED[] = {
	{ "always", "true" },
	{ "true", "true" },
	{ "never", "false" },
	{ "false", "false" },
	{ "identifier \"com.example.app\"", "identifier(com.example.app)" },
	{ "identifier = com.example.app", "identifier(com.example.app)" },
	{ "identifier com.example.app2", "identifier(com.example.app2)" },
	{ "identifier \"a\\\"b\"", "identifier(a\"b)" },
	{ "cdhash H\"" H20 "\"", "cdhash(" H20_LOWER ")" },
	{ "cdhash = H\"" H20 "\"", "cdhash(" H20_LOWER ")" },
	{ "platform = 1", "platform(1)" },
	{ "notarized", "notarized" },
	{ "legacy", "legacy" },
	{ "anchor apple", "anchor-apple" },
	{ "anchor apple generic", "anchor-apple-generic" },
	{ "anchor generic apple", "anchor-apple-generic" },
	{ "anchor apple \"Some CA\"", "anchor-named(Some CA)" },
	{ "anchor apple SomeCA", "anchor-named(SomeCA)" },
	{ "anchor trusted", "trusted-certs" },
	{ "certificate leaf trusted", "trusted-cert(0)" },
	{ "cert 1 trusted", "trusted-cert(1)" },
	{ "anchor = H\"" H20 "\"", "cert-hash(-1 " H20_LOWER ")" },
	{ "anchor = \"/etc/ca.cer\"", "cert-hash(-1 path /etc/ca.cer)" },
	{ "certificate root = H\"" H20 "\"", "cert-hash(-1 " H20_LOWER ")" },
	{ "certificate leaf = H\"" H20 "\"", "cert-hash(0 " H20_LOWER ")" },
	{ "certificate 2 = H\"" H20 "\"", "cert-hash(2 " H20_LOWER ")" },
	{ "certificate -2 = H\"" H20 "\"", "cert-hash(-2 " H20_LOWER ")" },
	{ "certificate leaf[subject.CN] = \"Developer ID Application: X (TEAM)\"",
	    "cert-field(0 subject.CN = 'Developer ID Application: X (TEAM)')" },
	{ "certificate leaf[subject.OU] = TEAMID1234", "cert-field(0 subject.OU = 'TEAMID1234')" },
	{ "certificate leaf[subject.C-OU] exists", "cert-field(0 subject.C-OU exists)" },
	{ "certificate leaf[email] = *\"@example.com\"", "cert-field(0 email ends '@example.com')" },
	{ "anchor[subject.O] = \"Apple Inc.\"", "cert-field(-1 subject.O = 'Apple Inc.')" },
	{ "certificate 1[field.1.2.840.113635.100.6.2.6]", "cert-generic(1 1.2.840.113635.100.6.2.6 exists)" },
	{ "certificate 1[field.1.2.840.113635.100.6.2.6] exists", "cert-generic(1 1.2.840.113635.100.6.2.6 exists)" },
	{ "certificate leaf[extension.1.2.3] absent", "cert-generic(0 1.2.3 absent)" },
	{ "certificate leaf[policy.1.2.840.113635.100.5.1]", "cert-policy(0 1.2.840.113635.100.5.1 exists)" },
	{ "certificate leaf[timestamp.1.2.840.113635.100.6.1.33] < timestamp \"20190401000000Z\"",
	    "cert-date(0 1.2.840.113635.100.6.1.33 before 1554076800)" },
	{ "certificate leaf[timestamp.1.2.3] >= timestamp \"20000101000000Z\"",
	    "cert-date(0 1.2.3 on-or-after 946684800)" },
	{ "info[CFBundleShortVersionString] >= \"1.2\"", "info(CFBundleShortVersionString >= '1.2')" },
	{ "info[A] = *\"x\"*", "info(A contains 'x')" },
	{ "info[A] = \"x\"*", "info(A begins 'x')" },
	{ "info[A] ~ \"x\"", "info(A contains 'x')" },
	{ "info[A] == \"x\"", "info(A = 'x')" },
	{ "info[A] = 0x4142", "info(A = 'AB')" },
	{ "info[A] < B.c", "info(A < 'B.c')" },
	{ "info[A] <= \"2\"", "info(A <= '2')" },
	{ "info[A] > \"2\"", "info(A > '2')" },
	{ "info[\"A B\"] absent", "info(A B absent)" },
	{ "entitlement[\"com.apple.security.app-sandbox\"] exists", "entitlement(com.apple.security.app-sandbox exists)" },
	{ "(always)", "true" },
	{ "(named.fragment)", "named(named.fragment)" },
	{ "!(never)", "not(false)" },
	{ "! anchor apple", "not(anchor-apple)" },
	{ "!!always", "not(not(true))" },
	{ "always or never and never", "or(true, and(false, false))" },
	{ "always and never or never", "or(and(true, false), false)" },
	{ "always and never and true", "and(and(true, false), true)" },
	{ "always or never or true", "or(or(true, false), true)" },
	{ "(always or never) and true", "and(or(true, false), true)" },
	{ "/* a comment */ always // another\n", "true" },
	{ "# a comment\nalways;", "true" },
	{ "always ;", "true" },
	{ "identifier \"com.example\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
	  "and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = TEAMID",
	    "and(and(and(and(identifier(com.example), anchor-apple-generic), "
	    "cert-generic(1 1.2.840.113635.100.6.2.6 exists)), cert-generic(0 1.2.840.113635.100.6.1.13 exists)), "
	    "cert-field(0 subject.OU = 'TEAMID'))" },
};

// Each row must be refused as a whole, not read up to the error. "always always" and "… extra"
// fail only on trailing tokens, and "not always" fails because only "!" negates. A hash needs H"…"
// with exactly forty hex digits. A quoted path is allowed only after anchor, and a bare decimal is
// not a value, unlike 0x4142 above.
const char *const REFUSED[] = {
	"",
	"   ",
	"// only a comment",
	"identifier",
	"identifier \"x\" and",
	"and always",
	"always always",
	"not always",
	"always && never",
	"cdhash H\"0123\"",
	"cdhash H\"" H20 "00\"",
	"cdhash H\"0123456789abcdef0123456789abcdef0123456\"",
	"cdhash H\"0123456789abcdef0123456789abcdef0123456g\"",
	"cdhash \"" H20 "\"",
	"platform 1",
	"platform = x",
	"anchor",
	"anchor apple generic generic",
	"anchor = \"unterminated",
	"certificate leaf",
	"certificate middle = H\"" H20 "\"",
	"certificate leaf = \"/path\"",
	"certificate leaf[subject.XX] = \"a\"",
	"certificate leaf[field.abc] exists",
	"certificate leaf[field.3.1] exists",
	"certificate leaf[field.1] exists",
	"certificate leaf[unknown.1.2] exists",
	"certificate leaf[subject.CN] = timestamp \"20190401000000Z\"",
	"certificate leaf[timestamp.1.2.3] = \"x\"",
	"certificate leaf[timestamp.1.2.3] < timestamp \"2019\"",
	"certificate leaf[timestamp.1.2.3] < timestamp \"20191301000000Z\"",
	"info[A] =",
	"info[A] = *",
	"info A = \"x\"",
	"info[A] <",
	"info[A] = 12",
	"info[A = \"x\"",
	"(always",
	"always)",
	"()",
	"\"unterminated",
	"/* unterminated comment always",
	"host => always",
	"designated => identifier \"a\"",
	"always ;;",
	"!",
	"anchor = H\"" H20 "\" extra",
	"identifier \"a\" or",
};

TEST(RequirementParser, AcceptedTextsGiveTheirTrees)
{
	for (const accepted_text &c : ACCEPTED) {
		// The parser takes a pointer and a length, so strlen supplies the length; ASSERT stops
		// before show is given a null tree.
		requirement_node *tree = requirement_parse(c.text, strlen(c.text));
		ASSERT_NE(tree, nullptr) << c.text;
		// Comparing the rendered text checks every field show prints at once, and the text tags
		// the failure with its row.
		EXPECT_EQ(show(tree), c.tree) << c.text;
		requirement_free(tree);
	}
}

TEST(RequirementParser, RefusedTexts)
{
	for (const char *text : REFUSED) {
		requirement_node *tree = requirement_parse(text, strlen(text));
		EXPECT_EQ(tree, nullptr) << text;
		requirement_free(tree);
	}
}

TEST(RequirementParser, NestingIsBoundedAndNulIsRefused)
{
	// Ten thousand nested parentheses and ten thousand "!" must both be refused, while twenty
	// levels must parse, so nesting depth is bounded somewhere in between.
	std::string deep = std::string(10000, '(') + "always" + std::string(10000, ')');
	std::string negations = std::string(10000, '!') + "always";
	std::string modest = std::string(20, '(') + "always" + std::string(20, ')');
	EXPECT_EQ(requirement_parse(deep.data(), deep.size()), nullptr);
	EXPECT_EQ(requirement_parse(negations.data(), negations.size()), nullptr);
	requirement_node *tree = requirement_parse(modest.data(), modest.size());
	EXPECT_NE(tree, nullptr);
	requirement_free(tree);
	// Each " and always" adds 11 bytes, so the loop stops at exactly 60000 bytes: "always" plus
	// 5454 more clauses. The chain must parse and evaluate to 1 even though it groups to the left
	// into a tree 5454 ands deep, so it is not refused like the nested texts above.
	std::string chain = "always";
	while (chain.size() < 60000)
		chain += " and always";
	tree = requirement_parse(chain.data(), chain.size());
	ASSERT_NE(tree, nullptr);
	// A zeroed context supplies no identifier, hashes or dictionaries, and an all-"always" tree
	// needs none of them.
	requirement_context context = {};
	EXPECT_EQ(requirement_satisfied(tree, &context), 1);
	requirement_free(tree);
	// Grown past 70000 bytes (70010 bytes, 6365 clauses), the same chain must be refused, so a
	// bound on text length or clause count lies between the two sizes.
	while (chain.size() < 70000)
		chain += " and always";
	EXPECT_EQ(requirement_parse(chain.data(), chain.size()), nullptr);
	// sizeof counts the embedded NUL but not the final one, so all 16 bytes reach the parser;
	// reading only up to the NUL would see a valid "always".
	const char with_nul[] = "always\0 or never";
	EXPECT_EQ(requirement_parse(with_nul, sizeof with_nul - 1), nullptr);
}

/* Evaluation of the clauses that need no certificate. */
TEST(RequirementEvaluation, ClausesWithoutCertificates)
{
	// These bytes are the value H20 spells, so the cdhash clause written with mixed-case digits
	// must still match.
	const unsigned char cdhash[20] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
		0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67 };
	const void *keys[] = { CFSTR("CFBundleShortVersionString"), CFSTR("Tags") };
	const void *tags[] = { CFSTR("alpha"), CFSTR("beta") };
	// Both collections come from Create calls and are owned by the test, which releases each at
	// the end.
	CFArrayRef tag_array = CFArrayCreate(NULL, tags, 2, &kCFTypeArrayCallBacks);
	const void *values[] = { CFSTR("10.2"), tag_array };
	CFDictionaryRef info = CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
	    &kCFTypeDictionaryValueCallBacks);
	requirement_context context = {};
	context.identifier = "com.example.app";
	context.cdhash = cdhash;
	context.info = info;
	// Rows evaluated against the context above. identifier matches exactly and case-sensitively.
	// "10.2" is above "9.13" and below "10.10", so versions compare by numeric parts, not
	// bytewise. An array value matches when any element does, and a missing key satisfies only
	// absent. Clauses needing certificates, notarization or a named fragment are false with none
	// supplied, so their negation is true.
	const struct {
		const char *text;
		int expected;
	} cases[] = {
		{ "identifier \"com.example.app\"", 1 },
		{ "identifier \"com.example.App\"", 0 },
		{ "identifier com.example", 0 },
		{ "cdhash H\"" H20 "\"", 1 },
		{ "cdhash H\"1123456789abcdef0123456789abcdef01234567\"", 0 },
		{ "info[CFBundleShortVersionString] > \"9.13\"", 1 },
		{ "info[CFBundleShortVersionString] < \"10.10\"", 1 },
		{ "info[CFBundleShortVersionString] = \"10.2\"", 1 },
		{ "info[CFBundleShortVersionString] = \"10.20\"", 0 },
		{ "info[CFBundleShortVersionString] = \"10\"*", 1 },
		{ "info[Tags] = beta", 1 },
		{ "info[Tags] = gamma", 0 },
		{ "info[Missing] absent", 1 },
		{ "info[Missing] exists", 0 },
		{ "info[Missing] = \"\"", 0 },
		{ "entitlement[a] absent", 1 },
		{ "anchor apple generic", 0 },
		{ "!anchor apple generic", 1 },
		{ "certificate leaf[subject.OU] = TEAM", 0 },
		{ "notarized", 0 },
		{ "(named)", 0 },
		{ "identifier \"x\" or cdhash H\"" H20 "\"", 1 },
		{ "identifier \"com.example.app\" and never", 0 },
	};
	for (const auto &c : cases) {
		requirement_node *tree = requirement_parse(c.text, strlen(c.text));
		ASSERT_NE(tree, nullptr) << c.text;
		EXPECT_EQ(requirement_satisfied(tree, &context), c.expected) << c.text;
		requirement_free(tree);
	}
	CFRelease(info);
	CFRelease(tag_array);
}

} // namespace
