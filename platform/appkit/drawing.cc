/*
 * Drawing: colours, Bezier paths stroked with Cairo, and the rendering of
 * a view hierarchy into a bitmap and a PNG. Every view draws in its own
 * unflipped coordinates (origin at the bottom left, y upwards, angles
 * counter-clockwise); the renderer maps them onto Cairo's top-down device
 * space.
 */
#include <cmath>
#include <stdlib.h>
#include <string.h>

#include "appkit_private.h"

/* The platform's colours, light and dark: text is black or white at a
 * label's, a secondary label's or a disabled text's strength; the accent
 * is the system blue of each appearance; window backgrounds are grey. */
static const CGFloat LABEL_ALPHA = 0.85;
static const CGFloat SECONDARY_LABEL_ALPHA = 0.5, DARK_SECONDARY_LABEL_ALPHA = 0.55;
static const CGFloat DISABLED_TEXT_ALPHA = 0.25;
static const CGFloat ACCENT_RED = 0, ACCENT_GREEN = 122.0 / 255, ACCENT_BLUE = 1;
static const CGFloat DARK_ACCENT_RED = 10.0 / 255, DARK_ACCENT_GREEN = 132.0 / 255, DARK_ACCENT_BLUE = 1;
static const CGFloat WINDOW_BACKGROUND_GREY = 236.0 / 255, DARK_WINDOW_BACKGROUND_GREY = 50.0 / 255;
static const int MAXIMUM_BITMAP_SIDE = 8192;

/* Appearances */

const objc_class NSAppearanceClass = {
	"NSAppearance", &NSObjectClass, sizeof(NSAppearance), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

NS_CONSTANT_STRING(aqua_name, "NSAppearanceNameAqua");
NS_CONSTANT_STRING(dark_aqua_name, "NSAppearanceNameDarkAqua");
NSString *const NSAppearanceNameAqua = &aqua_name;
NSString *const NSAppearanceNameDarkAqua = &dark_aqua_name;

static NSAppearance aqua = { { &NSAppearanceClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, &aqua_name, 0 };
static NSAppearance dark_aqua = { { &NSAppearanceClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, &dark_aqua_name, 1 };

NSAppearance *
NSAppearance_appearanceNamed(const NSString *name)
{
	if (name == NULL)
		return NULL;
	if (NSString_isEqualToString(name, &aqua_name))
		return &aqua;
	if (NSString_isEqualToString(name, &dark_aqua_name))
		return &dark_aqua;
	return NULL;
}

/* The appearance of the view being drawn; light outside a rendering. */
static const NSAppearance *drawing_appearance = &aqua;

NSAppearance *
NSAppearance_currentDrawingAppearance(void)
{
	return const_cast<NSAppearance *>(drawing_appearance);
}

NSAppearance *
NSView_effectiveAppearance(const NSView *view)
{
	for (; view != NULL; view = view->superview) {
		if (view->appearance != NULL)
			return view->appearance;
		if (view->hostingMenuItem != NULL && view->hostingMenuItem->menu != NULL &&
		    view->hostingMenuItem->menu->appearance != NULL)
			return view->hostingMenuItem->menu->appearance;
	}
	return &aqua;
}

void
NSView_setAppearance(NSView *view, NSAppearance *appearance)
{
	view->appearance = appearance;
	NSView_setNeedsDisplay(view, 1);
}

void
NSMenu_setAppearance(NSMenu *menu, NSAppearance *appearance)
{
	menu->appearance = appearance;
}

/* Colours */

const objc_class NSColorClass = {
	"NSColor", &NSObjectClass, sizeof(NSColor), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

#define SYSTEM_COLOR(r, g, b, a, dr, dg, db, da) \
	{ { &NSColorClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, r, g, b, a, dr, dg, db, da }

static NSColor label_color = SYSTEM_COLOR(0, 0, 0, LABEL_ALPHA, 1, 1, 1, LABEL_ALPHA);
static NSColor secondary_label_color =
    SYSTEM_COLOR(0, 0, 0, SECONDARY_LABEL_ALPHA, 1, 1, 1, DARK_SECONDARY_LABEL_ALPHA);
static NSColor disabled_text_color = SYSTEM_COLOR(0, 0, 0, DISABLED_TEXT_ALPHA, 1, 1, 1, DISABLED_TEXT_ALPHA);
static NSColor accent_color = SYSTEM_COLOR(ACCENT_RED, ACCENT_GREEN, ACCENT_BLUE, 1, DARK_ACCENT_RED,
    DARK_ACCENT_GREEN, DARK_ACCENT_BLUE, 1);
static NSColor window_background_color = SYSTEM_COLOR(WINDOW_BACKGROUND_GREY, WINDOW_BACKGROUND_GREY,
    WINDOW_BACKGROUND_GREY, 1, DARK_WINDOW_BACKGROUND_GREY, DARK_WINDOW_BACKGROUND_GREY,
    DARK_WINDOW_BACKGROUND_GREY, 1);

NSColor *
NSColor_windowBackgroundColor(void)
{
	return &window_background_color;
}

NSColor *
NSColor_labelColor(void)
{
	return &label_color;
}

NSColor *
NSColor_secondaryLabelColor(void)
{
	return &secondary_label_color;
}

NSColor *
NSColor_disabledControlTextColor(void)
{
	return &disabled_text_color;
}

NSColor *
NSColor_controlAccentColor(void)
{
	return &accent_color;
}

NSColor *
NSColor_colorWithAlphaComponent(const NSColor *color, CGFloat alpha)
{
	NSColor *copy = (NSColor *)NSObject_alloc(&NSColorClass);

	if (copy == NULL)
		return NULL;
	copy->red = color->red;
	copy->green = color->green;
	copy->blue = color->blue;
	copy->darkRed = color->darkRed;
	copy->darkGreen = color->darkGreen;
	copy->darkBlue = color->darkBlue;
	copy->alpha = copy->darkAlpha = alpha;
	return copy;
}

/* One colour as drawn in appearance. */
struct ResolvedColor {
	double red, green, blue, alpha;
};

static ResolvedColor
resolve(const NSColor *color, const NSAppearance *appearance)
{
	if (appearance->dark)
		return { color->darkRed, color->darkGreen, color->darkBlue, color->darkAlpha };
	return { color->red, color->green, color->blue, color->alpha };
}

/* The graphics state of the rendering under way. */
static cairo_t *current_cairo;
static ResolvedColor stroke_color, fill_color;

cairo_t *
appkit_current_cairo(void)
{
	return current_cairo;
}

void
NSColor_setStroke(const NSColor *color)
{
	if (color != NULL)
		stroke_color = resolve(color, drawing_appearance);
}

void
NSColor_setFill(const NSColor *color)
{
	if (color == NULL)
		return;
	fill_color = resolve(color, drawing_appearance);
	if (current_cairo != NULL)
		cairo_set_source_rgba(current_cairo, fill_color.red, fill_color.green, fill_color.blue, fill_color.alpha);
}

/* Bezier paths */

struct NSBezierPathElement {
	NSPoint center;
	CGFloat radius;
	CGFloat startAngle;
	CGFloat endAngle;
	int clockwise;
};

static void
path_dealloc(NSObject *object)
{
	free(((NSBezierPath *)object)->elements);
}

const objc_class NSBezierPathClass = {
	"NSBezierPath", &NSObjectClass, sizeof(NSBezierPath), NULL, path_dealloc, NULL, NULL, NULL, NULL, 0,
};

NSBezierPath *
NSBezierPath_bezierPath(void)
{
	NSBezierPath *path = (NSBezierPath *)NSObject_alloc(&NSBezierPathClass);

	if (path != NULL)
		path->lineWidth = 1;
	return path;
}

void
NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle_clockwise(NSBezierPath *path,
    NSPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle, int clockwise)
{
	NSBezierPathElement *elements;

	if (path->count == path->capacity) {
		size_t capacity = path->capacity ? path->capacity * 2 : 2;

		elements = (NSBezierPathElement *)reallocarray(path->elements, capacity, sizeof *elements);
		if (elements == NULL)
			return;
		path->elements = elements;
		path->capacity = capacity;
	}
	path->elements[path->count].center = center;
	path->elements[path->count].radius = radius;
	path->elements[path->count].startAngle = startAngle;
	path->elements[path->count].endAngle = endAngle;
	path->elements[path->count].clockwise = clockwise != 0;
	path->count++;
}

void
NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle(NSBezierPath *path, NSPoint center,
    CGFloat radius, CGFloat startAngle, CGFloat endAngle)
{
	NSBezierPath_appendBezierPathWithArcWithCenter_radius_startAngle_endAngle_clockwise(path, center, radius,
	    startAngle, endAngle, 0);
}

void
NSBezierPath_setLineWidth(NSBezierPath *path, CGFloat width)
{
	path->lineWidth = width;
}

void
NSBezierPath_setLineCapStyle(NSBezierPath *path, NSLineCapStyle style)
{
	path->lineCapStyle = style;
}

static cairo_line_cap_t
cairo_cap(NSLineCapStyle style)
{
	if (style == NSLineCapStyleRound)
		return CAIRO_LINE_CAP_ROUND;
	if (style == NSLineCapStyleSquare)
		return CAIRO_LINE_CAP_SQUARE;
	return CAIRO_LINE_CAP_BUTT;
}

/* The renderer's matrix turns the view's y axis upwards, so Cairo's
 * increasing angles already run counter-clockwise on screen, as AppKit's
 * do; a clockwise arc runs towards decreasing angles. */
void
NSBezierPath_stroke(NSBezierPath *path)
{
	cairo_t *cr = current_cairo;

	if (cr == NULL)
		return;
	cairo_save(cr);
	cairo_new_path(cr);
	for (size_t i = 0; i < path->count; i++) {
		const NSBezierPathElement *arc = &path->elements[i];
		double start = arc->startAngle * M_PI / 180, end = arc->endAngle * M_PI / 180;

		/* Cairo aborts the process on a non-finite arc and walks a huge
		 * sweep turn by turn; AppKit draws nothing for the one and at most
		 * a full circle's worth of pixels for the other. */
		if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(arc->radius) ||
		    !std::isfinite(arc->center.x) || !std::isfinite(arc->center.y))
			continue;
		if (std::fabs(end - start) > 2 * M_PI)
			end = start + (end > start ? 2 * M_PI : -2 * M_PI);
		if (arc->clockwise)
			cairo_arc_negative(cr, arc->center.x, arc->center.y, arc->radius, start, end);
		else
			cairo_arc(cr, arc->center.x, arc->center.y, arc->radius, start, end);
	}
	cairo_set_line_width(cr, path->lineWidth);
	cairo_set_line_cap(cr, cairo_cap(path->lineCapStyle));
	cairo_set_source_rgba(cr, stroke_color.red, stroke_color.green, stroke_color.blue, stroke_color.alpha);
	cairo_stroke(cr);
	cairo_restore(cr);
}

/* Bitmaps */

static cairo_surface_t *
bitmap_surface(const NSBitmapImageRep *rep)
{
	return (cairo_surface_t *)rep->surface;
}

static void
bitmap_dealloc(NSObject *object)
{
	NSBitmapImageRep *rep = (NSBitmapImageRep *)object;

	if (rep->surface != NULL)
		cairo_surface_destroy(bitmap_surface(rep));
}

static const objc_class NSBitmapImageRepClass = {
	"NSBitmapImageRep", &NSObjectClass, sizeof(NSBitmapImageRep), NULL, bitmap_dealloc, NULL, NULL, NULL, NULL, 0,
};

static int
pixel_side(CGFloat points, CGFloat scale, int *pixels)
{
	double side = ceil(points * scale);

	if (!(side >= 1 && side <= MAXIMUM_BITMAP_SIDE))
		return 0;
	*pixels = (int)side;
	return 1;
}

NSBitmapImageRep *
NSView_bitmapImageRepForCachingDisplayInRect(NSView *, NSRect rect, CGFloat backingScaleFactor)
{
	NSBitmapImageRep *rep;
	int width, height;

	if (!(backingScaleFactor > 0) || !pixel_side(rect.size.width, backingScaleFactor, &width) ||
	    !pixel_side(rect.size.height, backingScaleFactor, &height))
		return NULL;
	rep = (NSBitmapImageRep *)NSObject_alloc(&NSBitmapImageRepClass);
	if (rep == NULL)
		return NULL;
	rep->scale = backingScaleFactor;
	rep->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
	if (cairo_surface_status(bitmap_surface(rep)) != CAIRO_STATUS_SUCCESS) {
		NSObject_release(rep);
		return NULL;
	}
	return rep;
}

static void draw_view(cairo_t *cr, NSView *view);

static void
draw_subviews(cairo_t *cr, NSView *view)
{
	for (NSUInteger i = 0; i < NSArray_count(view->subviews); i++) {
		NSView *subview = (NSView *)view->subviews->items[i];

		cairo_save(cr);
		cairo_translate(cr, subview->frame.origin.x, subview->frame.origin.y);
		draw_view(cr, subview);
		cairo_restore(cr);
	}
}

/* Draws view in its own coordinates, clipped to its bounds as drawRect:
 * is, then its subviews over it. */
static void
draw_view(cairo_t *cr, NSView *view)
{
	NSRect bounds = NSView_bounds(view);
	const NSAppearance *outer = drawing_appearance;

	if (view->hidden)
		return;
	if (view->appearance != NULL)
		drawing_appearance = view->appearance;
	cairo_save(cr);
	cairo_rectangle(cr, 0, 0, bounds.size.width, bounds.size.height);
	cairo_clip(cr);
	for (const objc_class *cls = view->isa; cls != NULL; cls = cls->superclass) {
		if (cls->drawRect != NULL) {
			cls->drawRect(view, bounds);
			break;
		}
	}
	view->needsDisplay = 0;
	cairo_restore(cr);
	draw_subviews(cr, view);
	drawing_appearance = outer;
}

void
NSView_cacheDisplayInRect_toBitmapImageRep(NSView *view, NSRect rect, NSBitmapImageRep *rep,
    const NSColor *background)
{
	cairo_t *cr;

	if (rep == NULL)
		return;
	NSView_layoutSubtreeIfNeeded(view);
	cr = cairo_create(bitmap_surface(rep));
	drawing_appearance = NSView_effectiveAppearance(view);
	if (background != NULL) {
		ResolvedColor paint = resolve(background, drawing_appearance);

		cairo_set_source_rgba(cr, paint.red, paint.green, paint.blue, paint.alpha);
		cairo_paint(cr);
	}
	/* Device pixels run down from the top; the view's points run up from
	 * the bottom of rect. */
	cairo_scale(cr, rep->scale, rep->scale);
	cairo_translate(cr, 0, rect.size.height);
	cairo_scale(cr, 1, -1);
	cairo_translate(cr, -rect.origin.x, -rect.origin.y);
	current_cairo = cr;
	draw_view(cr, view);
	current_cairo = NULL;
	drawing_appearance = &aqua;
	cairo_destroy(cr);
	cairo_surface_flush(bitmap_surface(rep));
}

static cairo_status_t
append_png_bytes(void *closure, const unsigned char *bytes, unsigned int length)
{
	NSData *data = (NSData *)closure;
	unsigned char *grown = (unsigned char *)realloc(data->bytes, data->length + length);

	if (grown == NULL)
		return CAIRO_STATUS_NO_MEMORY;
	memcpy(grown + data->length, bytes, length);
	data->bytes = grown;
	data->length += length;
	return CAIRO_STATUS_SUCCESS;
}

NSData *
NSBitmapImageRep_representationUsingType_properties(NSBitmapImageRep *rep, NSBitmapImageFileType type,
    NSDictionary *)
{
	NSData *data;

	if (rep == NULL || type != NSBitmapImageFileTypePNG)
		return NULL;
	data = (NSData *)NSObject_alloc(&NSDataClass);
	if (data == NULL)
		return NULL;
	if (cairo_surface_write_to_png_stream(bitmap_surface(rep), append_png_bytes, data) != CAIRO_STATUS_SUCCESS) {
		NSObject_release(data);
		return NULL;
	}
	return data;
}
