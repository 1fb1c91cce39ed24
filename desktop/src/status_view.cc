/*
 * The status line: built once, on the first menu item added at the
 * expected index, and moved into every later item taken that way. It
 * reads, from left to right, the model name, "· " and the phase, and at
 * the right end a percentage beside the ring, a spinning ring alone, or a
 * text in place of the ring.
 *
 * Every column has a bounded room: the phase column is sized once from the
 * phase words, the model name and the right end follow what they show now.
 * A model name past its room is cut in the middle, a phase or a text past
 * theirs at the end, so no column ever reaches into the next one, and one
 * long name never leaves the line wide for good.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "progress_ring.h"
#include "status_view.h"

static const CGFloat LINE_HEIGHT = 22;
static const CGFloat EDGE_INSET = 14;
static const CGFloat RING_SIDE = 12;
static const CGFloat DETAIL_TO_RING = 5;
/* Room past the widest phase word, for words the host did not announce,
 * and the gap between the phase column and the right end. */
static const CGFloat PHASE_SLACK = 32;
static const CGFloat PHASE_TO_DETAIL = 8;
static const CGFloat PERCENT_SLACK = 2;
/* The most each column's text may take, in points. */
static const CGFloat MAXIMUM_MODEL_WIDTH = 220;
static const CGFloat MAXIMUM_PHASE_WIDTH = 160;
static const CGFloat MAXIMUM_DETAIL_WIDTH = 120;
static const double PERCENT_PER_UNIT = 100;
static const char PHASE_PREFIX[] = "\xC2\xB7 ";
static const char WORD_SPACE[] = " ";
static const char WIDEST_PERCENT[] = "100%";
static const char WIDEST_SIZE[] = "888.8 GB";
/* "%d%%" of any 32-bit value and its NUL. */
enum { PERCENT_TEXT_SIZE = 16 };

NS_CONSTANT_STRING(item_index_key, "NSMenuItemIndex");
NS_CONSTANT_STRING(phase_prefix, PHASE_PREFIX);
NS_CONSTANT_STRING(empty_string, "");

/* The views of the line, the constraints that change with the content,
 * and the widths fixed when it is built. */
struct StatusLine {
	NSView *view;
	NSTextField *model_label;
	NSTextField *phase_label;
	NSTextField *detail_label;
	CorvantisProgressRing *ring;
	NSLayoutConstraint *model_width;
	NSLayoutConstraint *phase_width;
	NSLayoutConstraint *detail_width;
	NSLayoutConstraint *detail_beside_ring;
	NSLayoutConstraint *detail_at_edge;
	/* What a label adds around its text, both sides together. */
	CGFloat label_padding;
	/* From the model name's last letter to the dot, as much as from the
	 * dot to the phase: one space less the two labels' padding. */
	CGFloat name_to_phase;
	/* The phase label's room, from the phase words of the build. */
	CGFloat phase_room;
	/* The least room of the right end: "100%" beside the ring, or a size. */
	CGFloat right_end_room;
};

/* The state of the last accepted calls, and the line once it is built.
 * Nothing is ever released: the tray lives as long as the process. */
struct TrayStatus {
	NSString *model;
	NSString *phase;
	double fraction;
	NSString *text;
	int64_t expected_index;
	NSMutableArray *phase_words;
	NSObject *menu_observer;
	StatusLine *line;
};

static TrayStatus tray = {
	.model = &empty_string,
	.phase = &empty_string,
	.fraction = -1.0,
	.text = NULL,
	.expected_index = -1,
	.phase_words = NULL,
	.menu_observer = NULL,
	.line = NULL,
};

/* The width of text in font as laid out, not rounded. */
static CGFloat
text_width(const NSString *string, NSFont *font)
{
	NSDictionary *attributes = NSDictionary_dictionaryWithObject_forKey(font, NSFontAttributeName);
	CGFloat width = 0;

	if (attributes != NULL)
		width = NSString_sizeWithAttributes(string, attributes).width;
	NSObject_release(attributes);
	return width;
}

/* The width of text in font, rounded up to a whole point. */
static CGFloat
measure_text(const char *text, NSFont *font)
{
	NSString *string = NSString_stringWithUTF8String(text);
	CGFloat width = string != NULL ? ceil(text_width(string, font)) : 0;

	NSObject_release(string);
	return width;
}

static CGFloat
widest_phase(NSFont *menu_font)
{
	CGFloat widest = 0;

	for (NSUInteger i = 0; i < NSArray_count(tray.phase_words); i++) {
		NSString *word = (NSString *)NSArray_objectAtIndex(tray.phase_words, i);
		NSString *text = NSString_stringByAppendingString(&phase_prefix, word);

		if (text != NULL)
			widest = fmax(widest, ceil(text_width(text, menu_font)));
		NSObject_release(text);
	}
	return widest;
}

/* A label's frame width for its current text, at most room. */
static CGFloat
label_width(const StatusLine *line, NSTextField *label, CGFloat room)
{
	return fmin(text_width(NSTextField_stringValue(label), NSTextField_font(label)) + line->label_padding, room);
}

/* The line's width for what its labels show now: the model name, the
 * space before the dot, the phase column, the gap, and the right end,
 * which runs from the ring's outer edge to the start of the detail. */
static CGFloat
fitted_width(const StatusLine *line)
{
	CGFloat detail = NSView_isHidden(line->detail_label) ? 0 : line->detail_width->constant;
	CGFloat right_end = NSView_isHidden(line->ring) ? detail - line->label_padding / 2 :
	    RING_SIDE + DETAIL_TO_RING + detail;

	return ceil(EDGE_INSET + line->model_width->constant + line->name_to_phase + line->phase_room +
	    PHASE_TO_DETAIL + fmax(right_end, line->right_end_room) + EDGE_INSET);
}

static void
fit_width(const StatusLine *line)
{
	CGFloat width = fitted_width(line);

	if (NSView_frame(line->view).size.width != width)
		NSView_setFrameSize(line->view, NSMakeSize(width, LINE_HEIGHT));
}

/* Building the line */

static NSTextField *
status_label(NSFont *font, NSLineBreakMode truncation)
{
	NSTextField *label = NSTextField_labelWithString(&empty_string);

	if (label == NULL)
		return NULL;
	NSTextField_setFont(label, font);
	NSTextField_setTextColor(label, NSColor_disabledControlTextColor());
	NSTextField_setLineBreakMode(label, truncation);
	NSView_setTranslatesAutoresizingMaskIntoConstraints(label, NO);
	return label;
}

/* The labels' widths are set by constraints from the content, which the
 * labels then truncate to: their own size never decides. */
static void
yield_width(NSView *view)
{
	NSView_setContentCompressionResistancePriority_forOrientation(view, NSLayoutPriorityDefaultLow,
	    NSLayoutConstraintOrientationHorizontal);
	NSView_setContentHuggingPriority_forOrientation(view, NSLayoutPriorityDefaultLow,
	    NSLayoutConstraintOrientationHorizontal);
}

static int
create_views(StatusLine *line, NSFont *menu_font, NSFont *detail_font)
{
	NSFont *name_font = NSFont_fontWithoutContextualAlternates(menu_font);

	/* A model name is data: drawn as written, never as the font's
	 * alternates would have it ("8x22b" is not "8×22b"). */
	line->model_label = name_font != NULL ? status_label(name_font, NSLineBreakByTruncatingMiddle) : NULL;
	NSObject_release(name_font);
	line->phase_label = status_label(menu_font, NSLineBreakByTruncatingTail);
	line->detail_label = status_label(detail_font, NSLineBreakByTruncatingTail);
	line->ring = (CorvantisProgressRing *)NSView_initWithFrame(
	    (NSView *)NSObject_alloc(&CorvantisProgressRingClass), NSMakeRect(0, 0, 0, 0));
	line->view = NSView_initWithFrame((NSView *)NSObject_alloc(&NSViewClass), NSMakeRect(0, 0, 0, LINE_HEIGHT));
	if (line->model_label == NULL || line->phase_label == NULL || line->detail_label == NULL ||
	    line->ring == NULL || line->view == NULL)
		return 0;
	NSTextField_setAlignment(line->detail_label, NSTextAlignmentRight);
	NSView_setTranslatesAutoresizingMaskIntoConstraints(line->ring, NO);
	NSView_setAutoresizingMask(line->view, NSViewWidthSizable);
	NSView_addSubview(line->view, line->model_label);
	NSView_addSubview(line->view, line->phase_label);
	NSView_addSubview(line->view, line->detail_label);
	NSView_addSubview(line->view, line->ring);
	yield_width(line->model_label);
	yield_width(line->phase_label);
	yield_width(line->detail_label);
	return 1;
}

/* The widths that do not change with the content. An empty label's
 * intrinsic width is its padding alone. */
static void
measure_rooms(StatusLine *line, NSFont *menu_font, NSFont *detail_font)
{
	NSString *space = NSString_stringWithUTF8String(WORD_SPACE);
	CGFloat percent_column, size_column;

	line->label_padding = NSView_intrinsicContentSize(line->phase_label).width;
	line->name_to_phase = (space != NULL ? text_width(space, menu_font) : 0) - line->label_padding;
	NSObject_release(space);
	line->phase_room = fmin(widest_phase(menu_font) + PHASE_SLACK, MAXIMUM_PHASE_WIDTH) + line->label_padding;
	percent_column = measure_text(WIDEST_PERCENT, detail_font) + PERCENT_SLACK + line->label_padding +
	    DETAIL_TO_RING + RING_SIDE;
	size_column = measure_text(WIDEST_SIZE, detail_font) + line->label_padding / 2;
	line->right_end_room = fmax(percent_column, size_column);
}

/* The alternatives for the detail's right edge, inactive until the state
 * is shown. At the edge, the text ends where the ring would: the label's
 * padding reaches past the ring's edge. */
static int
create_alternatives(StatusLine *line)
{
	line->detail_beside_ring = NSLayoutAnchor_constraintEqualToAnchor_constant(
	    NSView_trailingAnchor(line->detail_label), NSView_leadingAnchor(line->ring), -DETAIL_TO_RING);
	line->detail_at_edge = NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(line->detail_label),
	    NSView_trailingAnchor(line->view), -(EDGE_INSET - line->label_padding / 2));
	return line->detail_beside_ring != NULL && line->detail_at_edge != NULL;
}

/* All go active together or none does. The label widths are kept to
 * follow the content. */
static int
activate_layout(StatusLine *line)
{
	NSView *view = line->view, *model = line->model_label, *phase = line->phase_label;
	NSView *detail = line->detail_label, *ring = line->ring;
	NSLayoutConstraint *constraints[] = {
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(model), NSView_leadingAnchor(view),
		    EDGE_INSET),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(model), NSView_centerYAnchor(view)),
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(phase), NSView_trailingAnchor(model),
		    line->name_to_phase),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_firstBaselineAnchor(phase), NSView_firstBaselineAnchor(model)),
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(ring), NSView_trailingAnchor(view),
		    -EDGE_INSET),
		NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(ring), RING_SIDE),
		NSLayoutDimension_constraintEqualToConstant(NSView_heightAnchor(ring), RING_SIDE),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(ring), NSView_centerYAnchor(view)),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_firstBaselineAnchor(detail), NSView_firstBaselineAnchor(model)),
		line->model_width = NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(model), 0),
		line->phase_width = NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(phase), 0),
		line->detail_width = NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(detail), 0),
	};
	const size_t count = sizeof constraints / sizeof constraints[0];
	NSArray *all = NULL;
	int complete = 1;

	for (size_t i = 0; i < count; i++)
		complete &= constraints[i] != NULL;
	if (complete && (all = NSArray_arrayWithObjects_count((NSObject *const *)constraints, count)) != NULL)
		NSLayoutConstraint_activateConstraints(all);
	for (size_t i = 0; i < count; i++) {
		if (constraints[i] != line->model_width && constraints[i] != line->phase_width &&
		    constraints[i] != line->detail_width)
			NSObject_release(constraints[i]);
	}
	NSObject_release(all);
	return all != NULL;
}

/* Drops whatever a build that ran out of memory left, so that the next
 * matching item tries again from scratch. */
static void
discard_line(StatusLine *line)
{
	NSObject *parts[] = {
		line->model_label, line->phase_label, line->detail_label, line->ring, line->view,
		line->model_width, line->phase_width, line->detail_width, line->detail_beside_ring, line->detail_at_edge,
	};

	for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++)
		NSObject_release(parts[i]);
	free(line);
}

static void show_state(StatusLine *line);

static StatusLine *
build_line(void)
{
	NSFont *menu_font = NSFont_menuFontOfSize(0);
	NSFont *detail_font = menu_font != NULL ?
	    NSFont_monospacedDigitSystemFontOfSize_weight(NSFont_pointSize(menu_font), NSFontWeightRegular) : NULL;
	StatusLine *line = (StatusLine *)calloc(1, sizeof *line);
	int built = 0;

	if (line != NULL && detail_font != NULL && create_views(line, menu_font, detail_font)) {
		measure_rooms(line, menu_font, detail_font);
		built = create_alternatives(line) && activate_layout(line);
	}
	NSObject_release(detail_font);
	NSObject_release(menu_font);
	if (!built) {
		if (line != NULL)
			discard_line(line);
		return NULL;
	}
	show_state(line);
	return line;
}

/* Placing the line into menu items */

static void
menu_item_added(NSNotification *notification, NSObject *)
{
	NSNumber *number = (NSNumber *)NSDictionary_objectForKey(notification->userInfo, &item_index_key);
	NSInteger index = NSObject_isKindOfClass(number, &NSNumberClass) ? NSNumber_integerValue(number) : 0;
	NSMenuItem *item = NULL;

	if (tray.expected_index < 0 || index != tray.expected_index)
		return;
	tray.expected_index = -1;
	if (tray.line == NULL)
		tray.line = build_line();
	if (tray.line == NULL)
		return;
	NSView_removeFromSuperview(tray.line->view);
	fit_width(tray.line);
	if (NSObject_isKindOfClass(notification->object, &NSMenuClass))
		item = NSMenu_itemAtIndex((NSMenu *)notification->object, index);
	if (item != NULL)
		NSMenuItem_setView(item, tray.line->view);
}

/* Showing the state */

/* floor(f × 100) as a 32-bit number. A fraction whose percentage lies past
 * the 32-bit range shows the largest 32-bit value instead of wrapping. */
static int32_t
percent_of(double fraction)
{
	double percent = floor(fraction * PERCENT_PER_UNIT);

	if (percent >= (double)INT32_MAX)
		return INT32_MAX;
	if (percent <= (double)INT32_MIN)
		return INT32_MIN;
	return (int32_t)percent;
}

static NSString *
percent_text(double fraction)
{
	char text[PERCENT_TEXT_SIZE];

	snprintf(text, sizeof text, "%d%%", (int)percent_of(fraction));
	return NSString_stringWithUTF8String(text);
}

static void
show_labels(StatusLine *line)
{
	NSString *phase_text = NSString_stringByAppendingString(&phase_prefix, tray.phase);

	if (!NSString_isEqualToString(NSTextField_stringValue(line->model_label), tray.model))
		NSTextField_setStringValue(line->model_label, tray.model);
	if (phase_text != NULL)
		NSTextField_setStringValue(line->phase_label, phase_text);
	NSObject_release(phase_text);
	NSLayoutConstraint_setConstant(line->model_width,
	    label_width(line, line->model_label, MAXIMUM_MODEL_WIDTH + line->label_padding));
	NSLayoutConstraint_setConstant(line->phase_width, label_width(line, line->phase_label, line->phase_room));
}

static void
show_detail(StatusLine *line, BOOL spinning)
{
	NSString *text = tray.text, *shown = NULL;
	double f = tray.fraction;

	if (f >= 0) {
		CorvantisProgressRing_setFraction(line->ring, f);
		shown = text != NULL ? (NSString *)NSObject_retain(text) : percent_text(f);
	} else {
		shown = (NSString *)NSObject_retain(text != NULL ? text : &empty_string);
	}
	NSView_setHidden(line->detail_label, spinning);
	if (shown != NULL)
		NSTextField_setStringValue(line->detail_label, shown);
	NSObject_release(shown);
	NSLayoutConstraint_setConstant(line->detail_width,
	    label_width(line, line->detail_label, MAXIMUM_DETAIL_WIDTH + line->label_padding));
}

static void
show_state(StatusLine *line)
{
	double f = tray.fraction;
	BOOL spinning = (f < 0 || isnan(f)) && tray.text == NULL;

	show_labels(line);
	NSView_setHidden(line->ring, tray.text != NULL);
	CorvantisProgressRing_setSpinning(line->ring, spinning);
	show_detail(line, spinning);
	NSLayoutConstraint_setActive(line->detail_beside_ring, NO);
	NSLayoutConstraint_setActive(line->detail_at_edge, NO);
	NSLayoutConstraint_setActive(tray.text != NULL ? line->detail_at_edge : line->detail_beside_ring, YES);
	fit_width(line);
}

/* What the add-on's functions call */

void
status_view_configure(NSMutableArray *words)
{
	NSObject_release(tray.phase_words);
	tray.phase_words = words;
	if (tray.menu_observer != NULL)
		return;
	tray.menu_observer = NSNotificationCenter_addObserverForName_object_queue_usingBlock(
	    NSNotificationCenter_defaultCenter(), NSMenuDidAddItemNotification, NULL, NULL, menu_item_added, NULL);
}

int
status_view_configured(void)
{
	return tray.phase_words != NULL;
}

void
status_view_expect_item(int64_t index)
{
	tray.expected_index = index;
}

static void
replace_string(NSString **variable, NSString *value)
{
	NSObject_release(*variable);
	*variable = value;
}

void
status_view_update(NSString *model, NSString *phase, double fraction, NSString *text)
{
	replace_string(&tray.model, model);
	replace_string(&tray.phase, phase);
	tray.fraction = fraction;
	replace_string(&tray.text, text);
	if (tray.line != NULL)
		show_state(tray.line);
}
