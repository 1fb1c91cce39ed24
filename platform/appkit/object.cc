/*
 * The object model under every AppKit piece: retain counts, dealloc down
 * the class chain, weak references cleared at dealloc, classes found by
 * name, key-value coding, and the Foundation values (strings, numbers,
 * arrays, dictionaries, data).
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "appkit/appkit.h"

// Fixed capacity of the by-name class registry used by NSClassFromString.
enum { CLASS_REGISTRY_SIZE = 64 };

// Classes in registration order; NSClassFromString returns the first with a matching name.
static const objc_class *registered_classes[CLASS_REGISTRY_SIZE];
static size_t registered_class_count;

// Recurses to the root first, so a subclass's defaults run after and override those of its
// superclasses.
static void
run_instance_defaults(NSObject *object, const objc_class *cls)
{
	if (cls == NULL)
		return;
	run_instance_defaults(object, cls->superclass);
	if (cls->instance_defaults != NULL)
		cls->instance_defaults(object);
}

NSObject *
NSObject_alloc(const objc_class *cls)
{
	// calloc zeroes every field, including the weak reference and all subclass fields that
	// instance_size covers; the caller owns the single reference set below.
	NSObject *object = (NSObject *)calloc(1, cls->instance_size);

	if (object == NULL)
		return NULL;
	object->isa = cls;
	object->retainCount = 1;
	run_instance_defaults(object, cls);
	return object;
}

NSObject *
NSObject_retain(NSObject *object)
{
	// NULL passes through and the object is returned, so the call nests in assignments; an
	// immortal object keeps its count.
	if (object != NULL && object->retainCount != NS_IMMORTAL_RETAIN_COUNT)
		object->retainCount++;
	return object;
}

static void
deallocate(NSObject *object)
{
	/* Weak readers must see nil before any part of the object is torn
	 * down, as a block may run from a dealloc below. */
	if (object->weakReference != NULL) {
		object->weakReference->target = NULL;
		NSObject_release(object->weakReference);
		object->weakReference = NULL;
	}
	// Walks from the object's own class up to the root, so each dealloc frees only its own class's
	// fields while superclass fields are still intact; free comes last.
	for (const objc_class *cls = object->isa; cls != NULL; cls = cls->superclass) {
		if (cls->dealloc != NULL)
			cls->dealloc(object);
	}
	free(object);
}

void
NSObject_release(NSObject *object)
{
	if (object == NULL || object->retainCount == NS_IMMORTAL_RETAIN_COUNT)
		return;
	// Only the release that takes the count to zero frees the object.
	if (--object->retainCount == 0)
		deallocate(object);
}

int
NSObject_isKindOfClass(const NSObject *object, const objc_class *cls)
{
	if (object == NULL)
		return 0;
	// The class itself counts as a kind of itself.
	for (const objc_class *c = object->isa; c != NULL; c = c->superclass) {
		if (c == cls)
			return 1;
	}
	return 0;
}

const char *
NSObject_className(const NSObject *object)
{
	return object->isa->name;
}

static const NSPropertyDescriptor *
find_property(const NSObject *object, const char *key)
{
	// Subclass properties are searched first, so they shadow a superclass property with the same
	// key.
	for (const objc_class *cls = object->isa; cls != NULL; cls = cls->superclass) {
		for (size_t i = 0; i < cls->property_count; i++) {
			if (strcmp(cls->properties[i].key, key) == 0)
				return &cls->properties[i];
		}
	}
	return NULL;
}

NSObject *
NSObject_valueForKey(NSObject *object, const char *key)
{
	const NSPropertyDescriptor *property = find_property(object, key);

	// Unknown keys and write-only properties give NULL, the same result as a getter returning
	// NULL.
	if (property == NULL || property->get == NULL)
		return NULL;
	return property->get(object);
}

int
NSObject_setValue_forKey(NSObject *object, NSObject *value, const char *key)
{
	const NSPropertyDescriptor *property = find_property(object, key);

	// Unknown keys and read-only properties give 0; otherwise the setter's own result is returned.
	if (property == NULL || property->set == NULL)
		return 0;
	return property->set(object, value);
}

// Its NULL superclass ends every chain walk in this file.
const objc_class NSObjectClass = { "NSObject", NULL, sizeof(NSObject), NULL, NULL, NULL, NULL, NULL, NULL, 0 };

void
objc_registerClassPair(const objc_class *cls)
{
	// A class whose name is already registered is ignored, as is any class once the registry is
	// full; neither case reports an error.
	if (NSClassFromString(cls->name) != NULL || registered_class_count == CLASS_REGISTRY_SIZE)
		return;
	registered_classes[registered_class_count++] = cls;
}

const objc_class *
NSClassFromString(const char *name)
{
	for (size_t i = 0; i < registered_class_count; i++) {
		if (strcmp(registered_classes[i]->name, name) == 0)
			return registered_classes[i];
	}
	return NULL;
}

/* Weak references */

static const objc_class NSWeakReferenceClass = {
	"NSWeakReference", &NSObjectClass, sizeof(NSWeakReference), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

/* One side record per object, shared by all its weak readers: the object
 * holds one reference to it and clears target when it goes. */
NSWeakReference *
NSWeakReference_initWithObject(NSObject *object)
{
	// The first call creates the record and gives the object the allocation's reference; every
	// call, the first included, returns one more reference for the caller. Two calls leave the
	// record's count at 3.
	if (object->weakReference == NULL) {
		NSWeakReference *reference = (NSWeakReference *)NSObject_alloc(&NSWeakReferenceClass);

		if (reference == NULL)
			return NULL;
		reference->target = object;
		object->weakReference = reference;
	}
	return (NSWeakReference *)NSObject_retain(object->weakReference);
}

NSObject *
NSWeakReference_loadRetained(NSWeakReference *reference)
{
	// NULL once the target has been deallocated; otherwise a retained object the caller must
	// release.
	return NSObject_retain(reference->target);
}

/* Strings */

static void
string_dealloc(NSObject *object)
{
	free(((NSString *)object)->utf8);
}

const objc_class NSStringClass = {
	"NSString", &NSObjectClass, sizeof(NSString), NULL, string_dealloc, NULL, NULL, NULL, NULL, 0,
};

static NSString *
string_with_bytes(const char *first, size_t first_length, const char *second, size_t second_length)
{
	NSString *string;
	char *bytes;

	// Rejects lengths whose sum plus the terminator would overflow size_t before anything is
	// allocated.
	if (first_length > SIZE_MAX - 1 - second_length)
		return NULL;
	bytes = (char *)malloc(first_length + second_length + 1);
	if (bytes == NULL)
		return NULL;
	string = (NSString *)NSObject_alloc(&NSStringClass);
	if (string == NULL) {
		free(bytes);
		return NULL;
	}
	memcpy(bytes, first, first_length);
	memcpy(bytes + first_length, second, second_length);
	// The NUL terminator lets utf8 serve as a C string; length excludes it.
	bytes[first_length + second_length] = '\0';
	string->utf8 = bytes;
	string->length = first_length + second_length;
	return string;
}

NSString *
NSString_stringWithUTF8String(const char *bytes)
{
	// The empty second part makes this a plain copy of the C string.
	return string_with_bytes(bytes, strlen(bytes), "", 0);
}

NSString *
NSString_stringByAppendingString(const NSString *string, const NSString *other)
{
	return string_with_bytes(string->utf8, string->length, other->utf8, other->length);
}

const char *
NSString_UTF8String(const NSString *string)
{
	return string->utf8;
}

int
NSString_isEqualToString(const NSString *string, const NSString *other)
{
	// False when either side is NULL, even when both are.
	if (string == NULL || other == NULL)
		return 0;
	// Lengths are compared first, so memcmp only runs over equal-length buffers; the comparison is
	// bytewise.
	return string->length == other->length && memcmp(string->utf8, other->utf8, string->length) == 0;
}

/* Numbers */

const objc_class NSNumberClass = {
	"NSNumber", &NSObjectClass, sizeof(NSNumber), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

NSNumber *
NSNumber_numberWithInteger(NSInteger value)
{
	NSNumber *number = (NSNumber *)NSObject_alloc(&NSNumberClass);

	if (number != NULL) {
		number->integerValue = value;
		number->doubleValue = (double)value;
	}
	return number;
}

/* Like NSNumber, a double outside the integer range reads back as an
 * integer clamped to it rather than through an undefined conversion. */
static long long
saturated_integer(double value)
{
	// NaN is the only value unequal to itself; it reads back as 0.
	if (value != value)
		return 0;
	// As a double the literal is exactly 2^63, one past LLONG_MAX, so 1e19 reads as LLONG_MAX;
	// -2^63 is exact and equals LLONG_MIN.
	if (value >= 9223372036854775807.0)
		return LLONG_MAX;
	if (value <= -9223372036854775808.0)
		return LLONG_MIN;
	// Truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
	return (long long)value;
}

NSNumber *
NSNumber_numberWithDouble(double value)
{
	NSNumber *number = (NSNumber *)NSObject_alloc(&NSNumberClass);

	if (number != NULL) {
		number->doubleValue = value;
		number->integerValue = saturated_integer(value);
	}
	return number;
}

NSNumber *
NSNumber_numberWithBool(int value)
{
	return NSNumber_numberWithInteger(value ? 1 : 0);
}

NSInteger
NSNumber_integerValue(const NSNumber *number)
{
	return (NSInteger)number->integerValue;
}

double
NSNumber_doubleValue(const NSNumber *number)
{
	return number->doubleValue;
}

int
NSNumber_boolValue(const NSNumber *number)
{
	// Reads the double, so 0.5 is true even though its integer value is 0.
	return number->doubleValue != 0.0;
}

/* Arrays */

static void
array_dealloc(NSObject *object)
{
	NSArray *array = (NSArray *)object;

	// Each stored element holds the one reference taken when it was inserted.
	for (NSUInteger i = 0; i < array->count; i++)
		NSObject_release(array->items[i]);
	free(array->items);
}

const objc_class NSArrayClass = {
	"NSArray", &NSObjectClass, sizeof(NSArray), NULL, array_dealloc, NULL, NULL, NULL, NULL, 0,
};

static int
reserve(NSArray *array, NSUInteger capacity)
{
	NSObject **items;

	// Growth takes at least 4 slots and at least double the current capacity, so an array of
	// capacity 4 that needs 5 reserves 8. On failure the old buffer and capacity stay.
	if (capacity <= array->capacity)
		return 1;
	if (capacity < 4)
		capacity = 4;
	if (capacity < array->capacity * 2)
		capacity = array->capacity * 2;
	// reallocarray fails instead of overflowing capacity times element size.
	items = (NSObject **)reallocarray(array->items, capacity, sizeof *items);
	if (items == NULL)
		return 0;
	array->items = items;
	array->capacity = capacity;
	return 1;
}

NSMutableArray *
NSMutableArray_arrayWithCapacity(NSUInteger capacity)
{
	NSArray *array = (NSArray *)NSObject_alloc(&NSArrayClass);

	/* The capacity is a hint; an array that cannot reserve it grows later. */
	if (array != NULL)
		(void)reserve(array, capacity);
	// A capacity of 0 allocates no buffer; the first insertion reserves 4.
	return array;
}

NSArray *
NSArray_arrayWithObjects_count(NSObject *const *objects, NSUInteger count)
{
	NSArray *array = NSMutableArray_arrayWithCapacity(count);

	if (array == NULL)
		return NULL;
	// Each object is retained; a NULL anywhere fails the whole call and releases what was already
	// added.
	for (NSUInteger i = 0; i < count; i++) {
		if (!NSMutableArray_addObject(array, objects[i])) {
			NSObject_release(array);
			return NULL;
		}
	}
	return array;
}

NSUInteger
NSArray_count(const NSArray *array)
{
	// A NULL array counts as empty; NSArray_objectAtIndex has no such check but gives NULL past
	// the end.
	return array == NULL ? 0 : array->count;
}

NSObject *
NSArray_objectAtIndex(const NSArray *array, NSUInteger index)
{
	return index < array->count ? array->items[index] : NULL;
}

NSUInteger
NSArray_indexOfObjectIdenticalTo(const NSArray *array, const NSObject *object)
{
	for (NSUInteger i = 0; i < array->count; i++) {
		// Compares pointers, not contents; the first match wins.
		if (array->items[i] == object)
			return i;
	}
	return NSNotFound;
}

int
NSMutableArray_insertObject_atIndex(NSMutableArray *array, NSObject *object, NSUInteger index)
{
	// NULL objects are refused, and index equal to count appends.
	if (object == NULL || index > array->count || !reserve(array, array->count + 1))
		return 0;
	// Shifts the tail up one slot: with count 3 and index 1, items 1 and 2 move to 2 and 3.
	memmove(&array->items[index + 1], &array->items[index], (array->count - index) * sizeof *array->items);
	array->items[index] = NSObject_retain(object);
	array->count++;
	return 1;
}

int
NSMutableArray_addObject(NSMutableArray *array, NSObject *object)
{
	return NSMutableArray_insertObject_atIndex(array, object, array->count);
}

void
NSMutableArray_removeObjectAtIndex(NSMutableArray *array, NSUInteger index)
{
	NSObject *object;

	if (index >= array->count)
		return;
	object = array->items[index];
	// Count and items are settled before the release, since a dealloc it triggers may touch this
	// array again.
	array->count--;
	memmove(&array->items[index], &array->items[index + 1], (array->count - index) * sizeof *array->items);
	NSObject_release(object);
}

void
NSMutableArray_removeObjectIdenticalTo(NSMutableArray *array, const NSObject *object)
{
	// Removes only the first identical entry; later duplicates stay.
	NSUInteger index = NSArray_indexOfObjectIdenticalTo(array, object);

	if (index != NSNotFound)
		NSMutableArray_removeObjectAtIndex(array, index);
}

/* Dictionaries */

static void
dictionary_dealloc(NSObject *object)
{
	NSDictionary *dictionary = (NSDictionary *)object;

	NSObject_release(dictionary->keys);
	NSObject_release(dictionary->values);
}

const objc_class NSDictionaryClass = {
	"NSDictionary", &NSObjectClass, sizeof(NSDictionary), NULL, dictionary_dealloc, NULL, NULL, NULL, NULL, 0,
};

NSDictionary *
NSDictionary_dictionaryWithObject_forKey(NSObject *object, NSString *key)
{
	NSDictionary *dictionary = (NSDictionary *)NSObject_alloc(&NSDictionaryClass);

	if (dictionary == NULL)
		return NULL;
	// A single-entry dictionary kept as parallel one-element key and value arrays; a NULL key or
	// object makes its array fail and the whole dictionary is released.
	dictionary->keys = NSArray_arrayWithObjects_count((NSObject *const *)&key, 1);
	dictionary->values = NSArray_arrayWithObjects_count(&object, 1);
	if (dictionary->keys == NULL || dictionary->values == NULL) {
		NSObject_release(dictionary);
		return NULL;
	}
	return dictionary;
}

NSObject *
NSDictionary_objectForKey(const NSDictionary *dictionary, const NSString *key)
{
	if (dictionary == NULL)
		return NULL;
	// Linear scan matching keys by content; the value comes back without a retain.
	for (NSUInteger i = 0; i < dictionary->keys->count; i++) {
		if (NSString_isEqualToString((NSString *)dictionary->keys->items[i], key))
			return dictionary->values->items[i];
	}
	return NULL;
}

/* Data */

static void
data_dealloc(NSObject *object)
{
	// Frees the byte buffer the instance owns.
	free(((NSData *)object)->bytes);
}

const objc_class NSDataClass = {
	"NSData", &NSObjectClass, sizeof(NSData), NULL, data_dealloc, NULL, NULL, NULL, NULL, 0,
};
