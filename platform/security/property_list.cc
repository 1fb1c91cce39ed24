// Property lists read by libplist (XML or binary) and turned into the
// CoreFoundation subset. Dates and UIDs have no CF type here and are read
// as numbers, which no check of ours compares.
//
// libplist keeps a string's length beside its bytes, and its copying
// getters assert that no NUL lies within that length: a list holding one
// would abort the whole process. Strings are therefore read by pointer and
// length, and keys, which have no such getter, are made safe before
// libplist sees the list: XML text may not contain a NUL byte at all, and
// the string objects of a binary list are scanned for NUL characters.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <plist/plist.h>

#include "byte_source.h"
#include "core_foundation_private.h"

enum {
	MAXIMUM_DEPTH = 64,            /* nesting deeper than any real Info.plist */
	MAXIMUM_LIST_BYTES = 64 << 20, /* libplist takes a 32-bit length */
	MAXIMUM_BINARY_BYTES = 256 << 10,
	BINARY_PARSE_STACK = 256 << 20,
	BINARY_HEADER = 8,
	BINARY_TRAILER = 32,
	OBJECT_ASCII_STRING = 0x5,     /* high nibble of an object's marker */
	OBJECT_UTF16_STRING = 0x6,
	OBJECT_INTEGER = 0x1,
	COUNT_FOLLOWS = 0xF,           /* low nibble: the count is an integer object */
};

static const char BINARY_MAGIC[] = "bplist00";

static CFTypeRef convert(plist_t node, int depth);

/* A string node's bytes through the length libplist recorded: a NUL
 * within them is refused, never cut off or asserted on. */
static CFTypeRef
convert_string(plist_t node)
{
	uint64_t length = 0;
	const char *text = plist_get_string_ptr(node, &length);
	if (text == NULL || length > (uint64_t)MAXIMUM_LIST_BYTES || memchr(text, '\0', (size_t)length) != NULL)
		return NULL;
	return CFStringCreateWithBytes(NULL, (const uint8_t *)text, (CFIndex)length, kCFStringEncodingUTF8, 0);
}

/* A key's text. Keys have no pointer getter; the copying one is safe only
 * because no key with a NUL reaches libplist (see the top of the file). */
static CFStringRef
convert_key(plist_t key)
{
	char *text = NULL;
	CFStringRef string;
	if (key == NULL || plist_get_node_type(key) != PLIST_KEY)
		return NULL;
	plist_get_key_val(key, &text);
	if (text == NULL)
		return NULL;
	string = CFStringCreateWithCString(NULL, text, kCFStringEncodingUTF8);
	free(text);
	return string;
}

static CFTypeRef
convert_data(plist_t node)
{
	char *bytes = NULL;
	uint64_t length = 0;
	CFDataRef data;
	plist_get_data_val(node, &bytes, &length);
	if (bytes == NULL && length > 0)
		return NULL;
	data = CFDataCreate(NULL, (const uint8_t *)bytes, (CFIndex)length);
	free(bytes);
	return data;
}

static CFTypeRef
convert_scalar(plist_t node)
{
	uint8_t flag = 0;
	uint64_t unsigned_value = 0;
	double real = 0;
	int32_t seconds = 0, microseconds = 0;
	int64_t integer;

	switch (plist_get_node_type(node)) {
	case PLIST_BOOLEAN:
		plist_get_bool_val(node, &flag);
		return flag ? kCFBooleanTrue : kCFBooleanFalse;
	case PLIST_UINT:
		plist_get_uint_val(node, &unsigned_value);
		integer = (int64_t)unsigned_value;
		return CFNumberCreate(NULL, kCFNumberSInt64Type, &integer);
	case PLIST_UID:
		plist_get_uid_val(node, &unsigned_value);
		integer = (int64_t)unsigned_value;
		return CFNumberCreate(NULL, kCFNumberSInt64Type, &integer);
	case PLIST_REAL:
		plist_get_real_val(node, &real);
		return CFNumberCreate(NULL, kCFNumberDoubleType, &real);
	case PLIST_DATE:
		plist_get_date_val(node, &seconds, &microseconds);
		real = seconds + microseconds / 1e6;
		return CFNumberCreate(NULL, kCFNumberDoubleType, &real);
	case PLIST_STRING:
		return convert_string(node);
	case PLIST_DATA:
		return convert_data(node);
	default:
		return NULL;
	}
}

static void
release_values(const void **values, size_t count)
{
	for (size_t i = 0; i < count; i++)
		if (values[i] != NULL)
			CFRelease(values[i]);
}

static CFTypeRef
convert_array(plist_t node, int depth)
{
	uint32_t count = plist_array_get_size(node);
	const void **values = (const void **)calloc(count + 1, sizeof *values);
	CFArrayRef array = NULL;
	uint32_t i;
	if (values == NULL)
		return NULL;
	for (i = 0; i < count; i++) {
		values[i] = convert(plist_array_get_item(node, i), depth + 1);
		if (values[i] == NULL)
			break;
	}
	if (i == count)
		array = CFArrayCreate(NULL, values, count, &kCFTypeArrayCallBacks);
	release_values(values, i);
	free(values);
	return array;
}

static int
convert_entries(plist_t node, int depth, const void **keys, const void **values, uint32_t count)
{
	plist_dict_iter iterator = NULL;
	uint32_t i = 0;
	int ok = 1;
	plist_dict_new_iter(node, &iterator);
	if (iterator == NULL)
		return 0;
	while (ok && i < count) {
		plist_t value = NULL;
		plist_dict_next_item(node, iterator, NULL, &value);
		if (value == NULL) {
			ok = 0;
			break;
		}
		keys[i] = convert_key(plist_dict_item_get_key(value));
		values[i] = convert(value, depth + 1);
		ok = keys[i] != NULL && values[i] != NULL;
		i++;
	}
	free(iterator);
	return ok;
}

static CFTypeRef
convert_dictionary(plist_t node, int depth)
{
	uint32_t count = plist_dict_get_size(node);
	const void **keys = (const void **)calloc(count + 1, sizeof *keys);
	const void **values = (const void **)calloc(count + 1, sizeof *values);
	CFDictionaryRef dictionary = NULL;
	if (keys != NULL && values != NULL && convert_entries(node, depth, keys, values, count))
		dictionary = CFDictionaryCreate(NULL, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
		    &kCFTypeDictionaryValueCallBacks);
	if (keys != NULL)
		release_values(keys, count);
	if (values != NULL)
		release_values(values, count);
	free(keys);
	free(values);
	return dictionary;
}

static CFTypeRef
convert(plist_t node, int depth)
{
	if (node == NULL || depth > MAXIMUM_DEPTH)
		return NULL;
	switch (plist_get_node_type(node)) {
	case PLIST_ARRAY:
		return convert_array(node, depth);
	case PLIST_DICT:
		return convert_dictionary(node, depth);
	default:
		return convert_scalar(node);
	}
}

/* libplist parses nested containers by recursion without a depth limit, so
 * a hostile list could exhaust the stack. XML nesting is counted before
 * libplist sees it (a scan of element tags, not a parse): comments, CDATA
 * and declarations are skipped, and every opened array or dict that is
 * not self-closing adds one level. */
static int
skip_markup(const uint8_t *s, size_t length, size_t *at)
{
	static const struct { const char *open; const char *close; } skipped[] = {
		{ "<!--", "-->" }, { "<![CDATA[", "]]>" }, { "<?", "?>" }, { "<!", ">" },
	};
	for (size_t i = 0; i < sizeof skipped / sizeof skipped[0]; i++) {
		size_t n = strlen(skipped[i].open);
		const void *end;
		if (length - *at < n || memcmp(s + *at, skipped[i].open, n) != 0)
			continue;
		end = memmem(s + *at + n, length - *at - n, skipped[i].close, strlen(skipped[i].close));
		*at = end == NULL ? length : (size_t)((const uint8_t *)end - s) + strlen(skipped[i].close);
		return 1;
	}
	return 0;
}

static int
container_tag(const uint8_t *s, size_t left, int closing)
{
	static const char *const names[] = { "array", "dict" };
	size_t start = closing ? 2 : 1;
	for (size_t i = 0; i < 2; i++) {
		size_t n = strlen(names[i]);
		if (left > start + n && memcmp(s + start, names[i], n) == 0 &&
		    (s[start + n] == '>' || s[start + n] == ' ' || s[start + n] == '\t' ||
		        s[start + n] == '\r' || s[start + n] == '\n' || s[start + n] == '/'))
			return 1;
	}
	return 0;
}

static int
xml_depth_within(const uint8_t *s, size_t length)
{
	size_t at = 0;
	int depth = 0;
	while (at < length) {
		const uint8_t *next = (const uint8_t *)memchr(s + at, '<', length - at);
		const uint8_t *end;
		if (next == NULL)
			return 1;
		at = (size_t)(next - s);
		if (skip_markup(s, length, &at))
			continue;
		end = (const uint8_t *)memchr(s + at, '>', length - at);
		if (end == NULL)
			return 1;
		if (container_tag(s + at, length - at, s[at + 1] == '/')) {
			if (s[at + 1] == '/')
				depth--;
			else if (end[-1] != '/' && ++depth > MAXIMUM_DEPTH)
				return 0;
		}
		at = (size_t)(end - s) + 1;
	}
	return 1;
}

/* A big-endian unsigned number of size bytes, 1 to 8. */
static uint64_t
read_sized(const uint8_t *p, unsigned size)
{
	uint64_t value = 0;
	for (unsigned i = 0; i < size; i++)
		value = value << 8 | p[i];
	return value;
}

/* The character count of the string object at `at`, from its marker's low
 * nibble or from the integer object that follows the marker; *body is
 * where the characters begin. */
static int
string_count(const uint8_t *s, size_t end, size_t at, uint64_t *count, size_t *body)
{
	unsigned size;
	if ((s[at] & 0x0F) != COUNT_FOLLOWS) {
		*count = s[at] & 0x0F;
		*body = at + 1;
		return 1;
	}
	if (end - at < 2 || s[at + 1] >> 4 != OBJECT_INTEGER || (s[at + 1] & 0x0F) > 3)
		return 0;
	size = 1u << (s[at + 1] & 0x0F);
	if (end - at - 2 < size)
		return 0;
	*count = read_sized(s + at + 2, size);
	*body = at + 2 + size;
	return 1;
}

/* Objects other than strings are left to libplist. */
static int
string_object_clean(const uint8_t *s, size_t end, size_t at)
{
	unsigned kind = s[at] >> 4;
	size_t width = kind == OBJECT_UTF16_STRING ? 2 : 1;
	uint64_t count;
	size_t body;
	if (kind != OBJECT_ASCII_STRING && kind != OBJECT_UTF16_STRING)
		return 1;
	if (!string_count(s, end, at, &count, &body) || count > (end - body) / width)
		return 0;
	for (uint64_t i = 0; i < count; i++) {
		const uint8_t *c = s + body + i * width;
		if (c[0] == 0 && (width == 1 || c[1] == 0))
			return 0;
	}
	return 1;
}

/* Every object the offset table names lies between the header and the
 * table, and no string object among them holds a NUL character. */
static int
binary_strings_clean(const uint8_t *s, size_t length)
{
	const uint8_t *trailer;
	unsigned offset_size;
	uint64_t objects, table;
	if (length < BINARY_HEADER + BINARY_TRAILER)
		return 0;
	trailer = s + length - BINARY_TRAILER;
	offset_size = trailer[6];
	objects = read_big64(trailer + 8);
	table = read_big64(trailer + 24);
	if (offset_size < 1 || offset_size > 8 || table < BINARY_HEADER || table > length - BINARY_TRAILER ||
	    objects > (length - BINARY_TRAILER - table) / offset_size)
		return 0;
	for (uint64_t i = 0; i < objects; i++) {
		uint64_t at = read_sized(s + table + i * offset_size, offset_size);
		if (at < BINARY_HEADER || at >= table || !string_object_clean(s, (size_t)table, (size_t)at))
			return 0;
	}
	return 1;
}

struct binary_parse {
	const uint8_t *bytes;
	size_t length;
	CFTypeRef result;
};

static CFTypeRef
convert_root(plist_t root)
{
	CFTypeRef result;
	if (root == NULL)
		return NULL;
	result = convert(root, 0);
	plist_free(root);
	return result;
}

/* Freeing the libplist tree recurses as deeply as parsing it did. */
static void *
parse_binary(void *data)
{
	struct binary_parse *job = (struct binary_parse *)data;
	plist_t root = NULL;
	plist_from_memory((const char *)job->bytes, (uint32_t)job->length, &root);
	job->result = convert_root(root);
	return NULL;
}

/* A binary list cannot be measured without parsing it, so it is small
 * by rule and parsed on a thread whose stack holds the deepest nesting
 * that many bytes can encode. */
static CFTypeRef
parse_binary_with_room(const uint8_t *bytes, size_t length)
{
	struct binary_parse job = { bytes, length, NULL };
	pthread_attr_t attributes;
	pthread_t thread;
	int started;
	if (length > MAXIMUM_BINARY_BYTES || !binary_strings_clean(bytes, length) ||
	    pthread_attr_init(&attributes) != 0)
		return NULL;
	started = pthread_attr_setstacksize(&attributes, BINARY_PARSE_STACK) == 0 &&
	    pthread_create(&thread, &attributes, parse_binary, &job) == 0;
	pthread_attr_destroy(&attributes);
	if (!started)
		return NULL;
	pthread_join(thread, NULL);
	return job.result;
}

CFTypeRef
CFPropertyListCreateWithBytes(const uint8_t *bytes, size_t length)
{
	plist_t root = NULL;
	if (bytes == NULL || length == 0 || length > MAXIMUM_LIST_BYTES)
		return NULL;
	if (length >= sizeof BINARY_MAGIC - 1 && memcmp(bytes, BINARY_MAGIC, sizeof BINARY_MAGIC - 1) == 0)
		return parse_binary_with_room(bytes, length);
	if (memchr(bytes, '\0', length) != NULL || !xml_depth_within(bytes, length))
		return NULL;
	plist_from_memory((const char *)bytes, (uint32_t)length, &root);
	return convert_root(root);
}
