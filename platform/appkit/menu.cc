/*
 * Menus and menu items. Adding an item posts NSMenuDidAddItemNotification
 * with the menu as object and the item's index under "NSMenuItemIndex",
 * synchronously, after the item is in place. An item shows its custom view
 * inside a hosting view of its own, so that a view moved to another item
 * leaves the first one by removeFromSuperview, as in a menu's window.
 */
#include "appkit_private.h"

// Key under which post_item_added stores the new item's index in the notification's user info.
NS_CONSTANT_STRING(menu_item_index_key, "NSMenuItemIndex");

// Clears each item's menu back-pointer before releasing the array, so items kept alive elsewhere
// can later be inserted into another menu instead of being refused as already owned.
static void
menu_dealloc(NSObject *object)
{
	NSMenu *menu = (NSMenu *)object;

	for (NSUInteger i = 0; i < NSArray_count(menu->items); i++)
		((NSMenuItem *)menu->items->items[i])->menu = NULL;
	NSObject_release(menu->items);
	NSObject_release(menu->title);
}

const objc_class NSMenuClass = {
	"NSMenu", &NSObjectClass, sizeof(NSMenu), NULL, menu_dealloc, NULL, NULL, NULL, NULL, 0,
};

static void
menu_item_dealloc(NSObject *object)
{
	NSMenuItem *item = (NSMenuItem *)object;

	// Only pulls the view out while it still sits in this item's hosting view; a view since moved
	// to another item is left where it now is.
	if (item->view != NULL && item->view->superview == item->hostingView)
		NSView_removeFromSuperview(item->view);
	NSObject_release(item->view);
	// The hosting view may outlive the item if something else retains it, so its back-pointer to
	// the item is cleared before the release.
	if (item->hostingView != NULL)
		item->hostingView->hostingMenuItem = NULL;
	NSObject_release(item->hostingView);
	NSObject_release(item->title);
}

const objc_class NSMenuItemClass = {
	"NSMenuItem", &NSObjectClass, sizeof(NSMenuItem), NULL, menu_item_dealloc, NULL, NULL, NULL, NULL, 0,
};

NSMenu *
NSMenu_initWithTitle(NSString *title)
{
	NSMenu *menu = (NSMenu *)NSObject_alloc(&NSMenuClass);

	if (menu == NULL)
		return NULL;
	menu->title = (NSString *)NSObject_retain(title);
	menu->items = NSMutableArray_arrayWithCapacity(8);
	if (menu->items == NULL) {
		NSObject_release(menu);
		return NULL;
	}
	return menu;
}

NSMenuItem *
NSMenuItem_initWithTitle(NSString *title)
{
	NSMenuItem *item = (NSMenuItem *)NSObject_alloc(&NSMenuItemClass);

	if (item == NULL)
		return NULL;
	item->title = (NSString *)NSObject_retain(title);
	// On failure the release below runs menu_item_dealloc, which copes with a NULL hosting view.
	item->hostingView = NSView_initWithFrame((NSView *)NSObject_alloc(&NSViewClass), NSMakeRect(0, 0, 0, 0));
	if (item->hostingView == NULL) {
		NSObject_release(item);
		return NULL;
	}
	item->hostingView->hostingMenuItem = item;
	return item;
}

// Posts only when both the number and the dictionary were made; otherwise nothing is posted. The
// dictionary holds its own reference to the number, so both are released here.
static void
post_item_added(NSMenu *menu, NSInteger index)
{
	NSNumber *number = NSNumber_numberWithInteger(index);
	NSDictionary *userInfo = number ? NSDictionary_dictionaryWithObject_forKey(number, &menu_item_index_key) : NULL;

	if (userInfo != NULL)
		NSNotificationCenter_postNotificationName_object_userInfo(NSNotificationCenter_defaultCenter(),
		    NSMenuDidAddItemNotification, menu, userInfo);
	NSObject_release(userInfo);
	NSObject_release(number);
}

int
NSMenu_insertItem_atIndex(NSMenu *menu, NSMenuItem *item, NSInteger index)
{
	// An item already in a menu is refused, which keeps it in at most one menu; index may equal
	// the count and then appends: with three items, index 3 appends and index 4 fails.
	if (item == NULL || item->menu != NULL || index < 0 || (NSUInteger)index > menu->items->count)
		return 0;
	if (!NSMutableArray_insertObject_atIndex(menu->items, item, (NSUInteger)index))
		return 0;
	// Set before posting, so observers already see the item in place and owned by this menu.
	item->menu = menu;
	post_item_added(menu, index);
	return 1;
}

int
NSMenu_addItem(NSMenu *menu, NSMenuItem *item)
{
	return NSMenu_insertItem_atIndex(menu, item, (NSInteger)menu->items->count);
}

void
NSMenu_removeItemAtIndex(NSMenu *menu, NSInteger index)
{
	// The bounds-checked lookup makes an out-of-range index a no-op.
	NSMenuItem *item = NSMenu_itemAtIndex(menu, index);

	if (item == NULL)
		return;
	// Cleared before removal because the array's reference may be the item's last one.
	item->menu = NULL;
	NSMutableArray_removeObjectAtIndex(menu->items, (NSUInteger)index);
}

NSInteger
NSMenu_numberOfItems(const NSMenu *menu)
{
	return (NSInteger)menu->items->count;
}

NSMenuItem *
NSMenu_itemAtIndex(const NSMenu *menu, NSInteger index)
{
	if (index < 0 || (NSUInteger)index >= menu->items->count)
		return NULL;
	// Returned without a retain; the menu keeps ownership.
	return (NSMenuItem *)menu->items->items[index];
}

void
NSMenuItem_setView(NSMenuItem *item, NSView *view)
{
	// Retained before the old view is released, so setting the same view again doesn't free it
	// between the release and the store.
	NSObject_retain(view);
	if (item->view != NULL && item->view->superview == item->hostingView)
		NSView_removeFromSuperview(item->view);
	NSObject_release(item->view);
	item->view = view;
	if (view != NULL)
		NSView_addSubview(item->hostingView, view);
}

NSView *
NSMenuItem_view(const NSMenuItem *item)
{
	return item->view;
}

NSString *
NSMenuItem_title(const NSMenuItem *item)
{
	return item->title;
}
