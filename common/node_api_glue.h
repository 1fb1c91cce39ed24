/*
 * The Node-API glue every add-on shares: the version the add-ons are built
 * for, exact argument counts, typed arguments, tagged handles, results,
 * fixed-text failures and tables of functions on the exports. No Node-API
 * status ever reaches JavaScript: a failing call is a failed check, and the
 * caller throws its own fixed message.
 */
#ifndef CORVANTIS_NODE_API_GLUE_H
#define CORVANTIS_NODE_API_GLUE_H

#include <stddef.h>
#include <stdint.h>
#include <node_api.h>

#ifdef __cplusplus
#define CORVANTIS_EXPORT extern "C" __attribute__((visibility("default")))
extern "C" {
#else
#define CORVANTIS_EXPORT __attribute__((visibility("default")))
#endif

/* A function property as every add-on defines it: read-only, not
 * enumerable, not configurable, no data for the callback. */
#define FUNCTION_ENTRY(name, callback) \
	{ (name), NULL, (callback), NULL, NULL, NULL, napi_default, NULL }

#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

/* 1 when exactly count arguments were passed; they land in arguments. */
int arguments_exactly(napi_env env, napi_callback_info info, size_t count, napi_value *arguments);

/* A string of minimum to size - 1 UTF-8 bytes, copied into buffer and
 * refused when it holds a NUL byte. The length lands in *length when asked. */
int string_argument(napi_env env, napi_value value, size_t minimum, char *buffer, size_t size, size_t *length);

/* The same check for minimum to maximum bytes, copied into a new
 * allocation of length + 1 bytes (free it); NULL on failure. */
char *string_argument_copy(napi_env env, napi_value value, size_t minimum, size_t maximum, size_t *length);

/* Any string, as C text in a new allocation (free it): a NUL inside ends
 * the text there. NULL when the value is no string or memory runs out. */
char *text_argument(napi_env env, napi_value value);

/* Only a real JavaScript boolean. */
int boolean_argument(napi_env env, napi_value value, int *result);

/* Only a JavaScript number; int32_argument converts it as Node-API does. */
int number_argument(napi_env env, napi_value value, double *result);
int int32_argument(napi_env env, napi_value value, int32_t *result);

/* Only a Buffer; its bytes are used in place. */
int buffer_argument(napi_env env, napi_value value, void **data, size_t *length);

/* The record wrapped by a handle of the kind tag; NULL for anything else. */
void *tagged_record(napi_env env, napi_value value, const napi_type_tag *tag);

/* Makes a handle: a new object with the given read-only properties, tagged
 * and wrapping record. The record belongs to the handle only when this
 * returns 1; on 0 the caller still owns and frees it. */
int create_handle(napi_env env, const napi_type_tag *tag, void *record, napi_finalize finalize,
    const napi_property_descriptor *properties, size_t count, napi_value *result);

/* One napi_define_properties call for a whole table of functions. */
napi_status define_functions(napi_env env, napi_value exports, const napi_property_descriptor *table, size_t count);

/* Throw a plain Error, or a TypeError, with the fixed message and no code;
 * both return NULL so that a callback can end with
 * `return throw_failure(env, message);`. */
napi_value throw_failure(napi_env env, const char *message);
napi_value throw_type_failure(napi_env env, const char *message);

/* Rejects a promise with a plain Error of the fixed message and no code;
 * 0 when even that cannot be done, and the promise stays pending. */
int reject_with_failure(napi_env env, napi_deferred deferred, const char *message);

/* undefined for a call whose effect has already happened and so must not
 * be reported as failed; should Node-API fail to make the value, the NULL
 * returned reaches JavaScript as undefined all the same. */
napi_value undefined_value(napi_env env);

/* Results; each throws message as a plain Error and returns NULL when
 * Node-API fails. */
napi_value undefined_result(napi_env env, const char *message);
napi_value null_result(napi_env env, const char *message);
napi_value boolean_result(napi_env env, int value, const char *message);
napi_value string_result(napi_env env, const char *text, const char *message);
napi_value int32_result(napi_env env, int value, const char *message);
napi_value number_result(napi_env env, double value, const char *message);

/* Defined here once for every add-on: the version in the build's
 * NAPI_VERSION. */
CORVANTIS_EXPORT int32_t node_api_module_get_api_version_v1(void);

#ifdef __cplusplus
}
#endif

#endif
