/*
 * The hashing threads of the whole process. A caller hands a run of
 * independent jobs to hash_pool_run and works through them itself, joined
 * by helper threads taken from one process-wide budget, so that several
 * verifications at once never hash on more threads than the machine has
 * to give.
 */
#ifndef CORVANTIS_SECURITY_HASH_POOL_H
#define CORVANTIS_SECURITY_HASH_POOL_H

#include <stddef.h>

enum { HASH_POOL_MAXIMUM_WIDTH = 8 };

/* One job: index is the job's number, worker the number (0 to width - 1)
 * of the thread that runs it, for per-thread buffers. 1 on success. */
typedef int (*hash_job)(size_t index, unsigned worker, void *context);

/* Threads one run may use: the CPUs this process may run on (its
 * affinity, so `taskset -c 0` gives one), at most HASH_POOL_MAXIMUM_WIDTH. */
unsigned hash_pool_width(void);

/* Runs job for every index below count, each once, on the calling thread
 * (worker 0) and on up to width - 1 helpers. After a job fails, jobs not
 * yet started are skipped. 1 when every job ran and returned 1. */
int hash_pool_run(size_t count, unsigned width, hash_job job, void *context);

/* Helpers started ahead of the one run they will join, so that they are
 * up by the time the caller has read what the jobs need. */
struct hash_crew;

/* Takes up to width - 1 helpers from the budget and starts them; the
 * first calls prepare (when not NULL) while the caller goes on. Then they
 * wait for the run. NULL when no memory; a crew may have no helpers. */
struct hash_crew *hash_crew_start(unsigned width, void (*prepare)(void));

/* hash_pool_run on the crew's helpers and the calling thread; the crew is
 * ended and freed. A NULL crew runs on the calling thread alone. */
int hash_crew_run(struct hash_crew *crew, size_t count, hash_job job, void *context);

/* Ends a crew that will get no run: its helpers return and are joined,
 * and it is freed. Nothing for NULL. */
void hash_crew_end(struct hash_crew *crew);

#endif
