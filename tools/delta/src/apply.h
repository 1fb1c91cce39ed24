/*
 * Rebuilds Corvantis.app in the staging directory from the installed bundle
 * and the authenticated copy of a delta, each reached through the
 * descriptor the caller opened: nothing depends on the working directory.
 */
#ifndef CORVANTIS_APPLY_H
#define CORVANTIS_APPLY_H

#define APPLY_FAILED_LINE "The update delta cannot be applied safely.\n"

/* 1 when every entry was rebuilt under the bundle rules and matched its
 * digest; otherwise writes the failure line and returns 0. */
int apply_delta(int installed, int staging, int delta_copy);

#endif
