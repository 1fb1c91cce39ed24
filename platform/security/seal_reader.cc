// The resource seal read into compact records. A seal lists every file of
// a bundle, and a tree of the whole document costs many times its bytes,
// so an XML seal is read as a stream: libxml2's SAX parser walks the plist,
// its top dictionary and, in files and files2, each key and its value, and
// builds no tree. The seal's own bytes of every such pair (from the end of
// the pair before to the end of its value) are handed to libplist, through
// the conversion that reads any property list, as a list of their own; the
// result becomes a record at once and is freed. libplist thus reads each
// value from the very bytes it read when it parsed the whole document, and
// decides about it as it did then.
//
// The walk refuses what a seal never holds and a whole reading would have
// let through silently: two values for one key, a key without a value,
// text between entries, a document type that declares anything (an
// entity would be expanded by one parser and not the other).
//
// libxml2 is opened when the first seal is read rather than linked: it
// brings ICU and the C++ library with it, whose loading made every start
// of a program that links the verifier about 15 ms slower, the check of a
// lone Mach-O file included, which never reads a seal.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "seal_reader.h"

enum {
	MAXIMUM_SEAL_BYTES = 64 << 20,  /* as for any property list */
	MAXIMUM_TOP_KEYS = 64,          /* a seal has four */
	FIRST_ENTRIES = 256,
	FEED_BYTES = 64 << 10,
};

static const char LIBXML_NAME[] = "libxml2.so.2";

/* The functions of libxml2 the walk calls, typed by its own headers. */
struct libxml_functions {
	decltype(&xmlInitParser) init_parser;
	decltype(&xmlCreatePushParserCtxt) create_push_parser;
	decltype(&xmlCtxtUseOptions) use_options;
	decltype(&xmlParseChunk) parse_chunk;
	decltype(&xmlStopParser) stop_parser;
	decltype(&xmlByteConsumed) byte_consumed;
	decltype(&xmlFreeEnumeration) free_enumeration;
	decltype(&xmlFreeDoc) free_doc;
	decltype(&xmlFreeParserCtxt) free_parser;
};

static struct libxml_functions libxml;
static int libxml_ready;

/* The top-level keys a seal is read for. */
enum top_key { KEY_FILES, KEY_FILES2, KEY_RULES, KEY_RULES2, KEY_OTHER };

static const char *const top_key_names[] = { "files", "files2", "rules", "rules2" };

/* The keys of an entry's dictionary; a hash type's key is at its number. */
enum entry_key { KEY_HASH = 1, KEY_OPTIONAL = HASH_TYPE_LIMIT, KEY_SYMLINK, KEY_REQUIREMENT, ENTRY_KEYS };

static const char *const entry_key_names[ENTRY_KEYS] = {
	NULL, "hash", "hash2", "hash3", "hash4", "optional", "symlink", "requirement",
};

static const char BINARY_MAGIC[] = "bplist00";

/* A pair is read as a list of its own, at the depth it has in the seal
 * (entries one dictionary deeper than the top keys), so that libplist and
 * the nesting limit see each value where the whole document had it. */
static const char TOP_OPEN[] = "<plist version=\"1.0\"><dict>";
static const char TOP_CLOSE[] = "</dict></plist>";
static const char ENTRY_OPEN[] = "<plist version=\"1.0\"><dict><key>files2</key><dict>";
static const char ENTRY_CLOSE[] = "</dict></dict></plist>";
static const char ANY_VALUE[] = "<true/>";

/* Depths (elements open) of what the walk reads. */
enum { LEVEL_PLIST = 0, LEVEL_TOP = 1, LEVEL_TOP_PAIRS = 2, LEVEL_ENTRIES = 3 };

struct seal_stream {
	xmlParserCtxtPtr parser;
	const uint8_t *bytes;           /* the seal, which slices are cut from */
	struct resource_seal *seal;
	enum seal_reason reason;        /* the first refusal */
	int broken;                     /* libxml2 found the XML malformed */
	int declarations;               /* the document type declares something */
	int depth;                      /* elements open */
	int has_top;                    /* the plist's dictionary began */
	int in_files;                   /* within the dictionary of files or files2 */
	int has_files;                  /* files2 was a dictionary */
	unsigned top_index;             /* keys and values of the top dictionary ended */
	unsigned entry_index;           /* ... of the list of files */
	size_t slice;                   /* where the pair being read begins */
	enum top_key kind;              /* the top key whose value is being read */
	CFTypeRef top_keys[MAXIMUM_TOP_KEYS];
	size_t top_key_count;
	char *pair;                     /* what libplist reads next */
	size_t pair_capacity;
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

static pthread_once_t entry_keys_once = PTHREAD_ONCE_INIT;
static CFStringRef entry_keys[ENTRY_KEYS];

/* Looked up once: a seal has an entry for every file. */
static void
make_entry_keys(void)
{
	for (int k = KEY_HASH; k < ENTRY_KEYS; k++)
		entry_keys[k] = __CFStringMakeConstantString(entry_key_names[k]);
}

static CFTypeRef
entry_value(CFTypeRef value, enum entry_key key)
{
	if (CFGetTypeID(value) != CFDictionaryGetTypeID())
		return NULL;
	pthread_once(&entry_keys_once, make_entry_keys);
	return CFDictionaryGetValue((CFDictionaryRef)value, entry_keys[key]);
}

/* A bare data value is a SHA-1 hash; a dictionary names each type. */
static CFDataRef
held_hash(CFTypeRef value, int type)
{
	CFTypeRef hash;
	if (CFGetTypeID(value) == CFDataGetTypeID())
		return type == HASH_TYPE_SHA1 ? (CFDataRef)value : NULL;
	hash = entry_value(value, (enum entry_key)type);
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
read_text(struct resource_seal *seal, CFTypeRef value, enum entry_key key, uint8_t flag, struct sealed_entry *entry,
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
	CFTypeRef optional = entry_value(value, KEY_OPTIONAL);
	size_t length = 0;
	const char *path;
	memset(&entry, 0, sizeof entry);
	if (CFGetTypeID(key) != CFStringGetTypeID() || (path = CFStringGetUTF8Bytes((CFStringRef)key, &length)) == NULL)
		return 0;
	entry.path = arena_add(seal, path, length, 1);
	if (entry.path == 0 || !read_hashes(seal, value, &entry) ||
	    !read_text(seal, value, KEY_SYMLINK, SEALED_SYMLINK, &entry, &entry.target) ||
	    !read_text(seal, value, KEY_REQUIREMENT, SEALED_NESTED, &entry, &entry.requirement) || !entry_room(seal))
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
	if (seal->count > 0)
		qsort_r(seal->entries, seal->count, sizeof *seal->entries, compare_paths, seal->arena);
	for (size_t i = 1; i < seal->count; i++)
		if (compare_paths(&seal->entries[i - 1], &seal->entries[i], seal->arena) == 0)
			return SEAL_DUPLICATE_KEY;
	return SEAL_READ;
}

/* The stream */

static struct seal_stream *
stream_of(void *context)
{
	return (struct seal_stream *)context;
}

/* Records the first reason to refuse and stops the parser, which frees
 * what it was reading: a callback touches none of its arguments after. */
static void
refuse(struct seal_stream *stream, enum seal_reason reason)
{
	if (stream->reason == SEAL_READ)
		stream->reason = reason;
	libxml.stop_parser(stream->parser);
}

/* Where the parser stands in the seal's bytes: in a callback for a start
 * tag, at its closing '>' (or "/>"); for an end tag, just past it. These
 * are offsets into the seal itself only while no encoding is converted. */
static size_t
offset_in_seal(struct seal_stream *stream)
{
	xmlParserInputPtr input = stream->parser->input;
	if (input == NULL || (input->buf != NULL && input->buf->encoder != NULL)) {
		refuse(stream, SEAL_NOT_A_LIST);
		return 0;
	}
	return (size_t)libxml.byte_consumed(stream->parser);
}

static int
pair_room(struct seal_stream *stream, size_t length)
{
	char *grown;
	if (length <= stream->pair_capacity)
		return 1;
	grown = (char *)realloc(stream->pair, length);
	if (grown == NULL)
		return 0;
	stream->pair = grown;
	stream->pair_capacity = length;
	return 1;
}

/* The seal's bytes [stream->slice, end) between open and close (and value
 * after them when given), read by libplist; the list's only key and value
 * in *key and *value, owned by the returned list. NULL (refused) when
 * that is not one key and its value. */
static CFTypeRef
read_slice(struct seal_stream *stream, size_t end, const char *open, const char *value, const char *close,
    CFTypeRef *key, CFTypeRef *found)
{
	size_t length = end - stream->slice, extra = strlen(value), before = strlen(open);
	CFTypeRef list, pair;
	if (end < stream->slice || !pair_room(stream, before + length + extra + strlen(close))) {
		refuse(stream, end < stream->slice ? SEAL_NOT_A_LIST : SEAL_NO_MEMORY);
		return NULL;
	}
	memcpy(stream->pair, open, before);
	memcpy(stream->pair + before, stream->bytes + stream->slice, length);
	memcpy(stream->pair + before + length, value, extra);
	memcpy(stream->pair + before + length + extra, close, strlen(close));
	list = CFPropertyListCreateWithBytes((const uint8_t *)stream->pair, before + length + extra + strlen(close));
	pair = list;
	if (list != NULL && open == ENTRY_OPEN && CFGetTypeID(list) == CFDictionaryGetTypeID())
		pair = CFDictionaryGetValue((CFDictionaryRef)list, CFSTR("files2"));
	if (pair == NULL || CFGetTypeID(pair) != CFDictionaryGetTypeID() ||
	    CFDictionaryGetCount((CFDictionaryRef)pair) != 1) {
		if (list != NULL)
			CFRelease(list);
		refuse(stream, SEAL_NOT_A_LIST);
		return NULL;
	}
	CFDictionaryGetKeysAndValues((CFDictionaryRef)pair, (const void **)key, (const void **)found);
	return list;
}

static enum top_key
top_key_kind(CFTypeRef key)
{
	const char *text = CFGetTypeID(key) == CFStringGetTypeID() ? CFStringGetUTF8Bytes((CFStringRef)key, NULL) : NULL;
	for (int k = KEY_FILES; k < KEY_OTHER; k++)
		if (text != NULL && strcmp(text, top_key_names[k]) == 0)
			return (enum top_key)k;
	return KEY_OTHER;
}

/* A top key has ended at end: read as libplist reads it (given a value of
 * its own), and refused when the dictionary already had it. */
static void
top_key_ended(struct seal_stream *stream, size_t end)
{
	CFTypeRef key = NULL, value = NULL;
	CFTypeRef list = read_slice(stream, end, TOP_OPEN, ANY_VALUE, TOP_CLOSE, &key, &value);
	if (list == NULL)
		return;
	for (size_t i = 0; i < stream->top_key_count; i++)
		if (CFEqual(stream->top_keys[i], key))
			refuse(stream, SEAL_DUPLICATE_KEY);
	if (stream->top_key_count == MAXIMUM_TOP_KEYS)
		refuse(stream, SEAL_UNEXPECTED_STRUCTURE);
	else
		stream->top_keys[stream->top_key_count++] = CFRetain(key);
	stream->kind = top_key_kind(key);
	CFRelease(list);
}

/* A top value other than a list of files has ended: read whole with its
 * key, and kept when it is rules2. */
static void
top_value_ended(struct seal_stream *stream, size_t end)
{
	CFTypeRef key = NULL, value = NULL;
	CFTypeRef list = read_slice(stream, end, TOP_OPEN, "", TOP_CLOSE, &key, &value);
	if (list == NULL)
		return;
	if (stream->kind == KEY_RULES2 && CFGetTypeID(value) == CFDictionaryGetTypeID())
		stream->seal->rules = (CFDictionaryRef)CFRetain(value);
	CFRelease(list);
}

/* An entry of a list of files has ended: read with its key, and a record
 * when the list is files2. */
static void
entry_ended(struct seal_stream *stream, size_t end)
{
	CFTypeRef key = NULL, value = NULL;
	CFTypeRef list = read_slice(stream, end, ENTRY_OPEN, "", ENTRY_CLOSE, &key, &value);
	if (list == NULL)
		return;
	if (stream->kind == KEY_FILES2 && !add_entry(stream->seal, key, value))
		refuse(stream, SEAL_NO_MEMORY);
	CFRelease(list);
}

/* The children of a dictionary read here come as key, value, key, ...;
 * index counts those ended so far. */
static int
fits_in_turn(const xmlChar *name, unsigned index)
{
	return (strcmp((const char *)name, "key") == 0) == (index % 2 == 0);
}

static void
element_started(void *context, const xmlChar *name, const xmlChar *prefix, const xmlChar *, int, const xmlChar **,
    int, int, const xmlChar **)
{
	struct seal_stream *stream = stream_of(context);
	int level = stream->depth++;
	int fits = prefix == NULL;
	if (level == LEVEL_PLIST)
		fits = fits && strcmp((const char *)name, "plist") == 0 && !stream->declarations;
	else if (level == LEVEL_TOP)
		fits = fits && strcmp((const char *)name, "dict") == 0 && !stream->has_top;
	else if (level == LEVEL_TOP_PAIRS)
		fits = fits && fits_in_turn(name, stream->top_index);
	else if (level == LEVEL_ENTRIES && stream->in_files)
		fits = fits && fits_in_turn(name, stream->entry_index);
	if (!fits) {
		refuse(stream, stream->declarations ? SEAL_DECLARATIONS : SEAL_UNEXPECTED_STRUCTURE);
		return;
	}
	if (level == LEVEL_TOP)
		stream->has_top = 1;
	// Slices begin just past the start tag of the dictionary they are in.
	if (level == LEVEL_TOP)
		stream->slice = offset_in_seal(stream) + 1;
	if (level == LEVEL_TOP_PAIRS && stream->top_index % 2 == 1 && strcmp((const char *)name, "dict") == 0 &&
	    (stream->kind == KEY_FILES || stream->kind == KEY_FILES2)) {
		stream->in_files = 1;
		stream->entry_index = 0;
		stream->slice = offset_in_seal(stream) + 1;
	}
}

static void
element_ended(void *context, const xmlChar *, const xmlChar *, const xmlChar *)
{
	struct seal_stream *stream = stream_of(context);
	int level = --stream->depth;
	if (stream->reason != SEAL_READ)
		return;
	if (level == LEVEL_ENTRIES && stream->in_files) {
		if (stream->entry_index++ % 2 == 1) {
			entry_ended(stream, offset_in_seal(stream));
			stream->slice = offset_in_seal(stream);
		}
	} else if (level == LEVEL_TOP_PAIRS) {
		if (stream->top_index++ % 2 == 0) {
			top_key_ended(stream, offset_in_seal(stream));
		} else {
			if (stream->in_files && stream->entry_index % 2 == 1)
				refuse(stream, SEAL_UNEXPECTED_STRUCTURE);
			else if (stream->in_files)
				stream->has_files |= stream->kind == KEY_FILES2;
			else
				top_value_ended(stream, offset_in_seal(stream));
			stream->in_files = 0;
			stream->slice = offset_in_seal(stream);
		}
	} else if (level == LEVEL_TOP && stream->top_index % 2 == 1) {
		refuse(stream, SEAL_UNEXPECTED_STRUCTURE);
	}
}

/* Text where only keys and values belong; whitespace is layout. */
static void
text_found(void *context, const xmlChar *text, int length)
{
	struct seal_stream *stream = stream_of(context);
	int level = stream->depth;
	if (level != LEVEL_TOP && level != LEVEL_TOP_PAIRS && !(level == LEVEL_ENTRIES && stream->in_files))
		return;
	for (int i = 0; i < length; i++) {
		if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
			// Stopping the parser frees the text.
			refuse(stream, SEAL_UNEXPECTED_STRUCTURE);
			return;
		}
	}
}

static void
declaration_found(struct seal_stream *stream)
{
	stream->declarations = 1;
}

static void
entity_declared(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
{
	declaration_found(stream_of(context));
}

static void
element_declared(void *context, const xmlChar *, int, xmlElementContentPtr)
{
	declaration_found(stream_of(context));
}

static void
attribute_declared(void *context, const xmlChar *, const xmlChar *, int, int, const xmlChar *,
    xmlEnumerationPtr tree)
{
	libxml.free_enumeration(tree);
	declaration_found(stream_of(context));
}

static void
notation_declared(void *context, const xmlChar *, const xmlChar *, const xmlChar *)
{
	declaration_found(stream_of(context));
}

static void
unparsed_entity_declared(void *context, const xmlChar *, const xmlChar *, const xmlChar *, const xmlChar *)
{
	declaration_found(stream_of(context));
}

static void
error_found(void *context, xmlErrorPtr error)
{
	struct seal_stream *stream = stream_of(context);
	if (error != NULL && error->level >= XML_ERR_ERROR)
		stream->broken = 1;
}

/* Only what the walk needs: no tree is built. */
static void
set_callbacks(xmlSAXHandler *callbacks)
{
	memset(callbacks, 0, sizeof *callbacks);
	callbacks->initialized = XML_SAX2_MAGIC;
	callbacks->startElementNs = element_started;
	callbacks->endElementNs = element_ended;
	callbacks->characters = text_found;
	callbacks->cdataBlock = text_found;
	callbacks->entityDecl = entity_declared;
	callbacks->elementDecl = element_declared;
	callbacks->attributeDecl = attribute_declared;
	callbacks->notationDecl = notation_declared;
	callbacks->unparsedEntityDecl = unparsed_entity_declared;
	callbacks->serror = error_found;
}

static pthread_once_t libxml_once = PTHREAD_ONCE_INIT;

/* One symbol of the library, into the pointer of its type. */
static int
find_function(void *library, const char *name, void *function, size_t size)
{
	void *found = dlsym(library, name);
	if (found == NULL)
		return 0;
	memcpy(function, &found, size);
	return 1;
}

#define FIND_FUNCTION(library, field, name) find_function(library, #name, &libxml.field, sizeof libxml.field)

/* Never closed: the library stays for the life of the process, as a
 * linked one would. */
static void
initialize_libxml(void)
{
	void *library = dlopen(LIBXML_NAME, RTLD_NOW | RTLD_LOCAL);
	if (library == NULL)
		return;
	if (!FIND_FUNCTION(library, init_parser, xmlInitParser) ||
	    !FIND_FUNCTION(library, create_push_parser, xmlCreatePushParserCtxt) ||
	    !FIND_FUNCTION(library, use_options, xmlCtxtUseOptions) ||
	    !FIND_FUNCTION(library, parse_chunk, xmlParseChunk) ||
	    !FIND_FUNCTION(library, stop_parser, xmlStopParser) ||
	    !FIND_FUNCTION(library, byte_consumed, xmlByteConsumed) ||
	    !FIND_FUNCTION(library, free_enumeration, xmlFreeEnumeration) ||
	    !FIND_FUNCTION(library, free_doc, xmlFreeDoc) ||
	    !FIND_FUNCTION(library, free_parser, xmlFreeParserCtxt))
		return;
	libxml.init_parser();
	libxml_ready = 1;
}

/* The seal fed to the parser in chunks; libxml2 keeps only what it has
 * not parsed yet. */
static void
feed(struct seal_stream *stream, const uint8_t *bytes, size_t length)
{
	size_t at = 0;
	do {
		size_t chunk = length - at < (size_t)FEED_BYTES ? length - at : (size_t)FEED_BYTES;
		int last = at + chunk == length;
		if (libxml.parse_chunk(stream->parser, (const char *)bytes + at, (int)chunk, last) != 0)
			stream->broken = 1;
		at += chunk;
	} while (at < length && stream->reason == SEAL_READ && !stream->broken);
}

static void
stream_close(struct seal_stream *stream)
{
	for (size_t i = 0; i < stream->top_key_count; i++)
		CFRelease(stream->top_keys[i]);
	// Declared entities make libxml2 keep a document of its own, even
	// without a tree, which the context does not free.
	if (stream->parser != NULL && stream->parser->myDoc != NULL)
		libxml.free_doc(stream->parser->myDoc);
	if (stream->parser != NULL)
		libxml.free_parser(stream->parser);
	free(stream->pair);
}

/* No network and no external DTD, and no entity is ever substituted;
 * declarations are refused. The encoding declared is passed over: the
 * bytes are UTF-8, as libplist reads them. */
static enum seal_reason
read_xml(const uint8_t *bytes, size_t length, struct resource_seal *seal)
{
	struct seal_stream stream;
	xmlSAXHandler callbacks;
	enum seal_reason reason;
	memset(&stream, 0, sizeof stream);
	stream.seal = seal;
	stream.bytes = bytes;
	set_callbacks(&callbacks);
	pthread_once(&libxml_once, initialize_libxml);
	if (!libxml_ready)
		return SEAL_NO_MEMORY;
	stream.parser = libxml.create_push_parser(&callbacks, &stream, NULL, 0, NULL);
	if (stream.parser == NULL)
		return SEAL_NO_MEMORY;
	libxml.use_options(stream.parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
	feed(&stream, bytes, length);
	reason = stream.reason;
	if (reason == SEAL_READ && (stream.broken || !stream.parser->wellFormed))
		reason = SEAL_NOT_A_LIST;
	if (reason == SEAL_READ && !stream.has_top)
		reason = SEAL_UNEXPECTED_STRUCTURE;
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
	// No parser may read a NUL in XML (and libplist would cut the text
	// there); it also keeps out UTF-16 and UTF-32, whose offsets would not
	// be the seal's.
	if (memchr(bytes, '\0', length) != NULL)
		return SEAL_NOT_A_LIST;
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
