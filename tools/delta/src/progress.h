/*
 * What a long create has done so far, for the operator: bytes of old files
 * sorted, bytes of new files scanned and files encoded, counted by the
 * threads that do the work and printed on standard error by one reporter
 * every few seconds while the run lasts.
 */
#ifndef CORVANTIS_DELTA_PROGRESS_H
#define CORVANTIS_DELTA_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counted whether or not a reporter runs. */
void progress_sorted(uint64_t bytes);
void progress_scanned(uint64_t bytes);
void progress_file_encoded(void);

/* Starts the reporter for a run of file_count files; 0 when its thread
 * cannot start (the run goes on without it). */
int progress_start(size_t file_count);
/* Stops the reporter and waits for it; nothing when none runs. */
void progress_stop(void);

#ifdef __cplusplus
}
#endif

#endif
