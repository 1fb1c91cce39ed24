// The Security framework's static code interface over our own checks:
// requirements from text, static code for a bundle or one architecture of
// it, validity, and signing information. A static code object reads the
// code's parts once, when it is made, beneath the root it opened (or was
// given); its validity check and its signing information both work on
// that one reading, so nothing can be exchanged between the two.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Security/Security.h>

#include "code_layout.h"
#include "code_validation.h"
#include "file_access.h"
#include "macho_file.h"
#include "core_foundation_private.h"
#include "requirement.h"

// SecRequirementGetTypeID and SecStaticCodeGetTypeID return the two type identifiers, and every
// entry point compares against them before it casts. The text bound is 64 << 10, or 65536 bytes. A
// validity check given any flag outside the listed set fails with errSecCSInvalidFlags.
enum {
	TYPE_REQUIREMENT = 0x5ec1,
	TYPE_STATIC_CODE = 0x5ec2,
	MAXIMUM_REQUIREMENT_TEXT = 64 << 10,
	KNOWN_VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSDoNotValidateExecutable |
	    kSecCSDoNotValidateResources | kSecCSCheckNestedCode | kSecCSStrictValidate |
	    kSecCSRestrictSymlinks | kSecCSRestrictToAppLike,
};

// A parsed requirement: SecRequirementCreateWithString builds the tree once, and
// requirement_finalize frees it when the last reference is released.
struct __SecRequirement {
	struct cf_object base;
	struct requirement_node *tree;
};

// A static code object: path is the root that problem URLs are built under, and layout holds what
// was opened when the object was made. When has_architecture is set, the CPU type and subtype pick
// one slice for validation.
struct __SecCode {
	struct cf_object base;
	char *path;                    /* NULL when made from a descriptor */
	struct code_layout layout;
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
	// One thread at a time per object: a validity check keeps what it
	// validated here for the signing information that follows.
	int validated;                 /* the last validity check passed */
	struct signed_values values;   /* what it validated */
};

// Builds a statically allocated string object: the cf_object header, then a length and a pointer
// to the bytes. Its address is published as a CFStringRef. The length is sizeof(text) - 1, so the
// terminating NUL is not counted; "flags" gives 5.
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
// The keys under which validity_error files the first differing resource; kSecCFErrorPath is the
// fallback for any other kind of problem.
CONSTANT_STRING(kSecCFErrorResourceAltered, "SecCSResourceAltered");
CONSTANT_STRING(kSecCFErrorResourceAdded, "SecCSResourceAdded");
CONSTANT_STRING(kSecCFErrorResourceMissing, "SecCSResourceMissing");
CONSTANT_STRING(kSecCFErrorPath, "SecCSPath");

CFTypeID SecRequirementGetTypeID(void) { return TYPE_REQUIREMENT; }
CFTypeID SecStaticCodeGetTypeID(void) { return TYPE_STATIC_CODE; }

// Runs when the last reference to a requirement is released, including the release after a parse
// failure in SecRequirementCreateWithString.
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
	// *requirement is cleared right after the pointer check, so every later failure leaves the
	// caller with NULL rather than a stale reference.
	if (requirement == NULL)
		return errSecParam;
	*requirement = NULL;
	// Only the default flags are accepted; any other value fails before the text is read.
	if (flags != kSecCSDefaultFlags)
		return errSecCSInvalidFlags;
	bytes = CFStringGetUTF8Bytes(text, &length);
	// The length bound is checked before allocating or parsing, so text over 65536 UTF-8 bytes
	// never reaches requirement_parse.
	if (bytes == NULL || length > MAXIMUM_REQUIREMENT_TEXT)
		return errSecParam;
	object = (struct __SecRequirement *)cf_object_create(TYPE_REQUIREMENT, sizeof *object, requirement_finalize);
	if (object == NULL)
		return errSecAllocate;
	object->tree = requirement_parse(bytes, length);
	// A parse failure releases the half-made object, which runs requirement_finalize, and reports
	// errSecCSReqInvalid.
	if (object->tree == NULL) {
		CFRelease(object);
		return errSecCSReqInvalid;
	}
	*requirement = object;
	return errSecSuccess;
}

// Called on the last release: closes whatever the layout opened, drops the values kept from a
// passed validity check, and frees the path, which is NULL after a descriptor.
static void
code_finalize(struct cf_object *object)
{
	struct __SecCode *code = (struct __SecCode *)object;
	code_layout_close(&code->layout);
	signed_values_clear(&code->values);
	free(code->path);
}

static struct __SecCode *
new_code(void)
{
	// The layout is initialised at once so that code_finalize can close it even when no open was
	// attempted.
	struct __SecCode *object = (struct __SecCode *)cf_object_create(TYPE_STATIC_CODE, sizeof *object, code_finalize);
	if (object != NULL)
		code_layout_init(&object->layout);
	return object;
}

/* The app whose main executable is at path: path ends in
 * /Contents/MacOS/NAME, and the app there, opened as usual, has that very
 * file (same device and inode) as its executable. 1 with the app's layout
 * and root path. */
static int
open_bundle_of_executable(const char *path, const struct stat *file, struct code_layout *layout, char **root)
{
	// Worked example: for /Apps/X.app/Contents/MacOS/X, name points at the last slash and prefix
	// is 27, counting that slash. The 16 characters ending there equal app_tail, so root becomes
	// the first 11 characters, /Apps/X.app.
	static const char app_tail[] = "/Contents/MacOS/";
	const char *name = strrchr(path, '/');
	size_t prefix = (size_t)(name - path) + 1;
	struct stat opened;
	// prefix must exceed the tail's length, so at least one character precedes /Contents/MacOS/; a
	// path of exactly /Contents/MacOS/X is not taken as an app's executable.
	if (prefix > sizeof app_tail - 1 && strncmp(path + prefix - (sizeof app_tail - 1), app_tail, sizeof app_tail - 1) == 0)
		*root = strndup(path, prefix - (sizeof app_tail - 1));
	else
		return 0;
	// The bundle must open, and its own executable must be this very file, by device and inode,
	// under the same file name. A hard link elsewhere or an app with a different main executable
	// falls back to the plain path.
	if (*root == NULL || (*root)[0] == '\0' || !code_layout_open(-1, *root, layout) ||
	    fstat(layout->executable_fd, &opened) != 0 ||
	    opened.st_dev != file->st_dev || opened.st_ino != file->st_ino ||
	    strcmp(strrchr(layout->executable, '/') + 1, name + 1) != 0) {
		// On any mismatch both the layout and root are undone, so create_code opens the plain path
		// with a clean layout and never sees a half-set root.
		code_layout_close(layout);
		free(*root);
		*root = NULL;
		return 0;
	}
	return 1;
}

/* Like Apple's, a path naming the main executable of an app stands for
 * the app: that executable's code directory binds the app's Info.plist
 * and seal, which only make sense with the bundle around it. */
static OSStatus
create_code(CFURLRef url, SecCSFlags flags, SecStaticCodeRef *code, struct __SecCode **made)
{
	char path[PATH_MAX];
	struct stat status;
	struct __SecCode *object;
	char *root = NULL;
	if (code == NULL)
		return errSecParam;
	*code = NULL;
	if (flags != kSecCSDefaultFlags)
		return errSecCSInvalidFlags;
	// The URL is resolved against its base and must give an absolute file system path that fits
	// PATH_MAX; anything else is a parameter error.
	if (CFGetTypeID(url) != CFURLGetTypeID() ||
	    !CFURLGetFileSystemRepresentation(url, 1, (uint8_t *)path, sizeof path) || path[0] != '/')
		return errSecParam;
	// lstat does not follow a final symbolic link, so a link is never S_ISREG and is opened as
	// given rather than taken as an app's executable.
	if (lstat(path, &status) != 0)
		return errSecCSStaticCodeNotFound;
	object = new_code();
	if (object == NULL)
		return errSecAllocate;
	// Only a regular file is tried as an app's main executable. Otherwise, or when that test
	// fails, the path itself is opened.
	if (!(S_ISREG(status.st_mode) && open_bundle_of_executable(path, &status, &object->layout, &root)))
		code_layout_open(-1, path, &object->layout);
	// When the app was found, its root replaces the executable's path, so problem URLs are built
	// under the bundle the layout opened.
	object->path = root != NULL ? root : strdup(path);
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

// Only the names arm64 and x86_64 are known; each maps to its CPU type with the ALL subtype, and
// any other string fails.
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

static CFStringRef
architecture_name(int32_t cputype)
{
	if (cputype == CPU_TYPE_ARM64)
		return CFSTR("arm64");
	if (cputype == CPU_TYPE_X86_64)
		return CFSTR("x86_64");
	return NULL;
}

// Both numbers are read as 64-bit values and truncated to 32 bits. Without a subarchitecture the
// subtype is 0, and a non-number in either key fails.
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

// With no dictionary or no architecture key, the object is left as made. A malformed architecture
// releases the object, which is the same one *code points at, and clears *code so the caller holds
// nothing.
static OSStatus
apply_attributes(struct __SecCode *made, CFDictionaryRef attributes, SecStaticCodeRef *code)
{
	CFTypeRef architecture;
	if (attributes == NULL)
		return errSecSuccess;
	architecture = CFDictionaryGetValue(attributes, kSecCodeAttributeArchitecture);
	if (architecture == NULL)
		return errSecSuccess;
	// A string names the architecture; anything else is read as numbers, and only in that case is
	// the subarchitecture key consulted.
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

OSStatus
SecStaticCodeCreateWithPathAndAttributes(CFURLRef url, SecCSFlags flags, CFDictionaryRef attributes,
    SecStaticCodeRef *code)
{
	struct __SecCode *made = NULL;
	OSStatus status;
	// The dictionary's type is checked before anything is opened, so a bad attributes argument
	// costs no file access.
	if (attributes != NULL && CFGetTypeID(attributes) != CFDictionaryGetTypeID())
		return errSecParam;
	status = create_code(url, flags, code, &made);
	if (status != errSecSuccess)
		return status;
	return apply_attributes(made, attributes, code);
}

OSStatus
SecStaticCodeCreateWithDescriptor(int root, SecCSFlags flags, CFDictionaryRef attributes, SecStaticCodeRef *code)
{
	struct __SecCode *made;
	int own;
	if (code == NULL)
		return errSecParam;
	*code = NULL;
	if (flags != kSecCSDefaultFlags)
		return errSecCSInvalidFlags;
	if (root < 0 || (attributes != NULL && CFGetTypeID(attributes) != CFDictionaryGetTypeID()))
		return errSecParam;
	// The root is duplicated with close-on-exec, so the caller keeps its own descriptor and the
	// object works on the duplicate.
	own = fcntl(root, F_DUPFD_CLOEXEC, 0);
	if (own < 0)
		return errSecCSStaticCodeNotFound;
	made = new_code();
	if (made == NULL) {
		close_quietly(own);
		return errSecAllocate;
	}
	// No path is kept here, so problem URLs after a descriptor stay relative to the root.
	code_layout_open_root(own, &made->layout);
	*code = made;
	return apply_attributes(made, attributes, code);
}

// Checking the type identifier keeps a requirement or other object passed as code from being used
// as one.
static int
valid_code(SecStaticCodeRef code)
{
	return code != NULL && CFGetTypeID(code) == TYPE_STATIC_CODE;
}

static void
describe_target(SecStaticCodeRef code, struct code_target *target)
{
	// The target is zeroed first, so any member not set below starts at zero for validate_code and
	// copy_signing_information.
	memset(target, 0, sizeof *target);
	target->layout = &code->layout;
	target->path = code->path;
	target->has_architecture = code->has_architecture;
	target->cputype = code->cputype;
	target->cpusubtype = code->cpusubtype;
}

/* The path of a problem as the caller named the code: absolute after a
 * path, relative to the root after a descriptor. */
static CFURLRef
problem_url(SecStaticCodeRef code, const struct resource_problem *problem)
{
	char path[PATH_MAX * 2];
	// Example: with path /Apps/X.app and a problem at Contents/Info.plist, the URL names
	// /Apps/X.app/Contents/Info.plist; after a descriptor it names Contents/Info.plist alone.
	int written = code->path == NULL ? snprintf(path, sizeof path, "%s", problem->path) :
	    snprintf(path, sizeof path, "%s/%s", code->path, problem->path);
	// A path that would not fit the buffer gives no URL, and validity_error then builds an error
	// without user info.
	if (written < 0 || (size_t)written >= sizeof path)
		return NULL;
	return CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)path, (CFIndex)strlen(path), 0);
}

static CFStringRef
problem_key(const struct resource_problem *problem)
{
	if (strcmp(problem->what, "file modified") == 0)
		return kSecCFErrorResourceAltered;
	if (strcmp(problem->what, "file added") == 0)
		return kSecCFErrorResourceAdded;
	if (strcmp(problem->what, "file missing") == 0)
		return kSecCFErrorResourceMissing;
	return kSecCFErrorPath;
}

/* The error for status: the first differing file under its kind's key, as
 * an array of one URL (kSecCFErrorPath: the URL itself). */
static CFErrorRef
validity_error(SecStaticCodeRef code, OSStatus status, const struct resource_problem *problem)
{
	// With no recorded problem (what is NULL), neither URL nor key is made, and the error carries
	// only the status.
	CFURLRef url = problem->what != NULL ? problem_url(code, problem) : NULL;
	CFStringRef key = problem->what != NULL ? problem_key(problem) : NULL;
	CFTypeRef value = NULL;
	CFDictionaryRef info = NULL;
	CFErrorRef error;
	// kSecCFErrorPath takes the URL itself; the three resource keys take an array holding that one
	// URL.
	if (url != NULL)
		value = key == kSecCFErrorPath ? CFRetain(url) :
		    (CFTypeRef)CFArrayCreate(NULL, (const void **)&url, 1, &kCFTypeArrayCallBacks);
	if (value != NULL)
		info = CFDictionaryCreate(NULL, (const void **)&key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
		    &kCFTypeDictionaryValueCallBacks);
	error = CFErrorCreate(NULL, kCFErrorDomainOSStatus, status, info);
	// The error retains what it keeps, so the URL, value and dictionary made here are each
	// released once, skipping any that were not made.
	CFTypeRef made[] = { url, value, info };
	for (size_t i = 0; i < sizeof made / sizeof made[0]; i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	return error;
}

OSStatus
SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef requirement,
    CFErrorRef *errors)
{
	struct code_target target;
	struct resource_problem problem;
	struct __SecCode *object = (struct __SecCode *)code;
	OSStatus status;
	if (errors != NULL)
		*errors = NULL;
	if (!valid_code(code))
		return errSecCSInvalidObjectRef;
	// Any flag outside KNOWN_VALIDITY_FLAGS is refused before anything is read.
	if ((flags & ~(SecCSFlags)KNOWN_VALIDITY_FLAGS) != 0)
		return errSecCSInvalidFlags;
	if (requirement != NULL && CFGetTypeID(requirement) != TYPE_REQUIREMENT)
		return errSecCSInvalidObjectRef;
	describe_target(code, &target);
	// validated is cleared before the check and set only on success. Values from a failed or
	// earlier check are therefore never offered as validated to the signing information,
	// descriptor and architecture calls.
	object->validated = 0;
	status = validate_code(&target, flags, requirement == NULL ? NULL : requirement->tree, &object->values, &problem);
	object->validated = status == errSecSuccess;
	// The error object is built only on failure, and only when the caller asked for one.
	if (status != errSecSuccess && errors != NULL)
		*errors = validity_error(code, status, &problem);
	return status;
}

OSStatus
SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef requirement)
{
	return SecStaticCodeCheckValidityWithErrors(code, flags, requirement, NULL);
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
	// kSecCSSigningInformation is the only flag accepted here.
	if ((flags & ~(SecCSFlags)kSecCSSigningInformation) != 0)
		return errSecCSInvalidFlags;
	describe_target(code, &target);
	// The validated values are passed only when the last check passed; otherwise
	// copy_signing_information gets NULL in their place.
	return copy_signing_information(&target, code->validated ? &code->values : NULL, information);
}

OSStatus
SecStaticCodeCopyMainExecutableDescriptor(SecStaticCodeRef code, int *descriptor)
{
	if (descriptor == NULL)
		return errSecParam;
	*descriptor = -1;
	if (!valid_code(code))
		return errSecCSInvalidObjectRef;
	// The descriptor is given only after a passed check and only while the layout holds an open
	// executable; either lack is reported as errSecCSStaticCodeChanged.
	if (!code->validated || code->layout.executable_fd < 0)
		return errSecCSStaticCodeChanged;
	*descriptor = fcntl(code->layout.executable_fd, F_DUPFD_CLOEXEC, 0);
	return *descriptor >= 0 ? errSecSuccess : errSecAllocate;
}

/* What the validation read, so that listing the architectures opens and
 * parses nothing again. */
OSStatus
SecStaticCodeCopyValidatedArchitectures(SecStaticCodeRef code, CFArrayRef *architectures)
{
	const void *names[MACHO_MAXIMUM_SLICES];
	CFIndex count = 0;
	if (architectures == NULL)
		return errSecParam;
	*architectures = NULL;
	if (!valid_code(code))
		return errSecCSInvalidObjectRef;
	if (!code->validated)
		return errSecCSStaticCodeChanged;
	// Slices whose CPU type has no name are skipped and repeats are dropped, so slices arm64,
	// x86_64, arm64 give the array arm64, x86_64. With no known type the array is empty.
	for (unsigned i = 0; i < code->values.slice_count; i++) {
		CFStringRef name = architecture_name(code->values.cputypes[i]);
		int seen = 0;
		for (CFIndex k = 0; name != NULL && k < count; k++)
			seen = seen || CFEqual(names[k], name);
		if (name != NULL && !seen)
			names[count++] = name;
	}
	*architectures = CFArrayCreate(NULL, names, count, &kCFTypeArrayCallBacks);
	return *architectures == NULL ? errSecAllocate : errSecSuccess;
}
