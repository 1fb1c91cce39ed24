// Installation lease: acquireMacUpdateLease and the lease operations. (Being built.)
#include "calling_conventions.h"
#include "registration.h"

CORVANTIS_EXPORT napi_status
corvantis_register_mac_update_lease(napi_env, napi_value)
{
	return napi_ok;
}
