/*
 * The Node-API glue every add-on shares: argument intake, handles, results
 * and failures. Written once so that the add-ons cannot drift apart on how
 * an argument is checked.
 */
#include <stdlib.h>
#include <string.h>

#include "node_api_glue.h"

#ifndef NAPI_VERSION
#error "the build names the Node-API version in NAPI_VERSION"
#endif

/* Only array slots up to count are written; Node-API still reports how many
 * were passed, so one argument too many is seen, not ignored. */
int
arguments_exactly(napi_env env, napi_callback_info info, size_t count, napi_value *arguments)
{
	/* passed goes in holding how many slots arguments has and comes back holding how many were
	   actually passed, so five arguments against a count of four give 5 != 4 and a refusal. */
	size_t passed = count;

	if (napi_get_cb_info(env, info, &passed, arguments, NULL, NULL) != napi_ok)
		return 0;
	return passed == count;
}

static int
string_length(napi_env env, napi_value value, size_t *length)
{
	/* With a NULL buffer Node-API writes only the UTF-8 byte length, without the terminator, and
	   fails for any value that is not a string. */
	return napi_get_value_string_utf8(env, value, NULL, 0, length) == napi_ok;
}

/* The copy of exactly expected bytes; NULs inside are left to the caller. */
static int
copy_string(napi_env env, napi_value value, char *buffer, size_t size, size_t expected)
{
	size_t copied = 0;

	/* copied never counts the terminator; when size is too small Node-API cuts the text short, and
	   copied then falls below expected. */
	if (napi_get_value_string_utf8(env, value, buffer, size, &copied) != napi_ok)
		return 0;
	/* A string may not change length between the query and the copy; a
	 * shorter copy would pass for the whole string. */
	return copied == expected;
}

int
string_argument(napi_env env, napi_value value, size_t minimum, char *buffer, size_t size, size_t *length)
{
	size_t needed = 0;

	if (!string_length(env, value, &needed))
		return 0;
	/* One byte is kept back for the terminator: with size 1024 the longest string taken is 1023
	   bytes, and a string of 1024 bytes is refused. */
	if (needed < minimum || needed + 1 > size)
		return 0;
	/* memchr checks only the needed bytes of text; a NUL among them would end the C string early,
	   so a name like "a\0b" would pass for "a". */
	if (!copy_string(env, value, buffer, size, needed) || memchr(buffer, '\0', needed) != NULL)
		return 0;
	if (length != NULL)
		*length = needed;
	return 1;
}

static char *
allocated_string(napi_env env, napi_value value, size_t minimum, size_t maximum, size_t *length)
{
	size_t needed = 0;
	char *buffer;

	if (!string_length(env, value, &needed))
		return NULL;
	if (needed < minimum || needed > maximum)
		return NULL;
	/* calloc of needed + 1 zeroed bytes leaves the last byte as the terminator even before the
	   copy. */
	buffer = (char *)calloc(needed + 1, 1);
	if (buffer == NULL)
		return NULL;
	/* On a failed or short copy the buffer is freed here, so a NULL return never leaves memory to
	   the caller. */
	if (!copy_string(env, value, buffer, needed + 1, needed)) {
		free(buffer);
		return NULL;
	}
	*length = needed;
	return buffer;
}

char *
string_argument_copy(napi_env env, napi_value value, size_t minimum, size_t maximum, size_t *length)
{
	size_t copied = 0;
	char *buffer = allocated_string(env, value, minimum, maximum, &copied);

	if (buffer == NULL)
		return NULL;
	/* The NUL check comes after the shared copy, so text_argument, which shares allocated_string,
	   still takes strings that hold a NUL. */
	if (memchr(buffer, '\0', copied) != NULL) {
		free(buffer);
		return NULL;
	}
	if (length != NULL)
		*length = copied;
	return buffer;
}

/* The one byte kept back for the terminator bounds the length. */
char *
text_argument(napi_env env, napi_value value)
{
	size_t copied = 0;

	/* A maximum of SIZE_MAX - 1 keeps needed + 1 in allocated_string from wrapping to 0. */
	return allocated_string(env, value, 0, SIZE_MAX - 1, &copied);
}

int
boolean_argument(napi_env env, napi_value value, int *result)
{
	bool flag = false;

	/* napi_get_value_bool fails for anything that is not a boolean, so 0, "" or null never turn
	   into false. */
	if (napi_get_value_bool(env, value, &flag) != napi_ok)
		return 0;
	*result = flag ? 1 : 0;
	return 1;
}

int
number_argument(napi_env env, napi_value value, double *result)
{
	/* Fails for anything but a number; strings are not converted to numbers. */
	return napi_get_value_double(env, value, result) == napi_ok;
}

int
int32_argument(napi_env env, napi_value value, int32_t *result)
{
	return napi_get_value_int32(env, value, result) == napi_ok;
}

int
buffer_argument(napi_env env, napi_value value, void **data, size_t *length)
{
	bool is_buffer = false;

	/* A typed array that is not a Buffer is refused; the data pointer leads into the Buffer's own
	   memory, so it stays valid only while the Buffer is alive. */
	if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer)
		return 0;
	return napi_get_buffer_info(env, value, data, length) == napi_ok;
}

void *
tagged_record(napi_env env, napi_value value, const napi_type_tag *tag)
{
	bool tagged = false;
	void *record = NULL;
	napi_valuetype type;

	/* The tag check converts its argument to an object, which throws for
	 * null and undefined; only objects can be handles anyway. */
	if (napi_typeof(env, value, &type) != napi_ok || type != napi_object)
		return NULL;
	/* An object with no tag, or with the tag of another kind of handle, gives tagged false and so
	   NULL. */
	if (napi_check_object_type_tag(env, value, tag, &tagged) != napi_ok || !tagged)
		return NULL;
	/* A tagged object with nothing wrapped fails here rather than returning a NULL record as a
	   success. */
	if (napi_unwrap(env, value, &record) != napi_ok)
		return NULL;
	return record;
}

int
create_handle(napi_env env, const napi_type_tag *tag, void *record, napi_finalize finalize,
    const napi_property_descriptor *properties, size_t count, napi_value *result)
{
	napi_value object;

	if (napi_create_object(env, &object) != napi_ok)
		return 0;
	/* A count of 0 skips the call, so properties may then be NULL. */
	if (count > 0 && napi_define_properties(env, object, count, properties) != napi_ok)
		return 0;
	if (napi_type_tag_object(env, object, tag) != napi_ok)
		return 0;
	/* The wrap comes last so that the record passes to the handle only when every earlier step has
	   worked; any earlier return leaves the record unwrapped and still the caller's. */
	if (napi_wrap(env, object, record, finalize, NULL, NULL) != napi_ok)
		return 0;
	*result = object;
	return 1;
}

napi_status
define_functions(napi_env env, napi_value exports, const napi_property_descriptor *table, size_t count)
{
	return napi_define_properties(env, exports, count, table);
}

napi_value
throw_failure(napi_env env, const char *message)
{
	napi_throw_error(env, NULL, message);
	return NULL;
}

napi_value
throw_type_failure(napi_env env, const char *message)
{
	napi_throw_type_error(env, NULL, message);
	return NULL;
}

int
reject_with_failure(napi_env env, napi_deferred deferred, const char *message)
{
	napi_value text, error;

	/* The message must end in a NUL, since its length is taken with NAPI_AUTO_LENGTH. */
	if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok)
		return 0;
	if (napi_create_error(env, NULL, text, &error) != napi_ok)
		return 0;
	return napi_reject_deferred(env, deferred, error) == napi_ok;
}

napi_value
undefined_value(napi_env env)
{
	napi_value result = NULL;

	if (napi_get_undefined(env, &result) != napi_ok)
		return NULL;
	return result;
}

napi_value
undefined_result(napi_env env, const char *message)
{
	napi_value result;

	/* Unlike undefined_value, a failure here throws, for calls that have no effect yet to lose. */
	if (napi_get_undefined(env, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

napi_value
null_result(napi_env env, const char *message)
{
	napi_value result;

	if (napi_get_null(env, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

napi_value
boolean_result(napi_env env, int value, const char *message)
{
	napi_value result;

	/* Any nonzero value becomes true, so 2 and -1 both give true. */
	if (napi_get_boolean(env, value != 0, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

napi_value
string_result(napi_env env, const char *text, const char *message)
{
	napi_value result;

	if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

napi_value
int32_result(napi_env env, int value, const char *message)
{
	napi_value result;

	if (napi_create_int32(env, value, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

napi_value
number_result(napi_env env, double value, const char *message)
{
	napi_value result;

	if (napi_create_double(env, value, &result) != napi_ok)
		return throw_failure(env, message);
	return result;
}

int32_t
node_api_module_get_api_version_v1(void)
{
	/* The #error above makes a build without NAPI_VERSION stop, so this always has a value to
	   return. */
	return NAPI_VERSION;
}
