/*
 * Handles and property setters of the host add-on, and its entry point,
 * which also hands the JavaScript thread's event loop to the AppKit layer
 * as the main run loop.
 */
#include <stdlib.h>
#include <uv.h>

#include "host_handles.h"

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

	NSObject_retain(object);
	if (!create_handle(env, tag, object, release_object, NULL, 0, &handle)) {
		NSObject_release(object);
		return throw_failure(env, "cannot create a handle");
	}
	return handle;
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

/* The Node-API version entry point comes from the glue, the same for
 * every add-on. */
CORVANTIS_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		create_menu_function,
		add_item_function,
		item_count_function,
		item_view_function,
		observer_count_function,
		set_menu_appearance_function,
		describe_view_function,
		render_view_function,
		render_subview_function,
		weak_view_function,
		view_is_alive_function,
		ring_state_function,
		fire_ring_timer_function,
		timer_count_function,
		create_view_function,
		set_view_value_function,
		measure_text_function,
	};

	attach_event_loop(env);
	define_functions(env, exports, table, COUNT_OF(table));
	return exports;
}
