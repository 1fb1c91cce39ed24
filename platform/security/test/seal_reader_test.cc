// The resource seal read as a stream, beside the same bytes read whole as
// a property list (how every seal was read before): hostile seals get the
// streaming verdict each row names, the whole reading's verdict is pinned
// beside it, and where both read a seal their records are equal.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>

#include "seal_reader.h"
#include "seal_records.h"

namespace {

// The usual declaration and document type; rows pass another head to seal_with to test
// declarations, or "" for none.
const char HEAD[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
)";

// SHA-1 and SHA-256 of "a".
const char FILE_ENTRY[] = R"(<key>Resources/a.txt</key>
		<dict>
			<key>hash</key>
			<data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data>
			<key>hash2</key>
			<data>
			ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=
			</data>
		</dict>)";

// Four more kinds of entry: a symlink, an optional file with only hash2, a nested framework with
// cdhash and requirement, and a bare data value that reads as a SHA-1 hash alone.
const char OTHER_ENTRIES[] = R"(<key>Resources/b.txt</key>
		<dict><key>symlink</key><string>a.txt</string></dict>
		<key>Resources/en.lproj/l.strings</key>
		<dict><key>hash2</key><data>ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=</data><key>optional</key><true/></dict>
		<key>Frameworks/X.framework</key>
		<dict><key>cdhash</key><data>AQEBAQEBAQEBAQEBAQEBAQEBAQE=</data><key>requirement</key><string>identifier "x"</string></dict>
		<key>Resources/v1.txt</key><data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data>)";

// Two rules, which RecordsHoldWhatTheSealSays checks as the rules dictionary's size.
const char RULES2[] = R"(<key>rules2</key>
	<dict>
		<key>^.*</key><true/>
		<key>^Frameworks/</key><dict><key>nested</key><true/><key>weight</key><integer>10</integer></dict>
	</dict>)";

// Wraps entries in a full seal: head, then a top dictionary with an empty files, files2 holding
// the given text, and after (RULES2 by default) as the remaining top keys. Appending a files2 key
// to after therefore makes a duplicate top key.
std::string
seal_with(const std::string &files2, const std::string &after = RULES2, const std::string &head = HEAD)
{
	return head + "<plist version=\"1.0\">\n<dict>\n\t<key>files</key>\n\t<dict/>\n\t<key>files2</key>\n\t<dict>\n\t\t" +
	    files2 + "\n\t</dict>\n\t" + after + "\n</dict>\n</plist>\n";
}

// depth opening tags followed by depth closing tags, e.g. nested_arrays(2) is
// "<array><array></array></array>"; in a seal they sit below the top dictionary and files2.
std::string
nested_arrays(int depth)
{
	std::string open, close;
	for (int i = 0; i < depth; i++) {
		open += "<array>";
		close += "</array>";
	}
	return open + close;
}

// entries is taken from the streamed reading only and stays 0 when that reading fails.
struct readings {
	enum seal_reason streamed;
	enum seal_reason whole;
	int equal;  /* both read, and to the same records */
	size_t entries;
};

// Reads the same bytes both ways: the stream reader directly, and the whole reader from
// CFPropertyListCreateWithBytes's result. That result may be null and is handed over anyway; the
// rows expect SEAL_NOT_A_LIST from the whole reader where CF refuses the text.
readings
read_both(const std::string &text)
{
	struct resource_seal *streamed = NULL, *whole = NULL;
	readings r;
	CFTypeRef list = CFPropertyListCreateWithBytes((const uint8_t *)text.data(), text.size());
	r.streamed = resource_seal_read((const uint8_t *)text.data(), text.size(), &streamed);
	r.whole = resource_seal_from_list(list, &whole);
	// Equality is computed only when both readings produced records; the CF list is released only
	// if CF built one.
	r.equal = streamed != NULL && whole != NULL && resource_seals_equal(streamed, whole);
	r.entries = streamed != NULL ? streamed->count : 0;
	resource_seal_free(streamed);
	resource_seal_free(whole);
	if (list != NULL)
		CFRelease(list);
	return r;
}

struct seal_case {
	const char *name;
	std::string text;
	enum seal_reason streamed;
	enum seal_reason whole;
};

TEST(SealReader, HostileSealsAgainstTheWholeReading)
{
	const std::string file = FILE_ENTRY, others = OTHER_ENTRIES;
	// 12 << 20 is 12582912 base64 characters, 9 MiB once decoded, and both readers must still
	// accept it.
	const std::string huge_base64(12 << 20, 'A');
	// &c; expands to eight &b;, each eight &a;, each ten characters: 640 characters from a few
	// dozen bytes of declarations, a growth that multiplies with every further level.
	const std::string laughs = "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
	    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n";
	const std::string full = seal_with(file + others);
	const std::string one = seal_with(file);
	// Each row names both expected verdicts. The stream reader is stricter: it refuses duplicate
	// paths and top keys, a key left without a value, content outside the single plist dictionary
	// and any internal declarations, even unused ones, where the whole reading reads on. Both
	// refuse nesting past the limit, undeclared entities, truncation and crossed end tags.
	const std::vector<seal_case> cases = {
		{ "duplicate path in files2", seal_with(file + file), SEAL_DUPLICATE_KEY, SEAL_READ },
		{ "duplicate key at the top", seal_with(file, std::string(RULES2) + "<key>files2</key><dict/>"),
		    SEAL_DUPLICATE_KEY, SEAL_READ },
		{ "key without a value", seal_with(file + "<key>Resources/lost</key>"), SEAL_UNEXPECTED_STRUCTURE,
		    SEAL_READ },
		{ "two keys in a row", seal_with("<key>Resources/lost</key>" + file), SEAL_UNEXPECTED_STRUCTURE,
		    SEAL_NOT_A_LIST },
		{ "text between entries", seal_with(file + "stray text"), SEAL_UNEXPECTED_STRUCTURE, SEAL_NOT_A_LIST },
		{ "files2 an array", std::string(HEAD) + "<plist><dict><key>files2</key><array/>" + RULES2 + "</dict></plist>",
		    SEAL_WEAK_ENVELOPE, SEAL_WEAK_ENVELOPE },
		{ "rules2 a string", seal_with(file, "<key>rules2</key><string>^.*</string>"), SEAL_WEAK_ENVELOPE,
		    SEAL_WEAK_ENVELOPE },
		{ "no files2", std::string(HEAD) + "<plist><dict><key>files</key><dict/>" + RULES2 + "</dict></plist>",
		    SEAL_WEAK_ENVELOPE, SEAL_WEAK_ENVELOPE },
		{ "entry nested within the limit", seal_with(file + "<key>deep</key>" + nested_arrays(50)), SEAL_READ,
		    SEAL_READ },
		{ "entry nested past the limit", seal_with(file + "<key>deep</key>" + nested_arrays(63)),
		    SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
		{ "entity declared and used", seal_with("<key>&e;</key><true/>", RULES2,
		    "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY e \"Resources/a.txt\">]>\n"), SEAL_DECLARATIONS,
		    SEAL_NOT_A_LIST },
		{ "entities that multiply", seal_with("<key>&c;</key><true/>", RULES2,
		    std::string("<?xml version=\"1.0\"?>\n") + laughs), SEAL_DECLARATIONS, SEAL_NOT_A_LIST },
		{ "entity declared, not used", seal_with(file, RULES2, std::string("<?xml version=\"1.0\"?>\n") + laughs),
		    SEAL_DECLARATIONS, SEAL_READ },
		{ "external document type", seal_with(file, RULES2,
		    "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"file:///etc/passwd\">\n"), SEAL_READ, SEAL_READ },
		{ "undeclared entity", seal_with("<key>a&undeclared;b</key><true/>"), SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
		{ "truncated", full.substr(0, full.find("hash2") + 20), SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
		{ "end tags crossed", seal_with("<key>a</key><dict><key>hash</key><data>AA==</dict></data>"),
		    SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
		{ "huge base64", seal_with(file + "<key>big</key><dict><key>hash2</key><data>" + huge_base64 +
		    "</data></dict>"), SEAL_READ, SEAL_READ },
		{ "no plist element", std::string(HEAD) + "<dict><key>files2</key><dict/>" + RULES2 + "</dict>",
		    SEAL_UNEXPECTED_STRUCTURE, SEAL_READ },
		{ "two dictionaries in the plist", std::string(one).replace(one.rfind("</plist>"), 0, "<dict/>"),
		    SEAL_UNEXPECTED_STRUCTURE, SEAL_READ },
		{ "content after the plist", full + "<plist/>", SEAL_NOT_A_LIST, SEAL_READ },
		{ "not XML", "files2 = {}", SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
		{ "empty", "", SEAL_NOT_A_LIST, SEAL_NOT_A_LIST },
	};
	for (const seal_case &c : cases) {
		readings r = read_both(c.text);
		EXPECT_EQ(r.streamed, c.streamed) << c.name;
		EXPECT_EQ(r.whole, c.whole) << c.name;
		// equal must be true exactly when both readers returned SEAL_READ, so rows read by both
		// prove their records match.
		EXPECT_EQ(r.equal, r.streamed == SEAL_READ && r.whole == SEAL_READ) << c.name;
	}
}

// Whatever XML allows around a value reads as the whole reading does.
TEST(SealReader, ReadsAsTheWholeReadingDoes)
{
	// Syntax both readers must accept alike: comments and instructions between entries, predefined
	// and numeric references, CDATA, multibyte UTF-8, no prolog, a carriage return inside a key,
	// an empty files2, an unknown top key holding a date, and entry fields of unexpected types.
	const std::vector<std::pair<const char *, std::string>> cases = {
		{ "as the signer writes it", seal_with(std::string(FILE_ENTRY) + OTHER_ENTRIES) },
		{ "comments and processing instructions",
		    seal_with(std::string("<!-- a -->") + FILE_ENTRY + "<?x y?>" + OTHER_ENTRIES + "<!-- z -->") },
		{ "entities and character references",
		    seal_with("<key>Resources/a &amp; &#x62; &lt;c&gt;.txt</key><data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data>") },
		{ "CDATA", seal_with("<key><![CDATA[Resources/<c>.txt]]></key><dict><key>symlink</key>"
		    "<string><![CDATA[a&b]]></string></dict>") },
		{ "text beyond ASCII", seal_with("<key>Resources/\xc3\xa9\xe2\x82\xac.txt</key><dict><key>symlink</key>"
		    "<string>\xf0\x9f\x98\x80</string></dict>") },
		{ "no declaration, no document type", seal_with("<key>Resources/\xc3\xa9</key><data>AA==</data>", RULES2, "") },
		{ "a carriage return kept", seal_with("<key>Resources/a\rb</key><data>AA==</data>") },
		{ "empty files2", seal_with("") },
		{ "unknown top key", seal_with(FILE_ENTRY, std::string(RULES2) + "<key>extra</key><array><date>2020-01-01T00:00:00Z</date></array>") },
		{ "values of other types", seal_with("<key>a</key><dict><key>hash2</key><string>x</string>"
		    "<key>optional</key><string>yes</string><key>symlink</key><integer>1</integer>"
		    "<key>requirement</key><false/></dict><key>b</key><string>x</string>"
		    "<key>c</key><dict><key>hash</key><data>AAAA</data><key>hash2</key><data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data></dict>") },
	};
	for (const auto &c : cases) {
		readings r = read_both(c.second);
		EXPECT_EQ(r.streamed, SEAL_READ) << c.first;
		EXPECT_EQ(r.whole, SEAL_READ) << c.first;
		EXPECT_TRUE(r.equal) << c.first;
	}
}

// The records themselves, so that equality with the whole reading is not
// equality of two empty readings.
TEST(SealReader, RecordsHoldWhatTheSealSays)
{
	const std::string text = seal_with(std::string(FILE_ENTRY) + OTHER_ENTRIES);
	struct resource_seal *seal = NULL;
	ASSERT_EQ(resource_seal_read((const uint8_t *)text.data(), text.size(), &seal), SEAL_READ);
	// Five entries: the one in FILE_ENTRY and the four in OTHER_ENTRIES.
	ASSERT_EQ(seal->count, 5u);
	const struct sealed_entry *file = resource_seal_find(seal, "Resources/a.txt");
	const struct sealed_entry *link = resource_seal_find(seal, "Resources/b.txt");
	const struct sealed_entry *local = resource_seal_find(seal, "Resources/en.lproj/l.strings");
	const struct sealed_entry *nested = resource_seal_find(seal, "Frameworks/X.framework");
	const struct sealed_entry *v1 = resource_seal_find(seal, "Resources/v1.txt");
	ASSERT_TRUE(file && link && local && nested && v1);
	// Lookup is by exact path: a shorter prefix or an added trailing slash finds nothing.
	EXPECT_EQ(resource_seal_find(seal, "Resources/a.tx"), nullptr);
	EXPECT_EQ(resource_seal_find(seal, "Resources/a.txt/"), nullptr);
	unsigned char sha1[20], sha256[32];
	// The expected digests are computed here rather than written out, so the base64 in FILE_ENTRY
	// is checked against real digests.
	digest_bytes(HASH_TYPE_SHA1, "a", 1, sha1);
	digest_bytes(HASH_TYPE_SHA256, "a", 1, sha256);
	ASSERT_NE(sealed_entry_digest(seal, file, HASH_TYPE_SHA1), nullptr);
	ASSERT_NE(sealed_entry_digest(seal, file, HASH_TYPE_SHA256), nullptr);
	EXPECT_EQ(memcmp(sealed_entry_digest(seal, file, HASH_TYPE_SHA1), sha1, 20), 0);
	EXPECT_EQ(memcmp(sealed_entry_digest(seal, file, HASH_TYPE_SHA256), sha256, 32), 0);
	// Only hash kinds the entry holds are returned: SHA-384 was never sealed, and v1's bare data
	// value gives SHA-1 alone.
	EXPECT_EQ(sealed_entry_digest(seal, file, HASH_TYPE_SHA384), nullptr);
	EXPECT_EQ(memcmp(sealed_entry_digest(seal, v1, HASH_TYPE_SHA1), sha1, 20), 0);
	EXPECT_EQ(sealed_entry_digest(seal, v1, HASH_TYPE_SHA256), nullptr);
	EXPECT_EQ(memcmp(sealed_entry_digest(seal, local, HASH_TYPE_SHA256), sha256, 32), 0);
	// flags records the entry's kind: none for a plain file, and the optional, symlink and nested
	// bits for the others.
	EXPECT_EQ(file->flags, 0);
	EXPECT_EQ(local->flags, SEALED_OPTIONAL);
	EXPECT_EQ(link->flags, SEALED_SYMLINK);
	// Text fields are resolved through seal_text from the seal that holds them, not read from the
	// entry directly.
	EXPECT_STREQ(seal_text(seal, link->target), "a.txt");
	EXPECT_EQ(nested->flags, SEALED_NESTED);
	EXPECT_STREQ(seal_text(seal, nested->requirement), "identifier \"x\"");
	EXPECT_EQ(CFDictionaryGetCount(seal->rules), 2);
	resource_seal_free(seal);
}

// A hash of the wrong size is held as present but never matches; a value
// of the wrong type is not a hash at all.
TEST(SealReader, HashesOfTheWrongSizeOrType)
{
	// "AAAA" decodes to 3 bytes, too few for a SHA-1, while the second entry's hash2 holds the
	// right digest as a string instead of data.
	const std::string text = seal_with("<key>short</key><dict><key>hash</key><data>AAAA</data><key>hash2</key>"
	    "<data>ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=</data></dict>"
	    "<key>typed</key><dict><key>hash2</key><string>ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=</string></dict>");
	struct resource_seal *seal = NULL;
	ASSERT_EQ(resource_seal_read((const uint8_t *)text.data(), text.size(), &seal), SEAL_READ);
	const struct sealed_entry *shorter = resource_seal_find(seal, "short");
	const struct sealed_entry *typed = resource_seal_find(seal, "typed");
	ASSERT_TRUE(shorter && typed);
	// hashes gets one bit per hash type given as data, and sized only the bits whose length is
	// right; sealed_entry_digest answers only for sized types, so the short SHA-1 gives null.
	EXPECT_EQ(shorter->hashes, (1 << HASH_TYPE_SHA1) | (1 << HASH_TYPE_SHA256));
	EXPECT_EQ(shorter->sized, 1 << HASH_TYPE_SHA256);
	EXPECT_EQ(sealed_entry_digest(seal, shorter, HASH_TYPE_SHA1), nullptr);
	EXPECT_NE(sealed_entry_digest(seal, shorter, HASH_TYPE_SHA256), nullptr);
	// A string where data is expected sets no bit at all.
	EXPECT_EQ(typed->hashes, 0);
	resource_seal_free(seal);
}

}  // namespace
