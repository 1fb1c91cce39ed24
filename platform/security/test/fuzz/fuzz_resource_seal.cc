// libFuzzer target for the resource seal reader (CodeResources comes from
// the bundle being checked). Besides not crashing, whatever the streaming
// reader accepts must be what reading the same bytes whole as a property
// list gives, record for record: reading a seal in pieces may refuse more,
// never accept more or read differently.
// How to run it for longer: README.md beside this file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <CoreFoundation/CoreFoundation.h>

#include "../seal_records.h"
#include "seal_reader.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct resource_seal *streamed = NULL, *whole = NULL;
	CFTypeRef list;
	if (resource_seal_read(data, size, &streamed) != SEAL_READ)
		return 0;
	// A binary seal is read whole either way: nothing to compare.
	if (size >= 8 && memcmp(data, "bplist00", 8) == 0) {
		resource_seal_free(streamed);
		return 0;
	}
	list = CFPropertyListCreateWithBytes(data, size);
	if (resource_seal_from_list(list, &whole) != SEAL_READ || !resource_seals_equal(streamed, whole))
		abort();
	if (list != NULL)
		CFRelease(list);
	resource_seal_free(streamed);
	resource_seal_free(whole);
	return 0;
}
