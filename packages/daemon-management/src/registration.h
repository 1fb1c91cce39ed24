/*
 * The add-on's exported registration functions, one per group, and the
 * process-lifetime functions that the entry point defines itself.
 */
#ifndef CORVANTIS_REGISTRATION_H
#define CORVANTIS_REGISTRATION_H

#include <node_api.h>

#define CORVANTIS_EXPORT extern "C" __attribute__((visibility("default")))

CORVANTIS_EXPORT napi_status corvantis_register_application_memory(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_updates(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_update_filesystem(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_update_lease(napi_env env, napi_value exports);

/* Each process-lifetime subsystem publishes its property descriptors; the
 * entry point defines them together, in the order of the functions' table. */
extern const napi_property_descriptor ownership_lock_functions[2]; /* acquireLock, releaseLock */
extern const napi_property_descriptor parent_guard_function;       /* guardParent */
extern const napi_property_descriptor process_replacement_function; /* replaceProcess */

#endif
