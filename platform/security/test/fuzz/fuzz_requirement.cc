// libFuzzer target for the code requirement language: the text a host or a
// resource seal supplies is parsed and, when it parses, evaluated against
// ad-hoc code with a small Info.plist.
// How to run it for longer: README.md beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <CoreFoundation/CoreFoundation.h>

#include "requirement.h"

static const char INFO[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.app</string>"
    "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
    "<key>List</key><array><string>a</string><integer>7</integer></array>"
    "</dict></plist>";

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static CFTypeRef info = CFPropertyListCreateWithBytes((const uint8_t *)INFO, sizeof INFO - 1);
	static const unsigned char cdhash[20] = { 0x01, 0x02, 0x03 };
	struct requirement_node *node = requirement_parse((const char *)data, size);
	struct requirement_context context;
	if (node == NULL)
		return 0;
	memset(&context, 0, sizeof context);
	context.identifier = "com.example.app";
	context.cdhash = cdhash;
	context.info = (CFDictionaryRef)info;
	context.entitlements = (CFDictionaryRef)info;
	requirement_satisfied(node, &context);
	requirement_free(node);
	return 0;
}
