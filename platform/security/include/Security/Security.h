/*
 * Static code checking of Apple code signatures, under the Security
 * framework's names: requirements from text, static code objects for an
 * app bundle (optionally one architecture of it), validity checks and
 * signing information. Signing information read after a successful
 * validity check is what that check validated.
 */
#ifndef CORVANTIS_SECURITY_H
#define CORVANTIS_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t SecCSFlags;
typedef const struct __SecRequirement *SecRequirementRef;
typedef const struct __SecCode *SecStaticCodeRef;
typedef SecStaticCodeRef SecCodeRef;

enum {
	kSecCSDefaultFlags = 0,
	kSecCSCheckAllArchitectures = 1u << 0,
	kSecCSDoNotValidateExecutable = 1u << 1,
	kSecCSDoNotValidateResources = 1u << 2,
	kSecCSCheckNestedCode = 1u << 3,
	kSecCSStrictValidate = 1u << 4,
	kSecCSRestrictSymlinks = 1u << 7,
	kSecCSRestrictToAppLike = 1u << 8,
	kSecCSSigningInformation = 1u << 1,
};

enum {
	errSecSuccess = 0,
	errSecParam = -50,
	errSecAllocate = -108,
	errSecCSUnimplemented = -67072,
	errSecCSInvalidObjectRef = -67071,
	errSecCSInvalidFlags = -67070,
	errSecCSObjectRequired = -67069,
	errSecCSStaticCodeNotFound = -67068,
	errSecCSUnsigned = -67062,
	errSecCSSignatureFailed = -67061,
	errSecCSUnreadable = -67060,
	errSecCSSignatureUnsupported = -67059,
	errSecCSBadResource = -67054,
	errSecCSResourcesInvalid = -67055,
	errSecCSReqInvalid = -67052,
	errSecCSReqUnsupported = -67051,
	errSecCSReqFailed = -67050,
	errSecCSSignatureInvalid = -67045,
	errSecCSBadBundleFormat = -67028,
	errSecCSStaticCodeChanged = -67034,
	errSecCSBadNestedCode = -67021,
	errSecCSInfoPlistFailed = -67030,
	errSecCSBadObjectFormat = -67049,
	errSecCSDbCorrupt = -67024,
	errSecCSNoMainExecutable = -67029,
	errSecCSFileHardQuarantined = -67026,
	errSecCSDSStoreSymlink = -67012,
	errSecCSAmbiguousBundleFormat = -67011,
	errSecCSBadMainExecutable = -67010,
	errSecCSBadFrameworkVersion = -67009,
	errSecCSUnsealedFrameworkRoot = -67008,
	errSecCSWeakResourceEnvelope = -67007,
	errSecCSWeakResourceRules = -67013,
	errSecCSUnsealedAppRoot = -67014,
	errSecCSRegularFile = -67015,
	errSecCSBadTeamIdentifier = -66997,
	errSecCSInvalidSymlink = -67003,
	errSecCSUnsupportedDigestAlgorithm = -67066,
};

extern const CFStringRef kSecCodeAttributeArchitecture;
extern const CFStringRef kSecCodeAttributeSubarchitecture;
extern const CFStringRef kSecCodeInfoPList;
extern const CFStringRef kSecCodeInfoIdentifier;
extern const CFStringRef kSecCodeInfoMainExecutable;
extern const CFStringRef kSecCodeInfoUnique;
extern const CFStringRef kSecCodeInfoTeamIdentifier;
extern const CFStringRef kSecCodeInfoFlags;
extern const CFStringRef kSecCodeInfoFormat;
/* Keys of a validity error's details: arrays of the URLs of files that
 * differ from the seal (the first one found), or the URL of the code or
 * link that failed. */
extern const CFStringRef kSecCFErrorResourceAltered;
extern const CFStringRef kSecCFErrorResourceAdded;
extern const CFStringRef kSecCFErrorResourceMissing;
extern const CFStringRef kSecCFErrorPath;

CFTypeID SecRequirementGetTypeID(void);
CFTypeID SecStaticCodeGetTypeID(void);

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags, SecRequirementRef *requirement);
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef *code);
OSStatus SecStaticCodeCreateWithPathAndAttributes(CFURLRef path, SecCSFlags flags,
    CFDictionaryRef attributes, SecStaticCodeRef *code);
/* Static code for the bundle or file open at root (a directory or a
 * regular file, which the code keeps a duplicate of): every part is read
 * beneath that descriptor, never by a path. The signing information's
 * main executable is then a URL relative to root. */
OSStatus SecStaticCodeCreateWithDescriptor(int root, SecCSFlags flags, CFDictionaryRef attributes,
    SecStaticCodeRef *code);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef requirement);
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags, SecRequirementRef requirement,
    CFErrorRef *errors);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags, CFDictionaryRef *information);
/* A new descriptor (close-on-exec) of the main executable that the last
 * validity check of code read and passed: the very file validated, for a
 * caller that reads more of it, never the file that holds its name now.
 * errSecCSStaticCodeChanged when that check did not pass. */
OSStatus SecStaticCodeCopyMainExecutableDescriptor(SecStaticCodeRef code, int *descriptor);
/* The names ("arm64", "x86_64") of the architectures whose slices the last
 * validity check of code validated and passed, once each, in the file's
 * order; other architectures are left out. errSecCSStaticCodeChanged when
 * that check did not pass. */
OSStatus SecStaticCodeCopyValidatedArchitectures(SecStaticCodeRef code, CFArrayRef *architectures);

#ifdef __cplusplus
}
#endif

#endif
