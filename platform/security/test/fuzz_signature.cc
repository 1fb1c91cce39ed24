// libFuzzer target for the parsers that read attacker-chosen bytes: the
// Mach-O structure, the embedded signature with its code directories, the
// page and special-slot checks, and the requirement language.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "code_signature.h"
#include "macho_file.h"
#include "requirement.h"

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
		external.info.bytes = data;
		external.info.length = size < 64 ? (uint32_t)size : 64;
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
	struct requirement_node *requirement;
	memset(&external, 0, sizeof external);
	check_file(data, size);
	if (signature_parse(data, size, &signature))
		signature_special_slots_valid(&signature, &external);
	signature_free(&signature);
	requirement = requirement_parse((const char *)data, size);
	requirement_free(requirement);
	return 0;
}
