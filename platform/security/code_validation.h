/*
 * Validation of one piece of code (bundle, framework or Mach-O file) and
 * the signing information read from it.
 */
#ifndef CORVANTIS_SECURITY_CODE_VALIDATION_H
#define CORVANTIS_SECURITY_CODE_VALIDATION_H

#include <Security/Security.h>

#include "requirement.h"

struct code_target {
	const char *path;              /* absolute */
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
};

OSStatus validate_code(const struct code_target *target, SecCSFlags flags, const struct requirement_node *requirement);

OSStatus copy_signing_information(const struct code_target *target, CFDictionaryRef *information);

#endif
