/*
 * NSView: a frame in its superview's unflipped coordinates (y grows
 * upwards), subviews it owns, hidden and needs-display flags, the
 * autoresizing mask and the content priorities that layout reads.
 */
#include "appkit_private.h"

// Keeps a view's place in the view tree and its geometry. The frame is kept in the superview's
// coordinates, and the bounds are worked out from it with their origin at zero. A size change is
// passed down to subviews that still translate their autoresizing mask. Adding and removing views
// keep each subview's superview pointer in step with the parent's subviews array. Intrinsic size
// and first baseline come from the first class hook found on the superclass chain, and dealloc
// unlinks constraints and children before it releases the array.
static void
view_defaults(NSObject *object)
{
	NSView *view = (NSView *)object;

	// Views start out translating their mask, with low hugging and high compression resistance;
	// index 0 is horizontal and index 1 vertical, the same indexing the priority setters use.
	view->translatesAutoresizingMaskIntoConstraints = 1;
	for (int i = 0; i < 2; i++) {
		view->contentHuggingPriority[i] = NSLayoutPriorityDefaultLow;
		view->contentCompressionResistancePriority[i] = NSLayoutPriorityDefaultHigh;
	}
}

static void
view_dealloc(NSObject *object)
{
	NSView *view = (NSView *)object;

	/* Constraints only name their views: a dead view must leave none
	 * behind for the solver to follow. */
	appkit_forget_constraints(view);
	// Clearing each child's back pointer first means that any child still alive after this view is
	// gone does not point at freed memory.
	for (NSUInteger i = 0; i < NSArray_count(view->subviews); i++)
		((NSView *)view->subviews->items[i])->superview = NULL;
	NSObject_release(view->subviews);
}

static NSSize
no_intrinsic_size(NSView *)
{
	return NSMakeSize(NSViewNoIntrinsicMetric, NSViewNoIntrinsicMetric);
}

static CGFloat
baseline_at_top(NSView *)
{
	return 0;
}

const objc_class NSViewClass = {
	"NSView", &NSObjectClass, sizeof(NSView), view_defaults, view_dealloc, NULL, no_intrinsic_size,
	baseline_at_top, NULL, 0,
};

NSView *
NSView_initWithFrame(NSView *view, NSRect frame)
{
	if (view != NULL)
		view->frame = frame;
	return view;
}

NSRect
NSView_frame(const NSView *view)
{
	return view->frame;
}

NSRect
NSView_bounds(const NSView *view)
{
	// The bounds keep the frame's size at origin zero: a frame of {10, 20, 100, 50} gives bounds
	// of {0, 0, 100, 50}.
	return NSMakeRect(0, 0, view->frame.size.width, view->frame.size.height);
}

/* The springs and struts of subviews that still translate their mask:
 * only the sizable dimensions follow the superview, which is all that a
 * width- or height-sizable view needs. */
static void
resize_subviews(NSView *view, NSSize old_size)
{
	// If this view grows from 200x100 to 300x100, dw is 100 and dh is 0, so a width-sizable
	// subview 180 wide becomes 280 and its origin stays where it is.
	CGFloat dw = view->frame.size.width - old_size.width;
	CGFloat dh = view->frame.size.height - old_size.height;

	for (NSUInteger i = 0; i < NSArray_count(view->subviews); i++) {
		NSView *subview = (NSView *)view->subviews->items[i];
		NSSize size = subview->frame.size;

		if (!subview->translatesAutoresizingMaskIntoConstraints)
			continue;
		if (subview->autoresizingMask & NSViewWidthSizable)
			size.width += dw;
		if (subview->autoresizingMask & NSViewHeightSizable)
			size.height += dh;
		// Going through setFrameSize lets the change cascade further down to the subview's own
		// sizable subviews.
		NSView_setFrameSize(subview, size);
	}
}

void
NSView_setFrameSize(NSView *view, NSSize size)
{
	NSSize old_size = view->frame.size;

	view->frame.size = size;
	// Setting the same size again does not walk the subviews.
	if (old_size.width != size.width || old_size.height != size.height)
		resize_subviews(view, old_size);
}

void
NSView_setFrameOrigin(NSView *view, NSPoint origin)
{
	view->frame.origin = origin;
}

void
NSView_setFrame(NSView *view, NSRect frame)
{
	// Setting the origin never touches subviews, so the order only matters for the size step.
	NSView_setFrameOrigin(view, frame.origin);
	NSView_setFrameSize(view, frame.size);
}

void
NSView_removeFromSuperview(NSView *view)
{
	NSView *superview = view->superview;

	if (superview == NULL)
		return;
	// The back pointer is cleared before the array removal, so the view never names a parent whose
	// array no longer holds it.
	view->superview = NULL;
	NSMutableArray_removeObjectIdenticalTo(superview->subviews, view);
}

void
NSView_addSubview(NSView *view, NSView *subview)
{
	// A view added to itself is ignored.
	if (subview == NULL || subview == view)
		return;
	if (view->subviews == NULL && (view->subviews = NSMutableArray_arrayWithCapacity(4)) == NULL)
		return;
	// The extra reference keeps the subview alive while it moves out of its old superview and into
	// this array. If addObject fails, the subview ends up with no superview at all.
	NSObject_retain(subview);
	NSView_removeFromSuperview(subview);
	if (NSMutableArray_addObject(view->subviews, subview))
		subview->superview = view;
	NSObject_release(subview);
}

NSView *
NSView_superview(const NSView *view)
{
	return view->superview;
}

NSArray *
NSView_subviews(const NSView *view)
{
	return view->subviews;
}

/* Hiding changes what the superview shows, not what this view draws, so
 * it leaves the view's own needs-display flag alone. */
void
NSView_setHidden(NSView *view, int hidden)
{
	view->hidden = hidden != 0;
}

int
NSView_isHidden(const NSView *view)
{
	return view->hidden;
}

void
NSView_setNeedsDisplay(NSView *view, int needsDisplay)
{
	view->needsDisplay = needsDisplay != 0;
}

int
NSView_needsDisplay(const NSView *view)
{
	return view->needsDisplay;
}

void
NSView_setAutoresizingMask(NSView *view, NSUInteger mask)
{
	view->autoresizingMask = mask;
}

void
NSView_setTranslatesAutoresizingMaskIntoConstraints(NSView *view, int translates)
{
	view->translatesAutoresizingMaskIntoConstraints = translates != 0;
}

void
NSView_setContentHuggingPriority_forOrientation(NSView *view, NSLayoutPriority priority,
    NSLayoutConstraintOrientation orientation)
{
	// Vertical maps to index 1; every other orientation maps to index 0.
	view->contentHuggingPriority[orientation == NSLayoutConstraintOrientationVertical] = priority;
}

void
NSView_setContentCompressionResistancePriority_forOrientation(NSView *view, NSLayoutPriority priority,
    NSLayoutConstraintOrientation orientation)
{
	view->contentCompressionResistancePriority[orientation == NSLayoutConstraintOrientationVertical] = priority;
}

NSSize
NSView_intrinsicContentSize(NSView *view)
{
	// The walk starts at the instance's own class, and the nearest class with a hook wins.
	// NSViewClass supplies no_intrinsic_size, so the fallback below only serves a chain that never
	// reaches it.
	for (const objc_class *cls = view->isa; cls != NULL; cls = cls->superclass) {
		if (cls->intrinsicContentSize != NULL)
			return cls->intrinsicContentSize(view);
	}
	return no_intrinsic_size(view);
}

CGFloat
NSView_firstBaselineOffsetFromTop(NSView *view)
{
	// Same lookup as the intrinsic size; with no hook found, the baseline sits at the top, at 0.
	for (const objc_class *cls = view->isa; cls != NULL; cls = cls->superclass) {
		if (cls->firstBaselineOffsetFromTop != NULL)
			return cls->firstBaselineOffsetFromTop(view);
	}
	return 0;
}

NSMenuItem *
NSView_enclosingMenuItem(const NSView *view)
{
	// Walks up through the superviews, so the nearest ancestor that hosts a menu item decides the
	// result.
	for (; view != NULL; view = view->superview) {
		if (view->hostingMenuItem != NULL)
			return view->hostingMenuItem;
	}
	return NULL;
}
