// Signed bundle verification: verifyMacBundle. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

CORVANTIS_EXPORT napi_status
corvantis_register_mac_updates(napi_env, napi_value)
{
	return napi_ok;
}
