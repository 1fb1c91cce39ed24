/*
 * The measurement behind applicationMemory, kept apart from Node-API so that
 * it runs on a worker thread and, in tests, against a scripted process table.
 */
#ifndef CORVANTIS_MEMORY_SAMPLE_H
#define CORVANTIS_MEMORY_SAMPLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds up the physical footprint of own_process_id and all its descendants
 * into *total and sets *process_count. Returns NULL when the figure is whole
 * and consistent, otherwise the fixed text that says why not; *total may
 * then hold a partial sum that must not be reported. */
const char *measure_process_tree(int32_t own_process_id, uint64_t *total, uint32_t *process_count);

#ifdef __cplusplus
}
#endif

#endif
