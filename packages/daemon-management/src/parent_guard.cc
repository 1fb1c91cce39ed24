// Parent lifetime guard: guardParent. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

static napi_value
not_ready(napi_env env, napi_callback_info)
{
	return throw_failure(env, "The parent lifetime guard is not available yet.");
}

const napi_property_descriptor parent_guard_function = FUNCTION_ENTRY("guardParent", not_ready);
