/*
 * What the files of the AppKit layer share among themselves and no user
 * of the layer sees.
 */
#ifndef CORVANTIS_APPKIT_PRIVATE_H
#define CORVANTIS_APPKIT_PRIVATE_H

#include <pango/pangocairo.h>

#include "appkit/appkit.h"

/* The measuring context every label and sizeWithAttributes: share, so that
 * what is measured is what is drawn. NULL when Pango cannot give one. */
PangoContext *appkit_text_context(void);

/* A layout of text in font; g_object_unref it. NULL on failure. */
PangoLayout *appkit_text_layout(PangoContext *context, const char *text, const NSFont *font);

/* The logical size of a layout in points. */
NSSize appkit_layout_size(PangoLayout *layout);

/* Deactivates every constraint that names view, which is going away. */
void appkit_forget_constraints(const NSView *view);

/* The cairo context views draw into while a rendering runs. */
cairo_t *appkit_current_cairo(void);

#endif
