/*
 * The calling conventions every sysbridge function follows: the shared
 * Node-API glue (exact argument counts, bounded strings without NUL, real
 * booleans and Buffers, results, failures thrown as plain Errors with fixed
 * texts) and the add-on's own handle kinds.
 */
#ifndef CORVANTIS_CALLING_CONVENTIONS_H
#define CORVANTIS_CALLING_CONVENTIONS_H

#include "node_api_glue.h"

extern const napi_type_tag directory_tag;
extern const napi_type_tag lease_tag;
extern const napi_type_tag lock_tag;

#endif
