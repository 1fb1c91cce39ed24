// Property lists read through libplist into the CoreFoundation subset,
// including hostile nesting that would exhaust a stack.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <plist/plist.h>

#include <CoreFoundation/CoreFoundation.h>

namespace {

// The comment hides its <array> tags from the parser, and the escaped &lt;array&gt; must come back
// as the literal text "<array>", so neither may count as nesting; the Blob's four base64
// characters decode to the three bytes checked below.
const char INFO_XML[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- <array><array><array> in a comment does not nest -->
<dict>
	<key>CFBundleIdentifier</key><string>com.example.app</string>
	<key>Count</key><integer>42</integer>
	<key>Flag</key><true/>
	<key>List</key><array><string>a</string><string>&lt;array&gt;</string></array>
	<key>Blob</key><data>AAEC</data>
	<key>Empty</key><array/>
</dict>
</plist>
)";

// Hands the text's bytes and length, without a terminator, to CFPropertyListCreateWithBytes; a
// non-null result belongs to the caller and must go to CFRelease.
CFTypeRef
parse(const std::string &text)
{
	return CFPropertyListCreateWithBytes((const uint8_t *)text.data(), text.size());
}

/* A binary list of count arrays, each holding the next (two-byte object
 * references, three-byte offsets). */
std::vector<uint8_t>
nested_binary(size_t count)
{
	// Example with count 3: objects start at offsets 8, 11 and 14 (two three-byte arrays that each
	// reference the next, then the one-byte empty array), so the offset table starts at 15, holds
	// nine bytes, and the 32-byte trailer brings the total to 56.
	std::vector<uint8_t> out = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
	std::vector<size_t> offsets;
	for (size_t i = 0; i < count; i++) {
		// Each object's start is recorded before its bytes are written, so the offset table below
		// lists them in object order and reference i+1 finds object i+1.
		offsets.push_back(out.size());
		if (i + 1 == count) {
			out.push_back(0xA0);
		} else {
			out.push_back(0xA1);
			// The reference to the next object is written big-endian in two bytes, which holds for
			// counts up to 65536.
			out.push_back((uint8_t)((i + 1) >> 8));
			out.push_back((uint8_t)(i + 1));
		}
	}
	size_t table = out.size();
	// Three bytes per offset, most significant first; every offset produced by the counts used
	// here stays below 2^24.
	for (size_t offset : offsets)
		for (int shift = 16; shift >= 0; shift -= 8)
			out.push_back((uint8_t)(offset >> shift));
	// The trailer: six unused bytes, then the offset size 3 and reference size 2, then the object
	// count, the top object 0 and the offset table's start, each as an eight-byte big-endian
	// integer.
	for (int i = 0; i < 6; i++)
		out.push_back(0);
	out.push_back(3);
	out.push_back(2);
	for (uint64_t value : { (uint64_t)count, (uint64_t)0, (uint64_t)table })
		for (int shift = 56; shift >= 0; shift -= 8)
			out.push_back((uint8_t)(value >> shift));
	return out;
}

TEST(PropertyList, XmlAndBinaryReadAlike)
{
	CFTypeRef xml = parse(INFO_XML);
	// ASSERT stops the test before CFGetTypeID could receive a null; the values read out of the
	// dictionary below are borrowed and are not released.
	ASSERT_NE(xml, nullptr);
	ASSERT_EQ(CFGetTypeID(xml), CFDictionaryGetTypeID());
	CFDictionaryRef info = (CFDictionaryRef)xml;
	EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, CFSTR("CFBundleIdentifier")), CFSTR("com.example.app")));
	CFTypeRef list = CFDictionaryGetValue(info, CFSTR("List"));
	ASSERT_EQ(CFGetTypeID(list), CFArrayGetTypeID());
	EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex((CFArrayRef)list, 1), CFSTR("<array>")));
	EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, CFSTR("Flag")), kCFBooleanTrue));
	CFTypeRef blob = CFDictionaryGetValue(info, CFSTR("Blob"));
	ASSERT_EQ(CFGetTypeID(blob), CFDataGetTypeID());
	EXPECT_EQ(CFDataGetLength((CFDataRef)blob), 3);

	plist_t root = NULL;
	char *binary = NULL;
	uint32_t length = 0;
	// sizeof INFO_XML - 1 leaves out the array's terminating NUL, so libplist sees exactly the
	// document text.
	plist_from_xml(INFO_XML, sizeof INFO_XML - 1, &root);
	ASSERT_NE(root, nullptr);
	// libplist writes the binary form into a buffer freed with free once CF has parsed it; the
	// binary reading must then equal the XML reading as a whole, not just in the fields checked
	// above.
	plist_to_bin(root, &binary, &length);
	plist_free(root);
	ASSERT_NE(binary, nullptr);
	CFTypeRef from_binary = CFPropertyListCreateWithBytes((const uint8_t *)binary, length);
	free(binary);
	ASSERT_NE(from_binary, nullptr);
	EXPECT_TRUE(CFEqual(xml, from_binary));
	CFRelease(from_binary);
	CFRelease(xml);
}

TEST(PropertyList, HostileNestingIsRefusedWithoutExhaustingTheStack)
{
	// 200000 nested arrays must give null, while the 20-level text below must still parse, so the
	// depth bound lies somewhere in between.
	std::string deep_xml = "<plist>";
	for (int i = 0; i < 200000; i++)
		deep_xml += "<array>";
	for (int i = 0; i < 200000; i++)
		deep_xml += "</array>";
	deep_xml += "</plist>";
	EXPECT_EQ(parse(deep_xml), nullptr);

	std::string modest = "<plist>" + std::string() ;
	for (int i = 0; i < 20; i++)
		modest += "<array>";
	for (int i = 0; i < 20; i++)
		modest += "</array>";
	modest += "</plist>";
	CFTypeRef shallow = parse(modest);
	EXPECT_NE(shallow, nullptr);
	if (shallow != NULL)
		CFRelease(shallow);

	// The deepest nesting that fits under the binary size bound.
	std::vector<uint8_t> deep_binary = nested_binary(43000);
	// With 43000 levels there are 8 + 42999×3 + 1 = 129006 bytes of header and objects, 129000
	// bytes of offsets and a 32-byte trailer. That is 258038 bytes in all, below the 262144 of 256
	// << 10, so its refusal must come from depth and not from size.
	EXPECT_LT(deep_binary.size(), 256u << 10);
	EXPECT_EQ(CFPropertyListCreateWithBytes(deep_binary.data(), deep_binary.size()), nullptr);
	// 60000 levels make 180006 + 180000 + 32 = 360038 bytes, past the size bound, so this refusal
	// may come from size, depth or both; ten levels must read.
	std::vector<uint8_t> large_binary = nested_binary(60000);
	EXPECT_EQ(CFPropertyListCreateWithBytes(large_binary.data(), large_binary.size()), nullptr);
	std::vector<uint8_t> small_binary = nested_binary(10);
	CFTypeRef small = CFPropertyListCreateWithBytes(small_binary.data(), small_binary.size());
	EXPECT_NE(small, nullptr);
	if (small != NULL)
		CFRelease(small);
}

/* A binary list of the given objects (object 0 the top), with one-byte
 * offsets and references. */
std::vector<uint8_t>
binary_list(const std::vector<std::vector<uint8_t>> &objects)
{
	// Objects follow the header in the given order, so object i's reference is i; with one-byte
	// offsets every object must start before byte 256.
	std::vector<uint8_t> out = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
	std::vector<size_t> offsets;
	for (const std::vector<uint8_t> &object : objects) {
		offsets.push_back(out.size());
		out.insert(out.end(), object.begin(), object.end());
	}
	size_t table = out.size();
	for (size_t offset : offsets)
		out.push_back((uint8_t)offset);
	for (int i = 0; i < 6; i++)
		out.push_back(0);
	// Trailer sizes: one-byte offset entries and one-byte object references, matching the table
	// written above and the references in ONE_ENTRY_DICTIONARY.
	out.push_back(1);
	out.push_back(1);
	for (uint64_t value : { (uint64_t)objects.size(), (uint64_t)0, (uint64_t)table })
		for (int shift = 56; shift >= 0; shift -= 8)
			out.push_back((uint8_t)(value >> shift));
	return out;
}

std::vector<uint8_t>
ascii(const char *text, size_t length)
{
	std::vector<uint8_t> object(text, text + length);
	// The length goes into the marker byte's low four bits, so only texts shorter than 15 bytes
	// are encoded right; ascii("Identifier", 10) gives the marker 0x5A followed by the ten
	// characters.
	object.insert(object.begin(), (uint8_t)(0x50 | length));
	return object;
}

/* UTF-16 big-endian; more than 14 units take the count from an integer. */
std::vector<uint8_t>
utf16(std::vector<uint16_t> units)
{
	std::vector<uint8_t> object;
	// The integer object carries its count in one byte, so this helper handles at most 255 units;
	// 16 units give 0x6F, 0x10, 0x10, then 32 bytes of text.
	if (units.size() < 15) {
		object.push_back((uint8_t)(0x60 | units.size()));
	} else {
		object = { 0x6F, 0x10, (uint8_t)units.size() };
	}
	for (uint16_t unit : units) {
		object.push_back((uint8_t)(unit >> 8));
		object.push_back((uint8_t)unit);
	}
	return object;
}

// The dictionary's key and value references are objects 1 and 2, so every binary row below lists
// the dictionary, then its key, then its value.
const std::vector<uint8_t> ONE_ENTRY_DICTIONARY = { 0xD1, 1, 2 };

// One parameter row: a NULL key means the bytes must be refused; otherwise the result must be a
// one-entry dictionary mapping key to value, both given in UTF-8.
struct list_case {
	const char *name;
	std::vector<uint8_t> bytes;
	const char *key;          // the one key and its value when accepted
	const char *value;
};

// googletest prints a parameter through a PrintTo found beside its type, so a failure shows the
// row's name instead of a dump of its bytes.
void
PrintTo(const list_case &c, std::ostream *out)
{
	*out << c.name;
}

// Builds a string of explicit length so an embedded NUL survives; "\0" appended as a C string
// would add nothing.
std::string
text_bytes(const char *text, size_t length)
{
	return std::string(text, length);
}

std::vector<uint8_t>
bytes_of(const std::string &text)
{
	return std::vector<uint8_t>(text.begin(), text.end());
}

const char XML_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";

std::vector<list_case>
string_cases()
{
	std::string xml_head(XML_HEAD);
	// The first row is 8 header bytes, 3 for the dictionary, 11 for the key, 3 for the one-unit
	// value, 3 offset bytes and the 32-byte trailer: 60 bytes.
	return {
		// The 60-byte Info.plist whose U+0000 made libplist abort the process.
		{ "binary value holding U+0000", binary_list({ ONE_ENTRY_DICTIONARY, ascii("Identifier", 10), utf16({ 0 }) }),
		  NULL, NULL },
		{ "binary value with U+0000 after text", binary_list({ ONE_ENTRY_DICTIONARY, ascii("A", 1), utf16({ 'x', 0, 'y' }) }),
		  NULL, NULL },
		{ "binary key holding U+0000", binary_list({ ONE_ENTRY_DICTIONARY, utf16({ 'A', 0 }), ascii("B", 1) }),
		  NULL, NULL },
		{ "binary long key holding U+0000",
		  binary_list({ ONE_ENTRY_DICTIONARY, utf16({ 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0 }),
		      ascii("B", 1) }), NULL, NULL },
		{ "binary ASCII value with a NUL byte", binary_list({ ONE_ENTRY_DICTIONARY, ascii("A", 1), ascii("B\0", 2) }),
		  NULL, NULL },
		{ "binary ASCII key with a NUL byte", binary_list({ ONE_ENTRY_DICTIONARY, ascii("A\0", 2), ascii("B", 1) }),
		  NULL, NULL },
		{ "binary string count past the table", binary_list({ ONE_ENTRY_DICTIONARY, ascii("A", 1), { 0x6F, 0x10, 0xF0, 0, 'x' } }),
		  NULL, NULL },
		{ "binary UTF-16 text", binary_list({ ONE_ENTRY_DICTIONARY, ascii("A", 1), utf16({ 0xE9, 0x65E5 }) }),
		  "A", "\xC3\xA9\xE6\x97\xA5" },
		{ "binary UTF-16 key with a counted length",
		  binary_list({ ONE_ENTRY_DICTIONARY, utf16({ 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 0xE9 }),
		      ascii("B", 1) }), "abcdefghijklmn\xC3\xA9", "B" },
		{ "XML value with a NUL byte", bytes_of(xml_head + "<key>A</key><string>x" + text_bytes("\0", 1) + "y</string></dict></plist>"),
		  NULL, NULL },
		{ "XML key with a NUL byte", bytes_of(xml_head + "<key>A" + text_bytes("\0", 1) + "B</key><string>x</string></dict></plist>"),
		  NULL, NULL },
		{ "XML NUL character reference", bytes_of(xml_head + "<key>A</key><string>x&#0;</string></dict></plist>"), NULL, NULL },
		{ "XML text", bytes_of(xml_head + "<key>A</key><string>x&amp;y</string></dict></plist>"), "A", "x&y" },
	};
}

class StringTable : public ::testing::TestWithParam<list_case> {};

// A NUL inside a string or key is refused, never cut off and never fatal:
// libplist would abort the process when asked for such a string.
TEST_P(StringTable, NulInsideAStringIsRefused)
{
	// Rows that must be refused still release any result, so a wrong acceptance fails the
	// expectation without leaking.
	const list_case &c = GetParam();
	CFTypeRef value = CFPropertyListCreateWithBytes(c.bytes.data(), c.bytes.size());
	if (c.key == NULL) {
		EXPECT_EQ(value, nullptr);
		if (value != NULL)
			CFRelease(value);
		return;
	}
	ASSERT_NE(value, nullptr);
	ASSERT_EQ(CFGetTypeID(value), CFDictionaryGetTypeID());
	// The expected key and value are built from UTF-8, so the UTF-16 rows are compared as the
	// characters they encode, not as bytes.
	CFStringRef key = CFStringCreateWithCString(NULL, c.key, kCFStringEncodingUTF8);
	CFStringRef expected = CFStringCreateWithCString(NULL, c.value, kCFStringEncodingUTF8);
	EXPECT_EQ(CFDictionaryGetCount((CFDictionaryRef)value), 1);
	EXPECT_TRUE(CFEqual(CFDictionaryGetValue((CFDictionaryRef)value, key), expected));
	CFRelease(key);
	CFRelease(expected);
	CFRelease(value);
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "binary UTF-16 text" becomes "binary_UTF_16_text".
INSTANTIATE_TEST_SUITE_P(Lists, StringTable, ::testing::ValuesIn(string_cases()),
    [](const ::testing::TestParamInfo<list_case> &info) {
	    std::string name;
	    for (const char *p = info.param.name; *p; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

TEST(PropertyList, MalformedListsAreRefused)
{
	// Each text fails differently: empty input, an unclosed dictionary whose key has no value, an
	// unclosed string, a binary header with nothing after it, text in neither format, and bytes
	// that are not valid UTF-8.
	const char *const texts[] = {
		"",
		"<plist><dict><key>a</key></plist>",
		"<plist><dict><key>a</key><string>b</dict></plist>",
		"bplist00",
		"not a list at all",
		"<plist><string>\xff\xfe</string></plist>",
	};
	for (const char *text : texts) {
		CFTypeRef value = parse(text);
		// The text goes into the failure message, so an unexpected acceptance names its input.
		EXPECT_EQ(value, nullptr) << text;
		if (value != NULL)
			CFRelease(value);
	}
}

} // namespace
