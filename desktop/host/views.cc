/*
 * What the host sees of a view: its tree as frames and texts after
 * layout, its pixels as a PNG at a backing scale, and the state of the
 * progress ring inside it, read by key-value coding as the application
 * would read any view class it did not write. It can also make a view of
 * a registered class by name and set its properties, and fire the ring's
 * timer by hand.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_handles.h"

// The class is looked up by this name at run time, so find_ring finds nothing while no class of
// this name is registered.
static const char RING_CLASS[] = "CorvantisProgressRing";
/* The point size of the menu font, which the status line's digits share. */
static const CGFloat MENU_FONT_SIZE = 14;
// Room for a pointer printed with "%p". On a 64-bit host that is at most "0x" and sixteen hex
// digits plus the terminator, 19 bytes.
enum { POINTER_TEXT_SIZE = 32 };
// Caps fireRingTimer's count, which keeps its synchronous fire loop bounded and the count within
// int range for its cast.
static const double MAXIMUM_TIMER_FIRES = 100000;

// Declared ahead because describe and describe_subviews call each other to walk the tree.
static napi_value describe(napi_env env, NSView *view);

static napi_value
describe_frame(napi_env env, NSRect frame)
{
	napi_value object;

	// Returns NULL on any failed step. Callers pass that on as a failure of the whole description.
	if (napi_create_object(env, &object) != napi_ok || !set_number(env, object, "x", frame.origin.x) ||
	    !set_number(env, object, "y", frame.origin.y) || !set_number(env, object, "width", frame.size.width) ||
	    !set_number(env, object, "height", frame.size.height))
		return NULL;
	return object;
}

static napi_value
describe_subviews(napi_env env, NSView *view)
{
	NSArray *subviews = NSView_subviews(view);
	napi_value array;

	// The array is sized up front, then each child is described depth first in subview order; one
	// failed child fails the whole array.
	if (napi_create_array_with_length(env, NSArray_count(subviews), &array) != napi_ok)
		return NULL;
	for (NSUInteger i = 0; i < NSArray_count(subviews); i++) {
		napi_value child = describe(env, (NSView *)NSArray_objectAtIndex(subviews, i));

		if (child == NULL || napi_set_element(env, array, (uint32_t)i, child) != napi_ok)
			return NULL;
	}
	return array;
}

static napi_value
describe(napi_env env, NSView *view)
{
	napi_value object;

	// The autoresizing mask is read straight from the view's field and sent as a plain number.
	if (napi_create_object(env, &object) != napi_ok || !set_string(env, object, "className", NSObject_className(view)) ||
	    !set_value(env, object, "frame", describe_frame(env, NSView_frame(view))) ||
	    !set_boolean(env, object, "hidden", NSView_isHidden(view)) ||
	    !set_number(env, object, "autoresizingMask", (double)view->autoresizingMask))
		return NULL;
	// Text fields also report their string, point size and baseline. The baseline is the frame's
	// top edge minus the offset from the top: a frame at y 4 with height 17 and a top offset of 13
	// gives 8.
	if (NSObject_isKindOfClass(view, &NSTextFieldClass)) {
		NSTextField *field = (NSTextField *)view;

		if (!set_string(env, object, "text", NSString_UTF8String(NSTextField_stringValue(field))) ||
		    !set_number(env, object, "fontSize", NSFont_pointSize(NSTextField_font(field))) ||
		    !set_number(env, object, "baseline", view->frame.origin.y + view->frame.size.height -
		    NSView_firstBaselineOffsetFromTop(view)))
			return NULL;
	}
	// Subviews come last, so each level of the object lists its own fields before its children.
	if (!set_value(env, object, "subviews", describe_subviews(env, view)))
		return NULL;
	return object;
}

static NSView *
view_argument(napi_env env, napi_callback_info info, size_t count, napi_value *arguments)
{
	// On a wrong argument count or a first argument without the view tag this returns NULL, and
	// each caller throws with its own message.
	if (!arguments_exactly(env, info, count, arguments))
		return NULL;
	return (NSView *)tagged_record(env, arguments[0], &view_tag);
}

static napi_value
DescribeView(napi_env env, napi_callback_info info)
{
	napi_value argument, result;
	NSView *view = view_argument(env, info, 1, &argument);

	if (view == NULL)
		return throw_failure(env, "describeView expects a view");
	// Layout runs first so that pending layout changes show in the frames reported.
	NSView_layoutSubtreeIfNeeded(view);
	result = describe(env, view);
	if (result == NULL)
		return throw_failure(env, "cannot describe the view");
	return result;
}

static napi_value
png_buffer(napi_env env, NSView *view, double scale, int opaque)
{
	NSRect bounds = NSView_bounds(view);
	NSBitmapImageRep *rep = NSView_bitmapImageRepForCachingDisplayInRect(view, bounds, scale);
	NSData *png = NULL;
	napi_value buffer = NULL;
	void *bytes;

	if (rep != NULL) {
		// With opaque, the window background colour is painted under the view; otherwise NULL
		// leaves the unpainted pixels transparent.
		NSView_cacheDisplayInRect_toBitmapImageRep(view, bounds, rep, opaque ? NSColor_windowBackgroundColor() : NULL);
		png = NSBitmapImageRep_representationUsingType_properties(rep, NSBitmapImageFileTypePNG, NULL);
	}
	// The PNG bytes are copied into a new Node buffer. A missing rep, a failed encoding or a
	// failed buffer all end as a NULL result.
	if (png != NULL && napi_create_buffer(env, png->length, &bytes, &buffer) == napi_ok)
		memcpy(bytes, png->bytes, png->length);
	else
		buffer = NULL;
	NSObject_release(png);
	NSObject_release(rep);
	return buffer;
}

/* renderView(view, scale, opaque): opaque paints the menu's background
 * under the view, as the open menu shows it. */
static napi_value
RenderView(napi_env env, napi_callback_info info)
{
	napi_value arguments[3], buffer;
	NSView *view = view_argument(env, info, 3, arguments);
	double scale;
	int opaque = 0;

	// The scale is passed to png_buffer as given.
	if (view == NULL || !number_argument(env, arguments[1], &scale) || !boolean_argument(env, arguments[2], &opaque))
		return throw_failure(env, "renderView expects a view, a scale and whether it is opaque");
	buffer = png_buffer(env, view, scale, opaque);
	if (buffer == NULL)
		return throw_failure(env, "cannot render the view");
	return buffer;
}

/* renderSubview(view, index, scale): the view's bounds with only its
 * subview index drawn, on a transparent background, so that the ink of one
 * part can be told from the rest. */
static napi_value
RenderSubview(napi_env env, napi_callback_info info)
{
	napi_value arguments[3], buffer;
	NSView *view = view_argument(env, info, 3, arguments);
	// Subviews are read only for a valid view, so the count check below never runs on a NULL
	// array.
	NSArray *subviews = view != NULL ? NSView_subviews(view) : NULL;
	double index, scale;
	int *hidden;

	// The index must be a whole number below the subview count. NaN fails because its comparisons
	// are false, and a view with no subviews accepts no index.
	if (view == NULL || !number_argument(env, arguments[1], &index) || !number_argument(env, arguments[2], &scale) ||
	    !(index >= 0 && index < (double)NSArray_count(subviews)) || floor(index) != index)
		return throw_failure(env, "renderSubview expects a view, the index of a subview and a scale");
	// Holds each subview's own hidden flag so the flag can be put back after the render.
	hidden = (int *)calloc(NSArray_count(subviews), sizeof *hidden);
	if (hidden == NULL)
		return throw_failure(env, "cannot render the view");
	// Only direct subviews are hidden, and the chosen one keeps its own flag. If it was already
	// hidden, the image shows none of them.
	for (NSUInteger i = 0; i < NSArray_count(subviews); i++) {
		NSView *subview = (NSView *)NSArray_objectAtIndex(subviews, i);

		hidden[i] = NSView_isHidden(subview);
		if (i != (NSUInteger)index)
			NSView_setHidden(subview, 1);
	}
	// The background is always transparent here, so only the chosen subview's ink remains.
	buffer = png_buffer(env, view, scale, 0);
	// Every flag is restored whether or not the render succeeded, and before any throw.
	for (NSUInteger i = 0; i < NSArray_count(subviews); i++)
		NSView_setHidden((NSView *)NSArray_objectAtIndex(subviews, i), hidden[i]);
	free(hidden);
	if (buffer == NULL)
		return throw_failure(env, "cannot render the view");
	return buffer;
}

/* weakView(view): a handle that watches the view without keeping it. */
static napi_value
WeakView(napi_env env, napi_callback_info info)
{
	napi_value argument, handle;
	NSView *view = view_argument(env, info, 1, &argument);
	NSWeakReference *weak;

	if (view == NULL)
		return throw_failure(env, "weakView expects a view");
	// The weak handle holds no reference to the view, so the view can go once its other references
	// are gone.
	weak = NSWeakReference_initWithObject(view);
	if (weak == NULL)
		return throw_failure(env, "cannot watch the view");
	handle = wrap_object(env, weak, &weak_view_tag);
	NSObject_release(weak);
	return handle;
}

/* viewIsAlive(weak): whether the watched view still exists. */
static napi_value
ViewIsAlive(napi_env env, napi_callback_info info)
{
	napi_value argument, result;
	NSWeakReference *weak;
	NSObject *view;

	if (!arguments_exactly(env, info, 1, &argument) ||
	    (weak = (NSWeakReference *)tagged_record(env, argument, &weak_view_tag)) == NULL)
		return throw_failure(env, "viewIsAlive expects a handle of weakView");
	// Yields a retained view, or NULL once the view is gone; that retain is dropped after the
	// answer is made.
	view = NSWeakReference_loadRetained(weak);
	result = boolean_result(env, view != NULL, "viewIsAlive cannot answer");
	NSObject_release(view);
	return result;
}

static NSView *
find_ring(NSView *view)
{
	const objc_class *ringClass = NSClassFromString(RING_CLASS);
	NSArray *subviews;

	if (ringClass == NULL)
		return NULL;
	// The search is depth first, testing the view itself before its subviews in order, so a ring
	// inside an earlier subview wins over one in a later subview.
	if (NSObject_isKindOfClass(view, ringClass))
		return view;
	subviews = NSView_subviews(view);
	for (NSUInteger i = 0; i < NSArray_count(subviews); i++) {
		NSView *ring = find_ring((NSView *)NSArray_objectAtIndex(subviews, i));

		if (ring != NULL)
			return ring;
	}
	return NULL;
}

static int
set_key_number(napi_env env, napi_value object, const char *name, NSView *view, const char *key)
{
	NSNumber *number = (NSNumber *)NSObject_valueForKey(view, key);
	int set = 0;

	// Anything other than an NSNumber makes this return 0, which RingState turns into a throw.
	if (NSObject_isKindOfClass(number, &NSNumberClass))
		set = set_number(env, object, name, NSNumber_doubleValue(number));
	NSObject_release(number);
	return set;
}

static int
set_key_boolean(napi_env env, napi_value object, const char *name, NSView *view, const char *key)
{
	NSNumber *number = (NSNumber *)NSObject_valueForKey(view, key);
	int set = 0;

	if (NSObject_isKindOfClass(number, &NSNumberClass))
		set = set_boolean(env, object, name, NSNumber_boolValue(number));
	NSObject_release(number);
	return set;
}

static int
set_timer(napi_env env, napi_value object, NSView *ring)
{
	// Reads the ring's timer through the "_timer" key of its key-value table.
	NSTimer *timer = (NSTimer *)NSObject_valueForKey(ring, "_timer");
	char text[POINTER_TEXT_SIZE];
	napi_value none = NULL;
	int set;

	// With no timer, the state gets timer null and timerValid false, and no interval field at all.
	if (timer == NULL) {
		napi_get_null(env, &none);
		return set_value(env, object, "timer", none) && set_boolean(env, object, "timerValid", 0);
	}
	// The timer's address as text lets two states be compared, to see whether the ring kept its
	// timer or made a new one.
	snprintf(text, sizeof text, "%p", (void *)timer);
	set = set_string(env, object, "timer", text) && set_boolean(env, object, "timerValid", NSTimer_isValid(timer)) &&
	    set_number(env, object, "timerInterval", NSTimer_timeInterval(timer));
	NSObject_release(timer);
	return set;
}

/* ringState(view): the first ring in the view's tree, or null. */
static napi_value
RingState(napi_env env, napi_callback_info info)
{
	napi_value argument, state = NULL;
	NSView *view = view_argument(env, info, 1, &argument);
	NSView *ring;

	if (view == NULL)
		return throw_failure(env, "ringState expects a view");
	// A view with no ring inside answers null rather than throwing.
	if ((ring = find_ring(view)) == NULL)
		return null_result(env, "cannot read the ring");
	// Layout runs before the ring's frame is read, so the frame reflects pending changes; the
	// search above does not depend on it.
	NSView_layoutSubtreeIfNeeded(view);
	// Fraction and spinning are read through their public keys, angle and timer through the
	// underscore keys. Any value that is missing or of the wrong kind throws.
	if (napi_create_object(env, &state) != napi_ok || !set_key_number(env, state, "fraction", ring, "fraction") ||
	    !set_key_boolean(env, state, "spinning", ring, "spinning") ||
	    !set_key_number(env, state, "angle", ring, "_angle") || !set_timer(env, state, ring) ||
	    !set_boolean(env, state, "hidden", NSView_isHidden(ring)) ||
	    !set_boolean(env, state, "needsDisplay", NSView_needsDisplay(ring)) ||
	    !set_value(env, state, "frame", describe_frame(env, NSView_frame(ring))))
		return throw_failure(env, "cannot read the ring");
	return state;
}

/* fireRingTimer(view, count): what the run loop does on each tick. */
static napi_value
FireRingTimer(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];
	NSView *view = view_argument(env, info, 2, arguments), *ring;
	NSTimer *timer;
	double count;

	// The range test also rejects NaN. The count need not be whole: 2.7 fires twice because of the
	// int cast below.
	if (view == NULL || !number_argument(env, arguments[1], &count) || !(count >= 0 && count <= MAXIMUM_TIMER_FIRES))
		return throw_failure(env, "fireRingTimer expects a view and a count");
	ring = find_ring(view);
	// The timer is read on each call, so it is the one the ring holds now. After spinning stops
	// the ring has none, and the call throws.
	timer = ring != NULL ? (NSTimer *)NSObject_valueForKey(ring, "_timer") : NULL;
	if (timer == NULL)
		return throw_failure(env, "the ring has no timer");
	// Each fire runs the timer's work synchronously, the same work as one run-loop tick.
	for (int i = 0; i < (int)count; i++)
		NSTimer_fire(timer);
	NSObject_release(timer);
	return undefined_value(env);
}

static napi_value
TimerCount(napi_env env, napi_callback_info)
{
	// Counts the timers on the main run loop, where the ring adds its spinning timer.
	return number_result(env, (double)NSRunLoop_timerCount(NSRunLoop_mainRunLoop()), "timerCount cannot count the timers");
}

/* createView(className, width, height): [[Class alloc] initWithFrame:]. */
static napi_value
CreateView(napi_env env, napi_callback_info info)
{
	napi_value arguments[3], handle;
	char *name = NULL;
	const objc_class *cls = NULL;
	double width, height;
	NSView *view;

	// A failed argument count leaves cls NULL, and the test below then stops before the unread
	// number arguments are touched.
	if (arguments_exactly(env, info, 3, arguments) && (name = text_argument(env, arguments[0])) != NULL)
		cls = NSClassFromString(name);
	// The name can be freed here because only the class pointer is used from now on.
	free(name);
	if (cls == NULL || !number_argument(env, arguments[1], &width) || !number_argument(env, arguments[2], &height))
		return throw_failure(env, "createView expects a registered view class and a size");
	// Width and height are taken as given, for a frame at the origin.
	view = NSView_initWithFrame((NSView *)NSObject_alloc(cls), NSMakeRect(0, 0, width, height));
	if (view == NULL)
		return throw_failure(env, "cannot create the view");
	// As in createMenu, the handle keeps its own reference and the local one is dropped.
	handle = wrap_object(env, view, &view_tag);
	NSObject_release(view);
	return handle;
}

/* A number, or a boolean as 0 or 1. */
static int
number_or_boolean(napi_env env, napi_value value, double *number)
{
	int flag;

	// The boolean test comes first, so true becomes 1 and false 0 before the number path is tried.
	if (boolean_argument(env, value, &flag)) {
		*number = flag;
		return 1;
	}
	return number_argument(env, value, number);
}

/* setViewValue(view, key, number or boolean): setValue:forKey:. */
static napi_value
SetViewValue(napi_env env, napi_callback_info info)
{
	napi_value arguments[3];
	NSView *view = view_argument(env, info, 3, arguments);
	char *key = NULL;
	double number;
	NSNumber *value = NULL;
	int set = 0;

	// Every value goes in as a double NSNumber. The ring's spinning setter reads it with
	// boolValue, so both 1 and true start the spinner.
	if (view != NULL && number_or_boolean(env, arguments[2], &number) &&
	    (key = text_argument(env, arguments[1])) != NULL && (value = NSNumber_numberWithDouble(number)) != NULL)
		set = NSObject_setValue_forKey(view, value, key);
	NSObject_release(value);
	free(key);
	if (!set)
		return throw_failure(env, "setViewValue expects a view, a key it has and a number or boolean");
	return undefined_value(env);
}

/* measureText(text, "menu" | "digits"): sizeWithAttributes: in the menu
 * font or its tabular-digit twin, rounded up to a whole point. */
static napi_value
MeasureText(napi_env env, napi_callback_info info)
{
	napi_value arguments[2];
	char *text = NULL, *kind = NULL;
	NSFont *font = NULL;
	NSString *string = NULL;
	NSDictionary *attributes = NULL;
	// -1 marks failure, since a measured width is never negative; each failing step leaves it
	// there.
	double width = -1;

	if (arguments_exactly(env, info, 2, arguments)) {
		text = text_argument(env, arguments[0]);
		kind = text_argument(env, arguments[1]);
	}
	if (text != NULL && kind != NULL && (string = NSString_stringWithUTF8String(text)) != NULL) {
		// Size 0 asks AppKit for the menu font at its standard size, while "digits" uses the
		// system font with tabular digits at MENU_FONT_SIZE. An unknown kind leaves font NULL.
		if (strcmp(kind, "menu") == 0)
			font = NSFont_menuFontOfSize(0);
		else if (strcmp(kind, "digits") == 0)
			font = NSFont_monospacedDigitSystemFontOfSize_weight(MENU_FONT_SIZE, NSFontWeightRegular);
	}
	if (font != NULL && (attributes = NSDictionary_dictionaryWithObject_forKey(font, NSFontAttributeName)) != NULL)
		width = ceil(NSString_sizeWithAttributes(string, attributes).width);
	NSObject_release(attributes);
	NSObject_release(string);
	NSObject_release(font);
	free(text);
	free(kind);
	if (width < 0)
		return throw_failure(env, "measureText expects a text and \"menu\" or \"digits\"");
	return number_result(env, width, "measureText cannot answer");
}

const napi_property_descriptor describe_view_function = FUNCTION_ENTRY("describeView", DescribeView);
const napi_property_descriptor render_view_function = FUNCTION_ENTRY("renderView", RenderView);
const napi_property_descriptor render_subview_function = FUNCTION_ENTRY("renderSubview", RenderSubview);
const napi_property_descriptor weak_view_function = FUNCTION_ENTRY("weakView", WeakView);
const napi_property_descriptor view_is_alive_function = FUNCTION_ENTRY("viewIsAlive", ViewIsAlive);
const napi_property_descriptor ring_state_function = FUNCTION_ENTRY("ringState", RingState);
const napi_property_descriptor fire_ring_timer_function = FUNCTION_ENTRY("fireRingTimer", FireRingTimer);
const napi_property_descriptor timer_count_function = FUNCTION_ENTRY("timerCount", TimerCount);
const napi_property_descriptor create_view_function = FUNCTION_ENTRY("createView", CreateView);
const napi_property_descriptor set_view_value_function = FUNCTION_ENTRY("setViewValue", SetViewValue);
const napi_property_descriptor measure_text_function = FUNCTION_ENTRY("measureText", MeasureText);
