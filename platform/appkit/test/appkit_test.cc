// Units of the AppKit layer that JavaScript never sees directly: the
// constraint solver, weak references, the notification centre, menus
// posting their additions, and timers on a real libuv loop.
#include <climits>
#include <cmath>

#include <cairo.h>
#include <gtest/gtest.h>
#include <uv.h>
#include <vector>

#include "appkit/appkit.h"

// Fontconfig keeps its configuration and font patterns for the life of
// the process; the leak checker should report only what this layer loses.
extern "C" __attribute__((visibility("default"))) const char *
__lsan_default_suppressions(void)
{
	return "leak:libfontconfig.so\n";
}

namespace {

// Constant strings shared by the tests: an empty title or text, a notification name no observer
// listens for, and the user-info key under which a menu's add notification carries the item's
// index.
NS_CONSTANT_STRING(empty_text, "");
NS_CONSTANT_STRING(other_name, "SomethingElseHappened");
NS_CONSTANT_STRING(index_key, "NSMenuItemIndex");

// Makes a bare view. `constrained` turns off autoresizing-mask translation, so only the
// constraints a test activates place the view.
NSView *
new_view(NSRect frame, bool constrained)
{
	NSView *view = NSView_initWithFrame((NSView *)NSObject_alloc(&NSViewClass), frame);
	NSView_setTranslatesAutoresizingMaskIntoConstraints(view, !constrained);
	return view;
}

// Each constraint is released right after it is activated, so call sites can pass freshly created
// constraints and need no cleanup list.
void
activate(std::initializer_list<NSLayoutConstraint *> constraints)
{
	for (NSLayoutConstraint *c : constraints) {
		NSLayoutConstraint_setActive(c, 1);
		NSObject_release(c);
	}
}

// A 200 by 22 container that keeps its own frame, since its mask is still translated. Tests
// measure the solved frames of its children against it.
struct Line {
	NSView *container = new_view(NSMakeRect(0, 0, 200, 22), false);
	~Line()
	{
		// Active constraints name their views without holding them.
		NSObject_release(container);
	}
	// Children start at 7,7 with size 7 by 7. An axis no constraint touches can then be seen to
	// keep that value. The child is released once added, so the returned pointer is borrowed and
	// lives only as long as the container keeps it.
	NSView *
	add(bool constrained = true)
	{
		NSView *view = new_view(NSMakeRect(7, 7, 7, 7), constrained);
		NSView_addSubview(container, view);
		NSObject_release(view);
		return view;
	}
};

// Worked chain: a sits at 14 and is 30 wide, so b starts at 14+30+4 = 48. The ring ends at 200-14
// = 186 and is 12 wide, so it starts at 174. b ends at 174-5 = 169, so it is 169-48 = 121 wide.
// The ring's 12-point height, centred on the container's 11, puts it at y = 5.
TEST(ConstraintSolver, ChainsEdgesAndSizesFromBothEnds)
{
	Line line;
	NSView *a = line.add(), *b = line.add(), *ring = line.add();
	NSView *c = line.container;

	activate({
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(a), NSView_leadingAnchor(c), 14),
	    NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(a), 30),
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(b), NSView_trailingAnchor(a), 4),
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(b), NSView_leadingAnchor(ring), -5),
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(ring), NSView_trailingAnchor(c), -14),
	    NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(ring), 12),
	    NSLayoutDimension_constraintEqualToConstant(NSView_heightAnchor(ring), 12),
	    NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(ring), NSView_centerYAnchor(c)),
	});
	NSView_layoutSubtreeIfNeeded(c);
	EXPECT_EQ(a->frame.origin.x, 14);
	EXPECT_EQ(ring->frame.origin.x, 200 - 14 - 12);
	EXPECT_EQ(ring->frame.origin.y, 5);
	// b is tied at both ends, so its width comes from the chain.
	EXPECT_EQ(b->frame.origin.x, 48);
	EXPECT_EQ(b->frame.size.width, 174 - 5 - 48);
	// Nothing fixes a's vertical place: it keeps what it had.
	EXPECT_EQ(a->frame.origin.y, 7);
}

// Baselines are measured upward from the container bottom: origin.y + height - the offset from the
// top. Matching them puts the taller 24-point label lower than the 14-point one.
TEST(ConstraintSolver, LabelsTakeTheirIntrinsicSizeAndShareABaseline)
{
	Line line;
	NSTextField *small = NSTextField_labelWithString(&empty_text);
	NSTextField *large = NSTextField_labelWithString(&empty_text);
	NSString *text = NSString_stringWithUTF8String("Baseline 42%");
	NSFont *smallFont = NSFont_menuFontOfSize(0), *largeFont = NSFont_menuFontOfSize(24);
	NSView *c = line.container;

	for (NSTextField *label : { small, large }) {
		NSTextField_setStringValue(label, text);
		NSView_setTranslatesAutoresizingMaskIntoConstraints(label, 0);
		NSView_addSubview(c, label);
	}
	NSTextField_setFont(small, smallFont);
	NSTextField_setFont(large, largeFont);
	activate({
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(small), NSView_leadingAnchor(c), 14),
	    NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(small), NSView_centerYAnchor(c)),
	    NSLayoutAnchor_constraintEqualToAnchor(NSView_leadingAnchor(large), NSView_trailingAnchor(small)),
	    NSLayoutAnchor_constraintEqualToAnchor(NSView_firstBaselineAnchor(large), NSView_firstBaselineAnchor(small)),
	});
	NSView_layoutSubtreeIfNeeded(c);
	NSSize smallSize = NSView_intrinsicContentSize(small), largeSize = NSView_intrinsicContentSize(large);
	EXPECT_GT(largeSize.width, smallSize.width);
	EXPECT_EQ(small->frame.size.width, smallSize.width);
	EXPECT_EQ(small->frame.size.height, smallSize.height);
	EXPECT_EQ(large->frame.origin.x, 14 + smallSize.width);
	// The small label's centre sits at half the container's height of 22.
	EXPECT_DOUBLE_EQ(small->frame.origin.y + small->frame.size.height / 2, 11);
	double smallBaseline = small->frame.origin.y + small->frame.size.height - NSView_firstBaselineOffsetFromTop(small);
	double largeBaseline = large->frame.origin.y + large->frame.size.height - NSView_firstBaselineOffsetFromTop(large);
	EXPECT_DOUBLE_EQ(smallBaseline, largeBaseline);
	EXPECT_LT(large->frame.origin.y, small->frame.origin.y);
	for (NSObject *o : std::initializer_list<NSObject *>{ small, large, text, smallFont, largeFont })
		NSObject_release(o);
}

// The label's intrinsic width is the fallback. Each required edge constraint overrides it while
// active, and it returns once both are off.
TEST(ConstraintSolver, RequiredConstraintsWinOverIntrinsicSizeAndAlternativesSwitch)
{
	Line line;
	NSTextField *label = NSTextField_labelWithString(&empty_text);
	NSView *ring = line.add(), *c = line.container;

	NSView_setTranslatesAutoresizingMaskIntoConstraints(label, 0);
	NSView_addSubview(c, label);
	activate({
	    NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(ring), NSView_trailingAnchor(c), -14),
	    NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(ring), 12),
	    NSLayoutAnchor_constraintEqualToAnchor(NSView_leadingAnchor(label), NSView_leadingAnchor(c)),
	});
	// `beside` and `edge` are kept and released by hand rather than passed to activate, because
	// the test switches them on and off.
	NSLayoutConstraint *beside = NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(label),
	    NSView_leadingAnchor(ring), -5);
	NSLayoutConstraint *edge = NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(label),
	    NSView_trailingAnchor(c), -14);
	NSLayoutConstraint_setActive(beside, 1);
	NSView_layoutSubtreeIfNeeded(c);
	// With `beside` active, the label's trailing edge is at the ring's leading edge minus 5, so
	// 174 - 5 = 169 wide from a leading edge at 0.
	EXPECT_EQ(label->frame.size.width, 200 - 14 - 12 - 5);
	NSLayoutConstraint_setActive(beside, 0);
	NSLayoutConstraint_setActive(edge, 1);
	NSView_layoutSubtreeIfNeeded(c);
	EXPECT_EQ(label->frame.size.width, 200 - 14);
	NSLayoutConstraint_setActive(edge, 0);
	NSView_layoutSubtreeIfNeeded(c);
	EXPECT_EQ(label->frame.size.width, NSView_intrinsicContentSize(label).width);
	NSObject_release(beside);
	NSObject_release(edge);
	NSObject_release(label);
}

// Measures `text` in `font` alone, through the same attribute dictionary path that callers use.
double
text_width(const char *text, NSFont *font)
{
	NSString *string = NSString_stringWithUTF8String(text);
	NSDictionary *attributes = NSDictionary_dictionaryWithObject_forKey(font, NSFontAttributeName);
	double width = NSString_sizeWithAttributes(string, attributes).width;

	NSObject_release(attributes);
	NSObject_release(string);
	return width;
}

// A size of 0 asks for the default menu size, 14. Proportional digits give "111%" and "888%"
// different widths, while the tabular-digit font makes them equal.
TEST(Fonts, MonospacedDigitsShareOneWidthWhereTheMenuFontDoesNot)
{
	NSFont *menu = NSFont_menuFontOfSize(0);
	NSFont *digits = NSFont_monospacedDigitSystemFontOfSize_weight(NSFont_pointSize(menu), NSFontWeightRegular);

	EXPECT_EQ(NSFont_pointSize(menu), 14);
	EXPECT_NE(text_width("111%", menu), text_width("888%", menu));
	EXPECT_EQ(text_width("111%", digits), text_width("888%", digits));
	EXPECT_EQ(text_width("", menu), 0);
	EXPECT_GT(text_width("\xC2\xB7 generating", menu), text_width("\xC2\xB7 idle", menu));
	NSObject_release(digits);
	NSObject_release(menu);
}

// Asking twice for a weak reference to one object returns the same reference. Each request still
// has to be released on its own.
TEST(ObjectModel, WeakReferencesClearWhenTheObjectGoes)
{
	NSObject *view = NSObject_alloc(&NSViewClass);
	NSWeakReference *weak = NSWeakReference_initWithObject(view);
	NSWeakReference *again = NSWeakReference_initWithObject(view);

	EXPECT_EQ(weak, again);
	// loadRetained hands back a strong reference the caller must release. After the object's last
	// release it returns null.
	NSObject *strong = NSWeakReference_loadRetained(weak);
	EXPECT_EQ(strong, view);
	NSObject_release(strong);
	NSObject_release(view);
	EXPECT_EQ(NSWeakReference_loadRetained(weak), nullptr);
	NSObject_release(again);
	NSObject_release(weak);
}

// Integer reads truncate toward zero (-2.5 gives -2 and 42.9 gives 42). Values past the range
// clamp to LONG_MAX or LONG_MIN, and NaN reads as 0.
TEST(ObjectModel, NumbersReadHugeDoublesAsSaturatedIntegers)
{
	const struct {
		double value;
		NSInteger integer;
	} cases[] = { { 1e300, LONG_MAX }, { -1e300, LONG_MIN }, { NAN, 0 }, { -2.5, -2 }, { 42.9, 42 } };
	for (const auto &c : cases) {
		NSNumber *number = NSNumber_numberWithDouble(c.value);
		EXPECT_EQ(NSNumber_integerValue(number), c.integer) << c.value;
		NSObject_release(number);
	}
}

// What the observer saw last. An index of -1 means the notification carried no index key.
struct Seen {
	int calls = 0;
	NSInteger index = -1;
	NSObject *object = nullptr;
};

// The observer callback is registered with no context, so it reports through this global.
Seen seen;

void
record(NSNotification *notification, NSObject *)
{
	seen.calls++;
	seen.object = notification->object;
	NSNumber *index = (NSNumber *)NSDictionary_objectForKey(notification->userInfo, &index_key);
	seen.index = index ? NSNumber_integerValue(index) : -1;
}

TEST(NotificationCenter, MenusPostEachAddedItemWithItsIndex)
{
	NSNotificationCenter *center = NSNotificationCenter_defaultCenter();
	NSMenu *menu = NSMenu_initWithTitle(&empty_text), *other = NSMenu_initWithTitle(&empty_text);
	NSObject *all = NSNotificationCenter_addObserverForName_object_queue_usingBlock(center,
	    NSMenuDidAddItemNotification, nullptr, nullptr, record, nullptr);
	// Reset after registering, so nothing recorded by earlier tests or by registration leaks into
	// the counts checked below.
	seen = Seen();

	NSMenuItem *first = NSMenuItem_initWithTitle(&empty_text), *second = NSMenuItem_initWithTitle(&empty_text);
	ASSERT_TRUE(NSMenu_addItem(menu, first));
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.index, 0);
	EXPECT_EQ(seen.object, menu);
	// Out of range: refused, and nothing is posted.
	EXPECT_FALSE(NSMenu_insertItem_atIndex(other, second, 2));
	EXPECT_EQ(seen.calls, 1);
	ASSERT_TRUE(NSMenu_insertItem_atIndex(other, second, 0));
	EXPECT_EQ(seen.calls, 2);
	EXPECT_EQ(seen.object, other);
	// An item belongs to one menu at a time.
	EXPECT_FALSE(NSMenu_addItem(menu, second));
	// Other names do not reach the observer.
	NSNotificationCenter_postNotificationName_object_userInfo(center, &other_name, menu, nullptr);
	EXPECT_EQ(seen.calls, 2);
	// Once removed, the observer sees no further additions, even though the menu still posts them.
	NSNotificationCenter_removeObserver(center, all);
	NSMenuItem *third = NSMenuItem_initWithTitle(&empty_text);
	ASSERT_TRUE(NSMenu_addItem(menu, third));
	EXPECT_EQ(seen.calls, 2);
	EXPECT_EQ(NSMenu_itemAtIndex(menu, 1), third);
	for (NSObject *o : std::initializer_list<NSObject *>{ all, first, second, third, menu, other })
		NSObject_release(o);
}

// A view sits in one menu item at a time. Setting it on a second item first requires detaching it
// from the first. Releasing an item that no longer holds the view leaves the view's link to its
// current item intact.
TEST(Menus, AViewShowsInOneItemAtATime)
{
	NSMenuItem *first = NSMenuItem_initWithTitle(&empty_text), *second = NSMenuItem_initWithTitle(&empty_text);
	NSView *view = new_view(NSMakeRect(0, 0, 100, 22), false);

	NSMenuItem_setView(first, view);
	EXPECT_EQ(NSView_enclosingMenuItem(view), first);
	NSView_removeFromSuperview(view);
	EXPECT_EQ(NSView_enclosingMenuItem(view), nullptr);
	NSMenuItem_setView(second, view);
	EXPECT_EQ(NSView_enclosingMenuItem(view), second);
	NSObject_release(first);
	EXPECT_EQ(NSView_enclosingMenuItem(view), second);
	NSObject_release(second);
	EXPECT_EQ(NSView_enclosingMenuItem(view), nullptr);
	NSObject_release(view);
}

// Shared with count_tick, which gets no context pointer.
int ticks;

// Repeats until the fifth call, which invalidates the timer and so removes it from the run loop.
void
count_tick(NSTimer *timer, NSObject *)
{
	if (++ticks == 5)
		NSTimer_invalidate(timer);
}

// Fallback deadline: stops the loop so that a timer which never fires cannot hang the test.
void
stop_loop(uv_timer_t *handle)
{
	uv_stop(handle->loop);
}

// The timer is scheduled before any loop is attached. Adding the same timer twice still counts as
// one.
TEST(RunLoop, TimersTickOnTheAttachedLoopAndLeaveItCleanly)
{
	uv_loop_t loop;
	uv_timer_t deadline;
	NSRunLoop *runLoop = NSRunLoop_mainRunLoop();

	ASSERT_EQ(uv_loop_init(&loop), 0);
	ticks = 0;
	// Scheduled before the loop is there: it waits for it.
	NSTimer *timer = NSTimer_timerWithTimeInterval_repeats_block(1.0 / 60, 1, count_tick, nullptr);
	NSRunLoop_addTimer_forMode(runLoop, timer, NSRunLoopCommonModes);
	NSRunLoop_addTimer_forMode(runLoop, timer, NSRunLoopCommonModes);
	EXPECT_EQ(NSRunLoop_timerCount(runLoop), 1u);
	// At 1/60 s per tick, five ticks take about 83 ms, well inside the 2000 ms deadline.
	ASSERT_TRUE(appkit_attach_main_event_loop(&loop));
	ASSERT_EQ(uv_timer_init(&loop, &deadline), 0);
	ASSERT_EQ(uv_timer_start(&deadline, stop_loop, 2000, 0), 0);
	// The timer's own handle keeps no loop alive: only the deadline does,
	// and the fifth tick invalidates the timer well before it.
	while (ticks < 5 && uv_run(&loop, UV_RUN_ONCE) != 0) {
	}
	EXPECT_EQ(ticks, 5);
	EXPECT_FALSE(NSTimer_isValid(timer));
	EXPECT_EQ(NSRunLoop_timerCount(runLoop), 0u);
	NSObject_release(timer);

	// A 10-second timer is still pending when the loop is detached. Detaching must close its
	// handle: the NOWAIT run below lets close callbacks finish, and uv_loop_close returns 0 only
	// if no handle is left open.
	NSTimer *waiting = NSTimer_timerWithTimeInterval_repeats_block(10, 1, count_tick, nullptr);
	NSRunLoop_addTimer_forMode(runLoop, waiting, NSRunLoopCommonModes);
	appkit_detach_main_event_loop();
	uv_close((uv_handle_t *)&deadline, nullptr);
	uv_run(&loop, UV_RUN_NOWAIT);
	EXPECT_EQ(uv_loop_close(&loop), 0) << "a timer handle outlived the loop";
	NSTimer_invalidate(waiting);
	NSObject_release(waiting);
}

// Arcs a caller computed from a bad fraction: nothing drawable, or a sweep
// of countless turns. Drawing them must neither abort nor take forever, and
// must draw what the platform draws: nothing for a non-finite arc, one
// whole circle for a sweep past a full turn.
double hostile_sweep;

// Draws both arc forms, clockwise and not, from 90 degrees to 90 minus the global sweep. The draw
// callback's fixed signature leaves no other way to pass the sweep in.
void
draw_hostile_arcs(NSView *, NSRect)
{
	NSBezierPath *path = NSBezierPath_bezierPath();
	NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle(path, NSMakePoint(10, 10), 5, 90,
	    90 - hostile_sweep);
	NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle_clockwise(path, NSMakePoint(10, 10), 5,
	    90, 90 - hostile_sweep, 1);
	NSBezierPath_setLineWidth(path, 2);
	NSColor_setStroke(NSColor_controlAccentColor());
	NSBezierPath_stroke(path);
	NSObject_release(path);
}

// Same slot order as NSTextFieldClass: no defaults or dealloc of its own, only a draw function.
const objc_class HostileArcViewClass = {
	"HostileArcView", &NSViewClass, sizeof(NSView), NULL, NULL, draw_hostile_arcs, NULL, NULL, NULL, 0,
};

const int ARC_SCALE = 2, ARC_SIDE = 20;

// The alpha of every pixel of a 20-point view drawing both arcs of sweep,
// row by row from the top, at 2x.
std::vector<unsigned char>
render_arcs(double sweep)
{
	// Stays empty if no bitmap could be made, which the tests check through its size.
	std::vector<unsigned char> alpha;
	hostile_sweep = sweep;
	NSView *view = NSView_initWithFrame((NSView *)NSObject_alloc(&HostileArcViewClass),
	    NSMakeRect(0, 0, ARC_SIDE, ARC_SIDE));
	NSBitmapImageRep *rep = NSView_bitmapImageRepForCachingDisplayInRect(view, NSMakeRect(0, 0, ARC_SIDE, ARC_SIDE),
	    ARC_SCALE);
	if (rep != nullptr) {
		NSView_cacheDisplayInRect_toBitmapImageRep(view, NSMakeRect(0, 0, ARC_SIDE, ARC_SIDE), rep, NULL);
		// Cairo stores the alpha of each native-endian 32-bit pixel in its top byte. Rows are
		// stepped by the surface stride, which may be wider than 40 pixels times 4 bytes.
		cairo_surface_t *surface = (cairo_surface_t *)rep->surface;
		const unsigned char *data = cairo_image_surface_get_data(surface);
		int stride = cairo_image_surface_get_stride(surface);
		for (int y = 0; y < ARC_SIDE * ARC_SCALE; y++) {
			for (int x = 0; x < ARC_SIDE * ARC_SCALE; x++)
				alpha.push_back(((const uint32_t *)(data + y * stride))[x] >> 24);
		}
	}
	NSObject_release(rep);
	NSObject_release(view);
	return alpha;
}

// The alpha on the circle at angle degrees (counter-clockwise from three
// o'clock, y up), and at the centre.
unsigned char
alpha_on_circle(const std::vector<unsigned char> &alpha, double degrees)
{
	// Example: 0 degrees gives x = 15, y = 10, so px = 30 and py = (20 - 10) * 2 = 20, which is
	// index 20 * 40 + 30 = 830.
	double x = 10 + 5 * cos(degrees * M_PI / 180), y = 10 + 5 * sin(degrees * M_PI / 180);
	int px = (int)(x * ARC_SCALE), py = (int)((ARC_SIDE - y) * ARC_SCALE);
	return alpha[(size_t)(py * ARC_SIDE * ARC_SCALE + px)];
}

// NaN and both infinities must still give a full 40 by 40 bitmap, just with no ink in it.
TEST(Drawing, NonFiniteArcsDrawNothing)
{
	for (double sweep : { (double)NAN, (double)INFINITY, -(double)INFINITY }) {
		std::vector<unsigned char> alpha = render_arcs(sweep);
		ASSERT_EQ(alpha.size(), (size_t)(ARC_SIDE * ARC_SCALE * ARC_SIDE * ARC_SCALE));
		size_t ink = 0;
		for (unsigned char a : alpha)
			ink += a != 0;
		EXPECT_EQ(ink, 0u) << "sweep " << sweep;
	}
}

// Sweeps of 360 and -360 are the reference rings: every 45-degree point on the circle is inked
// above half alpha, and the centre pixel, index 20 * 40 + 20, stays empty. Any larger sweep,
// including 360 * 5.5 = 1980 and 1e300, must match its direction's ring pixel for pixel.
TEST(Drawing, ArcsPastAFullTurnDrawOneWholeCircle)
{
	const std::vector<unsigned char> clockwise = render_arcs(360), counterClockwise = render_arcs(-360);
	ASSERT_FALSE(clockwise.empty());
	for (const auto *whole : { &clockwise, &counterClockwise }) {
		for (double degrees = 0; degrees < 360; degrees += 45)
			EXPECT_GT(alpha_on_circle(*whole, degrees), 128) << degrees << " degrees";
		EXPECT_EQ((*whole)[(size_t)(ARC_SIDE * ARC_SCALE / 2 * ARC_SIDE * ARC_SCALE + ARC_SIDE * ARC_SCALE / 2)], 0);
	}
	const struct {
		double sweep;
		const std::vector<unsigned char> *expected;
	} cases[] = { { 1e300, &clockwise }, { 1e7, &clockwise }, { 360 * 5.5, &clockwise },
		{ -1e300, &counterClockwise }, { -1e7, &counterClockwise } };
	for (const auto &c : cases)
		EXPECT_TRUE(render_arcs(c.sweep) == *c.expected) << "sweep " << c.sweep;
}

// A view with no appearance of its own takes the nearest one above it, through its superview and
// then the menu holding its item. Before the item is in a dark menu, the inner view's effective
// appearance is the light one. An unknown name yields null.
TEST(Appearance, ViewsDrawInTheLookOfWhatHoldsThem)
{
	NSAppearance *light = NSAppearance_appearanceNamed(NSAppearanceNameAqua);
	NSAppearance *dark = NSAppearance_appearanceNamed(NSAppearanceNameDarkAqua);
	NSMenu *menu = NSMenu_initWithTitle(&empty_text);
	NSMenuItem *item = NSMenuItem_initWithTitle(&empty_text);
	NSView *view = new_view(NSMakeRect(0, 0, 100, 22), false), *inner = new_view(NSMakeRect(0, 0, 10, 10), false);

	ASSERT_NE(light, nullptr);
	ASSERT_NE(dark, nullptr);
	EXPECT_EQ(NSAppearance_appearanceNamed(&other_name), nullptr);
	NSView_addSubview(view, inner);
	EXPECT_EQ(NSView_effectiveAppearance(inner), light);
	ASSERT_TRUE(NSMenu_addItem(menu, item));
	NSMenuItem_setView(item, view);
	NSMenu_setAppearance(menu, dark);
	EXPECT_EQ(NSView_effectiveAppearance(inner), dark);
	NSView_setAppearance(inner, light);
	EXPECT_EQ(NSView_effectiveAppearance(inner), light);
	EXPECT_EQ(NSView_effectiveAppearance(view), dark);
	for (NSObject *o : std::initializer_list<NSObject *>{ inner, view, item, menu })
		NSObject_release(o);
}

} // namespace
