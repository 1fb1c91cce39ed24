// Ownership lock: acquireLock and releaseLock. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

static napi_value
not_ready(napi_env env, napi_callback_info)
{
	return throw_failure(env, "The ownership lock is not available yet.");
}

const napi_property_descriptor ownership_lock_functions[2] = {
	FUNCTION_ENTRY("acquireLock", not_ready),
	FUNCTION_ENTRY("releaseLock", not_ready),
};
