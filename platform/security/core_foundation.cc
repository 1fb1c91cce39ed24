// The CoreFoundation subset: immutable reference-counted objects. Counts are
// atomic because one checked bundle's objects may be released on another
// thread than the one that made them.
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "core_foundation_private.h"

// Type identifiers only need to differ from one another and from 0, because CFGetTypeID reports 0
// for NULL and every type check here compares against these constants. IMMORTAL is a reference
// count that CFRetain and CFRelease leave alone, so objects carrying it are never freed.
enum {
	TYPE_STRING = 7,
	TYPE_URL = 29,
	TYPE_DATA = 20,
	TYPE_NUMBER = 22,
	TYPE_BOOLEAN = 21,
	TYPE_ARRAY = 19,
	TYPE_DICTIONARY = 18,
	TYPE_ERROR = 36,
	IMMORTAL = -1,
};

// Every object type begins with struct cf_object, so a reference can be cast between the shared
// header and its own struct. Strings and URLs also keep a NUL after their length bytes.
struct __CFString { struct cf_object base; size_t length; char *bytes; };
struct __CFURL { struct cf_object base; size_t length; char *path; int is_directory; };
struct __CFData { struct cf_object base; size_t length; uint8_t *bytes; };
struct __CFNumber { struct cf_object base; int is_double; int64_t integer; double real; };
struct __CFBoolean { struct cf_object base; int value; };
struct __CFArray { struct cf_object base; size_t count; CFTypeRef *values; };
struct __CFDictionary { struct cf_object base; size_t count; CFTypeRef *keys; CFTypeRef *values; };
struct __CFError { struct cf_object base; CFStringRef domain; CFIndex code; CFDictionaryRef info; };

// The callbacks passed to the creators are ignored. Arrays and dictionaries always retain their
// elements whatever is passed.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = { 1 };
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = { 1 };
const CFArrayCallBacks kCFTypeArrayCallBacks = { 1 };

// Shared boolean objects are static and immortal, so releasing kCFBooleanTrue or kCFBooleanFalse
// any number of times never frees them.
static struct __CFBoolean true_object = { { TYPE_BOOLEAN, IMMORTAL, NULL }, 1 };
static struct __CFBoolean false_object = { { TYPE_BOOLEAN, IMMORTAL, NULL }, 0 };
const CFBooleanRef kCFBooleanTrue = &true_object;
const CFBooleanRef kCFBooleanFalse = &false_object;

// calloc zeroes every field past the header. The count starts at 1, which is the creator's
// reference, released with CFRelease.
void *
cf_object_create(CFTypeID type, size_t size, void (*finalize)(struct cf_object *))
{
	struct cf_object *object = (struct cf_object *)calloc(1, size);
	if (object == NULL)
		return NULL;
	object->type = type;
	object->references = 1;
	object->finalize = finalize;
	return object;
}

CFTypeRef
CFRetain(CFTypeRef value)
{
	struct cf_object *object = (struct cf_object *)value;
	// Relaxed ordering suffices for a retain because the caller already holds a reference that
	// keeps the object alive.
	if (object != NULL && object->references != IMMORTAL)
		__atomic_add_fetch(&object->references, 1, __ATOMIC_RELAXED);
	return value;
}

void
CFRelease(CFTypeRef value)
{
	struct cf_object *object = (struct cf_object *)value;
	if (object == NULL || object->references == IMMORTAL)
		return;
	// Acquire-release ordering makes other threads' writes, made before their releases, visible to
	// the one thread that brings the count to zero. Only that thread runs finalize and then frees
	// the object.
	if (__atomic_sub_fetch(&object->references, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	if (object->finalize != NULL)
		object->finalize(object);
	free(object);
}

// NULL yields 0, which matches no type constant, so CFGetTypeID(x) != TYPE_... rejects NULL too.
CFTypeID
CFGetTypeID(CFTypeRef value)
{
	return value == NULL ? 0 : ((const struct cf_object *)value)->type;
}

CFTypeID CFStringGetTypeID(void) { return TYPE_STRING; }
CFTypeID CFURLGetTypeID(void) { return TYPE_URL; }
CFTypeID CFDataGetTypeID(void) { return TYPE_DATA; }
CFTypeID CFNumberGetTypeID(void) { return TYPE_NUMBER; }
CFTypeID CFBooleanGetTypeID(void) { return TYPE_BOOLEAN; }
CFTypeID CFArrayGetTypeID(void) { return TYPE_ARRAY; }
CFTypeID CFDictionaryGetTypeID(void) { return TYPE_DICTIONARY; }
CFTypeID CFErrorGetTypeID(void) { return TYPE_ERROR; }

static int
bytes_equal(const void *a, size_t a_length, const void *b, size_t b_length)
{
	return a_length == b_length && memcmp(a, b, a_length) == 0;
}

// Arrays are equal only in the same order, element by element, recursing through CFEqual.
static int
arrays_equal(CFArrayRef a, CFArrayRef b)
{
	if (a->count != b->count)
		return 0;
	for (size_t i = 0; i < a->count; i++)
		if (!CFEqual(a->values[i], b->values[i]))
			return 0;
	return 1;
}

// Equal counts, and each key of a maps to an equal value in b. Keys are not deduplicated at
// creation, and lookup finds the first equal key.
static int
dictionaries_equal(CFDictionaryRef a, CFDictionaryRef b)
{
	if (a->count != b->count)
		return 0;
	for (size_t i = 0; i < a->count; i++) {
		const void *other = CFDictionaryGetValue(b, a->keys[i]);
		if (other == NULL || !CFEqual(a->values[i], other))
			return 0;
	}
	return 1;
}

static int
numbers_equal(CFNumberRef a, CFNumberRef b)
{
	// If either side is a real, both are compared as doubles, so 1 and 1.0 are equal.
	if (a->is_double || b->is_double) {
		double x = a->is_double ? a->real : (double)a->integer;
		double y = b->is_double ? b->real : (double)b->integer;
		return x == y;
	}
	return a->integer == b->integer;
}

Boolean
CFEqual(CFTypeRef a, CFTypeRef b)
{
	// A NULL on either side is unequal, even when both are NULL.
	if (a == NULL || b == NULL)
		return 0;
	if (a == b)
		return 1;
	if (CFGetTypeID(a) != CFGetTypeID(b))
		return 0;
	switch (CFGetTypeID(a)) {
	case TYPE_STRING:
		return bytes_equal(((CFStringRef)a)->bytes, ((CFStringRef)a)->length,
		    ((CFStringRef)b)->bytes, ((CFStringRef)b)->length);
	case TYPE_URL:
		return bytes_equal(((CFURLRef)a)->path, ((CFURLRef)a)->length,
		           ((CFURLRef)b)->path, ((CFURLRef)b)->length) &&
		    ((CFURLRef)a)->is_directory == ((CFURLRef)b)->is_directory;
	case TYPE_DATA:
		return bytes_equal(((CFDataRef)a)->bytes, ((CFDataRef)a)->length,
		    ((CFDataRef)b)->bytes, ((CFDataRef)b)->length);
	case TYPE_NUMBER:
		return numbers_equal((CFNumberRef)a, (CFNumberRef)b);
	case TYPE_BOOLEAN:
		return ((CFBooleanRef)a)->value == ((CFBooleanRef)b)->value;
	case TYPE_ARRAY:
		return arrays_equal((CFArrayRef)a, (CFArrayRef)b);
	case TYPE_DICTIONARY:
		return dictionaries_equal((CFDictionaryRef)a, (CFDictionaryRef)b);
	}
	// Errors and unknown types reach here and are equal only when both references are the same
	// object.
	return 0;
}

/* Strings */

static void
string_finalize(struct cf_object *object)
{
	free(((struct __CFString *)object)->bytes);
}

// Accepts only well-formed UTF-8 of at most four bytes per character.
static int
valid_utf8(const unsigned char *s, size_t length)
{
	size_t i = 0;
	while (i < length) {
		unsigned char c = s[i];
		size_t extra;
		uint32_t point, minimum;
		if (c < 0x80) { i++; continue; }
		if ((c & 0xe0) == 0xc0) { extra = 1; point = c & 0x1f; minimum = 0x80; }
		else if ((c & 0xf0) == 0xe0) { extra = 2; point = c & 0x0f; minimum = 0x800; }
		else if ((c & 0xf8) == 0xf0) { extra = 3; point = c & 0x07; minimum = 0x10000; }
		else return 0;
		// The lead byte and its continuation bytes must all fit. For example, E2 with two bytes
		// left gives length - i = 2 <= extra 2, so it is rejected.
		if (length - i <= extra)
			return 0;
		for (size_t k = 1; k <= extra; k++) {
			if ((s[i + k] & 0xc0) != 0x80)
				return 0;
			point = (point << 6) | (s[i + k] & 0x3f);
		}
		// Overlong forms, code points above the Unicode range, and surrogates are rejected. For
		// example, C0 80 decodes to 0, which is below the minimum 0x80.
		if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
			return 0;
		i += extra + 1;
	}
	return 1;
}

// Only UTF-8 is accepted, and invalid input yields NULL. The bytes are copied with a trailing NUL,
// so the string never points into the caller's buffer.
CFStringRef
CFStringCreateWithBytes(CFAllocatorRef, const uint8_t *bytes, CFIndex length, CFStringEncoding encoding,
    Boolean)
{
	struct __CFString *string;
	if (bytes == NULL || length < 0 || encoding != kCFStringEncodingUTF8)
		return NULL;
	if (!valid_utf8(bytes, (size_t)length))
		return NULL;
	string = (struct __CFString *)cf_object_create(TYPE_STRING, sizeof *string, string_finalize);
	if (string == NULL)
		return NULL;
	string->bytes = (char *)malloc((size_t)length + 1);
	if (string->bytes == NULL) {
		free(string);
		return NULL;
	}
	memcpy(string->bytes, bytes, (size_t)length);
	string->bytes[length] = '\0';
	string->length = (size_t)length;
	return string;
}

CFStringRef
CFStringCreateWithCString(CFAllocatorRef allocator, const char *text, CFStringEncoding encoding)
{
	if (text == NULL)
		return NULL;
	return CFStringCreateWithBytes(allocator, (const uint8_t *)text, (CFIndex)strlen(text), encoding, 0);
}

// The bytes returned are owned by the string, NUL-terminated, and valid only while the string
// lives.
const char *
CFStringGetUTF8Bytes(CFStringRef string, size_t *length)
{
	if (CFGetTypeID(string) != TYPE_STRING)
		return NULL;
	if (length != NULL)
		*length = string->length;
	return string->bytes;
}

/* The length in UTF-16 units, as CoreFoundation counts. */
CFIndex
CFStringGetLength(CFStringRef string)
{
	CFIndex units = 0;
	for (size_t i = 0; i < string->length; i++) {
		unsigned char c = (unsigned char)string->bytes[i];
		// Counts lead bytes only. Four-byte characters need a surrogate pair, so C3 A9 F0 9F 98 80
		// counts 1 + 2 = 3.
		if ((c & 0xc0) != 0x80)
			units += (c >= 0xf0) ? 2 : 1;
	}
	return units;
}

Boolean
CFStringGetCString(CFStringRef string, char *buffer, CFIndex size, CFStringEncoding encoding)
{
	// The buffer must hold the terminator as well: "abc" needs a size of at least 4. On failure
	// nothing is written.
	if (CFGetTypeID(string) != TYPE_STRING || encoding != kCFStringEncodingUTF8 || size < 1 ||
	    string->length + 1 > (size_t)size)
		return 0;
	memcpy(buffer, string->bytes, string->length + 1);
	return 1;
}

/* Constant strings are interned, so CFSTR may be used from any thread and
 * any number of times without growing. */
static pthread_mutex_t constants_lock = PTHREAD_MUTEX_INITIALIZER;
static struct __CFString **constants;
static size_t constants_count;

// The search is linear and made under the lock. A match returns the existing immortal object, so
// repeated calls with the same text return the same pointer.
CFStringRef
__CFStringMakeConstantString(const char *text)
{
	struct __CFString *found = NULL;
	pthread_mutex_lock(&constants_lock);
	for (size_t i = 0; i < constants_count && found == NULL; i++)
		if (strcmp(constants[i]->bytes, text) == 0)
			found = constants[i];
	if (found == NULL) {
		// The array is grown before the string is made. If either step fails, nothing is appended
		// and NULL is returned. Text that is not valid UTF-8 also yields NULL.
		struct __CFString **grown = (struct __CFString **)realloc(constants,
		    (constants_count + 1) * sizeof *grown);
		found = (struct __CFString *)CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8);
		if (grown != NULL)
			constants = grown;
		if (grown != NULL && found != NULL) {
			// Making it immortal means callers may release a constant without freeing the interned
			// copy.
			found->base.references = IMMORTAL;
			constants[constants_count++] = found;
		} else if (found != NULL) {
			CFRelease(found);
			found = NULL;
		}
	}
	pthread_mutex_unlock(&constants_lock);
	return found;
}

/* URLs: file paths only. */

static void
url_finalize(struct cf_object *object)
{
	free(((struct __CFURL *)object)->path);
}

CFURLRef
CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const uint8_t *path, CFIndex length, Boolean is_directory)
{
	struct __CFURL *url;
	// An empty path or one with an embedded NUL is refused, so the stored path is always a
	// complete C string.
	if (path == NULL || length <= 0 || memchr(path, '\0', (size_t)length) != NULL)
		return NULL;
	url = (struct __CFURL *)cf_object_create(TYPE_URL, sizeof *url, url_finalize);
	if (url == NULL)
		return NULL;
	url->path = (char *)malloc((size_t)length + 1);
	if (url->path == NULL) {
		free(url);
		return NULL;
	}
	memcpy(url->path, path, (size_t)length);
	url->path[length] = '\0';
	url->length = (size_t)length;
	url->is_directory = is_directory != 0;
	return url;
}

Boolean
CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, uint8_t *buffer, CFIndex size)
{
	if (CFGetTypeID(url) != TYPE_URL || buffer == NULL || size < 1 || url->length + 1 > (size_t)size)
		return 0;
	memcpy(buffer, url->path, url->length + 1);
	return 1;
}

/* Data */

static void
data_finalize(struct cf_object *object)
{
	free(((struct __CFData *)object)->bytes);
}

CFDataRef
CFDataCreate(CFAllocatorRef, const uint8_t *bytes, CFIndex length)
{
	struct __CFData *data;
	if (length < 0 || (length > 0 && bytes == NULL))
		return NULL;
	data = (struct __CFData *)cf_object_create(TYPE_DATA, sizeof *data, data_finalize);
	if (data == NULL)
		return NULL;
	// Zero-length data still gets a one-byte buffer, so CFDataGetBytePtr never returns NULL for
	// created data.
	data->bytes = (uint8_t *)malloc(length > 0 ? (size_t)length : 1);
	if (data->bytes == NULL) {
		free(data);
		return NULL;
	}
	if (length > 0)
		memcpy(data->bytes, bytes, (size_t)length);
	data->length = (size_t)length;
	return data;
}

CFIndex CFDataGetLength(CFDataRef data) { return (CFIndex)data->length; }
const uint8_t *CFDataGetBytePtr(CFDataRef data) { return data->bytes; }

/* Numbers and booleans */

CFNumberRef
CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *value)
{
	struct __CFNumber *number;
	// Only 64-bit integers and doubles are stored. Any other requested type yields NULL.
	if (value == NULL || (type != kCFNumberSInt64Type && type != kCFNumberDoubleType))
		return NULL;
	number = (struct __CFNumber *)cf_object_create(TYPE_NUMBER, sizeof *number, NULL);
	if (number == NULL)
		return NULL;
	number->is_double = type == kCFNumberDoubleType;
	if (number->is_double)
		memcpy(&number->real, value, sizeof number->real);
	else
		memcpy(&number->integer, value, sizeof number->integer);
	return number;
}

/* A property list may hold any real where an integer is read (NaN, 1e300):
 * converting one out of range is undefined, so it is clamped as the lossy
 * conversion reports, and NaN reads as 0. */
static int64_t
real_to_sint64(double real)
{
	if (real != real)
		return 0;
	// 9223372036854775808.0 is 2^63, exactly representable, unlike INT64_MAX. Anything at or above
	// it, such as 1e300, becomes INT64_MAX.
	if (real >= 9223372036854775808.0)
		return INT64_MAX;
	if (real < -9223372036854775808.0)
		return INT64_MIN;
	return (int64_t)real;
}

Boolean
CFNumberGetValue(CFNumberRef number, CFNumberType type, void *value)
{
	// A real read as an integer still writes the clamped value but returns false, marking the
	// conversion as lossy. For example, 2.0 writes 2 and returns 0.
	if (type == kCFNumberSInt64Type) {
		int64_t v = number->is_double ? real_to_sint64(number->real) : number->integer;
		memcpy(value, &v, sizeof v);
		return !number->is_double;
	}
	// Integers read as doubles always succeed, though values beyond 2^53 may round.
	if (type == kCFNumberDoubleType) {
		double v = number->is_double ? number->real : (double)number->integer;
		memcpy(value, &v, sizeof v);
		return 1;
	}
	return 0;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->value != 0; }

/* Arrays and dictionaries retain what they hold. */

static void
release_all(CFTypeRef *values, size_t count)
{
	// Tolerates a NULL array, so partly built containers can be finalized.
	for (size_t i = 0; values != NULL && i < count; i++)
		CFRelease(values[i]);
	free(values);
}

static void
array_finalize(struct cf_object *object)
{
	struct __CFArray *array = (struct __CFArray *)object;
	release_all(array->values, array->count);
}

static CFTypeRef *
retained_copy(const void **values, size_t count)
{
	// Allocates at least one slot, so NULL means only allocation failure and never an empty input.
	CFTypeRef *copy = (CFTypeRef *)calloc(count > 0 ? count : 1, sizeof *copy);
	if (copy == NULL)
		return NULL;
	for (size_t i = 0; i < count; i++) {
		// A NULL element rejects the whole copy, and the i references already taken are released
		// first.
		if (values[i] == NULL) {
			release_all(copy, i);
			return NULL;
		}
		copy[i] = CFRetain(values[i]);
	}
	return copy;
}

CFArrayRef
CFArrayCreate(CFAllocatorRef, const void **values, CFIndex count, const CFArrayCallBacks *)
{
	struct __CFArray *array;
	if (count < 0 || (count > 0 && values == NULL))
		return NULL;
	array = (struct __CFArray *)cf_object_create(TYPE_ARRAY, sizeof *array, array_finalize);
	if (array == NULL)
		return NULL;
	array->values = retained_copy(values, (size_t)count);
	if (array->values == NULL) {
		free(array);
		return NULL;
	}
	array->count = (size_t)count;
	return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return (CFIndex)array->count; }

const void *
CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
	// Out-of-range indexes return NULL instead of reading past the values.
	if (index < 0 || (size_t)index >= array->count)
		return NULL;
	return array->values[index];
}

static void
dictionary_finalize(struct cf_object *object)
{
	struct __CFDictionary *dictionary = (struct __CFDictionary *)object;
	release_all(dictionary->keys, dictionary->count);
	release_all(dictionary->values, dictionary->count);
}

CFDictionaryRef
CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex count,
    const CFDictionaryKeyCallBacks *, const CFDictionaryValueCallBacks *)
{
	struct __CFDictionary *dictionary;
	if (count < 0 || (count > 0 && (keys == NULL || values == NULL)))
		return NULL;
	dictionary = (struct __CFDictionary *)cf_object_create(TYPE_DICTIONARY, sizeof *dictionary,
	    dictionary_finalize);
	if (dictionary == NULL)
		return NULL;
	dictionary->keys = retained_copy(keys, (size_t)count);
	dictionary->values = retained_copy(values, (size_t)count);
	// The count is set before the failure check, so dictionary_finalize releases exactly what the
	// successful retained_copy retained and tolerates the NULL half.
	dictionary->count = (size_t)count;
	if (dictionary->keys == NULL || dictionary->values == NULL) {
		CFRelease(dictionary);
		return NULL;
	}
	return dictionary;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) { return (CFIndex)dictionary->count; }

const void *
CFDictionaryGetValue(CFDictionaryRef dictionary, const void *key)
{
	// Lookup is a linear scan with CFEqual, so keys match by content, not by pointer.
	if (dictionary == NULL || CFGetTypeID(dictionary) != TYPE_DICTIONARY || key == NULL)
		return NULL;
	for (size_t i = 0; i < dictionary->count; i++)
		if (CFEqual(dictionary->keys[i], key))
			return dictionary->values[i];
	return NULL;
}

void
CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void **keys, const void **values)
{
	// Both output arrays must hold at least CFDictionaryGetCount entries. Either may be NULL to
	// skip it.
	for (size_t i = 0; i < dictionary->count; i++) {
		if (keys != NULL)
			keys[i] = dictionary->keys[i];
		if (values != NULL)
			values[i] = dictionary->values[i];
	}
}

/* Errors */

static char os_status_domain_text[] = "NSOSStatusErrorDomain";
// A static, immortal string without a finalizer. Its length excludes the terminator that sizeof
// counts.
static struct __CFString os_status_domain = {
	{ TYPE_STRING, IMMORTAL, NULL }, sizeof os_status_domain_text - 1, os_status_domain_text
};
const CFStringRef kCFErrorDomainOSStatus = &os_status_domain;

static void
error_finalize(struct cf_object *object)
{
	struct __CFError *error = (struct __CFError *)object;
	// The domain was retained at creation. When it is the immortal OSStatus domain, this release
	// does nothing.
	CFRelease(error->domain);
	if (error->info != NULL)
		CFRelease(error->info);
}

CFErrorRef
CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef user_info)
{
	struct __CFError *error;
	// A non-string domain, or user info that is not a dictionary, is refused before anything is
	// allocated.
	if (domain == NULL || CFGetTypeID(domain) != TYPE_STRING ||
	    (user_info != NULL && CFGetTypeID(user_info) != TYPE_DICTIONARY))
		return NULL;
	error = (struct __CFError *)cf_object_create(TYPE_ERROR, sizeof *error, error_finalize);
	if (error == NULL)
		return NULL;
	error->domain = (CFStringRef)CFRetain(domain);
	error->code = code;
	error->info = user_info == NULL ? NULL : (CFDictionaryRef)CFRetain(user_info);
	return error;
}

CFStringRef CFErrorGetDomain(CFErrorRef error) { return error->domain; }
CFIndex CFErrorGetCode(CFErrorRef error) { return error->code; }

CFDictionaryRef
CFErrorCopyUserInfo(CFErrorRef error)
{
	// The caller always gets a reference to release: the retained info, or a new empty dictionary
	// when there is none.
	if (error->info != NULL)
		return (CFDictionaryRef)CFRetain(error->info);
	return CFDictionaryCreate(NULL, NULL, NULL, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}
