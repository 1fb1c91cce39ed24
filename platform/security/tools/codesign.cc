// corvantis-codesign: checks a macOS app bundle or Mach-O file with the
// same flags as the update verifier and prints one JSON object.
//   corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH
// Exit status 0 valid, 1 not valid, 2 a wrong command line.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Security/Security.h>

// Checks a code signature from the command line and prints the outcome as one line of JSON. The
// path is resolved to an absolute path, an optional requirement text is compiled, and an optional
// architecture becomes an attributes dictionary for creating the static code object. The code is
// then checked with all architectures, nested code and strict validation. On success its signing
// information yields the identifier, the cdhash and the bundle version. Any failure prints a
// reason word with the OSStatus. Every Core Foundation object created is released at one exit
// label.
enum {
	EXIT_VALID = 0,
	EXIT_INVALID = 1,
	EXIT_USAGE = 2,
	VALIDITY_FLAGS = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate,
};

struct options {
	const char *requirement;
	const char *architecture;
	const char *path;
};

static int
parse_options(int argc, char **argv, struct options *options)
{
	// Options come in name-value pairs starting at argv[2].
	int i = 2;
	memset(options, 0, sizeof *options);
	if (argc < 3 || strcmp(argv[1], "verify") != 0)
		return 0;
	// The loop stops at the first word that is not a known option, and a repeated option keeps its
	// last value.
	for (; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--requirement") == 0)
			options->requirement = argv[i + 1];
		else if (strcmp(argv[i], "--arch") == 0)
			options->architecture = argv[i + 1];
		else
			break;
	}
	// The path must be the very last word: for "verify --arch arm64 App.app" i ends at 4 ==
	// argc-1, while "verify App.app extra" breaks at i=2 != 3 and is refused.
	if (i != argc - 1)
		return 0;
	options->path = argv[i];
	// A missing --arch is accepted; any name other than these two is a usage error.
	return options->architecture == NULL || strcmp(options->architecture, "arm64") == 0 ||
	    strcmp(options->architecture, "x86_64") == 0;
}

static void
print_json_string(const char *text)
{
	putchar('"');
	for (const unsigned char *s = (const unsigned char *)text; *s != '\0'; s++) {
		if (*s == '"' || *s == '\\')
			printf("\\%c", *s);
		else if (*s < 0x20)
			printf("\\u%04x", *s);
		else
			putchar(*s);
	}
	putchar('"');
}

static void
print_valid(CFDictionaryRef information)
{
	CFTypeRef identifier = CFDictionaryGetValue(information, kSecCodeInfoIdentifier);
	CFTypeRef unique = CFDictionaryGetValue(information, kSecCodeInfoUnique);
	CFTypeRef info = CFDictionaryGetValue(information, kSecCodeInfoPList);
	// The version is read only when the signing information carries an Info.plist dictionary.
	CFTypeRef version = info == NULL ? NULL : CFDictionaryGetValue((CFDictionaryRef)info, CFSTR("CFBundleShortVersionString"));
	printf("{\"valid\":true,\"identifier\":");
	if (identifier != NULL && CFGetTypeID(identifier) == CFStringGetTypeID())
		print_json_string(CFStringGetUTF8Bytes((CFStringRef)identifier, NULL));
	else
		printf("null");
	printf(",\"cdhash\":");
	// The cdhash prints as lowercase hex, two digits per byte.
	if (unique != NULL && CFGetTypeID(unique) == CFDataGetTypeID()) {
		putchar('"');
		for (CFIndex i = 0; i < CFDataGetLength((CFDataRef)unique); i++)
			printf("%02x", CFDataGetBytePtr((CFDataRef)unique)[i]);
		putchar('"');
	} else {
		printf("null");
	}
	printf(",\"version\":");
	if (version != NULL && CFGetTypeID(version) == CFStringGetTypeID())
		print_json_string(CFStringGetUTF8Bytes((CFStringRef)version, NULL));
	else
		printf("null");
	printf("}\n");
}

static int
invalid(const char *reason, OSStatus status)
{
	// The reason is printed without escaping; every caller passes a fixed word.
	printf("{\"valid\":false,\"reason\":\"%s\",\"status\":%d}\n", reason, (int)status);
	return EXIT_INVALID;
}

int
main(int argc, char **argv)
{
	struct options options;
	char resolved[PATH_MAX];
	CFURLRef url = NULL;
	CFStringRef text = NULL, architecture = NULL;
	CFDictionaryRef attributes = NULL, information = NULL;
	SecRequirementRef requirement = NULL;
	SecStaticCodeRef code = NULL, slice = NULL;
	OSStatus status;
	int result = EXIT_INVALID;

	if (!parse_options(argc, argv, &options)) {
		fprintf(stderr, "usage: corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH\n");
		return EXIT_USAGE;
	}
	// This fails before any object exists, so it can return directly without the cleanup label.
	if (realpath(options.path, resolved) == NULL)
		return invalid("path", errSecCSStaticCodeNotFound);
	url = CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)resolved, (CFIndex)strlen(resolved), 0);
	if (options.requirement != NULL) {
		text = CFStringCreateWithCString(NULL, options.requirement, kCFStringEncodingUTF8);
		status = SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement);
		if (status != errSecSuccess) {
			result = invalid("requirement", status);
			goto done;
		}
	}
	if (options.architecture != NULL) {
		const void *key = kSecCodeAttributeArchitecture;
		architecture = CFStringCreateWithCString(NULL, options.architecture, kCFStringEncodingUTF8);
		attributes = CFDictionaryCreate(NULL, &key, (const void **)&architecture, 1,
		    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
	}
	// With no --arch the attributes are NULL and the default slice is used.
	status = SecStaticCodeCreateWithPathAndAttributes(url, kSecCSDefaultFlags, attributes, &code);
	// Validity is checked only if the code object was created; both failures are reported as
	// "validity".
	if (status == errSecSuccess)
		status = SecStaticCodeCheckValidity(code, VALIDITY_FLAGS, requirement);
	if (status != errSecSuccess) {
		result = invalid("validity", status);
		goto done;
	}
	status = SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information);
	if (status != errSecSuccess) {
		result = invalid("information", status);
		goto done;
	}
	print_valid(information);
	result = EXIT_VALID;
done:
	// Each reference starts as NULL, so every goto can land here and only the objects actually
	// created get released.
	CFTypeRef made[] = { url, text, architecture, attributes, information, requirement, code, slice };
	for (size_t i = 0; i < sizeof made / sizeof made[0]; i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	return result;
}
