/*
 * How sysbridge makes its functions known. Every source file publishes one
 * property descriptor per JavaScript function it implements, beside the
 * callback; registration.cc alone assembles them into the tables of the
 * exported registration functions. The order of the exports therefore
 * lives in one place, even where a group interleaves several files.
 */
#ifndef CORVANTIS_REGISTRATION_H
#define CORVANTIS_REGISTRATION_H

#include "node_api_glue.h"

CORVANTIS_EXPORT napi_status corvantis_register_application_memory(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_updates(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_update_filesystem(napi_env env, napi_value exports);
CORVANTIS_EXPORT napi_status corvantis_register_mac_update_lease(napi_env env, napi_value exports);

/* Process lifetime: ownership_lock.cc, parent_guard.cc, process_replacement.cc. */
extern const napi_property_descriptor acquire_lock_function;    /* acquireLock */
extern const napi_property_descriptor release_lock_function;    /* releaseLock */
extern const napi_property_descriptor guard_parent_function;    /* guardParent */
extern const napi_property_descriptor replace_process_function; /* replaceProcess */

/* application_memory.cc */
extern const napi_property_descriptor application_memory_function; /* applicationMemory */

/* mac_bundle_verification.cc */
extern const napi_property_descriptor verify_mac_bundle_function; /* verifyMacBundle */

/* Update filesystem: update_directory.cc, update_tree.cc, update_record.cc,
 * update_exchange.cc. */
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

/* update_lease.cc */
extern const napi_property_descriptor acquire_lease_function;  /* acquireMacUpdateLease */
extern const napi_property_descriptor adopt_lease_function;    /* adoptMacUpdateLease */
extern const napi_property_descriptor prepare_exec_function;   /* prepareMacUpdateLeaseExec */
extern const napi_property_descriptor cancel_exec_function;    /* cancelMacUpdateLeaseExec */
extern const napi_property_descriptor close_lease_function;    /* releaseMacUpdateLease */
extern const napi_property_descriptor validate_lease_function; /* validateMacUpdateLease */

#endif
