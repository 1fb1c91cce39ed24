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
	std::vector<uint8_t> out = { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
	std::vector<size_t> offsets;
	for (size_t i = 0; i < count; i++) {
		offsets.push_back(out.size());
		if (i + 1 == count) {
			out.push_back(0xA0);
		} else {
			out.push_back(0xA1);
			out.push_back((uint8_t)((i + 1) >> 8));
			out.push_back((uint8_t)(i + 1));
		}
	}
	size_t table = out.size();
	for (size_t offset : offsets)
		for (int shift = 16; shift >= 0; shift -= 8)
			out.push_back((uint8_t)(offset >> shift));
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
	plist_from_xml(INFO_XML, sizeof INFO_XML - 1, &root);
	ASSERT_NE(root, nullptr);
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
	EXPECT_LT(deep_binary.size(), 256u << 10);
	EXPECT_EQ(CFPropertyListCreateWithBytes(deep_binary.data(), deep_binary.size()), nullptr);
	std::vector<uint8_t> large_binary = nested_binary(60000);
	EXPECT_EQ(CFPropertyListCreateWithBytes(large_binary.data(), large_binary.size()), nullptr);
	std::vector<uint8_t> small_binary = nested_binary(10);
	CFTypeRef small = CFPropertyListCreateWithBytes(small_binary.data(), small_binary.size());
	EXPECT_NE(small, nullptr);
	if (small != NULL)
		CFRelease(small);
}

TEST(PropertyList, MalformedListsAreRefused)
{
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
		EXPECT_EQ(value, nullptr) << text;
		if (value != NULL)
			CFRelease(value);
	}
}

} // namespace
