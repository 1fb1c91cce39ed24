/*
 * The menubadge add-on: its entry points and the three functions the host
 * drives the tray status line with. Each checks its arguments and hands
 * them to the status view, which keeps the state; a failed call throws a
 * TypeError with its fixed text and changes nothing. Everything runs on
 * the main thread.
 */
#include <stdlib.h>

#include "node_api_glue.h"
#include "status_view.h"

enum { CONFIGURE_ARGUMENTS = 1, EXPECT_ARGUMENTS = 1, UPDATE_ARGUMENTS = 4 };

static const char CONFIGURE_FAILURE[] = "configureTrayStatus expects the phase words";
static const char EXPECT_FAILURE[] = "expectTrayStatus expects an item index after configuration";
static const char UPDATE_FAILURE[] =
    "updateTrayStatus expects a model, a phase, a fraction or null, and text or null";

/* A JavaScript string as a string object, cut at its first NUL; NULL when
 * the value is not a string or memory runs out. No length limit. */
static NSString *
string_object(napi_env env, napi_value value)
{
	NSString *string;
	char *text = text_argument(env, value);

	if (text == NULL)
		return NULL;
	string = NSString_stringWithUTF8String(text);
	free(text);
	return string;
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

		if (napi_get_element(env, array, i, &element) == napi_ok && (word = string_object(env, element)) != NULL)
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
		return throw_type_failure(env, CONFIGURE_FAILURE);
	words = word_list(env, argument);
	if (words == NULL)
		return throw_type_failure(env, CONFIGURE_FAILURE);
	status_view_configure(words);
	return undefined_value(env);
}

static napi_value
expect_tray_status(napi_env env, napi_callback_info info)
{
	napi_value argument;
	int32_t index;

	if (!arguments_exactly(env, info, EXPECT_ARGUMENTS, &argument) ||
	    !int32_argument(env, argument, &index) || !status_view_configured())
		return throw_type_failure(env, EXPECT_FAILURE);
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
		return throw_type_failure(env, UPDATE_FAILURE);
	model = string_object(env, arguments[0]);
	phase = string_object(env, arguments[1]);
	if (model == NULL || phase == NULL || !typed_null_or(env, arguments[2], napi_number) ||
	    !typed_null_or(env, arguments[3], napi_string) || napi_typeof(env, arguments[2], &fraction_type) != napi_ok ||
	    napi_typeof(env, arguments[3], &text_type) != napi_ok ||
	    (fraction_type == napi_number && !number_argument(env, arguments[2], &fraction))) {
		NSObject_release(model);
		NSObject_release(phase);
		return throw_type_failure(env, UPDATE_FAILURE);
	}
	status_view_update(model, phase, fraction_type == napi_number ? fraction : -1.0,
	    text_type == napi_string ? string_object(env, arguments[3]) : NULL);
	return undefined_value(env);
}

static const napi_property_descriptor tray_status_functions[] = {
	FUNCTION_ENTRY("configureTrayStatus", configure_tray_status),
	FUNCTION_ENTRY("expectTrayStatus", expect_tray_status),
	FUNCTION_ENTRY("updateTrayStatus", update_tray_status),
};

/* The Node-API version entry point comes from the glue, the same for
 * every add-on. */
CORVANTIS_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	define_functions(env, exports, tray_status_functions, COUNT_OF(tray_status_functions));
	return exports;
}
