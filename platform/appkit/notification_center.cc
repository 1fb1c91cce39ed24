/*
 * The default notification centre: block observers run synchronously on
 * the thread that posts, in the order they were added.
 */
#include <stdlib.h>

#include "appkit_private.h"

/* An observer token: what it waits for and the block to run. */
struct NotificationObserver : NSObject {
	// NULL matches any notification name.
	NSString *name;
	// Compared by identity only and never retained, unlike name and captured; NULL matches any
	// sender.
	NSObject *object;
	NSNotificationBlock block;
	// Retained for the token's life and handed back to block on each delivery.
	NSObject *captured;
};

static void
observer_dealloc(NSObject *object)
{
	NotificationObserver *observer = (NotificationObserver *)object;

	NSObject_release(observer->name);
	NSObject_release(observer->captured);
}

static const objc_class NotificationObserverClass = {
	"__NSObserver", &NSObjectClass, sizeof(NotificationObserver), NULL, observer_dealloc, NULL, NULL, NULL, NULL, 0,
};

static void
notification_dealloc(NSObject *object)
{
	NSNotification *notification = (NSNotification *)object;

	NSObject_release(notification->name);
	NSObject_release(notification->object);
	NSObject_release(notification->userInfo);
}

static const objc_class NSNotificationClass = {
	"NSNotification", &NSObjectClass, sizeof(NSNotification), NULL, notification_dealloc, NULL, NULL, NULL, NULL, 0,
};

static const objc_class NSNotificationCenterClass = {
	"NSNotificationCenter", &NSObjectClass, sizeof(NSNotificationCenter), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

NS_CONSTANT_STRING(menu_did_add_item, "NSMenuDidAddItemNotification");
NSString *const NSMenuDidAddItemNotification = &menu_did_add_item;

// The immortal retain count turns retain and release into no-ops, so the shared centre is never
// freed.
static NSNotificationCenter default_center = {
	{ &NSNotificationCenterClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, NULL,
};

NSNotificationCenter *
NSNotificationCenter_defaultCenter(void)
{
	return &default_center;
}

NSObject *
NSNotificationCenter_addObserverForName_object_queue_usingBlock(NSNotificationCenter *center, NSString *name,
    NSObject *object, NSOperationQueue *queue, NSNotificationBlock block, NSObject *captured)
{
	NotificationObserver *observer;

	/* Only synchronous delivery on the posting thread exists here. */
	if (queue != NULL)
		return NULL;
	// The observer list is created on first use.
	if (center->observers == NULL && (center->observers = NSMutableArray_arrayWithCapacity(4)) == NULL)
		return NULL;
	// The allocation's reference goes to the caller with the returned token; the list takes a
	// second one, dropped by NSNotificationCenter_removeObserver.
	observer = (NotificationObserver *)NSObject_alloc(&NotificationObserverClass);
	if (observer == NULL)
		return NULL;
	observer->name = (NSString *)NSObject_retain(name);
	observer->object = object;
	observer->block = block;
	observer->captured = NSObject_retain(captured);
	if (!NSMutableArray_addObject(center->observers, observer)) {
		// Drops the only reference, which releases name and captured through observer_dealloc.
		NSObject_release(observer);
		return NULL;
	}
	return observer;
}

void
NSNotificationCenter_removeObserver(NSNotificationCenter *center, NSObject *observer)
{
	// Matches by identity; a token not in the list changes nothing.
	if (center->observers != NULL)
		NSMutableArray_removeObjectIdenticalTo(center->observers, observer);
}

NSUInteger
NSNotificationCenter_observerCount(NSNotificationCenter *center)
{
	// NSArray_count gives 0 while no list has been created.
	return NSArray_count(center->observers);
}

static int
observes(const NotificationObserver *observer, const NSNotification *notification)
{
	// NSString_isEqualToString is false when the posted name is NULL, so a named observer never
	// receives a nameless post.
	if (observer->name != NULL && !NSString_isEqualToString(observer->name, notification->name))
		return 0;
	return observer->object == NULL || observer->object == notification->object;
}

static NSNotification *
notification_new(NSString *name, NSObject *object, NSDictionary *userInfo)
{
	NSNotification *notification = (NSNotification *)NSObject_alloc(&NSNotificationClass);

	if (notification == NULL)
		return NULL;
	notification->name = (NSString *)NSObject_retain(name);
	notification->object = NSObject_retain(object);
	notification->userInfo = (NSDictionary *)NSObject_retain(userInfo);
	return notification;
}

void
NSNotificationCenter_postNotificationName_object_userInfo(NSNotificationCenter *center, NSString *name,
    NSObject *object, NSDictionary *userInfo)
{
	NSNotification *notification;
	NSArray *snapshot;

	// Returns before allocating anything when no one listens.
	if (center->observers == NULL || center->observers->count == 0)
		return;
	/* A block may add or remove observers while it runs: deliver to those
	 * registered when the post began, each kept alive for its call. */
	snapshot = NSArray_arrayWithObjects_count(center->observers->items, center->observers->count);
	// If either the snapshot or the notification can't be made, nothing is delivered at all.
	notification = notification_new(name, object, userInfo);
	if (snapshot != NULL && notification != NULL) {
		for (NSUInteger i = 0; i < snapshot->count; i++) {
			NotificationObserver *observer = (NotificationObserver *)snapshot->items[i];

			if (observes(observer, notification))
				observer->block(notification, observer->captured);
		}
	}
	// Released after every block has run; an observer that retained it during its call keeps it
	// alive.
	NSObject_release(notification);
	NSObject_release(snapshot);
}
