/*
 * How many processors this process may run on: what every thread pool of
 * the programs sizes itself by, so that a program confined to a few cores
 * (taskset, a container's cpuset) starts no more threads than it can run.
 */
#ifndef CORVANTIS_PROCESSOR_COUNT_H
#define CORVANTIS_PROCESSOR_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The processors in the calling thread's affinity mask, at least 1. */
unsigned usable_processors(void);

#ifdef __cplusplus
}
#endif

#endif
