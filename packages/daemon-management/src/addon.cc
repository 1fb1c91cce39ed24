// The sysbridge add-on's entry points: the Node-API version it is built for,
// and registration of every group of functions. Registration keeps no state;
// a group whose definition fails is missing and the others are still there.
#include <node_api.h>

#include "calling_conventions.h"
#include "registration.h"

enum { CORVANTIS_NAPI_VERSION = 8 };

CORVANTIS_EXPORT int32_t
node_api_module_get_api_version_v1(void)
{
	return CORVANTIS_NAPI_VERSION;
}

static void
define_process_lifetime(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		ownership_lock_functions[0],
		ownership_lock_functions[1],
		parent_guard_function,
		process_replacement_function,
	};
	define_functions(env, exports, table, COUNT_OF(table));
}

// The group's functions live in the directory, tree, record and exchange
// files; none of them registers another's.
CORVANTIS_EXPORT napi_status
corvantis_register_mac_update_filesystem(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		open_directory_function,
		close_directory_function,
		remove_empty_directory_function,
		sync_directory_function,
		sync_tree_function,
		remove_tree_function,
		inspect_directory_function,
		read_record_function,
		remove_record_function,
		write_record_function,
		exchange_directories_function,
		publish_directory_function,
	};
	return define_functions(env, exports, table, COUNT_OF(table));
}

CORVANTIS_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	define_process_lifetime(env, exports);
	corvantis_register_application_memory(env, exports);
	corvantis_register_mac_updates(env, exports);
	corvantis_register_mac_update_filesystem(env, exports);
	corvantis_register_mac_update_lease(env, exports);
	return exports;
}
