/*
 * The host side of the tray: the part of the application that owns the
 * menus, adds their items and shows what the items show. Menus and views
 * reach JavaScript as tagged handles that hold one reference each.
 */
#ifndef CORVANTIS_HOST_HANDLES_H
#define CORVANTIS_HOST_HANDLES_H

#include <stddef.h>
#include <node_api.h>

#include "appkit/appkit.h"

extern const napi_type_tag menu_tag;
extern const napi_type_tag view_tag;
extern const napi_type_tag weak_view_tag;

/* A new handle holding a reference to object; NULL after throwing. */
napi_value wrap_object(napi_env env, NSObject *object, const napi_type_tag *tag);

/* The object behind a handle of the kind tag, borrowed; NULL for
 * anything else. */
NSObject *unwrap_object(napi_env env, napi_value value, const napi_type_tag *tag);

int host_arguments(napi_env env, napi_callback_info info, size_t count, napi_value *arguments);
napi_value host_failure(napi_env env, const char *message);
napi_value host_undefined(napi_env env);
int host_number(napi_env env, napi_value value, double *number);
/* A string argument copied into a new allocation; free it. */
char *host_string(napi_env env, napi_value value);
int set_number(napi_env env, napi_value object, const char *name, double value);
int set_value(napi_env env, napi_value object, const char *name, napi_value value);
int set_boolean(napi_env env, napi_value object, const char *name, int value);
int set_string(napi_env env, napi_value object, const char *name, const char *text);

napi_status define_menu_functions(napi_env env, napi_value exports);
napi_status define_view_functions(napi_env env, napi_value exports);

#endif
