/*
 * The host's menus: create one, add an item at an index (the menu posts
 * NSMenuDidAddItemNotification while the call runs), count the items, and
 * take the view an item shows at the moment.
 */
#include <math.h>
#include <stdlib.h>

#include "host_handles.h"

static napi_value
CreateMenu(napi_env env, napi_callback_info info)
{
	napi_value argument, handle;
	char *title;
	NSString *string;
	NSMenu *menu;

	if (!host_arguments(env, info, 1, &argument) || (title = host_string(env, argument)) == NULL)
		return host_failure(env, "createMenu expects a title");
	string = NSString_stringWithUTF8String(title);
	free(title);
	menu = string != NULL ? NSMenu_initWithTitle(string) : NULL;
	NSObject_release(string);
	if (menu == NULL)
		return host_failure(env, "cannot create a menu");
	handle = wrap_object(env, menu, &menu_tag);
	NSObject_release(menu);
	return handle;
}

static int
item_index(napi_env env, napi_value value, NSInteger *index)
{
	double number;

	if (!host_number(env, value, &number) || !(number >= 0 && number <= 1e9) || floor(number) != number)
		return 0;
	*index = (NSInteger)number;
	return 1;
}

static napi_value
AddItem(napi_env env, napi_callback_info info)
{
	napi_value arguments[3];
	NSMenu *menu;
	NSInteger index;
	char *title = NULL;
	NSString *string = NULL;
	NSMenuItem *item = NULL;
	int added = 0;

	if (!host_arguments(env, info, 3, arguments) ||
	    (menu = (NSMenu *)unwrap_object(env, arguments[0], &menu_tag)) == NULL ||
	    !item_index(env, arguments[1], &index) || (title = host_string(env, arguments[2])) == NULL)
		return host_failure(env, "addItem expects a menu, an index and a title");
	string = NSString_stringWithUTF8String(title);
	if (string != NULL)
		item = NSMenuItem_initWithTitle(string);
	if (item != NULL)
		added = NSMenu_insertItem_atIndex(menu, item, index);
	NSObject_release(item);
	NSObject_release(string);
	free(title);
	if (!added)
		return host_failure(env, "addItem cannot add an item there");
	return host_undefined(env);
}

static napi_value
ItemCount(napi_env env, napi_callback_info info)
{
	napi_value argument, result = NULL;
	NSMenu *menu;

	if (!host_arguments(env, info, 1, &argument) || (menu = (NSMenu *)unwrap_object(env, argument, &menu_tag)) == NULL)
		return host_failure(env, "itemCount expects a menu");
	napi_create_double(env, (double)NSMenu_numberOfItems(menu), &result);
	return result;
}

/* null unless the item shows a view now: a view taken by another item
 * since is no longer in this one's window. */
static napi_value
ItemView(napi_env env, napi_callback_info info)
{
	napi_value arguments[2], result = NULL;
	NSMenu *menu;
	NSMenuItem *item;
	NSInteger index;
	NSView *view;

	if (!host_arguments(env, info, 2, arguments) ||
	    (menu = (NSMenu *)unwrap_object(env, arguments[0], &menu_tag)) == NULL ||
	    !item_index(env, arguments[1], &index) || (item = NSMenu_itemAtIndex(menu, index)) == NULL)
		return host_failure(env, "itemView expects a menu and the index of an item");
	view = NSMenuItem_view(item);
	if (view == NULL || NSView_enclosingMenuItem(view) != item) {
		napi_get_null(env, &result);
		return result;
	}
	return wrap_object(env, view, &view_tag);
}

NS_CONSTANT_STRING(light_name, "light");
NS_CONSTANT_STRING(dark_name, "dark");

/* setMenuAppearance(menu, "light" | "dark"): the look the menu and the
 * views in its items draw in. */
static napi_value
SetMenuAppearance(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];
	NSMenu *menu;
	char *name = NULL;
	NSString *string = NULL;
	NSAppearance *appearance = NULL;

	if (host_arguments(env, info, 2, arguments) &&
	    (menu = (NSMenu *)unwrap_object(env, arguments[0], &menu_tag)) != NULL &&
	    (name = host_string(env, arguments[1])) != NULL && (string = NSString_stringWithUTF8String(name)) != NULL) {
		if (NSString_isEqualToString(string, &light_name))
			appearance = NSAppearance_appearanceNamed(NSAppearanceNameAqua);
		else if (NSString_isEqualToString(string, &dark_name))
			appearance = NSAppearance_appearanceNamed(NSAppearanceNameDarkAqua);
		if (appearance != NULL)
			NSMenu_setAppearance(menu, appearance);
	}
	NSObject_release(string);
	free(name);
	if (appearance == NULL)
		return host_failure(env, "setMenuAppearance expects a menu and \"light\" or \"dark\"");
	return host_undefined(env);
}

static napi_value
ObserverCount(napi_env env, napi_callback_info)
{
	napi_value result = NULL;

	napi_create_double(env, (double)NSNotificationCenter_observerCount(NSNotificationCenter_defaultCenter()),
	    &result);
	return result;
}

napi_status
define_menu_functions(napi_env env, napi_value exports)
{
	const napi_property_descriptor functions[] = {
		{ "createMenu", NULL, CreateMenu, NULL, NULL, NULL, napi_default, NULL },
		{ "addItem", NULL, AddItem, NULL, NULL, NULL, napi_default, NULL },
		{ "itemCount", NULL, ItemCount, NULL, NULL, NULL, napi_default, NULL },
		{ "itemView", NULL, ItemView, NULL, NULL, NULL, napi_default, NULL },
		{ "observerCount", NULL, ObserverCount, NULL, NULL, NULL, napi_default, NULL },
		{ "setMenuAppearance", NULL, SetMenuAppearance, NULL, NULL, NULL, napi_default, NULL },
	};

	return napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
}
