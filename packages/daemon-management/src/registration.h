/*
 * The add-on's exported registration functions, one per group, and the
 * descriptors of the groups that span several files, which the entry point
 * assembles itself.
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

/* The update-filesystem group spans four files; each publishes the
 * descriptors of its own functions, and the group's registration defines
 * them together, in the order of the functions' table. */
extern const napi_property_descriptor open_directory_function;         /* openMacUpdateDirectory */
extern const napi_property_descriptor close_directory_function;        /* closeMacUpdateDirectory */
extern const napi_property_descriptor sync_directory_function;         /* syncMacUpdateDirectory */
extern const napi_property_descriptor inspect_directory_function;      /* inspectMacUpdateDirectory */
extern const napi_property_descriptor remove_empty_directory_function; /* removeEmptyMacUpdateDirectory */
extern const napi_property_descriptor sync_tree_function;              /* syncMacUpdateTree */
extern const napi_property_descriptor remove_tree_function;            /* removeMacUpdateTree */
extern const napi_property_descriptor read_record_function;            /* readMacUpdateRecord */
extern const napi_property_descriptor remove_record_function;          /* removeMacUpdateRecord */
extern const napi_property_descriptor write_record_function;           /* writeMacUpdateRecord */
extern const napi_property_descriptor exchange_directories_function;   /* exchangeMacUpdateDirectories */
extern const napi_property_descriptor publish_directory_function;      /* publishMacUpdateDirectory */

#endif
