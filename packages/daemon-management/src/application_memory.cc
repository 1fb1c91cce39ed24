// Application memory sampling: applicationMemory. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

CORVANTIS_EXPORT napi_status
corvantis_register_application_memory(napi_env, napi_value)
{
	return napi_ok;
}
