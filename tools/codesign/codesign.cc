// corvantis-codesign: checks a macOS build on a Linux release machine the
// way the update verifier will check it on the Mac (every architecture,
// nested code, strict, links kept inside the bundle), and says why when it
// does not hold.
//   corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH
// Prints one JSON object on standard output. Exit status 0 valid, 1 not
// valid, 2 a wrong command line (including a requirement that does not
// parse: nothing was checked then). --help prints the usage and exits 0.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "resolved_path.h"

enum {
	EXIT_VALID = 0,
	EXIT_INVALID = 1,
	EXIT_USAGE = 2,
	VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate |
	    kSecCSRestrictSymlinks,
};

static const char USAGE[] =
    "usage: corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH\n"
    "       corvantis-codesign --help\n"
    "\n"
    "Checks the code signature of PATH (an app, a framework, a Mach-O file, or an\n"
    "app's main executable, which stands for the app) as the update verifier does:\n"
    "every architecture, nested code, strict structure, links kept inside the bundle.\n"
    "\n"
    "  --requirement TEXT  a code requirement the code must also meet\n"
    "  --arch NAME         whose identifier, team and cdhash are printed: arm64 or\n"
    "                      x86_64. Every architecture is always verified. Without\n"
    "                      --arch, the arm64 slice's are printed, or the first\n"
    "                      slice's when there is no arm64 slice.\n"
    "\n"
    "Options may come before or after PATH. Prints one JSON object: valid, and\n"
    "either the signing fields or the reason and the first file that differs.\n"
    "Exit status: 0 valid, 1 not valid, 2 wrong command line.\n";
static const char BAD_REQUIREMENT[] = "corvantis-codesign: the requirement does not parse\n";
static const char *const ARCHITECTURES[] = { "arm64", "x86_64" };

struct options {
	const char *requirement;
	const char *architecture;
	const char *path;
	int help;
};

// What failed, named for the one who has to fix the build.
struct failure_name {
	OSStatus status;
	const char *reason;
};

static const struct failure_name failure_names[] = {
	{ errSecCSStaticCodeNotFound, "path" },
	{ errSecCSUnsigned, "unsigned" },
	{ errSecCSSignatureFailed, "signature" },
	{ errSecCSSignatureInvalid, "signature" },
	{ errSecCSReqFailed, "requirement" },
	{ errSecCSResourcesInvalid, "resources" },
	{ errSecCSBadResource, "resources" },
	{ errSecCSUnreadable, "resources" },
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
	{ errSecCSStaticCodeChanged, "code changed" },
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

/* An option's value, at most once each; 0 when it is missing or repeated. */
static int
take_value(int argc, char **argv, int *i, const char **value)
{
	if (*value != NULL || *i + 1 >= argc)
		return 0;
	*value = argv[++*i];
	return 1;
}

/* One word after verify: an option with its value, --help, or the path;
 * "--" makes the next word the path whatever it looks like. */
static int
parse_word(int argc, char **argv, int *i, struct options *options)
{
	const char *word = argv[*i];
	if (strcmp(word, "--help") == 0)
		return options->help = 1;
	if (strcmp(word, "--requirement") == 0)
		return take_value(argc, argv, i, &options->requirement);
	if (strcmp(word, "--arch") == 0)
		return take_value(argc, argv, i, &options->architecture);
	if (strcmp(word, "--") == 0) {
		if (*i + 1 >= argc)
			return 0;
		word = argv[++*i];
	} else if (word[0] == '-' && word[1] != '\0') {
		return 0;
	}
	if (options->path != NULL || word[0] == '\0')
		return 0;
	options->path = word;
	return 1;
}

static int
parse_options(int argc, char **argv, struct options *options)
{
	memset(options, 0, sizeof *options);
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		return options->help = 1;
	if (argc < 3 || strcmp(argv[1], "verify") != 0)
		return 0;
	for (int i = 2; i < argc; i++)
		if (!parse_word(argc, argv, &i, options))
			return 0;
	if (options->help)
		return 1;
	if (options->path == NULL)
		return 0;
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

// The architectures, in the order of ARCHITECTURES, of the slices the
// validation of code read: nothing is opened again to list them.
static void
print_architectures(SecStaticCodeRef code)
{
	CFArrayRef validated = NULL;
	int first = 1;

	printf("[");
	if (SecStaticCodeCopyValidatedArchitectures(code, &validated) == errSecSuccess) {
		for (size_t i = 0; i < sizeof ARCHITECTURES / sizeof ARCHITECTURES[0]; i++) {
			CFStringRef name = CFStringCreateWithCString(NULL, ARCHITECTURES[i], kCFStringEncodingUTF8);
			int present = 0;
			for (CFIndex k = 0; name != NULL && k < CFArrayGetCount(validated); k++)
				present = present || CFEqual(CFArrayGetValueAtIndex(validated, k), name);
			if (name != NULL)
				CFRelease(name);
			if (!present)
				continue;
			printf("%s", first ? "" : ",");
			print_json_string(ARCHITECTURES[i]);
			first = 0;
		}
		CFRelease(validated);
	}
	printf("]");
}

static void
print_valid(SecStaticCodeRef code, CFDictionaryRef information)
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
	print_architectures(code);
	printf(",\"version\":");
	print_string_value(version);
	printf("}\n");
}

static int
invalid_with(const char *reason, const char *detail)
{
	printf("{\"valid\":false,\"reason\":");
	print_json_string(reason);
	printf(",\"detail\":");
	if (detail != NULL)
		print_json_string(detail);
	else
		printf("null");
	printf("}\n");
	return EXIT_INVALID;
}

static int
invalid(const char *reason)
{
	return invalid_with(reason, NULL);
}

// The path under key in the error's details: the first URL of an array,
// or the URL itself; 1 with the path in buffer.
static int
detail_path(CFDictionaryRef details, CFStringRef key, char *buffer, size_t size)
{
	CFTypeRef value = CFDictionaryGetValue(details, key);
	if (value != NULL && CFGetTypeID(value) == CFArrayGetTypeID() && CFArrayGetCount((CFArrayRef)value) > 0)
		value = CFArrayGetValueAtIndex((CFArrayRef)value, 0);
	return value != NULL && CFGetTypeID(value) == CFURLGetTypeID() &&
	    CFURLGetFileSystemRepresentation((CFURLRef)value, 1, (uint8_t *)buffer, (CFIndex)size);
}

// The first file that differs, as codesign says it ("file modified:
// PATH"), or the code or link that failed ("nested code: PATH"); NULL
// when the error names none.
static char *
failure_detail(CFErrorRef error, const char *reason)
{
	static const struct { const char *what; int is_resource; } kinds[] = {
		{ "file modified", 1 }, { "file added", 1 }, { "file missing", 1 }, { NULL, 0 },
	};
	const CFStringRef keys[] = { kSecCFErrorResourceAltered, kSecCFErrorResourceAdded, kSecCFErrorResourceMissing,
		kSecCFErrorPath };
	CFDictionaryRef details;
	char path[PATH_MAX], *detail = NULL;
	if (error == NULL || (details = CFErrorCopyUserInfo(error)) == NULL)
		return NULL;
	for (size_t i = 0; detail == NULL && i < sizeof keys / sizeof keys[0]; i++)
		if (detail_path(details, keys[i], path, sizeof path) &&
		    asprintf(&detail, "%s: %s", kinds[i].is_resource ? kinds[i].what : reason, path) < 0)
			detail = NULL;
	CFRelease(details);
	return detail;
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
// architecture asked for (or the default one) from the same code object:
// the fields printed are those of the code that was validated.
static int
verify(const struct options *options, SecRequirementRef requirement)
{
	char resolved[PATH_MAX];
	CFURLRef url;
	CFDictionaryRef attributes = NULL, information = NULL;
	SecStaticCodeRef code = NULL;
	CFErrorRef error = NULL;
	OSStatus status;
	char *detail;
	int result;

	if (!resolve_path(options->path, resolved, sizeof resolved))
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
		status = SecStaticCodeCheckValidityWithErrors(code, VALIDITY_FLAGS, requirement, &error);
	if (status == errSecSuccess)
		status = SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information);
	if (status != errSecSuccess) {
		detail = failure_detail(error, failure_reason(status));
		result = invalid_with(failure_reason(status), detail);
		free(detail);
	} else {
		print_valid(code, information);
		result = EXIT_VALID;
	}
	CFTypeRef made[] = { url, attributes, information, code, error };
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
	if (options.help) {
		fputs(USAGE, stdout);
		return fflush(stdout) == 0 ? EXIT_VALID : EXIT_USAGE;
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
