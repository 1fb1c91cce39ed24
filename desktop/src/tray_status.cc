/*
 * The menubadge add-on: its entry points and the three functions the host
 * drives the tray status line with. Each checks its arguments and hands
 * them to the status view, which keeps the state; a failed call throws a
 * TypeError with its fixed text and changes nothing. Everything runs on
 * the main thread.
 */
#include <stdlib.h>
#include <node_api.h>

#include "status_view.h"

#define MENUBADGE_EXPORT extern "C" __attribute__((visibility("default")))

enum { MENUBADGE_NAPI_VERSION = 8, CONFIGURE_ARGUMENTS = 1, EXPECT_ARGUMENTS = 1, UPDATE_ARGUMENTS = 4 };

static const char CONFIGURE_FAILURE[] = "configureTrayStatus expects the phase words";
static const char EXPECT_FAILURE[] = "expectTrayStatus expects an item index after configuration";
static const char UPDATE_FAILURE[] =
    "updateTrayStatus expects a model, a phase, a fraction or null, and text or null";

/* A JavaScript string as a string object, cut at its first NUL; NULL when
 * the value is not a string or memory runs out. No length limit. */
static NSString *
string_argument(napi_env env, napi_value value)
{
	NSString *string;
	size_t length = 0;
	char *bytes;

	if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok || length == SIZE_MAX)
		return NULL;
	bytes = (char *)malloc(length + 1);
	if (bytes == NULL)
		return NULL;
	if (napi_get_value_string_utf8(env, value, bytes, length + 1, &length) != napi_ok) {
		free(bytes);
		return NULL;
	}
	string = NSString_stringWithUTF8String(bytes);
	free(bytes);
	return string;
}

static napi_value
type_error(napi_env env, const char *message)
{
	napi_throw_type_error(env, NULL, message);
	return NULL;
}

static napi_value
undefined_value(napi_env env)
{
	napi_value result = NULL;

	napi_get_undefined(env, &result);
	return result;
}

static int
arguments_exactly(napi_env env, napi_callback_info info, size_t count, napi_value *arguments)
{
	size_t argc = count;

	return napi_get_cb_info(env, info, &argc, arguments, NULL, NULL) == napi_ok && argc == count;
}

/* The words of a JavaScript array, or NULL when it is not an array of
 * strings; a half-built list is dropped. */
static NSMutableArray *
word_list(napi_env env, napi_value array)
{
	NSMutableArray *words;
	uint32_t length = 0;

	if (napi_get_array_length(env, array, &length) != napi_ok)
		return NULL;
	words = NSMutableArray_arrayWithCapacity(length);
	if (words == NULL)
		return NULL;
	for (uint32_t i = 0; i < length; i++) {
		napi_value element;
		NSString *word = NULL;
		int added = 0;

		if (napi_get_element(env, array, i, &element) == napi_ok && (word = string_argument(env, element)) != NULL)
			added = NSMutableArray_addObject(words, word);
		NSObject_release(word);
		if (!added) {
			NSObject_release(words);
			return NULL;
		}
	}
	return words;
}

static napi_value
configure_tray_status(napi_env env, napi_callback_info info)
{
	napi_value argument;
	NSMutableArray *words;

	if (!arguments_exactly(env, info, CONFIGURE_ARGUMENTS, &argument))
		return type_error(env, CONFIGURE_FAILURE);
	words = word_list(env, argument);
	if (words == NULL)
		return type_error(env, CONFIGURE_FAILURE);
	status_view_configure(words);
	return undefined_value(env);
}

static napi_value
expect_tray_status(napi_env env, napi_callback_info info)
{
	napi_value argument;
	int32_t index;

	if (!arguments_exactly(env, info, EXPECT_ARGUMENTS, &argument) ||
	    napi_get_value_int32(env, argument, &index) != napi_ok || !status_view_configured())
		return type_error(env, EXPECT_FAILURE);
	status_view_expect_item(index);
	return undefined_value(env);
}

static int
typed_null_or(napi_env env, napi_value value, napi_valuetype wanted)
{
	napi_valuetype type;

	return napi_typeof(env, value, &type) == napi_ok && (type == napi_null || type == wanted);
}

static napi_value
update_tray_status(napi_env env, napi_callback_info info)
{
	napi_value arguments[UPDATE_ARGUMENTS];
	NSString *model = NULL, *phase = NULL;
	napi_valuetype fraction_type = napi_undefined, text_type = napi_undefined;
	double fraction = -1.0;

	if (!arguments_exactly(env, info, UPDATE_ARGUMENTS, arguments))
		return type_error(env, UPDATE_FAILURE);
	model = string_argument(env, arguments[0]);
	phase = string_argument(env, arguments[1]);
	if (model == NULL || phase == NULL || !typed_null_or(env, arguments[2], napi_number) ||
	    !typed_null_or(env, arguments[3], napi_string) || napi_typeof(env, arguments[2], &fraction_type) != napi_ok ||
	    napi_typeof(env, arguments[3], &text_type) != napi_ok ||
	    (fraction_type == napi_number && napi_get_value_double(env, arguments[2], &fraction) != napi_ok)) {
		NSObject_release(model);
		NSObject_release(phase);
		return type_error(env, UPDATE_FAILURE);
	}
	status_view_update(model, phase, fraction_type == napi_number ? fraction : -1.0,
	    text_type == napi_string ? string_argument(env, arguments[3]) : NULL);
	return undefined_value(env);
}

MENUBADGE_EXPORT int32_t
node_api_module_get_api_version_v1(void)
{
	return MENUBADGE_NAPI_VERSION;
}

MENUBADGE_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	const napi_property_descriptor functions[] = {
		{ "configureTrayStatus", NULL, configure_tray_status, NULL, NULL, NULL, napi_default, NULL },
		{ "expectTrayStatus", NULL, expect_tray_status, NULL, NULL, NULL, napi_default, NULL },
		{ "updateTrayStatus", NULL, update_tray_status, NULL, NULL, NULL, napi_default, NULL },
	};

	napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
	return exports;
}
