/*
 * The rule for a name in the archive that only the extractor has: how deep
 * in the bundle tree it lies. Its form is judged by bundle_names.h.
 */
#ifndef CORVANTIS_ENTRY_NAMES_H
#define CORVANTIS_ENTRY_NAMES_H

#include "bundle_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a stored name (plain components, no trailing "/") of the bundle
 * tree lies within the walkers' depth: a directory at most the depth limit
 * below the root, anything else in a directory at most that deep. */
int within_tree_depth(const char *stored_name, int directory);

#ifdef __cplusplus
}
#endif

#endif
