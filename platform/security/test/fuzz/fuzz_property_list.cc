// libFuzzer target for property lists as the verifier reads them (XML and
// binary): Info.plist, CodeResources and signed entitlements all come
// from the bundle or signature being checked.
// How to run it for longer: README.md beside this file.
#include <stddef.h>
#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	CFTypeRef list = CFPropertyListCreateWithBytes(data, size);
	if (list != NULL)
		CFRelease(list);
	return 0;
}
