// corvantis-codesign: checks a macOS build on a Linux release machine the
// way the update verifier will check it on the Mac (every architecture,
// nested code, strict), and says why when it does not hold.
//   corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH
// Prints one JSON object on standard output. Exit status 0 valid, 1 not
// valid, 2 a wrong command line (including a requirement that does not
// parse: nothing was checked then).
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

enum {
	EXIT_VALID = 0,
	EXIT_INVALID = 1,
	EXIT_USAGE = 2,
	VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate,
};

static const char USAGE[] = "usage: corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH\n";
static const char BAD_REQUIREMENT[] = "corvantis-codesign: the requirement does not parse\n";
static const char *const ARCHITECTURES[] = { "arm64", "x86_64" };

struct options {
	const char *requirement;
	const char *architecture;
	const char *path;
};

// What failed, named for the one who has to fix the build.
struct failure_name {
	OSStatus status;
	const char *reason;
};

static const struct failure_name failure_names[] = {
	{ errSecCSStaticCodeNotFound, "path" },
	{ errSecCSUnreadable, "path" },
	{ errSecCSUnsigned, "unsigned" },
	{ errSecCSSignatureFailed, "signature" },
	{ errSecCSSignatureInvalid, "signature" },
	{ errSecCSSignatureUnsupported, "signature format" },
	{ errSecCSUnsupportedDigestAlgorithm, "signature format" },
	{ errSecCSBadTeamIdentifier, "team identifier" },
	{ errSecCSReqFailed, "requirement" },
	{ errSecCSResourcesInvalid, "resources" },
	{ errSecCSBadResource, "resources" },
	{ errSecCSWeakResourceEnvelope, "resource envelope" },
	{ errSecCSWeakResourceRules, "resource rules" },
	{ errSecCSBadNestedCode, "nested code" },
	{ errSecCSBadBundleFormat, "bundle format" },
	{ errSecCSAmbiguousBundleFormat, "bundle format" },
	{ errSecCSBadMainExecutable, "main executable" },
	{ errSecCSNoMainExecutable, "main executable" },
	{ errSecCSInfoPlistFailed, "info plist" },
	{ errSecCSUnsealedAppRoot, "bundle root" },
	{ errSecCSUnsealedFrameworkRoot, "framework root" },
	{ errSecCSBadFrameworkVersion, "framework version" },
	{ errSecCSRegularFile, "regular file" },
	{ errSecCSDSStoreSymlink, "symbolic link" },
	{ errSecCSInvalidSymlink, "symbolic link" },
};

static const char *
failure_reason(OSStatus status)
{
	for (size_t i = 0; i < sizeof failure_names / sizeof failure_names[0]; i++)
		if (failure_names[i].status == status)
			return failure_names[i].reason;
	return "validation";
}

static int
known_architecture(const char *name)
{
	for (size_t i = 0; i < sizeof ARCHITECTURES / sizeof ARCHITECTURES[0]; i++)
		if (strcmp(name, ARCHITECTURES[i]) == 0)
			return 1;
	return 0;
}

static int
parse_options(int argc, char **argv, struct options *options)
{
	int i = 2;

	memset(options, 0, sizeof *options);
	if (argc < 3 || strcmp(argv[1], "verify") != 0)
		return 0;
	for (; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--requirement") == 0 && options->requirement == NULL)
			options->requirement = argv[i + 1];
		else if (strcmp(argv[i], "--arch") == 0 && options->architecture == NULL)
			options->architecture = argv[i + 1];
		else
			break;
	}
	if (i != argc - 1 || argv[i][0] == '\0')
		return 0;
	options->path = argv[i];
	return options->architecture == NULL || known_architecture(options->architecture);
}

static void
print_json_string(const char *text)
{
	putchar('"');
	for (const unsigned char *s = (const unsigned char *)text; *s != '\0'; s++) {
		if (*s == '"' || *s == '\\')
			printf("\\%c", *s);
		else if (*s < 0x20 || *s == 0x7f)
			printf("\\u%04x", *s);
		else
			putchar(*s);
	}
	putchar('"');
}

static void
print_string_value(CFTypeRef value)
{
	const char *text = NULL;

	if (value != NULL && CFGetTypeID(value) == CFStringGetTypeID())
		text = CFStringGetUTF8Bytes((CFStringRef)value, NULL);
	if (text != NULL)
		print_json_string(text);
	else
		printf("null");
}

static void
print_hex_value(CFTypeRef value)
{
	if (value == NULL || CFGetTypeID(value) != CFDataGetTypeID()) {
		printf("null");
		return;
	}
	putchar('"');
	for (CFIndex i = 0; i < CFDataGetLength((CFDataRef)value); i++)
		printf("%02x", CFDataGetBytePtr((CFDataRef)value)[i]);
	putchar('"');
}

static CFDictionaryRef
architecture_attributes(const char *name)
{
	const void *key = kSecCodeAttributeArchitecture;
	CFStringRef architecture = CFStringCreateWithCString(NULL, name, kCFStringEncodingUTF8);
	CFDictionaryRef attributes;

	if (architecture == NULL)
		return NULL;
	attributes = CFDictionaryCreate(NULL, &key, (const void **)&architecture, 1,
	    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
	CFRelease(architecture);
	return attributes;
}

// The signing information of one architecture, or of the default slice
// when name is NULL; NULL when there is no such slice.
static CFDictionaryRef
signing_information(CFURLRef url, const char *name)
{
	CFDictionaryRef attributes = name ? architecture_attributes(name) : NULL;
	SecStaticCodeRef code = NULL;
	CFDictionaryRef information = NULL;

	if (name != NULL && attributes == NULL)
		return NULL;
	if (SecStaticCodeCreateWithPathAndAttributes(url, kSecCSDefaultFlags, attributes, &code) == errSecSuccess &&
	    SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess)
		information = NULL;
	if (code != NULL)
		CFRelease(code);
	if (attributes != NULL)
		CFRelease(attributes);
	return information;
}

static void
print_architectures(CFURLRef url)
{
	int first = 1;

	printf("[");
	for (size_t i = 0; i < sizeof ARCHITECTURES / sizeof ARCHITECTURES[0]; i++) {
		CFDictionaryRef information = signing_information(url, ARCHITECTURES[i]);
		if (information == NULL)
			continue;
		CFRelease(information);
		printf("%s", first ? "" : ",");
		print_json_string(ARCHITECTURES[i]);
		first = 0;
	}
	printf("]");
}

static void
print_valid(CFURLRef url, CFDictionaryRef information)
{
	CFTypeRef info = CFDictionaryGetValue(information, kSecCodeInfoPList);
	CFTypeRef version = NULL;

	if (info != NULL && CFGetTypeID(info) == CFDictionaryGetTypeID())
		version = CFDictionaryGetValue((CFDictionaryRef)info, CFSTR("CFBundleShortVersionString"));
	printf("{\"valid\":true,\"identifier\":");
	print_string_value(CFDictionaryGetValue(information, kSecCodeInfoIdentifier));
	printf(",\"teamIdentifier\":");
	print_string_value(CFDictionaryGetValue(information, kSecCodeInfoTeamIdentifier));
	printf(",\"cdhash\":");
	print_hex_value(CFDictionaryGetValue(information, kSecCodeInfoUnique));
	printf(",\"architectures\":");
	print_architectures(url);
	printf(",\"version\":");
	print_string_value(version);
	printf("}\n");
}

static int
invalid(const char *reason)
{
	printf("{\"valid\":false,\"reason\":");
	print_json_string(reason);
	printf("}\n");
	return EXIT_INVALID;
}

static int
parse_requirement(const char *text, SecRequirementRef *requirement)
{
	CFStringRef string;
	OSStatus status;

	*requirement = NULL;
	if (text == NULL)
		return 1;
	string = CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8);
	if (string == NULL)
		return 0;
	status = SecRequirementCreateWithString(string, kSecCSDefaultFlags, requirement);
	CFRelease(string);
	return status == errSecSuccess;
}

// Validity with the update verifier's flags, then the information of the
// architecture asked for (or the default one).
static int
verify(const struct options *options, SecRequirementRef requirement)
{
	char resolved[PATH_MAX];
	CFURLRef url;
	CFDictionaryRef attributes = NULL, information = NULL;
	SecStaticCodeRef code = NULL;
	OSStatus status;
	int result;

	if (realpath(options->path, resolved) == NULL)
		return invalid("path");
	url = CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)resolved, (CFIndex)strlen(resolved), 0);
	if (url == NULL)
		return invalid("path");
	if (options->architecture != NULL && (attributes = architecture_attributes(options->architecture)) == NULL) {
		CFRelease(url);
		return invalid("validation");
	}
	status = SecStaticCodeCreateWithPathAndAttributes(url, kSecCSDefaultFlags, attributes, &code);
	if (status == errSecSuccess)
		status = SecStaticCodeCheckValidity(code, VALIDITY_FLAGS, requirement);
	if (status == errSecSuccess)
		information = signing_information(url, options->architecture);
	if (status != errSecSuccess)
		result = invalid(failure_reason(status));
	else if (information == NULL)
		result = invalid("signing information");
	else {
		print_valid(url, information);
		result = EXIT_VALID;
	}
	CFTypeRef made[] = { url, attributes, information, code };
	for (size_t i = 0; i < sizeof made / sizeof made[0]; i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	return result;
}

int
main(int argc, char **argv)
{
	struct options options;
	SecRequirementRef requirement = NULL;
	int result;

	if (!parse_options(argc, argv, &options)) {
		fputs(USAGE, stderr);
		return EXIT_USAGE;
	}
	if (!parse_requirement(options.requirement, &requirement)) {
		fputs(BAD_REQUIREMENT, stderr);
		return EXIT_USAGE;
	}
	result = verify(&options, requirement);
	if (requirement != NULL)
		CFRelease(requirement);
	if (fflush(stdout) != 0)
		return EXIT_INVALID;
	return result;
}
