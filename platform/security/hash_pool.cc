// Hashing threads. Helpers are started for one run and joined before it
// returns, so no thread outlives the call that needed it (an add-on can be
// unloaded while nothing of it runs), and a process-wide count keeps all
// concurrent runs together within one budget of helpers: a run that finds
// the budget spent hashes on fewer threads, down to its caller alone.
#include <pthread.h>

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
