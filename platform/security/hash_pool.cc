// Hashing threads. Helpers are started for one crew and joined when it
// stops, so no thread outlives the call that needed it (an add-on can be
// unloaded while nothing of it runs), and a process-wide count keeps all
// concurrent crews together within one budget of helpers: a crew that
// finds the budget spent hashes on fewer threads, down to its caller alone.
#include <pthread.h>
#include <stdlib.h>

#include "hash_pool.h"
#include "processor_count.h"

struct pool_run {
	size_t count;
	hash_job job;
	void *context;
	size_t next;                   /* the next index to take, shared */
	int failed;
};

struct helper {
	struct hash_crew *crew;
	unsigned worker;
	pthread_t thread;
};

struct hash_crew {
	pthread_mutex_t lock;
	pthread_cond_t posted;         /* helpers wait here for a run or the stop */
	pthread_cond_t left;           /* the caller waits here for helpers to leave a run */
	struct pool_run *run;          /* the run being worked through; NULL between runs */
	unsigned long generation;      /* runs posted so far */
	unsigned joined;               /* helpers up and taking runs */
	unsigned working;              /* helpers not yet done with the current run */
	int spawning;                  /* the first helper is still starting the others */
	int stopping;
	void (*first)(void);
	unsigned reserved;
	unsigned started;
	struct helper helpers[HASH_POOL_MAXIMUM_WIDTH - 1];
};

// Helpers running now, across every crew of the process.
static unsigned helpers_busy;

static void *helper_main(void *data);

unsigned
hash_pool_width(void)
{
	unsigned count = usable_processors();
	return count > HASH_POOL_MAXIMUM_WIDTH ? (unsigned)HASH_POOL_MAXIMUM_WIDTH : count;
}

static void
work(struct pool_run *run, unsigned worker)
{
	while (!__atomic_load_n(&run->failed, __ATOMIC_RELAXED)) {
		size_t index = __atomic_fetch_add(&run->next, 1, __ATOMIC_RELAXED);
		if (index >= run->count)
			return;
		if (!run->job(index, worker, run->context))
			__atomic_store_n(&run->failed, 1, __ATOMIC_RELAXED);
	}
}

/* The first helper starts the others, so that the caller goes on with
 * its own preparation at once. */
static void
start_other_helpers(struct hash_crew *crew)
{
	unsigned started = 1;
	for (; started < crew->reserved; started++) {
		struct helper *helper = &crew->helpers[started];
		helper->crew = crew;
		helper->worker = started + 1;
		if (pthread_create(&helper->thread, NULL, helper_main, helper) != 0)
			break;
	}
	// Helpers that could not start go back to the budget at once.
	__atomic_fetch_sub(&helpers_busy, crew->reserved - started, __ATOMIC_ACQ_REL);
	pthread_mutex_lock(&crew->lock);
	crew->started = started;
	crew->spawning = 0;
	pthread_cond_broadcast(&crew->left);
	pthread_mutex_unlock(&crew->lock);
}

/* Works through the run in progress, if any, as one more of its workers. */
static void
take_run(struct hash_crew *crew, struct helper *helper)
{
	struct pool_run *run = crew->run;
	pthread_mutex_unlock(&crew->lock);
	work(run, helper->worker);
	pthread_mutex_lock(&crew->lock);
	if (--crew->working == 0)
		pthread_cond_signal(&crew->left);
}

/* A helper joins the run in progress when it comes up, then every run
 * posted after, each once: the caller posts the next run only after every
 * helper in the last one left it. */
static void *
helper_main(void *data)
{
	struct helper *helper = (struct helper *)data;
	struct hash_crew *crew = helper->crew;
	unsigned long seen;
	void (*first)(void);

	if (helper->worker == 1)
		start_other_helpers(crew);
	pthread_mutex_lock(&crew->lock);
	first = crew->first;
	crew->first = NULL;
	if (first != NULL) {
		pthread_mutex_unlock(&crew->lock);
		first();
		pthread_mutex_lock(&crew->lock);
	}
	crew->joined++;
	seen = crew->generation;
	if (crew->run != NULL) {
		crew->working++;
		take_run(crew, helper);
	}
	for (;;) {
		while (!crew->stopping && crew->generation == seen)
			pthread_cond_wait(&crew->posted, &crew->lock);
		if (crew->generation == seen)
			break;
		seen = crew->generation;
		take_run(crew, helper);
	}
	pthread_mutex_unlock(&crew->lock);
	return NULL;
}

/* Up to wanted helpers from the budget; fewer when other crews hold them. */
static unsigned
reserve_helpers(unsigned wanted)
{
	unsigned busy = __atomic_load_n(&helpers_busy, __ATOMIC_RELAXED);
	for (;;) {
		unsigned room = busy < HASH_POOL_MAXIMUM_WIDTH - 1 ? HASH_POOL_MAXIMUM_WIDTH - 1 - busy : 0;
		unsigned take = wanted < room ? wanted : room;
		if (take == 0)
			return 0;
		if (__atomic_compare_exchange_n(&helpers_busy, &busy, busy + take, 1, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			return take;
	}
}

struct hash_crew *
hash_crew_start(unsigned width, void (*first)(void))
{
	struct hash_crew *crew;
	unsigned wanted = width > HASH_POOL_MAXIMUM_WIDTH ? HASH_POOL_MAXIMUM_WIDTH - 1 : (width > 0 ? width - 1 : 0);

	crew = (struct hash_crew *)calloc(1, sizeof *crew);
	if (crew == NULL)
		return NULL;
	pthread_mutex_init(&crew->lock, NULL);
	pthread_cond_init(&crew->posted, NULL);
	pthread_cond_init(&crew->left, NULL);
	crew->first = first;
	crew->reserved = reserve_helpers(wanted);
	if (crew->reserved == 0)
		return crew;
	crew->helpers[0].crew = crew;
	crew->helpers[0].worker = 1;
	crew->spawning = 1;
	if (pthread_create(&crew->helpers[0].thread, NULL, helper_main, &crew->helpers[0]) != 0) {
		__atomic_fetch_sub(&helpers_busy, crew->reserved, __ATOMIC_ACQ_REL);
		crew->spawning = 0;
	}
	return crew;
}

int
hash_crew_run(struct hash_crew *crew, size_t count, hash_job job, void *context)
{
	struct pool_run run;

	run.count = count;
	run.job = job;
	run.context = context;
	run.next = 0;
	run.failed = 0;
	if (crew == NULL) {
		work(&run, 0);
		return !run.failed && run.next >= count;
	}
	pthread_mutex_lock(&crew->lock);
	crew->run = &run;
	crew->generation++;
	crew->working = crew->joined;
	pthread_cond_broadcast(&crew->posted);
	pthread_mutex_unlock(&crew->lock);
	work(&run, 0);
	pthread_mutex_lock(&crew->lock);
	while (crew->working > 0)
		pthread_cond_wait(&crew->left, &crew->lock);
	crew->run = NULL;
	pthread_mutex_unlock(&crew->lock);
	// Every helper left under the lock: their stores are visible here.
	return !run.failed && run.next >= count;
}

void
hash_crew_stop(struct hash_crew *crew)
{
	if (crew == NULL)
		return;
	pthread_mutex_lock(&crew->lock);
	while (crew->spawning)
		pthread_cond_wait(&crew->left, &crew->lock);
	crew->stopping = 1;
	pthread_cond_broadcast(&crew->posted);
	pthread_mutex_unlock(&crew->lock);
	for (unsigned i = 0; i < crew->started; i++)
		pthread_join(crew->helpers[i].thread, NULL);
	__atomic_fetch_sub(&helpers_busy, crew->started, __ATOMIC_ACQ_REL);
	pthread_cond_destroy(&crew->left);
	pthread_cond_destroy(&crew->posted);
	pthread_mutex_destroy(&crew->lock);
	free(crew);
}

int
hash_pool_run(size_t count, unsigned width, hash_job job, void *context)
{
	unsigned useful = count < (size_t)width ? (unsigned)count : width;
	struct hash_crew *crew = hash_crew_start(useful, NULL);
	int ok = hash_crew_run(crew, count, job, context);

	hash_crew_stop(crew);
	return ok;
}
