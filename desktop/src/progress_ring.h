/*
 * CorvantisProgressRing: the small ring at the right end of the status
 * line, a determinate arc of a fraction or a spinning quarter circle.
 */
#ifndef CORVANTIS_PROGRESS_RING_H
#define CORVANTIS_PROGRESS_RING_H

#include "appkit/appkit.h"

struct CorvantisProgressRing : NSView {
	NSTimer *_timer;
	double _angle;
	BOOL _spinning;
	double _fraction;
};

extern const objc_class CorvantisProgressRingClass;

void CorvantisProgressRing_setFraction(CorvantisProgressRing *self, double fraction);
void CorvantisProgressRing_setSpinning(CorvantisProgressRing *self, BOOL spinning);
void CorvantisProgressRing_drawRect(NSView *self, NSRect dirtyRect);
double CorvantisProgressRing_fraction(const CorvantisProgressRing *self);
BOOL CorvantisProgressRing_spinning(const CorvantisProgressRing *self);

#endif
