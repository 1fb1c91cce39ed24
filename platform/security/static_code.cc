// The Security framework's static code interface over our own checks:
// requirements from text, static code for a bundle or one architecture of
// it, validity, and signing information.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Security/Security.h>

#include "code_validation.h"
#include "macho_file.h"
#include "core_foundation_private.h"
#include "requirement.h"

enum {
	TYPE_REQUIREMENT = 0x5ec1,
	TYPE_STATIC_CODE = 0x5ec2,
	MAXIMUM_REQUIREMENT_TEXT = 64 << 10,
	KNOWN_VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSDoNotValidateExecutable |
	    kSecCSDoNotValidateResources | kSecCSCheckNestedCode | kSecCSStrictValidate |
	    kSecCSRestrictSymlinks | kSecCSRestrictToAppLike,
};

struct __SecRequirement {
	struct cf_object base;
	struct requirement_node *tree;
};

struct __SecCode {
	struct cf_object base;
	char *path;
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
};

#define CONSTANT_STRING(name, text) \
	static struct { struct cf_object base; size_t length; const char *bytes; } name##_object = \
	    { { 7, -1, NULL }, sizeof(text) - 1, text }; \
	const CFStringRef name = (CFStringRef)&name##_object

CONSTANT_STRING(kSecCodeAttributeArchitecture, "architecture");
CONSTANT_STRING(kSecCodeAttributeSubarchitecture, "subarchitecture");
CONSTANT_STRING(kSecCodeInfoPList, "info-plist");
CONSTANT_STRING(kSecCodeInfoIdentifier, "identifier");
CONSTANT_STRING(kSecCodeInfoMainExecutable, "main-executable");
CONSTANT_STRING(kSecCodeInfoUnique, "unique");
CONSTANT_STRING(kSecCodeInfoTeamIdentifier, "teamid");
CONSTANT_STRING(kSecCodeInfoFlags, "flags");
CONSTANT_STRING(kSecCodeInfoFormat, "format");

CFTypeID SecRequirementGetTypeID(void) { return TYPE_REQUIREMENT; }
CFTypeID SecStaticCodeGetTypeID(void) { return TYPE_STATIC_CODE; }

static void
requirement_finalize(struct cf_object *object)
{
	requirement_free(((struct __SecRequirement *)object)->tree);
}

OSStatus
SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef *requirement)
{
	struct __SecRequirement *object;
	const char *bytes;
	size_t length = 0;
	if (requirement == NULL)
		return errSecParam;
	*requirement = NULL;
	if (flags != kSecCSDefaultFlags)
		return errSecCSInvalidFlags;
	bytes = CFStringGetUTF8Bytes(text, &length);
	if (bytes == NULL || length > MAXIMUM_REQUIREMENT_TEXT)
		return errSecParam;
	object = (struct __SecRequirement *)cf_object_create(TYPE_REQUIREMENT, sizeof *object, requirement_finalize);
	if (object == NULL)
		return errSecAllocate;
	object->tree = requirement_parse(bytes, length);
	if (object->tree == NULL) {
		CFRelease(object);
		return errSecCSReqInvalid;
	}
	*requirement = object;
	return errSecSuccess;
}

static void
code_finalize(struct cf_object *object)
{
	free(((struct __SecCode *)object)->path);
}

static OSStatus
create_code(CFURLRef url, SecCSFlags flags, SecStaticCodeRef *code, struct __SecCode **made)
{
	char path[PATH_MAX];
	struct stat status;
	struct __SecCode *object;
	if (code == NULL)
		return errSecParam;
	*code = NULL;
	if (flags != kSecCSDefaultFlags)
		return errSecCSInvalidFlags;
	if (CFGetTypeID(url) != CFURLGetTypeID() ||
	    !CFURLGetFileSystemRepresentation(url, 1, (uint8_t *)path, sizeof path) || path[0] != '/')
		return errSecParam;
	if (lstat(path, &status) != 0)
		return errSecCSStaticCodeNotFound;
	object = (struct __SecCode *)cf_object_create(TYPE_STATIC_CODE, sizeof *object, code_finalize);
	if (object == NULL)
		return errSecAllocate;
	object->path = strdup(path);
	if (object->path == NULL) {
		CFRelease(object);
		return errSecAllocate;
	}
	*made = object;
	*code = object;
	return errSecSuccess;
}

OSStatus
SecStaticCodeCreateWithPath(CFURLRef url, SecCSFlags flags, SecStaticCodeRef *code)
{
	struct __SecCode *made = NULL;
	return create_code(url, flags, code, &made);
}

static int
architecture_from_name(CFTypeRef name, int32_t *cputype, int32_t *cpusubtype)
{
	if (CFEqual(name, CFSTR("arm64"))) {
		*cputype = CPU_TYPE_ARM64;
		*cpusubtype = CPU_SUBTYPE_ARM64_ALL;
		return 1;
	}
	if (CFEqual(name, CFSTR("x86_64"))) {
		*cputype = CPU_TYPE_X86_64;
		*cpusubtype = CPU_SUBTYPE_X86_64_ALL;
		return 1;
	}
	return 0;
}

static int
architecture_from_numbers(CFTypeRef type, CFTypeRef subtype, int32_t *cputype, int32_t *cpusubtype)
{
	int64_t value = 0;
	if (CFGetTypeID(type) != CFNumberGetTypeID() || !CFNumberGetValue((CFNumberRef)type, kCFNumberSInt64Type, &value))
		return 0;
	*cputype = (int32_t)value;
	*cpusubtype = 0;
	if (subtype == NULL)
		return 1;
	if (CFGetTypeID(subtype) != CFNumberGetTypeID() ||
	    !CFNumberGetValue((CFNumberRef)subtype, kCFNumberSInt64Type, &value))
		return 0;
	*cpusubtype = (int32_t)value;
	return 1;
}

OSStatus
SecStaticCodeCreateWithPathAndAttributes(CFURLRef url, SecCSFlags flags, CFDictionaryRef attributes,
    SecStaticCodeRef *code)
{
	struct __SecCode *made = NULL;
	CFTypeRef architecture;
	OSStatus status;
	if (attributes != NULL && CFGetTypeID(attributes) != CFDictionaryGetTypeID())
		return errSecParam;
	status = create_code(url, flags, code, &made);
	if (status != errSecSuccess || attributes == NULL)
		return status;
	architecture = CFDictionaryGetValue(attributes, kSecCodeAttributeArchitecture);
	if (architecture == NULL)
		return errSecSuccess;
	made->has_architecture = CFGetTypeID(architecture) == CFStringGetTypeID() ?
	    architecture_from_name(architecture, &made->cputype, &made->cpusubtype) :
	    architecture_from_numbers(architecture, CFDictionaryGetValue(attributes, kSecCodeAttributeSubarchitecture),
	        &made->cputype, &made->cpusubtype);
	if (!made->has_architecture) {
		CFRelease(made);
		*code = NULL;
		return errSecParam;
	}
	return errSecSuccess;
}

static int
valid_code(SecStaticCodeRef code)
{
	return code != NULL && CFGetTypeID(code) == TYPE_STATIC_CODE;
}

static void
describe_target(SecStaticCodeRef code, struct code_target *target)
{
	memset(target, 0, sizeof *target);
	target->path = code->path;
	target->has_architecture = code->has_architecture;
	target->cputype = code->cputype;
	target->cpusubtype = code->cpusubtype;
}

OSStatus
SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef requirement)
{
	struct code_target target;
	if (!valid_code(code))
		return errSecCSInvalidObjectRef;
	if ((flags & ~(SecCSFlags)KNOWN_VALIDITY_FLAGS) != 0)
		return errSecCSInvalidFlags;
	if (requirement != NULL && CFGetTypeID(requirement) != TYPE_REQUIREMENT)
		return errSecCSInvalidObjectRef;
	describe_target(code, &target);
	return validate_code(&target, flags, requirement == NULL ? NULL : requirement->tree);
}

OSStatus
SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef *information)
{
	struct code_target target;
	if (information == NULL)
		return errSecParam;
	*information = NULL;
	if (!valid_code(code))
		return errSecCSInvalidObjectRef;
	if ((flags & ~(SecCSFlags)kSecCSSigningInformation) != 0)
		return errSecCSInvalidFlags;
	describe_target(code, &target);
	return copy_signing_information(&target, information);
}
