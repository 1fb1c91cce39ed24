/*
 * Layout anchors and constraints, and the small solver that turns the
 * active ones into frames. It handles what the status line asks of it:
 * equalities between edges, centres, first baselines and sizes of a view
 * and its direct subviews, constant sizes, and intrinsic content sizes
 * where nothing required fixes a size. Each axis is solved on its own by
 * propagation: an equation with one unknown left fixes that unknown; when
 * none is left, the unknown size whose content holds on to it most firmly
 * takes its intrinsic size, and propagation goes on. An unknown that
 * nothing fixes keeps its frame value, as an ambiguous layout does.
 */
#include <math.h>
#include <stdlib.h>

#include "appkit_private.h"

enum { AXIS_X = 0, AXIS_Y = 1, MAXIMUM_LAYOUT_VIEWS = 64 };

const objc_class NSLayoutConstraintClass = {
	"NSLayoutConstraint", &NSObjectClass, sizeof(NSLayoutConstraint), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

/* Every active constraint, retained while active. */
static NSMutableArray *active_constraints;

static NSLayoutAnchor
anchor(NSView *view, NSLayoutAttribute attribute)
{
	NSLayoutAnchor result = { view, attribute };
	return result;
}

NSLayoutAnchor
NSView_leadingAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeLeading);
}

NSLayoutAnchor
NSView_trailingAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeTrailing);
}

NSLayoutAnchor
NSView_centerYAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeCenterY);
}

NSLayoutAnchor
NSView_firstBaselineAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeFirstBaseline);
}

NSLayoutAnchor
NSView_widthAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeWidth);
}

NSLayoutAnchor
NSView_heightAnchor(NSView *view)
{
	return anchor(view, NSLayoutAttributeHeight);
}

static NSLayoutConstraint *
constraint_new(NSLayoutAnchor first, NSLayoutAnchor second, CGFloat constant)
{
	NSLayoutConstraint *constraint = (NSLayoutConstraint *)NSObject_alloc(&NSLayoutConstraintClass);

	if (constraint == NULL)
		return NULL;
	constraint->firstItem = first.item;
	constraint->firstAttribute = first.attribute;
	constraint->secondItem = second.item;
	constraint->secondAttribute = second.attribute;
	constraint->multiplier = 1;
	constraint->constant = constant;
	constraint->priority = NSLayoutPriorityRequired;
	return constraint;
}

NSLayoutConstraint *
NSLayoutAnchor_constraintEqualToAnchor_constant(NSLayoutAnchor anchor, NSLayoutAnchor other, CGFloat constant)
{
	return constraint_new(anchor, other, constant);
}

NSLayoutConstraint *
NSLayoutAnchor_constraintEqualToAnchor(NSLayoutAnchor anchor, NSLayoutAnchor other)
{
	return constraint_new(anchor, other, 0);
}

NSLayoutConstraint *
NSLayoutDimension_constraintEqualToConstant(NSLayoutAnchor dimension, CGFloat constant)
{
	NSLayoutAnchor none = { NULL, NSLayoutAttributeNotAnAttribute };

	return constraint_new(dimension, none, constant);
}

void
NSLayoutConstraint_setActive(NSLayoutConstraint *constraint, int active)
{
	active = active != 0;
	if (constraint->active == active)
		return;
	if (!active) {
		constraint->active = 0;
		/* The list's reference may be the last one. */
		NSMutableArray_removeObjectIdenticalTo(active_constraints, constraint);
		return;
	}
	if (active_constraints == NULL && (active_constraints = NSMutableArray_arrayWithCapacity(16)) == NULL)
		return;
	if (NSMutableArray_addObject(active_constraints, constraint))
		constraint->active = 1;
}

int
NSLayoutConstraint_isActive(const NSLayoutConstraint *constraint)
{
	return constraint->active;
}

/* Frames follow at the next layout pass, as they do on the platform. */
void
NSLayoutConstraint_setConstant(NSLayoutConstraint *constraint, CGFloat constant)
{
	constraint->constant = constant;
}

void
NSLayoutConstraint_activateConstraints(NSArray *constraints)
{
	for (NSUInteger i = 0; i < NSArray_count(constraints); i++)
		NSLayoutConstraint_setActive((NSLayoutConstraint *)NSArray_objectAtIndex(constraints, i), 1);
}

void
NSLayoutConstraint_deactivateConstraints(NSArray *constraints)
{
	for (NSUInteger i = 0; i < NSArray_count(constraints); i++)
		NSLayoutConstraint_setActive((NSLayoutConstraint *)NSArray_objectAtIndex(constraints, i), 0);
}

void
appkit_forget_constraints(const NSView *view)
{
	NSUInteger i = 0;

	while (i < NSArray_count(active_constraints)) {
		NSLayoutConstraint *c = (NSLayoutConstraint *)active_constraints->items[i];

		if (c->firstItem == view || c->secondItem == view)
			NSLayoutConstraint_setActive(c, 0);
		else
			i++;
	}
}

/* The solver */

/* One view's unknowns on one axis: its origin and its size in the
 * container's coordinates. The container itself is known: origin 0, size
 * its bounds. */
struct LayoutVariables {
	NSView *view;
	double value[2];
	int known[2];
};

struct LayoutProblem {
	LayoutVariables views[MAXIMUM_LAYOUT_VIEWS];
	int count;
	int axis;
};

enum { ORIGIN = 0, SIZE = 1 };

/* An attribute as origin * o + size * s + c. */
struct LinearAttribute {
	int slot;
	double origin, size, constant;
};

static int
attribute_axis(NSLayoutAttribute attribute)
{
	switch (attribute) {
	case NSLayoutAttributeTop:
	case NSLayoutAttributeBottom:
	case NSLayoutAttributeHeight:
	case NSLayoutAttributeCenterY:
	case NSLayoutAttributeFirstBaseline:
		return AXIS_Y;
	default:
		return AXIS_X;
	}
}

/* Leading and trailing are left and right: text runs left to right. */
static LinearAttribute
linear_attribute(NSView *view, NSLayoutAttribute attribute, int slot)
{
	LinearAttribute a = { slot, 1, 0, 0 };

	switch (attribute) {
	case NSLayoutAttributeRight:
	case NSLayoutAttributeTrailing:
	case NSLayoutAttributeTop:
		a.size = 1;
		break;
	case NSLayoutAttributeCenterX:
	case NSLayoutAttributeCenterY:
		a.size = 0.5;
		break;
	case NSLayoutAttributeWidth:
	case NSLayoutAttributeHeight:
		a.origin = 0;
		a.size = 1;
		break;
	case NSLayoutAttributeFirstBaseline:
		a.size = 1;
		a.constant = -NSView_firstBaselineOffsetFromTop(view);
		break;
	default:
		break;
	}
	return a;
}

static int
slot_of(const LayoutProblem *problem, const NSView *view)
{
	for (int i = 0; i < problem->count; i++) {
		if (problem->views[i].view == view)
			return i;
	}
	return -1;
}

/* Solves first = second * multiplier + constant for its one unknown.
 * Returns 1 when it fixed one. */
static int
propagate(LayoutProblem *problem, const NSLayoutConstraint *c)
{
	LinearAttribute terms[2];
	double coefficient[2][2], rest = c->constant;
	int unknowns = 0, unknown_slot = -1, unknown_kind = -1, count = c->secondItem != NULL ? 2 : 1;

	terms[0] = linear_attribute(c->firstItem, c->firstAttribute, slot_of(problem, c->firstItem));
	if (count == 2)
		terms[1] = linear_attribute(c->secondItem, c->secondAttribute, slot_of(problem, c->secondItem));
	for (int t = 0; t < count; t++) {
		double sign = t == 0 ? 1 : -c->multiplier;
		LayoutVariables *v = &problem->views[terms[t].slot];

		coefficient[t][ORIGIN] = sign * terms[t].origin;
		coefficient[t][SIZE] = sign * terms[t].size;
		rest -= sign * terms[t].constant;
		for (int k = ORIGIN; k <= SIZE; k++) {
			if (coefficient[t][k] == 0)
				continue;
			if (v->known[k]) {
				rest -= coefficient[t][k] * v->value[k];
			} else if (unknown_slot != terms[t].slot || unknown_kind != k) {
				unknowns++;
				unknown_slot = terms[t].slot;
				unknown_kind = k;
			}
		}
	}
	if (unknowns != 1)
		return 0;
	double total = 0;
	for (int t = 0; t < count; t++) {
		if (terms[t].slot == unknown_slot)
			total += coefficient[t][unknown_kind];
	}
	if (total == 0)
		return 0;
	problem->views[unknown_slot].value[unknown_kind] = rest / total;
	problem->views[unknown_slot].known[unknown_kind] = 1;
	return 1;
}

/* A constraint this level solves: on this axis, between the container
 * and its direct subviews. */
static int
belongs(const LayoutProblem *problem, const NSLayoutConstraint *c)
{
	if (attribute_axis(c->firstAttribute) != problem->axis || slot_of(problem, c->firstItem) < 0)
		return 0;
	if (c->secondItem == NULL)
		return c->firstAttribute == NSLayoutAttributeWidth || c->firstAttribute == NSLayoutAttributeHeight;
	return attribute_axis(c->secondAttribute) == problem->axis && slot_of(problem, c->secondItem) >= 0;
}

static void
propagate_all(LayoutProblem *problem)
{
	int progress = 1;

	while (progress) {
		progress = 0;
		for (NSUInteger i = 0; i < NSArray_count(active_constraints); i++) {
			const NSLayoutConstraint *c = (NSLayoutConstraint *)active_constraints->items[i];

			if (belongs(problem, c))
				progress |= propagate(problem, c);
		}
	}
}

/* The unknown size held most firmly by its content takes its intrinsic
 * size. Returns 0 when no such size is left. */
static int
take_intrinsic_size(LayoutProblem *problem)
{
	int best = -1;
	NSLayoutPriority best_priority = -1;
	double best_size = 0;

	for (int i = 1; i < problem->count; i++) {
		LayoutVariables *v = &problem->views[i];
		NSSize intrinsic;
		double size;
		NSLayoutPriority priority;

		if (v->known[SIZE])
			continue;
		intrinsic = NSView_intrinsicContentSize(v->view);
		size = problem->axis == AXIS_X ? intrinsic.width : intrinsic.height;
		priority = fmaxf(v->view->contentHuggingPriority[problem->axis],
		    v->view->contentCompressionResistancePriority[problem->axis]);
		if (size != NSViewNoIntrinsicMetric && priority > best_priority) {
			best = i;
			best_priority = priority;
			best_size = size;
		}
	}
	if (best < 0)
		return 0;
	problem->views[best].value[SIZE] = best_size;
	problem->views[best].known[SIZE] = 1;
	return 1;
}

static void
set_up_axis(LayoutProblem *problem, NSView *container, int axis)
{
	problem->axis = axis;
	problem->count = 0;
	problem->views[0].view = container;
	problem->views[0].value[ORIGIN] = 0;
	problem->views[0].value[SIZE] = axis == AXIS_X ? container->frame.size.width : container->frame.size.height;
	problem->views[0].known[ORIGIN] = problem->views[0].known[SIZE] = 1;
	problem->count = 1;
	for (NSUInteger i = 0; i < NSArray_count(container->subviews) && problem->count < MAXIMUM_LAYOUT_VIEWS; i++) {
		NSView *subview = (NSView *)container->subviews->items[i];
		LayoutVariables *v = &problem->views[problem->count++];
		int fixed = subview->translatesAutoresizingMaskIntoConstraints;

		v->view = subview;
		v->value[ORIGIN] = axis == AXIS_X ? subview->frame.origin.x : subview->frame.origin.y;
		v->value[SIZE] = axis == AXIS_X ? subview->frame.size.width : subview->frame.size.height;
		v->known[ORIGIN] = v->known[SIZE] = fixed;
	}
}

static void
store_axis(const LayoutProblem *problem)
{
	for (int i = 1; i < problem->count; i++) {
		const LayoutVariables *v = &problem->views[i];
		NSRect frame = v->view->frame;

		if (problem->axis == AXIS_X) {
			frame.origin.x = v->value[ORIGIN];
			frame.size.width = v->value[SIZE];
		} else {
			frame.origin.y = v->value[ORIGIN];
			frame.size.height = v->value[SIZE];
		}
		NSView_setFrame(v->view, frame);
	}
}

static void
solve_level(NSView *container)
{
	LayoutProblem *problem = (LayoutProblem *)calloc(1, sizeof *problem);

	if (problem == NULL)
		return;
	for (int axis = AXIS_X; axis <= AXIS_Y; axis++) {
		set_up_axis(problem, container, axis);
		do
			propagate_all(problem);
		while (take_intrinsic_size(problem));
		store_axis(problem);
	}
	free(problem);
}

void
NSView_layoutSubtreeIfNeeded(NSView *view)
{
	if (NSArray_count(view->subviews) == 0)
		return;
	if (NSArray_count(active_constraints) > 0)
		solve_level(view);
	for (NSUInteger i = 0; i < NSArray_count(view->subviews); i++)
		NSView_layoutSubtreeIfNeeded((NSView *)view->subviews->items[i]);
}
