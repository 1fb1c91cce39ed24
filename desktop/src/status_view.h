/*
 * The status line of menubadge and the state it shows, kept in one record
 * that the status view owns for the life of the process. The add-on's
 * functions hand their checked arguments over through these calls; all of
 * them run on the main thread.
 */
#ifndef CORVANTIS_STATUS_VIEW_H
#define CORVANTIS_STATUS_VIEW_H

#include <stdint.h>

#include "appkit/appkit.h"

/* Takes words (retained, replacing the earlier list) and, the first time,
 * starts watching every menu for added items. */
void status_view_configure(NSMutableArray *words);

/* 1 once status_view_configure has run. */
int status_view_configured(void);

/* The next item added at index takes the line; a negative index, none. */
void status_view_expect_item(int64_t index);

/* Takes model, phase and text (retained; text may be NULL) and shows them
 * with fraction at once when the line exists, else when it is built. */
void status_view_update(NSString *model, NSString *phase, double fraction, NSString *text);

#endif
