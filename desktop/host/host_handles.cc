/*
 * Handles and argument helpers of the host add-on, and its entry point,
 * which also hands the JavaScript thread's event loop to the AppKit layer
 * as the main run loop.
 */
#include <stdlib.h>
#include <uv.h>

#include "host_handles.h"

#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

enum { HOST_NAPI_VERSION = 8 };

const napi_type_tag menu_tag = { 0x6d656e7562616467ULL, 0x65686f73746d656eULL };
const napi_type_tag view_tag = { 0x6d656e7562616467ULL, 0x65686f7374766965ULL };
const napi_type_tag weak_view_tag = { 0x6d656e7562616467ULL, 0x65686f73747765ULL };

static void
release_object(napi_env, void *data, void *)
{
	NSObject_release((NSObject *)data);
}

napi_value
wrap_object(napi_env env, NSObject *object, const napi_type_tag *tag)
{
	napi_value handle;

	if (napi_create_object(env, &handle) != napi_ok || napi_type_tag_object(env, handle, tag) != napi_ok)
		return host_failure(env, "cannot create a handle");
	NSObject_retain(object);
	if (napi_wrap(env, handle, object, release_object, NULL, NULL) != napi_ok) {
		NSObject_release(object);
		return host_failure(env, "cannot create a handle");
	}
	return handle;
}

NSObject *
unwrap_object(napi_env env, napi_value value, const napi_type_tag *tag)
{
	napi_valuetype type;
	bool tagged = false;
	void *data = NULL;

	if (napi_typeof(env, value, &type) != napi_ok || type != napi_object)
		return NULL;
	if (napi_check_object_type_tag(env, value, tag, &tagged) != napi_ok || !tagged)
		return NULL;
	if (napi_unwrap(env, value, &data) != napi_ok)
		return NULL;
	return (NSObject *)data;
}

int
host_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *arguments)
{
	size_t argc = count;

	return napi_get_cb_info(env, info, &argc, arguments, NULL, NULL) == napi_ok && argc == count;
}

napi_value
host_failure(napi_env env, const char *message)
{
	napi_throw_error(env, NULL, message);
	return NULL;
}

napi_value
host_undefined(napi_env env)
{
	napi_value result = NULL;

	napi_get_undefined(env, &result);
	return result;
}

int
host_number(napi_env env, napi_value value, double *number)
{
	return napi_get_value_double(env, value, number) == napi_ok;
}

char *
host_string(napi_env env, napi_value value)
{
	size_t length;
	char *text;

	if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok)
		return NULL;
	text = (char *)malloc(length + 1);
	if (text != NULL && napi_get_value_string_utf8(env, value, text, length + 1, &length) != napi_ok) {
		free(text);
		text = NULL;
	}
	return text;
}

int
set_value(napi_env env, napi_value object, const char *name, napi_value value)
{
	return value != NULL && napi_set_named_property(env, object, name, value) == napi_ok;
}

int
set_number(napi_env env, napi_value object, const char *name, double number)
{
	napi_value value = NULL;

	napi_create_double(env, number, &value);
	return set_value(env, object, name, value);
}

int
set_boolean(napi_env env, napi_value object, const char *name, int flag)
{
	napi_value value = NULL;

	napi_get_boolean(env, flag != 0, &value);
	return set_value(env, object, name, value);
}

int
set_string(napi_env env, napi_value object, const char *name, const char *text)
{
	napi_value value = NULL;

	napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
	return set_value(env, object, name, value);
}

/* The loop closes after the environment's clean-up hooks have run: the
 * timers' handles must be gone by then. */
static void
detach_event_loop(void *)
{
	appkit_detach_main_event_loop();
}

static void
attach_event_loop(napi_env env)
{
	static int attached;
	uv_loop_t *loop = NULL;

	if (attached || napi_get_uv_event_loop(env, &loop) != napi_ok)
		return;
	if (appkit_attach_main_event_loop(loop) && napi_add_env_cleanup_hook(env, detach_event_loop, NULL) == napi_ok)
		attached = 1;
}

HOST_EXPORT int32_t
node_api_module_get_api_version_v1(void)
{
	return HOST_NAPI_VERSION;
}

HOST_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	attach_event_loop(env);
	define_menu_functions(env, exports);
	define_view_functions(env, exports);
	return exports;
}
