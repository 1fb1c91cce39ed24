// Hashing threads. Helpers are started for one run and joined before it
// returns, so no thread outlives the call that needed it (an add-on can be
// unloaded while nothing of it runs), and a process-wide count keeps all
// concurrent runs together within one budget of helpers: a run that finds
// the budget spent hashes on fewer threads, down to its caller alone.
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
	struct pool_run *run;
	unsigned worker;
	pthread_t thread;
};

// Helpers running now, across every run of the process.
static unsigned helpers_busy;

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

static void *
helper_main(void *data)
{
	struct helper *helper = (struct helper *)data;
	work(helper->run, helper->worker);
	return NULL;
}

/* Up to wanted helpers from the budget; fewer when other runs hold them. */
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

int
hash_pool_run(size_t count, unsigned width, hash_job job, void *context)
{
	struct pool_run run;
	struct helper helpers[HASH_POOL_MAXIMUM_WIDTH - 1];
	unsigned wanted, reserved, started = 0;

	run.count = count;
	run.job = job;
	run.context = context;
	run.next = 0;
	run.failed = 0;
	if (width > HASH_POOL_MAXIMUM_WIDTH)
		width = HASH_POOL_MAXIMUM_WIDTH;
	wanted = width > 1 && count > 1 ? (count - 1 < width - 1 ? (unsigned)(count - 1) : width - 1) : 0;
	reserved = reserve_helpers(wanted);
	for (; started < reserved; started++) {
		helpers[started].run = &run;
		helpers[started].worker = started + 1;
		if (pthread_create(&helpers[started].thread, NULL, helper_main, &helpers[started]) != 0)
			break;
	}
	// Helpers that could not start go back to the budget at once.
	__atomic_fetch_sub(&helpers_busy, reserved - started, __ATOMIC_ACQ_REL);
	work(&run, 0);
	for (unsigned i = 0; i < started; i++)
		pthread_join(helpers[i].thread, NULL);
	__atomic_fetch_sub(&helpers_busy, started, __ATOMIC_ACQ_REL);
	// Joined: every helper's stores are visible here.
	return !run.failed && run.next >= count;
}

/* Crews. The caller starts two helpers: the first prepares (OpenSSL's
 * first use takes milliseconds, which the caller would otherwise wait
 * for), the second starts the third, which starts the fourth, and so on,
 * so that the rest come up while the caller works. Each start is settled
 * under the lock, started or given back to the budget with those that
 * would have followed it, and the caller joins every helper itself: a
 * helper joined by the one that started it would make their exits wait
 * on one another. */

struct crew_helper {
	struct hash_crew *crew;
	unsigned worker;
	pthread_t thread;
	int started;                   /* under lock */
};

struct hash_crew {
	pthread_mutex_t lock;
	pthread_cond_t changed;
	struct pool_run *run;          /* set once, under lock */
	int ended;                     /* no run will come */
	unsigned reserved;             /* helpers taken from the budget */
	unsigned unsettled;            /* of those, not yet started or given back; under lock */
	void (*prepare)(void);
	struct crew_helper helpers[HASH_POOL_MAXIMUM_WIDTH - 1];
};

static void *crew_helper_main(void *data);

/* Starts helper index of the crew; when it cannot start, it goes back to
 * the budget, and with it the helpers of the chain it would have started. */
static void
start_crew_helper(struct hash_crew *crew, unsigned index)
{
	struct crew_helper *helper = &crew->helpers[index];
	unsigned abandoned = 0;
	int started;
	helper->crew = crew;
	helper->worker = index + 1;
	started = pthread_create(&helper->thread, NULL, crew_helper_main, helper) == 0;
	if (!started) {
		abandoned = index == 0 ? 1 : crew->reserved - index;
		__atomic_fetch_sub(&helpers_busy, abandoned, __ATOMIC_ACQ_REL);
	}
	pthread_mutex_lock(&crew->lock);
	helper->started = started;
	crew->unsettled -= started ? 1 : abandoned;
	pthread_cond_broadcast(&crew->changed);
	pthread_mutex_unlock(&crew->lock);
}

static struct pool_run *
wait_for_run(struct hash_crew *crew)
{
	struct pool_run *run;
	pthread_mutex_lock(&crew->lock);
	while (crew->run == NULL && !crew->ended)
		pthread_cond_wait(&crew->changed, &crew->lock);
	run = crew->run;
	pthread_mutex_unlock(&crew->lock);
	return run;
}

static void *
crew_helper_main(void *data)
{
	struct crew_helper *helper = (struct crew_helper *)data;
	struct hash_crew *crew = helper->crew;
	struct pool_run *run;
	unsigned index = helper->worker - 1;
	if (index >= 1 && index + 1 < crew->reserved)
		start_crew_helper(crew, index + 1);
	if (index == 0 && crew->prepare != NULL)
		crew->prepare();
	run = wait_for_run(crew);
	if (run != NULL)
		work(run, helper->worker);
	__atomic_fetch_sub(&helpers_busy, 1, __ATOMIC_ACQ_REL);
	return NULL;
}

struct hash_crew *
hash_crew_start(unsigned width, void (*prepare)(void))
{
	struct hash_crew *crew = (struct hash_crew *)calloc(1, sizeof *crew);
	if (crew == NULL)
		return NULL;
	pthread_mutex_init(&crew->lock, NULL);
	pthread_cond_init(&crew->changed, NULL);
	crew->prepare = prepare;
	if (width > HASH_POOL_MAXIMUM_WIDTH)
		width = HASH_POOL_MAXIMUM_WIDTH;
	crew->reserved = width > 1 ? reserve_helpers(width - 1) : 0;
	crew->unsettled = crew->reserved;
	for (unsigned i = 0; i < 2 && i < crew->reserved; i++)
		start_crew_helper(crew, i);
	return crew;
}

/* Hands the crew run (NULL: none), joins every helper and frees it. */
static void
finish_crew(struct hash_crew *crew, struct pool_run *run)
{
	pthread_mutex_lock(&crew->lock);
	crew->run = run;
	crew->ended = 1;
	pthread_cond_broadcast(&crew->changed);
	pthread_mutex_unlock(&crew->lock);
	if (run != NULL)
		work(run, 0);
	// Every start is settled before the helpers are known.
	pthread_mutex_lock(&crew->lock);
	while (crew->unsettled > 0)
		pthread_cond_wait(&crew->changed, &crew->lock);
	pthread_mutex_unlock(&crew->lock);
	for (unsigned i = 0; i < crew->reserved; i++)
		if (crew->helpers[i].started)
			pthread_join(crew->helpers[i].thread, NULL);
	pthread_cond_destroy(&crew->changed);
	pthread_mutex_destroy(&crew->lock);
	free(crew);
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
	if (crew == NULL)
		work(&run, 0);
	else
		finish_crew(crew, &run);
	// Joined: every helper's stores are visible here.
	return !run.failed && run.next >= count;
}

void
hash_crew_end(struct hash_crew *crew)
{
	if (crew != NULL)
		finish_crew(crew, NULL);
}
