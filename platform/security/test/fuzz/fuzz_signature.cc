// libFuzzer target for the Mach-O structure and the embedded signature:
// universal and thin headers, load commands, the SuperBlob index, code
// directories and their integrity checks, page hashes and special slots.
// The input is read both as a whole file and as a bare SuperBlob.
// How to run it for longer: README.md beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "code_signature.h"
#include "macho_file.h"

enum { INFO_BYTES = 64 };

static void
check_file(const uint8_t *data, size_t size)
{
	struct byte_source source = { -1, data, size };
	struct macho_file file;
	if (!macho_file_read(&source, &file))
		return;
	for (unsigned i = 0; i < file.count; i++) {
		struct embedded_signature signature;
		struct external_components external;
		memset(&external, 0, sizeof external);
		// Some bytes to hash for slot -1, so that special slots are compared.
		external.info.bytes = data;
		external.info.length = size < INFO_BYTES ? (uint32_t)size : INFO_BYTES;
		if (signature_read(&source, &file.slices[i], &signature)) {
			signature_pages_valid(&source, &file.slices[i], &signature, 1);
			signature_special_slots_valid(&signature, &external);
		}
		signature_free(&signature);
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct embedded_signature signature;
	struct external_components external;
	memset(&external, 0, sizeof external);
	check_file(data, size);
	if (signature_parse(data, size, &signature))
		signature_special_slots_valid(&signature, &external);
	signature_free(&signature);
	return 0;
}
