/*
 * The few AppKit and Foundation pieces the menu bar status line uses, under
 * the names of their selectors (Class_selector_part), so that code written
 * against them reads like the Objective-C it stands for: objects with
 * retain counts and weak references, strings, numbers, arrays and
 * dictionaries, the notification centre, menus and menu items, views and
 * labels, fonts and colours, Bezier paths, layout anchors and constraints,
 * timers on the main run loop, and rendering a view into a PNG.
 *
 * One shared library, so that every add-on of the process sees one
 * notification centre, one run loop and one set of menus.
 *
 * Ownership: a function that creates an object (alloc, init, new, copy and
 * the class factories such as labelWithString) returns it retained, and the
 * caller releases it. Getters return borrowed references. Class-wide
 * singletons (defaultCenter, mainRunLoop, the system colours and the string
 * constants) are never released.
 *
 * Everything runs on the main thread; nothing here takes a lock.
 */
#ifndef CORVANTIS_APPKIT_H
#define CORVANTIS_APPKIT_H

#include <stddef.h>
#include <stdint.h>

#define APPKIT_EXPORT __attribute__((visibility("default")))

typedef double CGFloat;
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef float NSLayoutPriority;
typedef double NSTimeInterval;
typedef double NSFontWeight;
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)

struct NSPoint { CGFloat x, y; };
struct NSSize { CGFloat width, height; };
struct NSRect { NSPoint origin; NSSize size; };

static inline NSRect
NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
	NSRect rect = { { x, y }, { width, height } };
	return rect;
}

static inline NSPoint
NSMakePoint(CGFloat x, CGFloat y)
{
	NSPoint point = { x, y };
	return point;
}

static inline NSSize
NSMakeSize(CGFloat width, CGFloat height)
{
	NSSize size = { width, height };
	return size;
}

/* Objects and classes */

struct NSObject;
struct NSView;
struct NSWeakReference;

/* A key-value coded property: scalars travel as NSNumber. get returns a
 * retained value (or NULL); set returns 1 when it took the value. */
struct NSPropertyDescriptor {
	const char *key;
	NSObject *(*get)(NSObject *self);
	int (*set)(NSObject *self, NSObject *value);
};

/* A class: its name, its superclass and the methods it overrides (NULL
 * inherits). instance_defaults runs from the root class down at alloc. */
struct objc_class {
	const char *name;
	const objc_class *superclass;
	size_t instance_size;
	void (*instance_defaults)(NSObject *self);
	void (*dealloc)(NSObject *self);
	void (*drawRect)(NSView *self, NSRect dirty);
	NSSize (*intrinsicContentSize)(NSView *self);
	CGFloat (*firstBaselineOffsetFromTop)(NSView *self);
	const NSPropertyDescriptor *properties;
	size_t property_count;
};

struct NSObject {
	const objc_class *isa;
	long retainCount;
	NSWeakReference *weakReference;
};

/* Never deallocated: the retain count of string constants and singletons. */
#define NS_IMMORTAL_RETAIN_COUNT (-1L)

APPKIT_EXPORT extern const objc_class NSObjectClass;

APPKIT_EXPORT NSObject *NSObject_alloc(const objc_class *cls);
APPKIT_EXPORT NSObject *NSObject_retain(NSObject *object);
APPKIT_EXPORT void NSObject_release(NSObject *object);
APPKIT_EXPORT int NSObject_isKindOfClass(const NSObject *object, const objc_class *cls);
APPKIT_EXPORT const char *NSObject_className(const NSObject *object);
APPKIT_EXPORT NSObject *NSObject_valueForKey(NSObject *object, const char *key);
APPKIT_EXPORT int NSObject_setValue_forKey(NSObject *object, NSObject *value, const char *key);

/* Classes made known by name, as the object runtime does at image load. */
APPKIT_EXPORT void objc_registerClassPair(const objc_class *cls);
APPKIT_EXPORT const objc_class *NSClassFromString(const char *name);

/* A weak reference: loadRetained gives the object retained, or NULL once
 * it has been deallocated. */
struct NSWeakReference : NSObject {
	NSObject *target;
};
APPKIT_EXPORT NSWeakReference *NSWeakReference_initWithObject(NSObject *object);
APPKIT_EXPORT NSObject *NSWeakReference_loadRetained(NSWeakReference *reference);

/* Strings, numbers, arrays, dictionaries */

struct NSString : NSObject {
	char *utf8;
	size_t length;
};
APPKIT_EXPORT extern const objc_class NSStringClass;
/* A string literal that lives as long as the image that holds it, what
 * @"text" is to the compiler: NS_CONSTANT_STRING(storage, "text") and
 * then &storage. */
#define NS_CONSTANT_STRING(storage, text)                                              \
	static NSString storage = { { &NSStringClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, \
		const_cast<char *>(text), sizeof(text) - 1 }
APPKIT_EXPORT NSString *NSString_stringWithUTF8String(const char *bytes);
APPKIT_EXPORT NSString *NSString_stringByAppendingString(const NSString *string, const NSString *other);
APPKIT_EXPORT const char *NSString_UTF8String(const NSString *string);
APPKIT_EXPORT int NSString_isEqualToString(const NSString *string, const NSString *other);

struct NSNumber : NSObject {
	double doubleValue;
	long long integerValue;
};
APPKIT_EXPORT extern const objc_class NSNumberClass;
APPKIT_EXPORT NSNumber *NSNumber_numberWithInteger(NSInteger value);
APPKIT_EXPORT NSNumber *NSNumber_numberWithDouble(double value);
APPKIT_EXPORT NSNumber *NSNumber_numberWithBool(int value);
APPKIT_EXPORT NSInteger NSNumber_integerValue(const NSNumber *number);
APPKIT_EXPORT double NSNumber_doubleValue(const NSNumber *number);
APPKIT_EXPORT int NSNumber_boolValue(const NSNumber *number);

struct NSArray : NSObject {
	NSObject **items;
	NSUInteger count;
	NSUInteger capacity;
};
typedef NSArray NSMutableArray;
APPKIT_EXPORT extern const objc_class NSArrayClass;
APPKIT_EXPORT NSMutableArray *NSMutableArray_arrayWithCapacity(NSUInteger capacity);
APPKIT_EXPORT NSArray *NSArray_arrayWithObjects_count(NSObject *const *objects, NSUInteger count);
APPKIT_EXPORT NSUInteger NSArray_count(const NSArray *array);
APPKIT_EXPORT NSObject *NSArray_objectAtIndex(const NSArray *array, NSUInteger index);
APPKIT_EXPORT NSUInteger NSArray_indexOfObjectIdenticalTo(const NSArray *array, const NSObject *object);
APPKIT_EXPORT int NSMutableArray_addObject(NSMutableArray *array, NSObject *object);
APPKIT_EXPORT int NSMutableArray_insertObject_atIndex(NSMutableArray *array, NSObject *object, NSUInteger index);
APPKIT_EXPORT void NSMutableArray_removeObjectAtIndex(NSMutableArray *array, NSUInteger index);
APPKIT_EXPORT void NSMutableArray_removeObjectIdenticalTo(NSMutableArray *array, const NSObject *object);
#define NSNotFound ((NSUInteger)-1)

struct NSDictionary : NSObject {
	NSArray *keys;
	NSArray *values;
};
APPKIT_EXPORT extern const objc_class NSDictionaryClass;
APPKIT_EXPORT NSDictionary *NSDictionary_dictionaryWithObject_forKey(NSObject *object, NSString *key);
APPKIT_EXPORT NSObject *NSDictionary_objectForKey(const NSDictionary *dictionary, const NSString *key);

/* Notifications */

struct NSNotification : NSObject {
	NSString *name;
	NSObject *object;
	NSDictionary *userInfo;
};

/* A block run for a notification; captured is what the block holds. */
typedef void (*NSNotificationBlock)(NSNotification *notification, NSObject *captured);

struct NSOperationQueue;
struct NSNotificationCenter : NSObject {
	NSMutableArray *observers;
};

APPKIT_EXPORT NSNotificationCenter *NSNotificationCenter_defaultCenter(void);
/* The observer runs synchronously on the posting thread when queue is NULL.
 * Returns the observer token, retained (the centre keeps its own). */
APPKIT_EXPORT NSObject *NSNotificationCenter_addObserverForName_object_queue_usingBlock(
    NSNotificationCenter *center, NSString *name, NSObject *object, NSOperationQueue *queue,
    NSNotificationBlock block, NSObject *captured);
APPKIT_EXPORT void NSNotificationCenter_removeObserver(NSNotificationCenter *center, NSObject *observer);
APPKIT_EXPORT void NSNotificationCenter_postNotificationName_object_userInfo(
    NSNotificationCenter *center, NSString *name, NSObject *object, NSDictionary *userInfo);
APPKIT_EXPORT NSUInteger NSNotificationCenter_observerCount(NSNotificationCenter *center);

APPKIT_EXPORT extern NSString *const NSMenuDidAddItemNotification;

/* Geometry of views */

enum NSAutoresizingMaskOptions : NSUInteger {
	NSViewNotSizable = 0,
	NSViewMinXMargin = 1,
	NSViewWidthSizable = 2,
	NSViewMaxXMargin = 4,
	NSViewMinYMargin = 8,
	NSViewHeightSizable = 16,
	NSViewMaxYMargin = 32,
};

enum NSLayoutConstraintOrientation : NSInteger {
	NSLayoutConstraintOrientationHorizontal = 0,
	NSLayoutConstraintOrientationVertical = 1,
};

#define NSLayoutPriorityRequired 1000.0f
#define NSLayoutPriorityDefaultHigh 750.0f
#define NSLayoutPriorityDefaultLow 250.0f
#define NSViewNoIntrinsicMetric (-1.0)

struct NSMenuItem;
struct NSAppearance;

struct NSView : NSObject {
	NSRect frame;
	NSView *superview;
	NSMutableArray *subviews;
	int hidden;
	int needsDisplay;
	int translatesAutoresizingMaskIntoConstraints;
	NSUInteger autoresizingMask;
	NSLayoutPriority contentHuggingPriority[2];
	NSLayoutPriority contentCompressionResistancePriority[2];
	/* Set on the view a menu item hosts its custom view in. */
	NSMenuItem *hostingMenuItem;
	NSAppearance *appearance;
};
APPKIT_EXPORT extern const objc_class NSViewClass;

APPKIT_EXPORT NSView *NSView_initWithFrame(NSView *view, NSRect frame);
APPKIT_EXPORT NSRect NSView_frame(const NSView *view);
APPKIT_EXPORT NSRect NSView_bounds(const NSView *view);
APPKIT_EXPORT void NSView_setFrame(NSView *view, NSRect frame);
APPKIT_EXPORT void NSView_setFrameSize(NSView *view, NSSize size);
APPKIT_EXPORT void NSView_setFrameOrigin(NSView *view, NSPoint origin);
APPKIT_EXPORT void NSView_addSubview(NSView *view, NSView *subview);
APPKIT_EXPORT void NSView_removeFromSuperview(NSView *view);
APPKIT_EXPORT NSView *NSView_superview(const NSView *view);
APPKIT_EXPORT NSArray *NSView_subviews(const NSView *view);
APPKIT_EXPORT void NSView_setHidden(NSView *view, int hidden);
APPKIT_EXPORT int NSView_isHidden(const NSView *view);
APPKIT_EXPORT void NSView_setNeedsDisplay(NSView *view, int needsDisplay);
APPKIT_EXPORT int NSView_needsDisplay(const NSView *view);
APPKIT_EXPORT void NSView_setAutoresizingMask(NSView *view, NSUInteger mask);
APPKIT_EXPORT void NSView_setTranslatesAutoresizingMaskIntoConstraints(NSView *view, int translates);
APPKIT_EXPORT void NSView_setContentHuggingPriority_forOrientation(NSView *view, NSLayoutPriority priority,
    NSLayoutConstraintOrientation orientation);
APPKIT_EXPORT void NSView_setContentCompressionResistancePriority_forOrientation(NSView *view,
    NSLayoutPriority priority, NSLayoutConstraintOrientation orientation);
APPKIT_EXPORT NSSize NSView_intrinsicContentSize(NSView *view);
APPKIT_EXPORT CGFloat NSView_firstBaselineOffsetFromTop(NSView *view);
APPKIT_EXPORT NSMenuItem *NSView_enclosingMenuItem(const NSView *view);
/* NULL: the view follows its surroundings. */
APPKIT_EXPORT void NSView_setAppearance(NSView *view, NSAppearance *appearance);
APPKIT_EXPORT NSAppearance *NSView_effectiveAppearance(const NSView *view);
/* Resolves the active constraints of the subtree into frames. */
APPKIT_EXPORT void NSView_layoutSubtreeIfNeeded(NSView *view);

/* Fonts, colours, text */

struct NSFont : NSObject {
	NSString *familyName;
	CGFloat pointSize;
	NSFontWeight weight;
	int monospacedDigits;
	/* Set when the text is drawn glyph for glyph as written: no contextual
	 * alternates and no ligatures. */
	int literalGlyphs;
};
APPKIT_EXPORT extern const objc_class NSFontClass;
#define NSFontWeightRegular 0.0
#define NSFontWeightMedium 0.23
#define NSFontWeightSemibold 0.3
#define NSFontWeightBold 0.4

APPKIT_EXPORT NSFont *NSFont_menuFontOfSize(CGFloat size);
APPKIT_EXPORT NSFont *NSFont_systemFontOfSize(CGFloat size);
APPKIT_EXPORT NSFont *NSFont_monospacedDigitSystemFontOfSize_weight(CGFloat size, NSFontWeight weight);
APPKIT_EXPORT CGFloat NSFont_pointSize(const NSFont *font);
/* The same font with its contextual alternates and ligatures turned off
 * (the font features "calt", "liga" and "clig" set to 0), what a font
 * descriptor with those feature settings gives on the platform: text that
 * is data, such as a name, is drawn exactly as written. */
APPKIT_EXPORT NSFont *NSFont_fontWithoutContextualAlternates(const NSFont *font);

/* Appearances: the light and the dark look of the platform. A view draws
 * in its effective appearance: its own, else its superview's, else that of
 * the menu whose item hosts it, else the light one. */
struct NSAppearance : NSObject {
	NSString *name;
	int dark;
};
APPKIT_EXPORT extern const objc_class NSAppearanceClass;
APPKIT_EXPORT extern NSString *const NSAppearanceNameAqua;
APPKIT_EXPORT extern NSString *const NSAppearanceNameDarkAqua;
/* One of the two names above, or NULL. Never released. */
APPKIT_EXPORT NSAppearance *NSAppearance_appearanceNamed(const NSString *name);
/* The appearance that system colours resolve against while a view draws. */
APPKIT_EXPORT NSAppearance *NSAppearance_currentDrawingAppearance(void);

/* A system colour is dynamic: it holds one value per appearance and
 * resolves when it is set for drawing. */
struct NSColor : NSObject {
	CGFloat red, green, blue, alpha;
	CGFloat darkRed, darkGreen, darkBlue, darkAlpha;
};
APPKIT_EXPORT extern const objc_class NSColorClass;
APPKIT_EXPORT NSColor *NSColor_labelColor(void);
APPKIT_EXPORT NSColor *NSColor_secondaryLabelColor(void);
APPKIT_EXPORT NSColor *NSColor_disabledControlTextColor(void);
APPKIT_EXPORT NSColor *NSColor_controlAccentColor(void);
APPKIT_EXPORT NSColor *NSColor_windowBackgroundColor(void);
APPKIT_EXPORT NSColor *NSColor_colorWithAlphaComponent(const NSColor *color, CGFloat alpha);
APPKIT_EXPORT void NSColor_setStroke(const NSColor *color);
APPKIT_EXPORT void NSColor_setFill(const NSColor *color);

APPKIT_EXPORT extern NSString *const NSFontAttributeName;
APPKIT_EXPORT NSSize NSString_sizeWithAttributes(const NSString *string, const NSDictionary *attributes);

enum NSTextAlignment : NSInteger {
	NSTextAlignmentLeft = 0,
	NSTextAlignmentRight = 2,
	NSTextAlignmentCenter = 1,
	NSTextAlignmentNatural = 4,
};

enum NSLineBreakMode : NSUInteger {
	NSLineBreakByClipping = 2,
	NSLineBreakByTruncatingHead = 3,
	NSLineBreakByTruncatingTail = 4,
	NSLineBreakByTruncatingMiddle = 5,
};

struct NSTextField : NSView {
	NSString *stringValue;
	NSFont *font;
	NSColor *textColor;
	NSTextAlignment alignment;
	NSLineBreakMode lineBreakMode;
};
APPKIT_EXPORT extern const objc_class NSTextFieldClass;
APPKIT_EXPORT NSTextField *NSTextField_labelWithString(NSString *string);
APPKIT_EXPORT NSString *NSTextField_stringValue(const NSTextField *field);
APPKIT_EXPORT void NSTextField_setStringValue(NSTextField *field, NSString *string);
APPKIT_EXPORT void NSTextField_setFont(NSTextField *field, NSFont *font);
APPKIT_EXPORT NSFont *NSTextField_font(const NSTextField *field);
APPKIT_EXPORT void NSTextField_setTextColor(NSTextField *field, NSColor *color);
APPKIT_EXPORT void NSTextField_setAlignment(NSTextField *field, NSTextAlignment alignment);
/* A truncating mode draws an ellipsis where the text does not fit the
 * frame; the string value and the intrinsic size stay those of the whole
 * text. */
APPKIT_EXPORT void NSTextField_setLineBreakMode(NSTextField *field, NSLineBreakMode mode);

/* Bezier paths, stroked into the current graphics context */

enum NSLineCapStyle : NSUInteger {
	NSLineCapStyleButt = 0,
	NSLineCapStyleRound = 1,
	NSLineCapStyleSquare = 2,
};

struct NSBezierPathElement;
struct NSBezierPath : NSObject {
	NSBezierPathElement *elements;
	size_t count;
	size_t capacity;
	CGFloat lineWidth;
	NSLineCapStyle lineCapStyle;
};
APPKIT_EXPORT extern const objc_class NSBezierPathClass;
APPKIT_EXPORT NSBezierPath *NSBezierPath_bezierPath(void);
/* Angles in degrees, counter-clockwise from the positive x axis in the
 * unflipped coordinates of the view being drawn. */
APPKIT_EXPORT void NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle(NSBezierPath *path,
    NSPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle);
APPKIT_EXPORT void NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle_clockwise(
    NSBezierPath *path, NSPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, int clockwise);
APPKIT_EXPORT void NSBezierPath_setLineWidth(NSBezierPath *path, CGFloat width);
APPKIT_EXPORT void NSBezierPath_setLineCapStyle(NSBezierPath *path, NSLineCapStyle style);
APPKIT_EXPORT void NSBezierPath_stroke(NSBezierPath *path);

/* Rendering a view hierarchy into pixels */

struct NSData : NSObject {
	unsigned char *bytes;
	size_t length;
};
APPKIT_EXPORT extern const objc_class NSDataClass;

struct NSBitmapImageRep : NSObject {
	void *surface;
	CGFloat scale;
};
enum NSBitmapImageFileType : NSUInteger { NSBitmapImageFileTypePNG = 4 };
/* The backing scale is explicit here: there is no window to take it from. */
APPKIT_EXPORT NSBitmapImageRep *NSView_bitmapImageRepForCachingDisplayInRect(NSView *view, NSRect rect,
    CGFloat backingScaleFactor);
/* background: the colour under the view, NULL for transparent. */
APPKIT_EXPORT void NSView_cacheDisplayInRect_toBitmapImageRep(NSView *view, NSRect rect, NSBitmapImageRep *rep,
    const NSColor *background);
APPKIT_EXPORT NSData *NSBitmapImageRep_representationUsingType_properties(NSBitmapImageRep *rep,
    NSBitmapImageFileType type, NSDictionary *properties);

/* Layout anchors and constraints */

enum NSLayoutAttribute : NSInteger {
	NSLayoutAttributeNotAnAttribute = 0,
	NSLayoutAttributeLeft = 1,
	NSLayoutAttributeRight = 2,
	NSLayoutAttributeTop = 3,
	NSLayoutAttributeBottom = 4,
	NSLayoutAttributeLeading = 5,
	NSLayoutAttributeTrailing = 6,
	NSLayoutAttributeWidth = 7,
	NSLayoutAttributeHeight = 8,
	NSLayoutAttributeCenterX = 9,
	NSLayoutAttributeCenterY = 10,
	NSLayoutAttributeFirstBaseline = 12,
};

/* An anchor is a value: the view and which of its edges or sizes. */
struct NSLayoutAnchor {
	NSView *item;
	NSLayoutAttribute attribute;
};

struct NSLayoutConstraint : NSObject {
	NSView *firstItem;
	NSLayoutAttribute firstAttribute;
	NSView *secondItem;
	NSLayoutAttribute secondAttribute;
	CGFloat multiplier;
	CGFloat constant;
	NSLayoutPriority priority;
	int active;
};
APPKIT_EXPORT extern const objc_class NSLayoutConstraintClass;

APPKIT_EXPORT NSLayoutAnchor NSView_leadingAnchor(NSView *view);
APPKIT_EXPORT NSLayoutAnchor NSView_trailingAnchor(NSView *view);
APPKIT_EXPORT NSLayoutAnchor NSView_centerYAnchor(NSView *view);
APPKIT_EXPORT NSLayoutAnchor NSView_firstBaselineAnchor(NSView *view);
APPKIT_EXPORT NSLayoutAnchor NSView_widthAnchor(NSView *view);
APPKIT_EXPORT NSLayoutAnchor NSView_heightAnchor(NSView *view);
APPKIT_EXPORT NSLayoutConstraint *NSLayoutAnchor_constraintEqualToAnchor(NSLayoutAnchor anchor, NSLayoutAnchor other);
APPKIT_EXPORT NSLayoutConstraint *NSLayoutAnchor_constraintEqualToAnchor_constant(NSLayoutAnchor anchor,
    NSLayoutAnchor other, CGFloat constant);
APPKIT_EXPORT NSLayoutConstraint *NSLayoutDimension_constraintEqualToConstant(NSLayoutAnchor dimension,
    CGFloat constant);
APPKIT_EXPORT void NSLayoutConstraint_activateConstraints(NSArray *constraints);
APPKIT_EXPORT void NSLayoutConstraint_deactivateConstraints(NSArray *constraints);
APPKIT_EXPORT void NSLayoutConstraint_setActive(NSLayoutConstraint *constraint, int active);
APPKIT_EXPORT int NSLayoutConstraint_isActive(const NSLayoutConstraint *constraint);
APPKIT_EXPORT void NSLayoutConstraint_setConstant(NSLayoutConstraint *constraint, CGFloat constant);

/* Menus */

struct NSMenu : NSObject {
	NSString *title;
	NSMutableArray *items;
	NSAppearance *appearance;
};
struct NSMenuItem : NSObject {
	NSString *title;
	NSMenu *menu;
	NSView *view;
	NSView *hostingView;
};
APPKIT_EXPORT extern const objc_class NSMenuClass;
APPKIT_EXPORT extern const objc_class NSMenuItemClass;
APPKIT_EXPORT NSMenu *NSMenu_initWithTitle(NSString *title);
APPKIT_EXPORT NSMenuItem *NSMenuItem_initWithTitle(NSString *title);
/* 0 when index lies outside 0 ... numberOfItems (AppKit raises there). */
APPKIT_EXPORT int NSMenu_insertItem_atIndex(NSMenu *menu, NSMenuItem *item, NSInteger index);
APPKIT_EXPORT int NSMenu_addItem(NSMenu *menu, NSMenuItem *item);
APPKIT_EXPORT void NSMenu_removeItemAtIndex(NSMenu *menu, NSInteger index);
APPKIT_EXPORT NSInteger NSMenu_numberOfItems(const NSMenu *menu);
APPKIT_EXPORT NSMenuItem *NSMenu_itemAtIndex(const NSMenu *menu, NSInteger index);
APPKIT_EXPORT void NSMenuItem_setView(NSMenuItem *item, NSView *view);
APPKIT_EXPORT NSView *NSMenuItem_view(const NSMenuItem *item);
APPKIT_EXPORT NSString *NSMenuItem_title(const NSMenuItem *item);
/* NULL: the menu takes the light appearance. */
APPKIT_EXPORT void NSMenu_setAppearance(NSMenu *menu, NSAppearance *appearance);

/* Timers and the main run loop */

struct NSTimer;
/* captured is what the block holds (retained by the timer), often a weak
 * reference. */
typedef void (*NSTimerBlock)(NSTimer *timer, NSObject *captured);

struct NSTimer : NSObject {
	NSTimeInterval interval;
	int repeats;
	int valid;
	NSTimerBlock block;
	NSObject *captured;
	void *handle;
};

struct NSRunLoop : NSObject {
	NSMutableArray *timers;
	void *loop;
};

APPKIT_EXPORT extern NSString *const NSRunLoopCommonModes;
APPKIT_EXPORT extern NSString *const NSDefaultRunLoopMode;
APPKIT_EXPORT NSTimer *NSTimer_timerWithTimeInterval_repeats_block(NSTimeInterval interval, int repeats,
    NSTimerBlock block, NSObject *captured);
APPKIT_EXPORT void NSTimer_invalidate(NSTimer *timer);
APPKIT_EXPORT int NSTimer_isValid(const NSTimer *timer);
APPKIT_EXPORT void NSTimer_fire(NSTimer *timer);
APPKIT_EXPORT NSTimeInterval NSTimer_timeInterval(const NSTimer *timer);
APPKIT_EXPORT NSRunLoop *NSRunLoop_mainRunLoop(void);
APPKIT_EXPORT void NSRunLoop_addTimer_forMode(NSRunLoop *runLoop, NSTimer *timer, NSString *mode);
APPKIT_EXPORT NSUInteger NSRunLoop_timerCount(const NSRunLoop *runLoop);

/*
 * The main run loop runs on the host's event loop: the application hands
 * over its libuv loop (a uv_loop_t *) once, on the main thread, and takes
 * it back before the loop closes. Timers added before that wait for it.
 */
APPKIT_EXPORT int appkit_attach_main_event_loop(void *uv_loop);
APPKIT_EXPORT void appkit_detach_main_event_loop(void);

#endif
