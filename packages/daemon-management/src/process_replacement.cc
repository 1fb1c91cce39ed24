// Process replacement: replaceProcess. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

static napi_value
not_ready(napi_env env, napi_callback_info)
{
	return throw_failure(env, "Process replacement is not available yet.");
}

const napi_property_descriptor process_replacement_function = FUNCTION_ENTRY("replaceProcess", not_ready);
