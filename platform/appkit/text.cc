/*
 * Fonts, labels and text measurement over Pango. One unit is one point:
 * fonts are set in absolute sizes and metrics are neither hinted nor
 * rounded, so a text measures the same at every backing scale it is later
 * drawn at.
 */
#include <math.h>
#include <stdlib.h>

#include "appkit_private.h"

/* The platform's menu font is 14 points, its system font 13. Inter is
 * the proportional face closest to the system's; DejaVu Sans stands in
 * when it is missing. Emoji that neither has come from fontconfig's
 * fallback (Noto Color Emoji, installed with the build's packages), as the
 * system font falls back to its emoji face. Naming the emoji face here
 * would let it take digits and other characters that have emoji forms. */
static const CGFloat MENU_FONT_SIZE = 14;
// Used when a caller asks for size 0 or less.
static const CGFloat SYSTEM_FONT_SIZE = 13;
// Parsed by Pango as a comma-separated family list, so the second name is tried when the first is
// missing.
static const char SYSTEM_FONT_FAMILY[] = "Inter,DejaVu Sans";
/* OpenType features: tabular digits, and glyphs exactly as written. */
static const char TABULAR_DIGITS_FEATURE[] = "tnum=1";
// Turns off contextual alternates and ligatures, so each character keeps its own glyph.
static const char LITERAL_GLYPHS_FEATURES[] = "calt=0,liga=0,clig=0";
/* Text fields keep this much room between the text and each side. */
static const CGFloat LABEL_HORIZONTAL_INSET = 2;
// AppKit weight w maps to 400 + 500w on Pango's scale before clamping.
static const int PANGO_REGULAR_WEIGHT = 400;
static const int PANGO_WEIGHT_PER_UNIT = 500;

// One font map for the process, created on first use and never freed.
static PangoFontMap *font_map;
// The cached measuring context. Drawing makes its own contexts instead of reusing this one.
static PangoContext *text_context;

/* Hinted metrics would give each backing scale its own widths. */
static PangoContext *
unhinted_context(void)
{
	cairo_font_options_t *options;
	PangoContext *context;

	// Each call returns a new context that the caller owns, all built on the one shared font map.
	if (font_map == NULL && (font_map = pango_cairo_font_map_new()) == NULL)
		return NULL;
	context = pango_font_map_create_context(font_map);
	if (context == NULL)
		return NULL;
	options = cairo_font_options_create();
	cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
	cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
	cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
	pango_cairo_context_set_font_options(context, options);
	cairo_font_options_destroy(options);
	// Unrounded glyph positions keep fractional advances, so widths are not snapped to whole
	// units.
	pango_context_set_round_glyph_positions(context, FALSE);
	return context;
}

PangoContext *
appkit_text_context(void)
{
	// Created once and reused for all measurement. If creation fails it stays null and is retried
	// on the next call.
	if (text_context == NULL)
		text_context = unhinted_context();
	return text_context;
}

/* AppKit weights run from -1 (ultralight) to 1 (black), 0 regular. */
static PangoWeight
pango_weight(NSFontWeight weight)
{
	// Examples: 0 gives 400, 0.3 gives 550, 1 gives 900, and -1 gives -100, which is raised to
	// PANGO_WEIGHT_THIN (100).
	long value = lround(PANGO_REGULAR_WEIGHT + weight * PANGO_WEIGHT_PER_UNIT);

	if (value < PANGO_WEIGHT_THIN)
		value = PANGO_WEIGHT_THIN;
	if (value > PANGO_WEIGHT_ULTRAHEAVY)
		value = PANGO_WEIGHT_ULTRAHEAVY;
	return (PangoWeight)value;
}

PangoLayout *
appkit_text_layout(PangoContext *context, const char *text, const NSFont *font)
{
	PangoFontDescription *description;
	PangoLayout *layout;

	// A null context yields a null layout. Callers treat that as zero size or nothing to draw.
	if (context == NULL || (layout = pango_layout_new(context)) == NULL)
		return NULL;
	description = pango_font_description_from_string(NSString_UTF8String(font->familyName));
	// An absolute size takes the point size as device units, with no resolution scaling applied.
	pango_font_description_set_absolute_size(description, font->pointSize * PANGO_SCALE);
	pango_font_description_set_weight(description, pango_weight(font->weight));
	pango_layout_set_font_description(layout, description);
	pango_font_description_free(description);
	// An attribute list is built only when at least one OpenType feature is asked for.
	if (font->monospacedDigits || font->literalGlyphs) {
		PangoAttrList *attributes = pango_attr_list_new();

		if (font->monospacedDigits)
			pango_attr_list_insert(attributes, pango_attr_font_features_new(TABULAR_DIGITS_FEATURE));
		if (font->literalGlyphs)
			pango_attr_list_insert(attributes, pango_attr_font_features_new(LITERAL_GLYPHS_FEATURES));
		pango_layout_set_attributes(layout, attributes);
		pango_attr_list_unref(attributes);
	}
	// Single-paragraph mode keeps newlines from starting new lines, so the text always measures as
	// one line.
	pango_layout_set_single_paragraph_mode(layout, TRUE);
	pango_layout_set_text(layout, text, -1);
	return layout;
}

NSSize
appkit_layout_size(PangoLayout *layout)
{
	PangoRectangle logical;

	// Logical extents include the line's full ascent and descent. Dividing by PANGO_SCALE gives
	// points, with fractions kept.
	pango_layout_get_extents(layout, NULL, &logical);
	return NSMakeSize((CGFloat)logical.width / PANGO_SCALE, (CGFloat)logical.height / PANGO_SCALE);
}

/* Fonts */

static void
font_dealloc(NSObject *object)
{
	// Each font owns its family name string, made in font_new.
	NSObject_release(((NSFont *)object)->familyName);
}

const objc_class NSFontClass = {
	"NSFont", &NSObjectClass, sizeof(NSFont), NULL, font_dealloc, NULL, NULL, NULL, NULL, 0,
};

// The family is always the system list. On failure it returns null with nothing leaked.
static NSFont *
font_new(CGFloat size, NSFontWeight weight, int monospacedDigits)
{
	NSFont *font = (NSFont *)NSObject_alloc(&NSFontClass);

	if (font == NULL)
		return NULL;
	font->familyName = NSString_stringWithUTF8String(SYSTEM_FONT_FAMILY);
	if (font->familyName == NULL) {
		NSObject_release(font);
		return NULL;
	}
	font->pointSize = size;
	font->weight = weight;
	font->monospacedDigits = monospacedDigits;
	return font;
}

NSFont *
NSFont_menuFontOfSize(CGFloat size)
{
	// A size of 0 or less picks the default. The test relies on size 0 meaning 14.
	return font_new(size > 0 ? size : MENU_FONT_SIZE, NSFontWeightRegular, 0);
}

NSFont *
NSFont_systemFontOfSize(CGFloat size)
{
	return font_new(size > 0 ? size : SYSTEM_FONT_SIZE, NSFontWeightRegular, 0);
}

NSFont *
NSFont_monospacedDigitSystemFontOfSize_weight(CGFloat size, NSFontWeight weight)
{
	return font_new(size > 0 ? size : SYSTEM_FONT_SIZE, weight, 1);
}

CGFloat
NSFont_pointSize(const NSFont *font)
{
	return font->pointSize;
}

NSFont *
NSFont_fontWithoutContextualAlternates(const NSFont *font)
{
	// Same size, weight and digit setting as the original, plus the flag that adds the
	// literal-glyph features at layout time.
	NSFont *copy = font_new(font->pointSize, font->weight, font->monospacedDigits);

	if (copy != NULL)
		copy->literalGlyphs = 1;
	return copy;
}

NS_CONSTANT_STRING(font_attribute_name, "NSFont");
NSString *const NSFontAttributeName = &font_attribute_name;

static NSSize
text_size(const char *text, const NSFont *font)
{
	PangoLayout *layout = appkit_text_layout(appkit_text_context(), text, font);
	NSSize size = NSMakeSize(0, 0);

	if (layout != NULL) {
		size = appkit_layout_size(layout);
		g_object_unref(layout);
	}
	return size;
}

NSSize
NSString_sizeWithAttributes(const NSString *string, const NSDictionary *attributes)
{
	// The font from the dictionary is borrowed. Only a 12-point fallback made here is released
	// afterwards.
	NSFont *font = (NSFont *)NSDictionary_objectForKey(attributes, NSFontAttributeName);
	NSFont *fallback = NULL;
	NSSize size;

	if (font == NULL)
		font = fallback = NSFont_systemFontOfSize(12);
	if (font == NULL)
		return NSMakeSize(0, 0);
	size = text_size(NSString_UTF8String(string), font);
	NSObject_release(fallback);
	return size;
}

/* Labels */

static void
text_field_defaults(NSObject *object)
{
	// Runs as the class's defaults hook: natural alignment, and clipping rather than truncation.
	NSTextField *field = (NSTextField *)object;

	field->alignment = NSTextAlignmentNatural;
	field->lineBreakMode = NSLineBreakByClipping;
}

/* Where Pango puts the ellipsis for a truncating mode; NONE clips. */
static PangoEllipsizeMode
ellipsize_mode(NSLineBreakMode mode)
{
	switch (mode) {
	case NSLineBreakByTruncatingHead:
		return PANGO_ELLIPSIZE_START;
	case NSLineBreakByTruncatingTail:
		return PANGO_ELLIPSIZE_END;
	case NSLineBreakByTruncatingMiddle:
		return PANGO_ELLIPSIZE_MIDDLE;
	default:
		return PANGO_ELLIPSIZE_NONE;
	}
}

/* The layout a label draws: its text cut with an ellipsis to the room
 * between its insets when its mode truncates. */
static PangoLayout *
label_layout(PangoContext *context, const NSTextField *field)
{
	PangoLayout *layout = appkit_text_layout(context, NSString_UTF8String(field->stringValue), field->font);
	PangoEllipsizeMode mode = ellipsize_mode(field->lineBreakMode);
	// Example: a 100-point-wide field leaves 96 points, so the layout width is 96 * PANGO_SCALE. A
	// field narrower than both insets gets width 0.
	double room = field->frame.size.width - 2 * LABEL_HORIZONTAL_INSET;

	if (layout != NULL && mode != PANGO_ELLIPSIZE_NONE) {
		pango_layout_set_width(layout, room > 0 ? (int)floor(room * PANGO_SCALE) : 0);
		pango_layout_set_ellipsize(layout, mode);
	}
	return layout;
}

static void
text_field_dealloc(NSObject *object)
{
	NSTextField *field = (NSTextField *)object;

	NSObject_release(field->stringValue);
	NSObject_release(field->font);
	NSObject_release(field->textColor);
}

static NSSize
text_field_intrinsic_size(NSView *view)
{
	NSTextField *field = (NSTextField *)view;
	NSSize size = text_size(NSString_UTF8String(field->stringValue), field->font);

	// Example: text 37.2 by 16.4 points gives an intrinsic size of ceil(37.2) + 4 = 42 by 17.
	return NSMakeSize(ceil(size.width) + 2 * LABEL_HORIZONTAL_INSET, ceil(size.height));
}

static CGFloat
text_field_baseline(NSView *view)
{
	NSTextField *field = (NSTextField *)view;
	// Pango reports the baseline as a distance from the layout's top. The solver uses it as the
	// first-baseline offset from the view's top.
	PangoLayout *layout = appkit_text_layout(appkit_text_context(), NSString_UTF8String(field->stringValue),
	    field->font);
	CGFloat baseline = 0;

	if (layout != NULL) {
		baseline = (CGFloat)pango_layout_get_baseline(layout) / PANGO_SCALE;
		g_object_unref(layout);
	}
	return baseline;
}

static void
text_field_draw(NSView *view, NSRect)
{
	NSTextField *field = (NSTextField *)view;
	cairo_t *cr = appkit_current_cairo();
	PangoContext *context;
	PangoLayout *layout;
	NSSize size;
	CGFloat x = LABEL_HORIZONTAL_INSET;

	// A new context per draw, because pango_cairo_update_context fits it to this cairo target. The
	// shared measuring context keeps its settings.
	if (cr == NULL || (context = unhinted_context()) == NULL)
		return;
	pango_cairo_update_context(cr, context);
	layout = label_layout(context, field);
	g_object_unref(context);
	if (layout == NULL)
		return;
	size = appkit_layout_size(layout);
	// Right alignment keeps the right inset. Centring splits the leftover width evenly, and every
	// other alignment starts at the left inset.
	if (field->alignment == NSTextAlignmentRight)
		x = field->frame.size.width - LABEL_HORIZONTAL_INSET - size.width;
	else if (field->alignment == NSTextAlignmentCenter)
		x = (field->frame.size.width - size.width) / 2;
	cairo_save(cr);
	/* Text runs top-down: turn the unflipped view upside up for Pango. */
	cairo_translate(cr, 0, field->frame.size.height);
	cairo_scale(cr, 1, -1);
	NSColor_setFill(field->textColor);
	cairo_move_to(cr, x, 0);
	pango_cairo_update_layout(cr, layout);
	pango_cairo_show_layout(cr, layout);
	cairo_restore(cr);
	g_object_unref(layout);
}

// Slots in order: name, superclass, instance size, defaults, dealloc, draw, intrinsic size, first
// baseline.
const objc_class NSTextFieldClass = {
	"NSTextField", &NSViewClass, sizeof(NSTextField), text_field_defaults, text_field_dealloc, text_field_draw,
	text_field_intrinsic_size, text_field_baseline, NULL, 0,
};

NSTextField *
NSTextField_labelWithString(NSString *string)
{
	NSTextField *field;

	// A null string gives no field.
	if (string == NULL || (field = (NSTextField *)NSObject_alloc(&NSTextFieldClass)) == NULL)
		return NULL;
	field->stringValue = (NSString *)NSObject_retain(string);
	field->font = NSFont_systemFontOfSize(0);
	field->textColor = (NSColor *)NSObject_retain(NSColor_labelColor());
	if (field->font == NULL) {
		NSObject_release(field);
		return NULL;
	}
	// Sized once to its text. Later setters only mark the field for redisplay and leave the frame
	// to the caller or to constraints.
	NSView_setFrameSize(field, NSView_intrinsicContentSize(field));
	return field;
}

NSString *
NSTextField_stringValue(const NSTextField *field)
{
	return field->stringValue;
}

void
NSTextField_setStringValue(NSTextField *field, NSString *string)
{
	if (string == NULL)
		return;
	// Retaining before releasing keeps a string alive when it is set again on the same field.
	NSObject_retain(string);
	NSObject_release(field->stringValue);
	field->stringValue = string;
	NSView_setNeedsDisplay(field, 1);
}

void
NSTextField_setFont(NSTextField *field, NSFont *font)
{
	if (font == NULL)
		return;
	NSObject_retain(font);
	NSObject_release(field->font);
	field->font = font;
	NSView_setNeedsDisplay(field, 1);
}

NSFont *
NSTextField_font(const NSTextField *field)
{
	return field->font;
}

void
NSTextField_setTextColor(NSTextField *field, NSColor *color)
{
	if (color == NULL)
		return;
	NSObject_retain(color);
	NSObject_release(field->textColor);
	field->textColor = color;
	NSView_setNeedsDisplay(field, 1);
}

void
NSTextField_setAlignment(NSTextField *field, NSTextAlignment alignment)
{
	field->alignment = alignment;
	NSView_setNeedsDisplay(field, 1);
}

void
NSTextField_setLineBreakMode(NSTextField *field, NSLineBreakMode mode)
{
	field->lineBreakMode = mode;
	NSView_setNeedsDisplay(field, 1);
}
