// The resource seal read into compact records. A seal lists every file of
// a bundle, and a tree of the whole document costs many times its bytes,
// so an XML seal is read as a stream: libxml2's reader walks the plist,
// its top dictionary and, in files and files2, each key and its value;
// every such pair is handed to libplist (through the same conversion that
// reads any property list) as a list of its own, turned at once into a
// record and freed. What libplist decides about each value is therefore
// what it decided when it read the whole document. The walk refuses what a
// seal never holds and a whole reading would have let through silently:
// two values for one key, a key without a value, text between entries, a
// document type with declarations of its own (entities would otherwise
// be left to the second parser to understand).
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/xmlreader.h>

#include "seal_reader.h"

enum {
	MAXIMUM_SEAL_BYTES = 64 << 20,  /* as for any property list */
	MAXIMUM_TOP_KEYS = 64,          /* a seal has four */
	FIRST_ENTRIES = 256,
};

/* The top-level keys a seal is read for. */
enum top_key { KEY_FILES, KEY_FILES2, KEY_RULES, KEY_RULES2, KEY_OTHER };

static const char *const top_key_names[] = { "files", "files2", "rules", "rules2" };

static const char *const hash_names[HASH_TYPE_LIMIT] = { NULL, "hash", "hash2", "hash3", "hash4" };

static const char BINARY_MAGIC[] = "bplist00";

/* A pair is read as a list of its own, at the depth it has in the seal
 * (entries one dictionary deeper than the top keys), so that libplist and
 * the nesting limit see each value where the whole document had it. */
static const char TOP_OPEN[] = "<plist version=\"1.0\"><dict>";
static const char TOP_CLOSE[] = "</dict></plist>";
static const char ENTRY_OPEN[] = "<plist version=\"1.0\"><dict><key>files2</key><dict>";
static const char ENTRY_CLOSE[] = "</dict></dict></plist>";
static const char ANY_VALUE[] = "<true/>";

struct seal_stream {
	xmlTextReaderPtr reader;
	xmlBufferPtr pair;              /* what libplist reads next */
	xmlBufferPtr key;               /* the top key being read, as XML */
	struct resource_seal *seal;
	int broken;                     /* libxml2 found the XML malformed */
	int has_files;                  /* files2 was a dictionary */
	CFStringRef top_keys[MAXIMUM_TOP_KEYS];
	size_t top_key_count;
};

/* The arena */

static int
arena_room(struct resource_seal *seal, size_t length)
{
	size_t capacity = seal->arena_capacity;
	char *grown;
	if (length > UINT32_MAX - seal->arena_used)
		return 0;
	if (seal->arena_used + length <= capacity)
		return 1;
	while (capacity < seal->arena_used + length)
		capacity = capacity < 4096 ? 4096 : capacity + capacity / 2;
	grown = (char *)realloc(seal->arena, capacity);
	if (grown == NULL)
		return 0;
	seal->arena = grown;
	seal->arena_capacity = capacity;
	return 1;
}

/* Appends bytes (and a NUL when text); their offset, 0 on failure. */
static uint32_t
arena_add(struct resource_seal *seal, const void *bytes, size_t length, int text)
{
	uint32_t at = (uint32_t)seal->arena_used;
	if (!arena_room(seal, length + (text ? 1 : 0)))
		return 0;
	memcpy(seal->arena + at, bytes, length);
	if (text)
		seal->arena[at + length] = '\0';
	seal->arena_used += length + (text ? 1 : 0);
	return at;
}

static struct resource_seal *
seal_new(void)
{
	struct resource_seal *seal = (struct resource_seal *)calloc(1, sizeof *seal);
	static const char none = '\0';
	// Offset 0 is the empty text that stands for "none".
	if (seal == NULL || arena_add(seal, &none, 1, 0) != 0 || seal->arena == NULL) {
		resource_seal_free(seal);
		return NULL;
	}
	return seal;
}

/* Records */

static CFTypeRef
entry_value(CFTypeRef value, const char *key)
{
	if (CFGetTypeID(value) != CFDictionaryGetTypeID())
		return NULL;
	return CFDictionaryGetValue((CFDictionaryRef)value, __CFStringMakeConstantString(key));
}

/* A bare data value is a SHA-1 hash; a dictionary names each type. */
static CFDataRef
held_hash(CFTypeRef value, int type)
{
	CFTypeRef hash;
	if (CFGetTypeID(value) == CFDataGetTypeID())
		return type == HASH_TYPE_SHA1 ? (CFDataRef)value : NULL;
	hash = entry_value(value, hash_names[type]);
	return hash != NULL && CFGetTypeID(hash) == CFDataGetTypeID() ? (CFDataRef)hash : NULL;
}

static int
read_hashes(struct resource_seal *seal, CFTypeRef value, struct sealed_entry *entry)
{
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		CFDataRef hash = held_hash(value, t);
		uint32_t at;
		if (hash == NULL)
			continue;
		entry->hashes |= (uint8_t)(1u << t);
		if (CFDataGetLength(hash) != (CFIndex)digest_size(t))
			continue;
		at = arena_add(seal, CFDataGetBytePtr(hash), digest_size(t), 0);
		if (at == 0)
			return 0;
		if (entry->sized == 0)
			entry->digests = at;
		entry->sized |= (uint8_t)(1u << t);
	}
	return 1;
}

/* A string value's text in the arena (*offset), or flag alone for a value
 * of another type. */
static int
read_text(struct resource_seal *seal, CFTypeRef value, const char *key, uint8_t flag, struct sealed_entry *entry,
    uint32_t *offset)
{
	CFTypeRef text = entry_value(value, key);
	size_t length = 0;
	const char *bytes;
	if (text == NULL)
		return 1;
	entry->flags |= flag;
	if (CFGetTypeID(text) != CFStringGetTypeID())
		return 1;
	bytes = CFStringGetUTF8Bytes((CFStringRef)text, &length);
	*offset = bytes == NULL ? 0 : arena_add(seal, bytes, length, 1);
	return *offset != 0;
}

static int
entry_room(struct resource_seal *seal)
{
	size_t capacity = seal->capacity == 0 ? (size_t)FIRST_ENTRIES : seal->capacity + seal->capacity / 2;
	struct sealed_entry *grown;
	if (seal->count < seal->capacity)
		return 1;
	grown = (struct sealed_entry *)realloc(seal->entries, capacity * sizeof *grown);
	if (grown == NULL)
		return 0;
	seal->entries = grown;
	seal->capacity = capacity;
	return 1;
}

static int
add_entry(struct resource_seal *seal, CFTypeRef key, CFTypeRef value)
{
	struct sealed_entry entry;
	CFTypeRef optional = entry_value(value, "optional");
	size_t length = 0;
	const char *path;
	memset(&entry, 0, sizeof entry);
	if (CFGetTypeID(key) != CFStringGetTypeID() || (path = CFStringGetUTF8Bytes((CFStringRef)key, &length)) == NULL)
		return 0;
	entry.path = arena_add(seal, path, length, 1);
	if (entry.path == 0 || !read_hashes(seal, value, &entry) ||
	    !read_text(seal, value, "symlink", SEALED_SYMLINK, &entry, &entry.target) ||
	    !read_text(seal, value, "requirement", SEALED_NESTED, &entry, &entry.requirement) || !entry_room(seal))
		return 0;
	if (optional != NULL && CFEqual(optional, kCFBooleanTrue))
		entry.flags |= SEALED_OPTIONAL;
	seal->entries[seal->count++] = entry;
	return 1;
}

static int
compare_paths(const void *a, const void *b, void *arena)
{
	const struct sealed_entry *x = (const struct sealed_entry *)a, *y = (const struct sealed_entry *)b;
	return strcmp((const char *)arena + x->path, (const char *)arena + y->path);
}

/* Sorted for lookup; one path sealed twice is refused, since either
 * reading of it could be the one meant. */
static enum seal_reason
sort_entries(struct resource_seal *seal)
{
	qsort_r(seal->entries, seal->count, sizeof *seal->entries, compare_paths, seal->arena);
	for (size_t i = 1; i < seal->count; i++)
		if (compare_paths(&seal->entries[i - 1], &seal->entries[i], seal->arena) == 0)
			return SEAL_DUPLICATE_KEY;
	return SEAL_READ;
}

/* The stream */

static void
note_error(void *context, xmlErrorPtr error)
{
	struct seal_stream *stream = (struct seal_stream *)context;
	if (error != NULL && error->level >= XML_ERR_ERROR)
		stream->broken = 1;
}

static int
passed_over(int type)
{
	return type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
	    type == XML_READER_TYPE_COMMENT || type == XML_READER_TYPE_PROCESSING_INSTRUCTION;
}

/* Moves past the current node, into its children when enter, and on to
 * the next node that is not whitespace, a comment or a processing
 * instruction; 1 when there is one. */
static int
advance(struct seal_stream *stream, int enter)
{
	int got = enter ? xmlTextReaderRead(stream->reader) : xmlTextReaderNext(stream->reader);
	while (got == 1 && !stream->broken && passed_over(xmlTextReaderNodeType(stream->reader)))
		got = xmlTextReaderRead(stream->reader);
	if (got < 0)
		stream->broken = 1;
	return got == 1 && !stream->broken;
}

static int
at_node(struct seal_stream *stream, int type, const char *name, int depth)
{
	const xmlChar *here = xmlTextReaderConstName(stream->reader);
	return xmlTextReaderNodeType(stream->reader) == type && xmlTextReaderDepth(stream->reader) == depth &&
	    (name == NULL || (here != NULL && strcmp((const char *)here, name) == 0));
}

static int
at_element(struct seal_stream *stream, const char *name, int depth)
{
	return at_node(stream, XML_READER_TYPE_ELEMENT, name, depth);
}

/* A walk that stopped on malformed XML says so rather than blaming the
 * structure. */
static enum seal_reason
structure_fault(const struct seal_stream *stream)
{
	return stream->broken ? SEAL_NOT_A_LIST : SEAL_UNEXPECTED_STRUCTURE;
}

static int
append(xmlBufferPtr buffer, const char *text)
{
	return xmlBufferCCat(buffer, text) == 0;
}

/* The current element and all within it, as XML again. */
static int
append_element(struct seal_stream *stream, xmlBufferPtr buffer)
{
	xmlNodePtr node = xmlTextReaderExpand(stream->reader);
	if (node == NULL) {
		stream->broken = 1;
		return 0;
	}
	return xmlNodeDump(buffer, xmlTextReaderCurrentDoc(stream->reader), node, 0, 0) >= 0;
}

static enum seal_reason
append_fault(const struct seal_stream *stream)
{
	return stream->broken ? SEAL_NOT_A_LIST : SEAL_NO_MEMORY;
}

/* The pair gathered, read by libplist; the list's only key and value in
 * *key and *value, owned by the returned list. */
static CFTypeRef
read_pair(struct seal_stream *stream, int entry, CFTypeRef *key, CFTypeRef *value)
{
	const uint8_t *bytes = (const uint8_t *)xmlBufferContent(stream->pair);
	CFTypeRef list = CFPropertyListCreateWithBytes(bytes, (size_t)xmlBufferLength(stream->pair));
	CFTypeRef pair = list;
	if (list != NULL && entry && CFGetTypeID(list) == CFDictionaryGetTypeID())
		pair = CFDictionaryGetValue((CFDictionaryRef)list, CFSTR("files2"));
	if (pair == NULL || CFGetTypeID(pair) != CFDictionaryGetTypeID() ||
	    CFDictionaryGetCount((CFDictionaryRef)pair) != 1) {
		if (list != NULL)
			CFRelease(list);
		return NULL;
	}
	CFDictionaryGetKeysAndValues((CFDictionaryRef)pair, (const void **)key, (const void **)value);
	return list;
}

/* At the element after a key: 1 when it is the key's value. */
static int
at_value(struct seal_stream *stream, int depth)
{
	return at_element(stream, NULL, depth) && !at_element(stream, "key", depth);
}

/* One entry of a list of files: its key, then its value, as a list of
 * their own; leaves the walk at the node after the value. */
static enum seal_reason
read_entry(struct seal_stream *stream, int depth, int keep)
{
	CFTypeRef key = NULL, value = NULL, list;
	int added;
	xmlBufferEmpty(stream->pair);
	if (!at_element(stream, "key", depth))
		return structure_fault(stream);
	if (!append(stream->pair, ENTRY_OPEN) || !append_element(stream, stream->pair))
		return append_fault(stream);
	if (!advance(stream, 0) || !at_value(stream, depth))
		return structure_fault(stream);
	if (!append_element(stream, stream->pair) || !append(stream->pair, ENTRY_CLOSE))
		return append_fault(stream);
	if (!advance(stream, 0))
		return structure_fault(stream);
	list = read_pair(stream, 1, &key, &value);
	if (list == NULL)
		return SEAL_NOT_A_LIST;
	added = !keep || add_entry(stream->seal, key, value);
	CFRelease(list);
	return added ? SEAL_READ : SEAL_NO_MEMORY;
}

/* Each key and value of the dictionary the walk is at (depth), in turn;
 * with keep, each becomes a record. Leaves the walk after the
 * dictionary. */
static enum seal_reason
read_entries(struct seal_stream *stream, int depth, int keep)
{
	enum seal_reason reason = SEAL_READ;
	if (xmlTextReaderIsEmptyElement(stream->reader))
		return advance(stream, 0) ? SEAL_READ : structure_fault(stream);
	if (!advance(stream, 1))
		return structure_fault(stream);
	while (reason == SEAL_READ && !at_node(stream, XML_READER_TYPE_END_ELEMENT, "dict", depth))
		reason = read_entry(stream, depth + 1, keep);
	if (reason == SEAL_READ && !advance(stream, 0))
		reason = structure_fault(stream);
	return reason;
}

/* The top key the walk is at, kept as XML in stream->key and returned as
 * libplist reads it (given a value of its own); NULL when it does not
 * read as one. */
static CFStringRef
top_key(struct seal_stream *stream)
{
	CFTypeRef key = NULL, value = NULL, list;
	xmlBufferEmpty(stream->key);
	xmlBufferEmpty(stream->pair);
	if (!append_element(stream, stream->key) || !append(stream->pair, TOP_OPEN) ||
	    xmlBufferAdd(stream->pair, xmlBufferContent(stream->key), xmlBufferLength(stream->key)) != 0 ||
	    !append(stream->pair, ANY_VALUE) || !append(stream->pair, TOP_CLOSE))
		return NULL;
	list = read_pair(stream, 0, &key, &value);
	if (list == NULL)
		return NULL;
	CFRetain(key);
	CFRelease(list);
	if (CFGetTypeID(key) == CFStringGetTypeID())
		return (CFStringRef)key;
	CFRelease(key);
	return NULL;
}

/* 1 when key is new at the top; it is kept to compare later keys with. */
static int
first_of_its_name(struct seal_stream *stream, CFStringRef key)
{
	for (size_t i = 0; i < stream->top_key_count; i++)
		if (CFEqual(stream->top_keys[i], key))
			return 0;
	if (stream->top_key_count == MAXIMUM_TOP_KEYS)
		return 0;
	stream->top_keys[stream->top_key_count++] = (CFStringRef)CFRetain(key);
	return 1;
}

static enum top_key
top_key_kind(CFStringRef key)
{
	const char *text = CFStringGetUTF8Bytes(key, NULL);
	for (int k = KEY_FILES; k < KEY_OTHER; k++)
		if (text != NULL && strcmp(text, top_key_names[k]) == 0)
			return (enum top_key)k;
	return KEY_OTHER;
}

/* A top value read whole, with the key kept in stream->key: the rules,
 * or what the seal does not use. Only rules2 is kept. */
static enum seal_reason
read_whole_value(struct seal_stream *stream, enum top_key kind)
{
	CFTypeRef key = NULL, value = NULL, list;
	xmlBufferEmpty(stream->pair);
	if (!append(stream->pair, TOP_OPEN) ||
	    xmlBufferAdd(stream->pair, xmlBufferContent(stream->key), xmlBufferLength(stream->key)) != 0 ||
	    !append_element(stream, stream->pair) || !append(stream->pair, TOP_CLOSE))
		return append_fault(stream);
	if (!advance(stream, 0))
		return structure_fault(stream);
	list = read_pair(stream, 0, &key, &value);
	if (list == NULL)
		return SEAL_NOT_A_LIST;
	if (kind == KEY_RULES2 && CFGetTypeID(value) == CFDictionaryGetTypeID())
		stream->seal->rules = (CFDictionaryRef)CFRetain(value);
	CFRelease(list);
	return SEAL_READ;
}

/* One key of the top dictionary and its value; a dictionary of files is
 * read entry by entry. */
static enum seal_reason
read_top_pair(struct seal_stream *stream)
{
	CFStringRef key;
	enum top_key kind;
	int fresh;
	if (!at_element(stream, "key", 2))
		return structure_fault(stream);
	key = top_key(stream);
	if (key == NULL)
		return stream->broken ? SEAL_NOT_A_LIST : SEAL_UNEXPECTED_STRUCTURE;
	fresh = first_of_its_name(stream, key);
	kind = top_key_kind(key);
	CFRelease(key);
	if (!fresh)
		return SEAL_DUPLICATE_KEY;
	if (!advance(stream, 0) || !at_value(stream, 2))
		return structure_fault(stream);
	if ((kind != KEY_FILES && kind != KEY_FILES2) || !at_element(stream, "dict", 2))
		return read_whole_value(stream, kind);
	if (kind == KEY_FILES2)
		stream->has_files = 1;
	return read_entries(stream, 2, kind == KEY_FILES2);
}

/* The document: an optional document type without declarations, then a
 * plist holding one dictionary, and nothing after it. */
static enum seal_reason
read_document(struct seal_stream *stream)
{
	xmlDocPtr document;
	enum seal_reason reason = SEAL_READ;
	if (!advance(stream, 1))
		return structure_fault(stream);
	while (at_node(stream, XML_READER_TYPE_DOCUMENT_TYPE, NULL, 0))
		if (!advance(stream, 0))
			return structure_fault(stream);
	document = xmlTextReaderCurrentDoc(stream->reader);
	if (document != NULL && document->intSubset != NULL && document->intSubset->children != NULL)
		return SEAL_DECLARATIONS;
	if (!at_element(stream, "plist", 0) || xmlTextReaderIsEmptyElement(stream->reader) || !advance(stream, 1) ||
	    !at_element(stream, "dict", 1))
		return structure_fault(stream);
	if (xmlTextReaderIsEmptyElement(stream->reader)) {
		if (!advance(stream, 0))
			return structure_fault(stream);
	} else {
		if (!advance(stream, 1))
			return structure_fault(stream);
		while (reason == SEAL_READ && !at_node(stream, XML_READER_TYPE_END_ELEMENT, "dict", 1))
			reason = read_top_pair(stream);
		if (reason != SEAL_READ)
			return reason;
		if (!advance(stream, 0))
			return structure_fault(stream);
	}
	if (!at_node(stream, XML_READER_TYPE_END_ELEMENT, "plist", 0))
		return structure_fault(stream);
	// Only comments and the like may follow, and the XML must end well.
	if (advance(stream, 0) || stream->broken)
		return structure_fault(stream);
	return SEAL_READ;
}

static pthread_once_t libxml_once = PTHREAD_ONCE_INIT;

static void
initialize_libxml(void)
{
	xmlInitParser();
}

static void
stream_close(struct seal_stream *stream)
{
	for (size_t i = 0; i < stream->top_key_count; i++)
		CFRelease(stream->top_keys[i]);
	if (stream->reader != NULL)
		xmlFreeTextReader(stream->reader);
	if (stream->pair != NULL)
		xmlBufferFree(stream->pair);
	if (stream->key != NULL)
		xmlBufferFree(stream->key);
}

/* No network and no external DTD; entities other than the predefined ones
 * are never substituted (and refused with their declarations). */
static enum seal_reason
read_xml(const uint8_t *bytes, size_t length, struct resource_seal *seal)
{
	struct seal_stream stream;
	enum seal_reason reason = SEAL_NO_MEMORY;
	memset(&stream, 0, sizeof stream);
	stream.seal = seal;
	pthread_once(&libxml_once, initialize_libxml);
	stream.reader = xmlReaderForMemory((const char *)bytes, (int)length, NULL, NULL, XML_PARSE_NONET);
	stream.pair = xmlBufferCreate();
	stream.key = xmlBufferCreate();
	if (stream.reader != NULL && stream.pair != NULL && stream.key != NULL) {
		xmlTextReaderSetStructuredErrorHandler(stream.reader, note_error, &stream);
		reason = read_document(&stream);
	}
	if (reason == SEAL_READ && (!stream.has_files || seal->rules == NULL))
		reason = SEAL_WEAK_ENVELOPE;
	stream_close(&stream);
	return reason;
}

/* Entry points */

enum seal_reason
resource_seal_from_list(CFTypeRef list, struct resource_seal **out)
{
	CFTypeRef files, rules;
	struct resource_seal *seal;
	enum seal_reason reason = SEAL_READ;
	const void **keys = NULL, **values = NULL;
	CFIndex count;
	*out = NULL;
	if (list == NULL || CFGetTypeID(list) != CFDictionaryGetTypeID())
		return SEAL_NOT_A_LIST;
	files = CFDictionaryGetValue((CFDictionaryRef)list, CFSTR("files2"));
	rules = CFDictionaryGetValue((CFDictionaryRef)list, CFSTR("rules2"));
	if (files == NULL || rules == NULL || CFGetTypeID(files) != CFDictionaryGetTypeID() ||
	    CFGetTypeID(rules) != CFDictionaryGetTypeID())
		return SEAL_WEAK_ENVELOPE;
	seal = seal_new();
	count = CFDictionaryGetCount((CFDictionaryRef)files);
	keys = (const void **)calloc((size_t)count + 1, sizeof *keys);
	values = (const void **)calloc((size_t)count + 1, sizeof *values);
	if (seal == NULL || keys == NULL || values == NULL)
		reason = SEAL_NO_MEMORY;
	if (reason == SEAL_READ)
		CFDictionaryGetKeysAndValues((CFDictionaryRef)files, keys, values);
	for (CFIndex i = 0; reason == SEAL_READ && i < count; i++)
		if (!add_entry(seal, keys[i], values[i]))
			reason = SEAL_NO_MEMORY;
	if (reason == SEAL_READ) {
		seal->rules = (CFDictionaryRef)CFRetain(rules);
		reason = sort_entries(seal);
	}
	free(keys);
	free(values);
	if (reason == SEAL_READ)
		*out = seal;
	else
		resource_seal_free(seal);
	return reason;
}

enum seal_reason
resource_seal_read(const uint8_t *bytes, size_t length, struct resource_seal **out)
{
	struct resource_seal *seal;
	enum seal_reason reason;
	*out = NULL;
	if (bytes == NULL || length == 0)
		return SEAL_NOT_A_LIST;
	if (length > MAXIMUM_SEAL_BYTES)
		return SEAL_TOO_LARGE;
	if (length >= sizeof BINARY_MAGIC - 1 && memcmp(bytes, BINARY_MAGIC, sizeof BINARY_MAGIC - 1) == 0) {
		CFTypeRef list = CFPropertyListCreateWithBytes(bytes, length);
		reason = resource_seal_from_list(list, out);
		if (list != NULL)
			CFRelease(list);
		return reason;
	}
	seal = seal_new();
	if (seal == NULL)
		return SEAL_NO_MEMORY;
	reason = read_xml(bytes, length, seal);
	if (reason == SEAL_READ)
		reason = sort_entries(seal);
	if (reason == SEAL_READ)
		*out = seal;
	else
		resource_seal_free(seal);
	return reason;
}

void
resource_seal_free(struct resource_seal *seal)
{
	if (seal == NULL)
		return;
	if (seal->rules != NULL)
		CFRelease(seal->rules);
	free(seal->entries);
	free(seal->arena);
	free(seal);
}

struct sealed_entry *
resource_seal_find(const struct resource_seal *seal, const char *path)
{
	size_t low = 0, high = seal->count;
	while (low < high) {
		size_t middle = low + (high - low) / 2;
		int order = strcmp(path, seal->arena + seal->entries[middle].path);
		if (order == 0)
			return &seal->entries[middle];
		if (order < 0)
			high = middle;
		else
			low = middle + 1;
	}
	return NULL;
}

const unsigned char *
sealed_entry_digest(const struct resource_seal *seal, const struct sealed_entry *entry, int type)
{
	uint32_t at = entry->digests;
	if (type < 1 || type >= HASH_TYPE_LIMIT || !(entry->sized & (1u << type)))
		return NULL;
	for (int t = 1; t < type; t++)
		if (entry->sized & (1u << t))
			at += (uint32_t)digest_size(t);
	return (const unsigned char *)seal->arena + at;
}
