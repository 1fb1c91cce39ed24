/*
 * The host's menus: create one, add an item at an index (the menu posts
 * NSMenuDidAddItemNotification while the call runs), count the items, and
 * take the view an item shows at the moment.
 */
#include <math.h>
#include <stdlib.h>

#include "host_handles.h"

// createMenu(title): makes one menu with that title and hands it to JavaScript as a menu-tagged
// handle.
static napi_value
CreateMenu(napi_env env, napi_callback_info info)
{
	napi_value argument, handle;
	char *title;
	NSString *string;
	NSMenu *menu;

	// A missing, extra or non-text argument throws here, before any object is made, so this path
	// has nothing to free.
	if (!arguments_exactly(env, info, 1, &argument) || (title = text_argument(env, argument)) == NULL)
		return throw_failure(env, "createMenu expects a title");
	string = NSString_stringWithUTF8String(title);
	free(title);
	// If the string conversion fails, no menu is made and the code takes the same throw as a
	// failed init. The string is released on both paths.
	menu = string != NULL ? NSMenu_initWithTitle(string) : NULL;
	NSObject_release(string);
	if (menu == NULL)
		return throw_failure(env, "cannot create a menu");
	handle = wrap_object(env, menu, &menu_tag);
	// The handle keeps its own reference, so this one is dropped even when wrap_object has thrown
	// and returned NULL.
	NSObject_release(menu);
	return handle;
}

// Accepts only whole numbers from 0 to 1e9, so 3 gives index 3 while -1, 2.5 and NaN are refused;
// NaN fails the range test because every comparison with it is false. Whether the index fits the
// menu is left to the menu call that uses it.
static int
item_index(napi_env env, napi_value value, NSInteger *index)
{
	double number;

	if (!number_argument(env, value, &number) || !(number >= 0 && number <= 1e9) || floor(number) != number)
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

	// Any bad argument, including a handle with a different tag, throws here. Title is still NULL
	// or unallocated on this path, so nothing leaks.
	if (!arguments_exactly(env, info, 3, arguments) ||
	    (menu = (NSMenu *)tagged_record(env, arguments[0], &menu_tag)) == NULL ||
	    !item_index(env, arguments[1], &index) || (title = text_argument(env, arguments[2])) == NULL)
		return throw_failure(env, "addItem expects a menu, an index and a title");
	string = NSString_stringWithUTF8String(title);
	if (string != NULL)
		item = NSMenuItem_initWithTitle(string);
	// Each step runs only if the one before it produced an object, and the releases below cope
	// with whichever objects were never made.
	if (item != NULL)
		added = NSMenu_insertItem_atIndex(menu, item, index);
	NSObject_release(item);
	NSObject_release(string);
	free(title);
	// A zero result from insertion, or any earlier failure, throws only after the item, string and
	// title are freed.
	if (!added)
		return throw_failure(env, "addItem cannot add an item there");
	return undefined_value(env);
}

static napi_value
ItemCount(napi_env env, napi_callback_info info)
{
	napi_value argument;
	NSMenu *menu;

	if (!arguments_exactly(env, info, 1, &argument) || (menu = (NSMenu *)tagged_record(env, argument, &menu_tag)) == NULL)
		return throw_failure(env, "itemCount expects a menu");
	return number_result(env, (double)NSMenu_numberOfItems(menu), "itemCount cannot count the items");
}

/* null unless the item shows a view now: a view taken by another item
 * since is no longer in this one's window. */
static napi_value
ItemView(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];
	NSMenu *menu;
	NSMenuItem *item;
	NSInteger index;
	NSView *view;

	// An index past the last item yields no item and throws just like a malformed index.
	if (!arguments_exactly(env, info, 2, arguments) ||
	    (menu = (NSMenu *)tagged_record(env, arguments[0], &menu_tag)) == NULL ||
	    !item_index(env, arguments[1], &index) || (item = NSMenu_itemAtIndex(menu, index)) == NULL)
		return throw_failure(env, "itemView expects a menu and the index of an item");
	view = NSMenuItem_view(item);
	// An item can still point at a view that has since been taken into another item. The view's
	// own enclosing item is therefore checked before this one is named as its owner.
	if (view == NULL || NSView_enclosingMenuItem(view) != item)
		return null_result(env, "itemView cannot answer");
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

	if (arguments_exactly(env, info, 2, arguments) &&
	    (menu = (NSMenu *)tagged_record(env, arguments[0], &menu_tag)) != NULL &&
	    (name = text_argument(env, arguments[1])) != NULL && (string = NSString_stringWithUTF8String(name)) != NULL) {
		// Only these two exact names map to an appearance. Any other text leaves appearance NULL,
		// which becomes the throw below after cleanup.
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
		return throw_failure(env, "setMenuAppearance expects a menu and \"light\" or \"dark\"");
	return undefined_value(env);
}

static napi_value
ObserverCount(napi_env env, napi_callback_info)
{
	// The count covers the whole default notification centre, not only observers tied to menus.
	return number_result(env, (double)NSNotificationCenter_observerCount(NSNotificationCenter_defaultCenter()),
	    "observerCount cannot count the observers");
}

// Each descriptor pairs a JavaScript name with its callback for the entry point's table.
const napi_property_descriptor create_menu_function = FUNCTION_ENTRY("createMenu", CreateMenu);
const napi_property_descriptor add_item_function = FUNCTION_ENTRY("addItem", AddItem);
const napi_property_descriptor item_count_function = FUNCTION_ENTRY("itemCount", ItemCount);
const napi_property_descriptor item_view_function = FUNCTION_ENTRY("itemView", ItemView);
const napi_property_descriptor observer_count_function = FUNCTION_ENTRY("observerCount", ObserverCount);
const napi_property_descriptor set_menu_appearance_function = FUNCTION_ENTRY("setMenuAppearance", SetMenuAppearance);
