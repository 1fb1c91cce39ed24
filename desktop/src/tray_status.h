/*
 * The module state of menubadge and the functions its files share. All
 * of it lives on the main thread for the life of the process.
 */
#ifndef CORVANTIS_TRAY_STATUS_H
#define CORVANTIS_TRAY_STATUS_H

#include <stdint.h>

#include "appkit/appkit.h"
#include "progress_ring.h"

extern NSString *currentModel;
extern NSString *currentPhase;
extern int64_t expectedIndex;
extern double currentFraction;
extern NSString *currentText;
extern NSMutableArray *phaseWords;
extern NSObject *menuObserver;
extern NSView *statusView;
extern NSTextField *modelName;
extern NSTextField *phase;
extern NSTextField *detail;
extern CorvantisProgressRing *ring;
extern NSLayoutConstraint *detailBesideRing;
extern NSLayoutConstraint *detailAtEdge;
extern double besideName;

/* The block observing NSMenuDidAddItemNotification. */
void menu_item_added(NSNotification *notification, NSObject *captured);

/* The width the status line needs for currentModel. */
double fittedWidth(void);

/* Shows the module state in the views; the view must exist. */
void apply(void);

#endif
