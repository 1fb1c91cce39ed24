// verifyMacBundle: before an extracted update is installed, checks that the
// bundle is the signed application the host expects (requirement, version,
// package type, architecture, 64-bit main executable). The check runs on a
// worker thread and answers only pass or fail; no step says why it failed,
// so a rejection cannot be used to probe the checks one by one.
//
// The bundle directory is opened once and everything after that works on
// that descriptor: validation, requirement and signing information all come
// from one static code object made from it, and the main executable is
// read through the descriptor that validation read. No later step names the bundle by path, so a process
// that renames entries beside the bundle cannot have one directory
// validated and another one answered for.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "calling_conventions.h"
#include "file_safety.h"
#include "registration.h"
#include "resolved_path.h"

enum {
	ARGUMENT_COUNT = 4,
	BUNDLE_PATH_MAXIMUM = 4095,
	REQUIREMENT_MAXIMUM = 4095,
	VERSION_MAXIMUM = 255,
	ARCHITECTURE_MAXIMUM = 16,
	RESOLVED_PATH_SIZE = 1024,
	MAGIC_SIZE = 4,
	// Links are restricted besides: a sealed link that leads out of the
	// bundle would let content nobody signed stand in for a resource.
	VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate |
	    kSecCSRestrictSymlinks,
};

static const uint32_t MH_MAGIC_64 = 0xfeedfacf;
static const uint32_t MH_CIGAM_64 = 0xcffaedfe;
static const uint32_t FAT_MAGIC = 0xcafebabe;
static const uint32_t FAT_CIGAM = 0xbebafeca;
static const uint32_t FAT_MAGIC_64 = 0xcafebabf;
static const uint32_t FAT_CIGAM_64 = 0xbfbafeca;

static const char ARGUMENTS_MESSAGE[] = "Expected bundle path, signature requirement, version and architecture";
static const char ALLOCATION_MESSAGE[] = "Cannot allocate bundle verification";
static const char START_MESSAGE[] = "Cannot start macOS bundle verification";
static const char REJECTION_MESSAGE[] =
    "The macOS update does not match the required signed application, version or architecture.";
#define APPLICATION_PACKAGE_TYPE "APPL"

static const char RESOURCE_NAME[] = "Mac application verification";
static const char ARCHITECTURE_ARM64[] = "arm64";
static const char ARCHITECTURE_X86_64[] = "x86_64";

struct verification {
	napi_async_work work;
	napi_deferred deferred;
	char *bundle_path;
	char *requirement;
	char *version;
	char *architecture;
	int32_t result;
};

/* Everything corvantis_verify_mac_bundle creates, released in one place. */
struct verification_objects {
	int bundle;
	CFStringRef requirement_text;
	CFStringRef version;
	CFStringRef architecture;
	CFDictionaryRef attributes;
	SecRequirementRef requirement;
	SecStaticCodeRef code;
	CFDictionaryRef information;
};

static int
string_matches(CFTypeRef a, CFTypeRef b)
{
	if (a == NULL || b == NULL)
		return 0;
	if (CFGetTypeID(a) != CFStringGetTypeID() || CFGetTypeID(b) != CFStringGetTypeID())
		return 0;
	return CFEqual(a, b);
}

/* One positioned read: the descriptor shares its offset with the one the
 * validation holds. */
static int
read_magic(int fd, uint32_t *magic)
{
	unsigned char bytes[MAGIC_SIZE];
	ssize_t got;
	do
		got = pread(fd, bytes, sizeof bytes, 0);
	while (got < 0 && errno == EINTR);
	if (got != (ssize_t)sizeof bytes)
		return 0;
	memcpy(magic, bytes, sizeof *magic);
	return 1;
}

/* The main executable must be a regular 64-bit Mach-O or universal file;
 * 32-bit thin files cannot run here. It is the file the validation read,
 * taken from the static code, not the one that holds its name now: a file
 * exchanged after the validation is never the one judged. */
static int
is_mach_executable(SecStaticCodeRef code)
{
	static const uint32_t accepted[] = { MH_MAGIC_64, MH_CIGAM_64, FAT_MAGIC, FAT_CIGAM, FAT_MAGIC_64, FAT_CIGAM_64 };
	struct stat status;
	uint32_t magic = 0;
	int fd = -1, ok = 0;

	if (SecStaticCodeCopyMainExecutableDescriptor(code, &fd) != errSecSuccess)
		return 0;
	if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && read_magic(fd, &magic))
		for (size_t i = 0; i < COUNT_OF(accepted); i++)
			ok = ok || magic == accepted[i];
	close(fd);
	return ok;
}

static int
same_directory(const char *path, const struct stat *expected)
{
	struct stat status;
	return lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && same_identity(&status, expected);
}

static int
open_bundle(const char *bundle_path, char *resolved, struct verification_objects *objects, struct stat *held)
{
	struct stat named;
	if (lstat(bundle_path, &named) != 0 || !S_ISDIR(named.st_mode))
		return 0;
	if (!resolve_path(bundle_path, resolved, RESOLVED_PATH_SIZE))
		return 0;
	objects->bundle = open(resolved, DIRECTORY_OPEN_FLAGS);
	if (objects->bundle < 0 || fstat(objects->bundle, held) != 0)
		return 0;
	return held->st_dev == named.st_dev && held->st_ino == named.st_ino;
}

static int
create_inputs(const char *requirement, const char *version, const char *architecture,
    struct verification_objects *objects)
{
	const void *key = kSecCodeAttributeArchitecture;
	objects->requirement_text = CFStringCreateWithCString(kCFAllocatorDefault, requirement, kCFStringEncodingUTF8);
	objects->version = CFStringCreateWithCString(kCFAllocatorDefault, version, kCFStringEncodingUTF8);
	objects->architecture = CFStringCreateWithCString(kCFAllocatorDefault, architecture, kCFStringEncodingUTF8);
	if (objects->requirement_text == NULL || objects->version == NULL || objects->architecture == NULL)
		return 0;
	objects->attributes = CFDictionaryCreate(kCFAllocatorDefault, &key, (const void **)&objects->architecture, 1,
	    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
	return objects->attributes != NULL;
}

/* One static code object, made from the bundle descriptor for the named
 * architecture: validating it checks every architecture and nested code
 * with that one as the primary, and its signing information is what the
 * validation read. */
static int
signature_valid(struct verification_objects *objects)
{
	if (SecRequirementCreateWithString(objects->requirement_text, kSecCSDefaultFlags, &objects->requirement) != errSecSuccess)
		return 0;
	if (SecStaticCodeCreateWithDescriptor(objects->bundle, kSecCSDefaultFlags, objects->attributes, &objects->code) !=
	    errSecSuccess)
		return 0;
	if (SecStaticCodeCheckValidity(objects->code, VALIDITY_FLAGS, objects->requirement) != errSecSuccess)
		return 0;
	return SecCodeCopySigningInformation(objects->code, kSecCSDefaultFlags, &objects->information) ==
	    errSecSuccess && objects->information != NULL;
}

/* The sealed property list names the signed identifier, the version the
 * host expects and an application package. */
static int
property_list_matches(const struct verification_objects *objects)
{
	CFTypeRef list = CFDictionaryGetValue(objects->information, kSecCodeInfoPList);
	CFDictionaryRef plist;
	if (list == NULL || CFGetTypeID(list) != CFDictionaryGetTypeID())
		return 0;
	plist = (CFDictionaryRef)list;
	if (!string_matches(CFDictionaryGetValue(plist, CFSTR("CFBundleIdentifier")),
	        CFDictionaryGetValue(objects->information, kSecCodeInfoIdentifier)))
		return 0;
	if (!string_matches(CFDictionaryGetValue(plist, CFSTR("CFBundleShortVersionString")), objects->version))
		return 0;
	return string_matches(CFDictionaryGetValue(plist, CFSTR("CFBundlePackageType")), CFSTR(APPLICATION_PACKAGE_TYPE));
}

static void
release_objects(struct verification_objects *objects)
{
	CFTypeRef made[] = {
		objects->requirement_text, objects->version, objects->architecture, objects->attributes,
		objects->requirement, objects->code, objects->information,
	};
	for (size_t i = 0; i < COUNT_OF(made); i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	if (objects->bundle >= 0)
		close(objects->bundle);
}

static int
valid_inputs(const char *bundle_path, const char *requirement, const char *version, const char *architecture)
{
	if (bundle_path == NULL || requirement == NULL || version == NULL || architecture == NULL)
		return 0;
	if (bundle_path[0] != '/' || requirement[0] == '\0' || version[0] == '\0')
		return 0;
	return strcmp(architecture, ARCHITECTURE_ARM64) == 0 || strcmp(architecture, ARCHITECTURE_X86_64) == 0;
}

/* The final looks catch a bundle directory swapped for another while the
 * validation ran: both names must still lead to the directory held open,
 * so that the caller, who goes on by name, finds the one that passed. */
CORVANTIS_EXPORT int
corvantis_verify_mac_bundle(const char *bundle_path, const char *requirement, const char *version,
    const char *architecture)
{
	struct verification_objects objects;
	char resolved[RESOLVED_PATH_SIZE];
	struct stat held;
	int result = 0;

	memset(&objects, 0, sizeof objects);
	objects.bundle = -1;
	if (!valid_inputs(bundle_path, requirement, version, architecture))
		return 0;
	if (!open_bundle(bundle_path, resolved, &objects, &held))
		goto done;
	if (!create_inputs(requirement, version, architecture, &objects))
		goto done;
	if (!signature_valid(&objects) || !property_list_matches(&objects))
		goto done;
	if (!is_mach_executable(objects.code))
		goto done;
	result = same_directory(resolved, &held) && same_directory(bundle_path, &held);
done:
	release_objects(&objects);
	return result;
}

static void
execute(napi_env, void *data)
{
	struct verification *record = (struct verification *)data;
	record->result = corvantis_verify_mac_bundle(record->bundle_path, record->requirement, record->version,
	    record->architecture);
}

static void
free_record(struct verification *record)
{
	free(record->bundle_path);
	free(record->requirement);
	free(record->version);
	free(record->architecture);
	free(record);
}

static void
completed(napi_env env, napi_status status, void *data)
{
	struct verification *record = (struct verification *)data;
	napi_value value = NULL;
	if (status == napi_ok && record->result != 0) {
		napi_get_undefined(env, &value);
		napi_resolve_deferred(env, record->deferred, value);
	} else {
		reject_with_failure(env, record->deferred, REJECTION_MESSAGE);
	}
	napi_delete_async_work(env, record->work);
	free_record(record);
}

static int
copy_arguments(napi_env env, const napi_value *arguments, struct verification *record)
{
	record->bundle_path = string_argument_copy(env, arguments[0], 1, BUNDLE_PATH_MAXIMUM, NULL);
	if (record->bundle_path == NULL)
		return 0;
	record->requirement = string_argument_copy(env, arguments[1], 1, REQUIREMENT_MAXIMUM, NULL);
	if (record->requirement == NULL)
		return 0;
	record->version = string_argument_copy(env, arguments[2], 1, VERSION_MAXIMUM, NULL);
	if (record->version == NULL)
		return 0;
	record->architecture = string_argument_copy(env, arguments[3], 1, ARCHITECTURE_MAXIMUM, NULL);
	return record->architecture != NULL;
}

/* A promise created before a later step failed stays unsettled and is
 * dropped: settling it would report an outcome for a check never run. */
static int
start_work(napi_env env, struct verification *record, napi_value *promise)
{
	napi_value name;
	if (napi_create_promise(env, &record->deferred, promise) != napi_ok)
		return 0;
	if (napi_create_string_utf8(env, RESOURCE_NAME, NAPI_AUTO_LENGTH, &name) != napi_ok)
		return 0;
	if (napi_create_async_work(env, NULL, name, execute, completed, record, &record->work) != napi_ok)
		return 0;
	if (napi_queue_async_work(env, record->work) != napi_ok) {
		napi_delete_async_work(env, record->work);
		return 0;
	}
	return 1;
}

static napi_value
verify(napi_env env, napi_callback_info info)
{
	napi_value arguments[ARGUMENT_COUNT];
	napi_value promise = NULL;
	struct verification *record;

	if (!arguments_exactly(env, info, ARGUMENT_COUNT, arguments))
		return throw_failure(env, ARGUMENTS_MESSAGE);
	record = (struct verification *)calloc(1, sizeof *record);
	if (record == NULL)
		return throw_failure(env, ALLOCATION_MESSAGE);
	if (!copy_arguments(env, arguments, record) || !start_work(env, record, &promise)) {
		free_record(record);
		return throw_failure(env, START_MESSAGE);
	}
	return promise;
}

const napi_property_descriptor verify_mac_bundle_function = FUNCTION_ENTRY("verifyMacBundle", verify);
