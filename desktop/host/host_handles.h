/*
 * The host side of the tray: the part of the application that owns the
 * menus, adds their items and shows what the items show. Menus and views
 * reach JavaScript as tagged handles that hold one reference each.
 */
#ifndef CORVANTIS_HOST_HANDLES_H
#define CORVANTIS_HOST_HANDLES_H

#include <stddef.h>

#include "appkit/appkit.h"
#include "node_api_glue.h"

extern const napi_type_tag menu_tag;
extern const napi_type_tag view_tag;
extern const napi_type_tag weak_view_tag;

/* A new handle holding a reference to object; NULL after throwing. */
napi_value wrap_object(napi_env env, NSObject *object, const napi_type_tag *tag);

int set_number(napi_env env, napi_value object, const char *name, double value);
int set_value(napi_env env, napi_value object, const char *name, napi_value value);
int set_boolean(napi_env env, napi_value object, const char *name, int value);
int set_string(napi_env env, napi_value object, const char *name, const char *text);

/* Each file publishes one descriptor per function, as sysbridge's files do;
 * the entry point in host_handles.cc defines them in one table. */

/* menus.cc */
extern const napi_property_descriptor create_menu_function;         /* createMenu */
extern const napi_property_descriptor add_item_function;            /* addItem */
extern const napi_property_descriptor item_count_function;          /* itemCount */
extern const napi_property_descriptor item_view_function;           /* itemView */
extern const napi_property_descriptor observer_count_function;      /* observerCount */
extern const napi_property_descriptor set_menu_appearance_function; /* setMenuAppearance */

/* views.cc */
extern const napi_property_descriptor describe_view_function;   /* describeView */
extern const napi_property_descriptor render_view_function;     /* renderView */
extern const napi_property_descriptor render_subview_function;  /* renderSubview */
extern const napi_property_descriptor weak_view_function;       /* weakView */
extern const napi_property_descriptor view_is_alive_function;   /* viewIsAlive */
extern const napi_property_descriptor ring_state_function;      /* ringState */
extern const napi_property_descriptor fire_ring_timer_function; /* fireRingTimer */
extern const napi_property_descriptor timer_count_function;     /* timerCount */
extern const napi_property_descriptor create_view_function;     /* createView */
extern const napi_property_descriptor set_view_value_function;  /* setViewValue */
extern const napi_property_descriptor measure_text_function;    /* measureText */

#endif
