// Evaluation of a requirement tree against one signed slice. Certificate
// clauses go to certificates.cc; everything the verifier cannot establish
// on this machine (notarization tickets, named fragments from a system
// database) is false, so a requirement never passes on a guess.
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "certificates.h"
#include "requirement.h"

static int
is_digit(char c)
{
	// The cast keeps bytes above 0x7F from reaching isdigit as negative values, for which the C
	// library gives no defined result.
	return isdigit((unsigned char)c) != 0;
}

/* Runs of digits compare by value, other characters by byte, the way a
 * "numerically" ordered string compare puts "10.2" after "9.13". */
static int
compare_numerically(const char *a, size_t a_length, const char *b, size_t b_length)
{
	// i walks a and k walks b separately, because digit runs of equal value can differ in length
	// once leading zeros are dropped: "007" against "7" moves i to the final '7', so the two runs
	// compare equal.
	size_t i = 0, k = 0;
	while (i < a_length && k < b_length) {
		if (is_digit(a[i]) && is_digit(b[k])) {
			size_t i_end, k_end;
			while (i < a_length - 1 && a[i] == '0' && is_digit(a[i + 1]))
				i++;
			while (k < b_length - 1 && b[k] == '0' && is_digit(b[k + 1]))
				k++;
			for (i_end = i; i_end < a_length && is_digit(a[i_end]); i_end++)
				;
			for (k_end = k; k_end < b_length && is_digit(b[k_end]); k_end++)
				;
			// With leading zeros gone, the longer run is the larger number. "10" against "9" is
			// two digits against one, so "10.2" sorts after "9.13" without converting either run,
			// and runs too long for any integer type still compare.
			if (i_end - i != k_end - k)
				return i_end - i < k_end - k ? -1 : 1;
			int order = memcmp(a + i, b + k, i_end - i);
			if (order != 0)
				return order < 0 ? -1 : 1;
			i = i_end;
			k = k_end;
			continue;
		}
		if (a[i] != b[k])
			return (unsigned char)a[i] < (unsigned char)b[k] ? -1 : 1;
		i++;
		k++;
	}
	// One string ran out while every compared part was equal, and the longer string sorts after.
	// So "1.2" is less than "1.2.1".
	if (i < a_length)
		return 1;
	return k < b_length ? -1 : 0;
}

static int
contains(const char *haystack, size_t length, const char *needle, size_t needle_length)
{
	if (needle_length > length)
		return 0;
	// An empty needle is found in every string, the empty string included.
	return needle_length == 0 || memmem(haystack, length, needle, needle_length) != NULL;
}

int
requirement_match_string(const struct requirement_match *match, const char *s, size_t length)
{
	const char *v = match->value;
	size_t n = match->value_length;
	switch (match->kind) {
	case MATCH_EXISTS:
		return 1;
	case MATCH_EQUAL:
		return length == n && memcmp(s, v, n) == 0;
	case MATCH_CONTAINS:
		return contains(s, length, v, n);
	case MATCH_BEGINS_WITH:
		return length >= n && memcmp(s, v, n) == 0;
	case MATCH_ENDS_WITH:
		return length >= n && memcmp(s + length - n, v, n) == 0;
	case MATCH_LESS:
		return compare_numerically(s, length, v, n) < 0;
	case MATCH_GREATER:
		return compare_numerically(s, length, v, n) > 0;
	case MATCH_LESS_EQUAL:
		return compare_numerically(s, length, v, n) <= 0;
	case MATCH_GREATER_EQUAL:
		return compare_numerically(s, length, v, n) >= 0;
	// Date and absent kinds never hold against a string candidate.
	default:
		return 0;
	}
}

static int
match_value(const struct requirement_match *match, CFTypeRef value)
{
	char number[32];
	int64_t integer;
	// A missing key satisfies only "absent", and a present key never does.
	if (value == NULL)
		return match->kind == MATCH_ABSENT;
	if (match->kind == MATCH_ABSENT)
		return 0;
	// An array matches when any one element does, so info[k] = "x" holds if "x" appears anywhere
	// in the list. An empty array matches nothing, not even exists.
	if (CFGetTypeID(value) == CFArrayGetTypeID()) {
		for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)value); i++)
			if (match_value(match, CFArrayGetValueAtIndex((CFArrayRef)value, i)))
				return 1;
		return 0;
	}
	// A boolean satisfies only a bare existence test, and only when it is true. A false entry
	// counts as not granted.
	if (CFGetTypeID(value) == CFBooleanGetTypeID())
		return match->kind == MATCH_EXISTS && CFBooleanGetValue((CFBooleanRef)value);
	if (CFGetTypeID(value) == CFStringGetTypeID()) {
		size_t length = 0;
		const char *text = CFStringGetUTF8Bytes((CFStringRef)value, &length);
		return requirement_match_string(match, text, length);
	}
	// Integers compare as their decimal text through the numeric-aware order. A number that
	// CFNumberGetValue reports it cannot hold losslessly as a 64-bit integer falls through to the
	// last line.
	if (CFGetTypeID(value) == CFNumberGetTypeID() &&
	    CFNumberGetValue((CFNumberRef)value, kCFNumberSInt64Type, &integer)) {
		snprintf(number, sizeof number, "%" PRId64, integer);
		return requirement_match_string(match, number, strlen(number));
	}
	// Dates, data, dictionaries and any other type can only satisfy a bare existence test.
	return match->kind == MATCH_EXISTS;
}

static int
keyed_value_matches(CFDictionaryRef dictionary, const struct requirement_node *node)
{
	CFStringRef key;
	int result;
	// Having no dictionary at all reads as every key being absent.
	if (dictionary == NULL)
		return node->match.kind == MATCH_ABSENT;
	key = CFStringCreateWithCString(NULL, node->key, kCFStringEncodingUTF8);
	if (key == NULL)
		return 0;
	result = match_value(&node->match, CFDictionaryGetValue(dictionary, key));
	CFRelease(key);
	return result;
}

int
requirement_satisfied(const struct requirement_node *node, const struct requirement_context *context)
{
	switch (node->kind) {
	case REQUIREMENT_FALSE:
		return 0;
	case REQUIREMENT_TRUE:
		return 1;
	case REQUIREMENT_AND:
		return requirement_satisfied(node->left, context) && requirement_satisfied(node->right, context);
	case REQUIREMENT_OR:
		return requirement_satisfied(node->left, context) || requirement_satisfied(node->right, context);
	case REQUIREMENT_NOT:
		return !requirement_satisfied(node->left, context);
	case REQUIREMENT_IDENTIFIER:
		// The identifier comparison is exact and case-sensitive.
		return context->identifier != NULL && strcmp(context->identifier, node->value) == 0;
	case REQUIREMENT_CDHASH:
		return context->cdhash != NULL && memcmp(context->cdhash, node->hash, sizeof node->hash) == 0;
	case REQUIREMENT_PLATFORM:
		return context->platform == node->platform;
	case REQUIREMENT_INFO:
		return keyed_value_matches(context->info, node);
	case REQUIREMENT_ENTITLEMENT:
		return keyed_value_matches(context->entitlements, node);
	// No notarization ticket or fragment database is consulted, so these are always false, and
	// under "!" they are always true.
	case REQUIREMENT_NOTARIZED:
	case REQUIREMENT_LEGACY:
	case REQUIREMENT_NAMED_CODE:
		return 0;
	default:
		// Every certificate clause is false for an ad-hoc signature, which has no chain, so the
		// same clause under "!" holds for it.
		return context->chain != NULL && certificate_clause_satisfied(node, context->chain);
	}
}
