// The sysbridge add-on's entry point and its four exported registration
// functions, each defining one table of the descriptors the source files
// publish. Registration keeps no state; a group whose definition fails is
// missing and the others are still there.
#include "node_api_glue.h"
#include "registration.h"

// The process-lifetime functions have no exported registration function of
// their own; the entry point defines them first.
static void
define_process_lifetime(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		acquire_lock_function,
		release_lock_function,
		guard_parent_function,
		replace_process_function,
	};
	define_functions(env, exports, table, COUNT_OF(table));
}

CORVANTIS_EXPORT napi_status
corvantis_register_application_memory(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		application_memory_function,
	};
	return define_functions(env, exports, table, COUNT_OF(table));
}

CORVANTIS_EXPORT napi_status
corvantis_register_mac_updates(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		verify_mac_bundle_function,
	};
	return define_functions(env, exports, table, COUNT_OF(table));
}

// The group's order interleaves the directory, tree, record and exchange
// files, which is why no file registers its own functions.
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

CORVANTIS_EXPORT napi_status
corvantis_register_mac_update_lease(napi_env env, napi_value exports)
{
	const napi_property_descriptor table[] = {
		acquire_lease_function,
		adopt_lease_function,
		prepare_exec_function,
		cancel_exec_function,
		close_lease_function,
		validate_lease_function,
	};
	return define_functions(env, exports, table, COUNT_OF(table));
}

// The Node-API version entry point comes from the glue, the same for
// every add-on.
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
