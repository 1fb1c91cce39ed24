/*
 * The CoreFoundation subset that signature checking and its callers use:
 * reference-counted strings, URLs, data, numbers, booleans, arrays,
 * dictionaries and errors, with property lists (XML and binary) read by libplist.
 * Objects are immutable once created and safe to share between threads.
 */
#ifndef CORVANTIS_COREFOUNDATION_H
#define CORVANTIS_COREFOUNDATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void *CFTypeRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef unsigned char Boolean;
typedef uint32_t CFStringEncoding;
typedef int32_t OSStatus;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFURL *CFURLRef;
typedef const struct __CFData *CFDataRef;
typedef const struct __CFNumber *CFNumberRef;
typedef const struct __CFBoolean *CFBooleanRef;
typedef const struct __CFArray *CFArrayRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __CFError *CFErrorRef;

#define kCFAllocatorDefault ((CFAllocatorRef)NULL)
enum { kCFStringEncodingUTF8 = 0x08000100 };
typedef enum { kCFNumberSInt64Type = 4, kCFNumberDoubleType = 13 } CFNumberType;

/* Only the standard CF-type callbacks exist: keys and values are retained. */
typedef struct { int retains; } CFDictionaryKeyCallBacks;
typedef struct { int retains; } CFDictionaryValueCallBacks;
typedef struct { int retains; } CFArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFTypeID CFStringGetTypeID(void);
CFTypeID CFURLGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFErrorGetTypeID(void);

/* Strings hold UTF-8; invalid UTF-8 is refused (NULL). */
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length,
    CFStringEncoding encoding, Boolean external);
CFIndex CFStringGetLength(CFStringRef string);
Boolean CFStringGetCString(CFStringRef string, char *buffer, CFIndex size, CFStringEncoding encoding);
/* The UTF-8 bytes themselves (not in CoreFoundation's public interface, but
 * every caller here wants them without a copy). */
const char *CFStringGetUTF8Bytes(CFStringRef string, size_t *length);
/* Constant strings live for the whole process. */
CFStringRef __CFStringMakeConstantString(const char *text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const uint8_t *path,
    CFIndex length, Boolean is_directory);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolve_against_base, uint8_t *buffer,
    CFIndex size);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const uint8_t *CFDataGetBytePtr(CFDataRef data);

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void *value);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *value);

Boolean CFBooleanGetValue(CFBooleanRef boolean);

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex count,
    const CFArrayCallBacks *callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
    CFIndex count, const CFDictionaryKeyCallBacks *key_callbacks,
    const CFDictionaryValueCallBacks *value_callbacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
const void *CFDictionaryGetValue(CFDictionaryRef dictionary, const void *key);
/* Keys and values in insertion order, each array of count entries. */
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void **keys, const void **values);

/* Errors: a domain, a code and a dictionary of details (which may be
 * NULL; CFErrorCopyUserInfo then gives an empty dictionary). */
extern const CFStringRef kCFErrorDomainOSStatus;
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFStringRef domain, CFIndex code, CFDictionaryRef user_info);
CFStringRef CFErrorGetDomain(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error);

/* A property list (XML or binary) read into CF objects; NULL if it does
 * not parse. Owned by the caller. */
CFTypeRef CFPropertyListCreateWithBytes(const uint8_t *bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
