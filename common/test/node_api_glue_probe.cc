/*
 * A test add-on that hands each of the glue's argument getters, its
 * handles and its promise rejection to JavaScript as they are, so that
 * node_api_glue.test.js can feed them hostile values directly. A getter
 * that refuses its value makes the probe throw REFUSED.
 */
#include <stdlib.h>

#include "node_api_glue.h"

// The one message every refused call throws, so the tests can recognise a refusal by it.
static const char REFUSED[] = "refused";

/* Bounds small enough that a test string crosses them: one to seven bytes. */
enum { STRING_MINIMUM = 1, STRING_BUFFER_SIZE = 8, TEXT_ARGUMENTS = 1 };

// The two tags differ only in their second half, so each handle kind carries its own tag.
static const napi_type_tag first_tag = { 0x2f1c0d7e5b3a4968ULL, 0x8d9e0a1b2c3d4e5fULL };
static const napi_type_tag second_tag = { 0x2f1c0d7e5b3a4968ULL, 0x8d9e0a1b2c3d4e60ULL };
// Both records are static strings, so a handle can point at them without a finalizer.
static const char FIRST_RECORD[] = "first";
static const char SECOND_RECORD[] = "second";

static napi_value
takes_two(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];

	// A wrong argument count comes back as false instead of a throw, so the tests see what
	// arguments_exactly decided for each count.
	return boolean_result(env, arguments_exactly(env, info, 2, arguments), REFUSED);
}

static napi_value
bounded_string(napi_env env, napi_callback_info info)
{
	napi_value argument;
	char buffer[STRING_BUFFER_SIZE];

	// sizeof buffer bounds the getter by the array itself, so an eight-byte string has no room for
	// its NUL.
	if (!arguments_exactly(env, info, TEXT_ARGUMENTS, &argument) ||
	    !string_argument(env, argument, STRING_MINIMUM, buffer, sizeof buffer, NULL))
		return throw_failure(env, REFUSED);
	return string_result(env, buffer, REFUSED);
}

static napi_value
copied_string(napi_env env, napi_callback_info info)
{
	napi_value argument, result;
	char *copy;

	if (!arguments_exactly(env, info, TEXT_ARGUMENTS, &argument))
		return throw_failure(env, REFUSED);
	// A maximum of STRING_BUFFER_SIZE - 1 (7) matches bounded_string's limit, so both getters are
	// tested at the same boundary.
	copy = string_argument_copy(env, argument, STRING_MINIMUM, STRING_BUFFER_SIZE - 1, NULL);
	if (copy == NULL)
		return throw_failure(env, REFUSED);
	result = string_result(env, copy, REFUSED);
	// The copy is freed only after string_result has built the JavaScript string from it.
	free(copy);
	return result;
}

static napi_value
text(napi_env env, napi_callback_info info)
{
	napi_value argument, result;
	char *copy;

	// text_argument hands back a heap string, which is freed once the result has been made from
	// it.
	if (!arguments_exactly(env, info, TEXT_ARGUMENTS, &argument) || (copy = text_argument(env, argument)) == NULL)
		return throw_failure(env, REFUSED);
	result = string_result(env, copy, REFUSED);
	free(copy);
	return result;
}

static napi_value
boolean(napi_env env, napi_callback_info info)
{
	napi_value argument;
	int flag = 0;

	if (!arguments_exactly(env, info, 1, &argument) || !boolean_argument(env, argument, &flag))
		return throw_failure(env, REFUSED);
	return boolean_result(env, flag, REFUSED);
}

static napi_value
number(napi_env env, napi_callback_info info)
{
	napi_value argument;
	double value = 0;

	if (!arguments_exactly(env, info, 1, &argument) || !number_argument(env, argument, &value))
		return throw_failure(env, REFUSED);
	return number_result(env, value, REFUSED);
}

static napi_value
int32(napi_env env, napi_callback_info info)
{
	napi_value argument;
	int32_t value = 0;

	if (!arguments_exactly(env, info, 1, &argument) || !int32_argument(env, argument, &value))
		return throw_failure(env, REFUSED);
	return int32_result(env, value, REFUSED);
}

/* The length of the Buffer's bytes. */
static napi_value
buffer(napi_env env, napi_callback_info info)
{
	napi_value argument;
	void *data = NULL;
	size_t length = 0;

	if (!arguments_exactly(env, info, 1, &argument) || !buffer_argument(env, argument, &data, &length))
		return throw_failure(env, REFUSED);
	// Only the length goes back to JavaScript, as a number; the data pointer is not used.
	return number_result(env, (double)length, REFUSED);
}

/* true for the first kind of handle, false for the second. */
static int
handle_kind(napi_env env, napi_value value, const napi_type_tag **tag, const char **record)
{
	int first = 0;

	// An argument that is not a boolean makes handle_kind fail, and its caller then throws
	// REFUSED.
	if (!boolean_argument(env, value, &first))
		return 0;
	*tag = first ? &first_tag : &second_tag;
	*record = first ? FIRST_RECORD : SECOND_RECORD;
	return 1;
}

/* makeHandle(first): a handle wrapping a constant record, with a
 * read-only `kind` property; the record needs no finalizer. */
static napi_value
make_handle(napi_env env, napi_callback_info info)
{
	napi_value argument, kind, handle;
	const napi_type_tag *tag = NULL;
	const char *record = NULL;

	if (!arguments_exactly(env, info, 1, &argument) || !handle_kind(env, argument, &tag, &record) ||
	    napi_create_string_utf8(env, record, NAPI_AUTO_LENGTH, &kind) != napi_ok)
		return throw_failure(env, REFUSED);
	const napi_property_descriptor properties[] = {
		{ "kind", NULL, NULL, NULL, NULL, kind, napi_default, NULL },
	};
	// const is cast away only to fit the handle's void pointer. The NULL finalizer means nothing
	// is released when the handle is collected.
	if (!create_handle(env, tag, (void *)record, NULL, properties, COUNT_OF(properties), &handle))
		return throw_failure(env, REFUSED);
	return handle;
}

/* readHandle(first, value): the record behind a handle of that kind. */
static napi_value
read_handle(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];
	const napi_type_tag *tag = NULL;
	// expected only decides the tag; the string that is returned comes from the handle, so the
	// tests see which record it really holds.
	const char *expected = NULL, *record;

	if (!arguments_exactly(env, info, 2, arguments) || !handle_kind(env, arguments[0], &tag, &expected))
		return throw_failure(env, REFUSED);
	// The tag comes from the first argument. tagged_record yielding NULL, which is also what
	// happens for a value that is not a handle, ends in REFUSED.
	record = (const char *)tagged_record(env, arguments[1], tag);
	if (record == NULL)
		return throw_failure(env, REFUSED);
	return string_result(env, record, REFUSED);
}

/* rejectWith(message): a promise the glue rejects at once. */
static napi_value
reject_with(napi_env env, napi_callback_info info)
{
	napi_value argument, promise;
	napi_deferred deferred;
	char *message;

	if (!arguments_exactly(env, info, 1, &argument) || (message = text_argument(env, argument)) == NULL)
		return throw_failure(env, REFUSED);
	// If the promise cannot be made or rejected, the value from throw_failure is returned instead.
	// The message is freed on both paths.
	if (napi_create_promise(env, &deferred, &promise) != napi_ok || !reject_with_failure(env, deferred, message))
		promise = throw_failure(env, REFUSED);
	free(message);
	return promise;
}

static napi_value
api_version(napi_env env, napi_callback_info)
{
	return int32_result(env, node_api_module_get_api_version_v1(), REFUSED);
}

// Maps each JavaScript name to its static function; COUNT_OF sizes the table when it is
// registered.
static const napi_property_descriptor probe_functions[] = {
	FUNCTION_ENTRY("takesTwo", takes_two),
	FUNCTION_ENTRY("boundedString", bounded_string),
	FUNCTION_ENTRY("copiedString", copied_string),
	FUNCTION_ENTRY("text", text),
	FUNCTION_ENTRY("boolean", boolean),
	FUNCTION_ENTRY("number", number),
	FUNCTION_ENTRY("int32", int32),
	FUNCTION_ENTRY("buffer", buffer),
	FUNCTION_ENTRY("makeHandle", make_handle),
	FUNCTION_ENTRY("readHandle", read_handle),
	FUNCTION_ENTRY("rejectWith", reject_with),
	FUNCTION_ENTRY("apiVersion", api_version),
};

CORVANTIS_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	// Whatever define_functions returns is ignored, and exports is returned either way.
	define_functions(env, exports, probe_functions, COUNT_OF(probe_functions));
	return exports;
}
