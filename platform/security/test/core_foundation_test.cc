// The CoreFoundation subset: equality, ownership, interned constants
// shared between threads, and the bounds of the string and URL calls.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <limits>
#include <string>

#include <CoreFoundation/CoreFoundation.h>

namespace {

// Equality compares the exact text, so case matters. Each malformed UTF-8 byte sequence must make
// creation return NULL rather than a repaired string.
TEST(CoreFoundation, StringsAreExactUtf8)
{
	CFStringRef a = CFStringCreateWithCString(NULL, "Version 1.2", kCFStringEncodingUTF8);
	CFStringRef b = CFStringCreateWithCString(NULL, "version 1.2", kCFStringEncodingUTF8);
	CFStringRef c = CFStringCreateWithCString(NULL, "Version 1.2", kCFStringEncodingUTF8);
	ASSERT_TRUE(a && b && c);
	EXPECT_FALSE(CFEqual(a, b));
	EXPECT_TRUE(CFEqual(a, c));
	EXPECT_TRUE(CFEqual(a, CFSTR("Version 1.2")));
	EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
	const char *invalid[] = { "\xff", "\xc0\xaf", "\xed\xa0\x80", "a\xe2\x82" };
	for (const char *text : invalid)
		EXPECT_EQ(CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8), nullptr) << text;
	CFStringRef accent = CFStringCreateWithCString(NULL, "caf\xc3\xa9 \xf0\x9f\x98\x80", kCFStringEncodingUTF8);
	ASSERT_NE(accent, nullptr);
	// The accented word takes four units, the space one, and the four-byte character two, so the
	// expected 7 counts UTF-16 units, not the 10 bytes or 6 code points.
	EXPECT_EQ(CFStringGetLength(accent), 7);
	char small[4];
	// "Version 1.2" needs 12 bytes with its terminator, so a 4-byte buffer must be refused rather
	// than filled with a truncated copy.
	EXPECT_FALSE(CFStringGetCString(a, small, sizeof small, kCFStringEncodingUTF8));
	for (CFTypeRef object : { (CFTypeRef)a, (CFTypeRef)b, (CFTypeRef)c, (CFTypeRef)accent })
		CFRelease(object);
}

// The path is 1101 bytes, so the 1024-byte buffer must be refused, while 2048 bytes must return
// the path unchanged.
TEST(CoreFoundation, UrlsKeepTheirPathWithinTheCallersBuffer)
{
	std::string path = "/" + std::string(1100, 'a');
	CFURLRef url = CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)path.data(), (CFIndex)path.size(), 1);
	ASSERT_NE(url, nullptr);
	uint8_t buffer[1024];
	EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, 1, buffer, sizeof buffer));
	std::string big(2048, '\0');
	EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, 1, (uint8_t *)big.data(), (CFIndex)big.size()));
	EXPECT_STREQ(big.c_str(), path.c_str());
	// A NUL inside the stated length of 3 makes the representation invalid, so creation returns
	// NULL.
	EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)"a\0b", 3, 0), nullptr);
	CFRelease(url);
}

// A seal's rule weight may be any real; reading it as an integer must not
// be an undefined conversion (UBSan stops the sanitizer build on one).
TEST(CoreFoundation, RealsReadAsIntegersAreClampedAndSayTheyLostPrecision)
{
	// Each conversion is lossy, so GetValue returns false but still writes a value. Fractions
	// truncate toward zero (7.9 gives 7), NaN gives 0, and out-of-range values clamp. 2^63 is one
	// past INT64_MAX, and even -2^63, which equals INT64_MIN, is expected to report false.
	const struct {
		double real;
		int64_t integer;
	} rows[] = {
		{ 7.9, 7 },
		{ -7.9, -7 },
		{ std::numeric_limits<double>::quiet_NaN(), 0 },
		{ 1e300, INT64_MAX },
		{ -1e300, INT64_MIN },
		{ std::numeric_limits<double>::infinity(), INT64_MAX },
		{ 9223372036854775808.0, INT64_MAX },
		{ -9223372036854775808.0, INT64_MIN },
	};
	for (const auto &row : rows) {
		CFNumberRef number = CFNumberCreate(NULL, kCFNumberDoubleType, &row.real);
		ASSERT_NE(number, nullptr);
		// Starting at 1 shows whether the call wrote a value, since the NaN row expects 0.
		int64_t integer = 1;
		EXPECT_FALSE(CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) << row.real;
		EXPECT_EQ(integer, row.integer) << row.real;
		CFRelease(number);
	}
}

TEST(CoreFoundation, ContainersRetainWhatTheyHoldAndCompareDeeply)
{
	CFStringRef key = CFStringCreateWithCString(NULL, "key", kCFStringEncodingUTF8);
	int64_t seven = 7;
	double seven_real = 7.0;
	CFNumberRef number = CFNumberCreate(NULL, kCFNumberSInt64Type, &seven);
	CFNumberRef real = CFNumberCreate(NULL, kCFNumberDoubleType, &seven_real);
	const void *values[] = { number, kCFBooleanTrue };
	CFArrayRef array = CFArrayCreate(NULL, values, 2, &kCFTypeArrayCallBacks);
	const void *keys[] = { key };
	const void *items[] = { array };
	CFDictionaryRef one = CFDictionaryCreate(NULL, keys, items, 1, &kCFTypeDictionaryKeyCallBacks,
	    &kCFTypeDictionaryValueCallBacks);
	// The originals go; the containers keep their own references.
	CFRelease(array);
	CFRelease(number);
	const void *values2[] = { real, kCFBooleanTrue };
	CFArrayRef array2 = CFArrayCreate(NULL, values2, 2, &kCFTypeArrayCallBacks);
	const void *items2[] = { array2 };
	CFDictionaryRef two = CFDictionaryCreate(NULL, keys, items2, 1, &kCFTypeDictionaryKeyCallBacks,
	    &kCFTypeDictionaryValueCallBacks);
	// The integer 7 and the real 7.0 sit in different arrays, so equality must descend through
	// dictionary and array and compare numbers by value across their types.
	EXPECT_TRUE(CFEqual(one, two));
	EXPECT_EQ(CFDictionaryGetValue(one, CFSTR("missing")), nullptr);
	CFTypeRef held = CFDictionaryGetValue(one, CFSTR("key"));
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(CFArrayGetCount((CFArrayRef)held), 2);
	// Index 2 is one past the last of the two elements and must give NULL.
	EXPECT_EQ(CFArrayGetValueAtIndex((CFArrayRef)held, 2), nullptr);
	EXPECT_FALSE(CFEqual(one, NULL));
	const void *with_null[] = { NULL };
	// A NULL element is refused, so the array is never created.
	EXPECT_EQ(CFArrayCreate(NULL, with_null, 1, &kCFTypeArrayCallBacks), nullptr);
	for (CFTypeRef object : { (CFTypeRef)one, (CFTypeRef)two, (CFTypeRef)array2, (CFTypeRef)real, (CFTypeRef)key })
		CFRelease(object);
}

// Each thread looks up 50 names 40 times each and returns nonzero if a lookup gives NULL or a
// string unequal to a second lookup of the same name.
void *
intern_many(void *)
{
	for (int i = 0; i < 2000; i++) {
		std::string name = "constant-" + std::to_string(i % 50);
		CFStringRef a = __CFStringMakeConstantString(name.c_str());
		if (a == NULL || !CFEqual(a, __CFStringMakeConstantString(name.c_str())))
			return (void *)1;
		// The release balances this lookup. A later lookup of the same name, here or on another
		// thread, must still give a live, equal string.
		CFRelease(a);
	}
	return NULL;
}

TEST(CoreFoundation, ConstantStringsAreSharedSafelyBetweenThreads)
{
	pthread_t threads[8];
	for (pthread_t &thread : threads)
		ASSERT_EQ(pthread_create(&thread, NULL, intern_many, NULL), 0);
	for (pthread_t thread : threads) {
		void *result = NULL;
		pthread_join(thread, &result);
		EXPECT_EQ(result, nullptr);
	}
	// Equal literals must give the same pointer, so constants are interned.
	EXPECT_EQ(CFSTR("constant-3"), CFSTR("constant-3"));
}

} // namespace
