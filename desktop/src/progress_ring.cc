/*
 * CorvantisProgressRing: a faint full circle as the track and, over it,
 * an accent-coloured arc: a determinate arc growing clockwise from twelve
 * o'clock with the fraction, or, while spinning, a quarter circle turning
 * clockwise once a second, driven by a timer on the main run loop that
 * holds the view only weakly.
 */
#include <math.h>

#include "progress_ring.h"

static const NSTimeInterval TICK_INTERVAL = 1.0 / 60;
static const double DEGREES_PER_TICK = 6;
static const double FULL_TURN = 360;
static const double TOP_ANGLE = 90;
static const double SPINNING_SWEEP = 90;
static const CGFloat LINE_WIDTH = 2;
static const CGFloat TRACK_ALPHA = 0.15;

void
CorvantisProgressRing_setFraction(CorvantisProgressRing *self, double fraction)
{
	self->_fraction = fraction;
	NSView_setNeedsDisplay(self, YES);
}

static void
tick(NSTimer *, NSObject *captured)
{
	CorvantisProgressRing *self =
	    (CorvantisProgressRing *)NSWeakReference_loadRetained((NSWeakReference *)captured);

	if (self == NULL)
		return;
	self->_angle = fmod(self->_angle + DEGREES_PER_TICK, FULL_TURN);
	NSView_setNeedsDisplay(self, YES);
	NSObject_release(self);
}

static void
start_timer(CorvantisProgressRing *self)
{
	NSWeakReference *weakSelf = NSWeakReference_initWithObject(self);

	if (weakSelf == NULL)
		return;
	self->_timer = NSTimer_timerWithTimeInterval_repeats_block(TICK_INTERVAL, YES, tick, weakSelf);
	NSObject_release(weakSelf);
	if (self->_timer != NULL)
		NSRunLoop_addTimer_forMode(NSRunLoop_mainRunLoop(), self->_timer, NSRunLoopCommonModes);
}

void
CorvantisProgressRing_setSpinning(CorvantisProgressRing *self, BOOL spinning)
{
	if (spinning == self->_spinning)
		return;
	self->_spinning = spinning;
	if (self->_timer != NULL) {
		NSTimer_invalidate(self->_timer);
		NSObject_release(self->_timer);
		self->_timer = NULL;
	}
	if (spinning)
		start_timer(self);
	NSView_setNeedsDisplay(self, YES);
}

static void
stroke_track(NSPoint center, CGFloat radius)
{
	NSBezierPath *track = NSBezierPath_bezierPath();
	NSColor *color = NSColor_colorWithAlphaComponent(NSColor_labelColor(), TRACK_ALPHA);

	if (track != NULL && color != NULL) {
		NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle(track, center, radius, 0,
		    FULL_TURN);
		NSBezierPath_setLineWidth(track, LINE_WIDTH);
		NSColor_setStroke(color);
		NSBezierPath_stroke(track);
	}
	NSObject_release(color);
	NSObject_release(track);
}

static void
stroke_arc(NSPoint center, CGFloat radius, double start, double sweep)
{
	NSBezierPath *arc = NSBezierPath_bezierPath();

	if (arc == NULL)
		return;
	NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle_clockwise(arc, center, radius,
	    start, start - sweep, YES);
	NSBezierPath_setLineWidth(arc, LINE_WIDTH);
	NSBezierPath_setLineCapStyle(arc, NSLineCapStyleRound);
	NSColor_setStroke(NSColor_controlAccentColor());
	NSBezierPath_stroke(arc);
	NSObject_release(arc);
}

void
CorvantisProgressRing_drawRect(NSView *view, NSRect)
{
	CorvantisProgressRing *self = (CorvantisProgressRing *)view;
	NSRect bounds = NSView_bounds(self);
	NSPoint center = NSMakePoint(bounds.origin.x + bounds.size.width * 0.5,
	    bounds.origin.y + bounds.size.height * 0.5);
	CGFloat radius = 0.5 * (fmin(bounds.size.width, bounds.size.height) - 2);
	double start = TOP_ANGLE, sweep;

	stroke_track(center, radius);
	if (CorvantisProgressRing_spinning(self))
		start = TOP_ANGLE - self->_angle;
	if (CorvantisProgressRing_spinning(self)) {
		sweep = SPINNING_SWEEP;
	} else {
		sweep = CorvantisProgressRing_fraction(self) * FULL_TURN;
		// The fraction is kept as given. NaN is no arc; past a whole turn
		// the arc already covers the circle, and stroking the millions of
		// turns of a fraction such as bytes / 0 would hold the main thread
		// (and the open menu) for good.
		if (!(sweep > 0))
			return;
		sweep = fmin(sweep, FULL_TURN);
	}
	stroke_arc(center, radius, start, sweep);
}

double
CorvantisProgressRing_fraction(const CorvantisProgressRing *self)
{
	return self->_fraction;
}

BOOL
CorvantisProgressRing_spinning(const CorvantisProgressRing *self)
{
	return self->_spinning;
}

/* Key-value access, for whoever looks at the ring from outside: the two
 * properties and, as instance variables, the angle and the timer. */

static NSObject *
get_fraction(NSObject *object)
{
	return NSNumber_numberWithDouble(CorvantisProgressRing_fraction((CorvantisProgressRing *)object));
}

static int
set_fraction(NSObject *object, NSObject *value)
{
	if (!NSObject_isKindOfClass(value, &NSNumberClass))
		return 0;
	CorvantisProgressRing_setFraction((CorvantisProgressRing *)object, NSNumber_doubleValue((NSNumber *)value));
	return 1;
}

static NSObject *
get_spinning(NSObject *object)
{
	return NSNumber_numberWithBool(CorvantisProgressRing_spinning((CorvantisProgressRing *)object));
}

static int
set_spinning(NSObject *object, NSObject *value)
{
	if (!NSObject_isKindOfClass(value, &NSNumberClass))
		return 0;
	CorvantisProgressRing_setSpinning((CorvantisProgressRing *)object,
	    NSNumber_boolValue((NSNumber *)value) ? YES : NO);
	return 1;
}

static NSObject *
get_angle(NSObject *object)
{
	return NSNumber_numberWithDouble(((CorvantisProgressRing *)object)->_angle);
}

static NSObject *
get_timer(NSObject *object)
{
	return NSObject_retain(((CorvantisProgressRing *)object)->_timer);
}

static const NSPropertyDescriptor ring_properties[] = {
	{ "fraction", get_fraction, set_fraction },
	{ "spinning", get_spinning, set_spinning },
	{ "_angle", get_angle, NULL },
	{ "_timer", get_timer, NULL },
};

static void
ring_dealloc(NSObject *object)
{
	NSObject_release(((CorvantisProgressRing *)object)->_timer);
}

const objc_class CorvantisProgressRingClass = {
	"CorvantisProgressRing", &NSViewClass, sizeof(CorvantisProgressRing), NULL, ring_dealloc,
	CorvantisProgressRing_drawRect, NULL, NULL, ring_properties, sizeof ring_properties / sizeof ring_properties[0],
};

/* The class is known by name from the moment the image is loaded. */
__attribute__((constructor)) static void
register_ring_class(void)
{
	objc_registerClassPair(&CorvantisProgressRingClass);
}
