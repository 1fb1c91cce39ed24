/*
 * The status line: built once, on the first menu item added at the
 * expected index, and moved into every later item taken that way. It
 * reads, from left to right, the model name, "· " and the phase, and at
 * the right end a percentage beside the ring, a spinning ring alone, or a
 * text in place of the ring.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "tray_status.h"

static const CGFloat LINE_HEIGHT = 22;
static const CGFloat EDGE_INSET = 14;
static const CGFloat NAME_TO_PHASE = 4;
static const CGFloat RING_SIDE = 12;
static const CGFloat DETAIL_TO_RING = 5;
static const CGFloat PHASE_SLACK = 32;
static const CGFloat PHASE_TO_DETAIL = 8;
static const CGFloat PERCENT_SLACK = 2;
static const double PERCENT_PER_UNIT = 100;
static const char PHASE_PREFIX[] = "\xC2\xB7 ";
static const char WIDEST_PERCENT[] = "100%";
static const char WIDEST_SIZE[] = "888.8 GB";
/* "%d%%" of any 32-bit value and its NUL. */
enum { PERCENT_TEXT_SIZE = 16 };

NS_CONSTANT_STRING(item_index_key, "NSMenuItemIndex");
NS_CONSTANT_STRING(phase_prefix, PHASE_PREFIX);
NS_CONSTANT_STRING(empty_string, "");

/* The width of sizeWithAttributes: in font, rounded up to a whole point. */
static CGFloat
measure(const NSString *string, NSFont *font)
{
	NSDictionary *attributes = NSDictionary_dictionaryWithObject_forKey(font, NSFontAttributeName);
	CGFloat width = 0;

	if (attributes != NULL)
		width = ceil(NSString_sizeWithAttributes(string, attributes).width);
	NSObject_release(attributes);
	return width;
}

static CGFloat
measure_text(const char *text, NSFont *font)
{
	NSString *string = NSString_stringWithUTF8String(text);
	CGFloat width = string != NULL ? measure(string, font) : 0;

	NSObject_release(string);
	return width;
}

double
fittedWidth(void)
{
	return measure(currentModel, NSTextField_font(modelName)) + besideName;
}

static CGFloat
widest_phase(NSFont *menuFont)
{
	CGFloat widest = 0;

	for (NSUInteger i = 0; i < NSArray_count(phaseWords); i++) {
		NSString *word = (NSString *)NSArray_objectAtIndex(phaseWords, i);
		NSString *text = NSString_stringByAppendingString(&phase_prefix, word);

		if (text != NULL)
			widest = fmax(widest, measure(text, menuFont));
		NSObject_release(text);
	}
	return widest;
}

/* Room for the widest phase word, and for the wider of a percentage
 * beside the ring and a size text at the edge. */
static double
width_beside_name(NSFont *menuFont, NSFont *detailFont)
{
	CGFloat phaseColumn = widest_phase(menuFont) + PHASE_SLACK + PHASE_TO_DETAIL;
	CGFloat percentColumn = measure_text(WIDEST_PERCENT, detailFont) + PERCENT_SLACK + DETAIL_TO_RING + RING_SIDE;
	CGFloat sizeColumn = measure_text(WIDEST_SIZE, detailFont);

	return fmax(percentColumn, sizeColumn) + phaseColumn;
}

static NSTextField *
status_label(NSFont *font)
{
	NSTextField *label = NSTextField_labelWithString(&empty_string);

	if (label == NULL)
		return NULL;
	NSTextField_setFont(label, font);
	NSTextField_setTextColor(label, NSColor_disabledControlTextColor());
	NSView_setTranslatesAutoresizingMaskIntoConstraints(label, NO);
	return label;
}

static void
hold_width(NSView *view)
{
	NSView_setContentCompressionResistancePriority_forOrientation(view, NSLayoutPriorityRequired,
	    NSLayoutConstraintOrientationHorizontal);
	NSView_setContentHuggingPriority_forOrientation(view, NSLayoutPriorityRequired,
	    NSLayoutConstraintOrientationHorizontal);
}

/* The two alternatives for detail's right edge, inactive until apply. */
static int
create_alternatives(void)
{
	detailBesideRing = NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(detail),
	    NSView_leadingAnchor(ring), -DETAIL_TO_RING);
	detailAtEdge = NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(detail),
	    NSView_trailingAnchor(statusView), -EDGE_INSET);
	return detailBesideRing != NULL && detailAtEdge != NULL;
}

/* All nine go active together or none does. */
static int
activate_layout(void)
{
	NSLayoutConstraint *constraints[] = {
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(modelName),
		    NSView_leadingAnchor(statusView), EDGE_INSET),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(modelName), NSView_centerYAnchor(statusView)),
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_leadingAnchor(phase),
		    NSView_trailingAnchor(modelName), NAME_TO_PHASE),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_firstBaselineAnchor(phase),
		    NSView_firstBaselineAnchor(modelName)),
		NSLayoutAnchor_constraintEqualToAnchor_constant(NSView_trailingAnchor(ring),
		    NSView_trailingAnchor(statusView), -EDGE_INSET),
		NSLayoutDimension_constraintEqualToConstant(NSView_widthAnchor(ring), RING_SIDE),
		NSLayoutDimension_constraintEqualToConstant(NSView_heightAnchor(ring), RING_SIDE),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_centerYAnchor(ring), NSView_centerYAnchor(statusView)),
		NSLayoutAnchor_constraintEqualToAnchor(NSView_firstBaselineAnchor(detail),
		    NSView_firstBaselineAnchor(modelName)),
	};
	const size_t count = sizeof constraints / sizeof constraints[0];
	NSArray *all = NULL;
	int complete = 1;

	for (size_t i = 0; i < count; i++)
		complete &= constraints[i] != NULL;
	if (complete && (all = NSArray_arrayWithObjects_count((NSObject *const *)constraints, count)) != NULL)
		NSLayoutConstraint_activateConstraints(all);
	int activated = all != NULL;

	for (size_t i = 0; i < count; i++)
		NSObject_release(constraints[i]);
	NSObject_release(all);
	return activated;
}

static int
create_views(NSFont *menuFont, NSFont *detailFont)
{
	modelName = status_label(menuFont);
	phase = status_label(menuFont);
	detail = status_label(detailFont);
	ring = (CorvantisProgressRing *)NSView_initWithFrame(
	    (NSView *)NSObject_alloc(&CorvantisProgressRingClass), NSMakeRect(0, 0, 0, 0));
	statusView = NSView_initWithFrame((NSView *)NSObject_alloc(&NSViewClass), NSMakeRect(0, 0, 0, LINE_HEIGHT));
	if (modelName == NULL || phase == NULL || detail == NULL || ring == NULL || statusView == NULL)
		return 0;
	NSTextField_setAlignment(detail, NSTextAlignmentRight);
	NSView_setTranslatesAutoresizingMaskIntoConstraints(ring, NO);
	NSView_setAutoresizingMask(statusView, NSViewWidthSizable);
	NSView_addSubview(statusView, modelName);
	NSView_addSubview(statusView, phase);
	NSView_addSubview(statusView, detail);
	NSView_addSubview(statusView, ring);
	hold_width(phase);
	hold_width(detail);
	return 1;
}

/* Drops whatever a build that ran out of memory left, so that the next
 * matching item tries again from scratch. */
static void
discard_views(void)
{
	NSObject **views[] = {
		(NSObject **)&modelName, (NSObject **)&phase, (NSObject **)&detail, (NSObject **)&ring,
		(NSObject **)&statusView, (NSObject **)&detailBesideRing, (NSObject **)&detailAtEdge,
	};

	for (size_t i = 0; i < sizeof views / sizeof views[0]; i++) {
		NSObject_release(*views[i]);
		*views[i] = NULL;
	}
}

static void
build_view(void)
{
	NSFont *menuFont = NSFont_menuFontOfSize(0);
	NSFont *detailFont = menuFont != NULL ?
	    NSFont_monospacedDigitSystemFontOfSize_weight(NSFont_pointSize(menuFont), NSFontWeightRegular) : NULL;

	if (detailFont != NULL && create_views(menuFont, detailFont)) {
		besideName = width_beside_name(menuFont, detailFont);
		if (create_alternatives() && activate_layout())
			apply();
		else
			discard_views();
	} else {
		discard_views();
	}
	NSObject_release(detailFont);
	NSObject_release(menuFont);
}

void
menu_item_added(NSNotification *notification, NSObject *)
{
	NSNumber *number = (NSNumber *)NSDictionary_objectForKey(notification->userInfo, &item_index_key);
	NSInteger index = NSObject_isKindOfClass(number, &NSNumberClass) ? NSNumber_integerValue(number) : 0;
	NSMenuItem *item = NULL;

	if (expectedIndex < 0 || index != expectedIndex)
		return;
	expectedIndex = -1;
	if (statusView == NULL)
		build_view();
	if (statusView == NULL)
		return;
	NSView_removeFromSuperview(statusView);
	NSView_setFrameSize(statusView, NSMakeSize(fittedWidth(), LINE_HEIGHT));
	if (NSObject_isKindOfClass(notification->object, &NSMenuClass))
		item = NSMenu_itemAtIndex((NSMenu *)notification->object, index);
	if (item != NULL)
		NSMenuItem_setView(item, statusView);
}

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
show_model(void)
{
	if (NSString_isEqualToString(NSTextField_stringValue(modelName), currentModel))
		return;
	NSTextField_setStringValue(modelName, currentModel);
	NSView_setFrameSize(statusView, NSMakeSize(fmax(NSView_frame(statusView).size.width, fittedWidth()),
	    LINE_HEIGHT));
}

static void
show_detail(NSString *text, double f, BOOL spinning)
{
	NSString *shown = NULL;

	if (f >= 0) {
		CorvantisProgressRing_setFraction(ring, f);
		NSView_setHidden(detail, spinning);
		shown = text != NULL ? (NSString *)NSObject_retain(text) : percent_text(f);
	} else {
		NSView_setHidden(detail, spinning);
		shown = (NSString *)NSObject_retain(text != NULL ? text : &empty_string);
	}
	if (shown != NULL)
		NSTextField_setStringValue(detail, shown);
	NSObject_release(shown);
}

void
apply(void)
{
	NSString *phaseText;
	NSString *text = currentText;
	double f = currentFraction;
	BOOL spinning;

	show_model();
	phaseText = NSString_stringByAppendingString(&phase_prefix, currentPhase);
	if (phaseText != NULL)
		NSTextField_setStringValue(phase, phaseText);
	NSObject_release(phaseText);
	NSView_setHidden(ring, text != NULL);
	spinning = (f < 0 || isnan(f)) && text == NULL;
	CorvantisProgressRing_setSpinning(ring, spinning);
	show_detail(text, f, spinning);
	NSLayoutConstraint_setActive(detailBesideRing, NO);
	NSLayoutConstraint_setActive(detailAtEdge, NO);
	NSLayoutConstraint_setActive(text != NULL ? detailAtEdge : detailBesideRing, YES);
}
