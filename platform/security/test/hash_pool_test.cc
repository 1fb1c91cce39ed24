// The hashing threads: every job of a run exactly once, a failure seen,
// the width taken from the CPUs the process may use, and one budget of
// helpers for all runs of the process together.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "../hash_pool.h"

namespace {

struct tally {
	std::vector<std::atomic<int>> runs;
	std::atomic<unsigned> highest_worker{ 0 };
	size_t failing = SIZE_MAX;
	explicit tally(size_t count) : runs(count) {}
};

int
count_job(size_t index, unsigned worker, void *data)
{
	tally *t = static_cast<tally *>(data);
	t->runs[index]++;
	unsigned seen = t->highest_worker.load();
	while (worker > seen && !t->highest_worker.compare_exchange_weak(seen, worker)) {
	}
	return index != t->failing;
}

struct run_case {
	const char *name;
	size_t count;
	unsigned width;
	size_t failing;     // SIZE_MAX: none
};

void
PrintTo(const run_case &c, std::ostream *out)
{
	*out << c.name;
}

const run_case run_cases[] = {
	{ "many jobs on eight threads", 1000, 8, SIZE_MAX },
	{ "many jobs on one thread", 1000, 1, SIZE_MAX },
	{ "fewer jobs than threads", 3, 8, SIZE_MAX },
	{ "no jobs", 0, 8, SIZE_MAX },
	{ "the first job fails", 1000, 8, 0 },
	{ "the last job fails", 1000, 8, 999 },
	{ "the last job fails on one thread", 1000, 1, 999 },
	{ "a job in the middle fails", 1000, 8, 500 },
};

class PoolRun : public ::testing::TestWithParam<run_case> {};

// Jobs are taken in index order and a taken job always runs: every job
// before a failed one has run, which lets callers name the first failure
// in order. run is the pool's answer for the case.
void
expect_every_job_once(const run_case &c, const tally &t, int run)
{
	EXPECT_EQ(run, c.failing == SIZE_MAX ? 1 : 0);
	EXPECT_LT(t.highest_worker.load(), c.width);
	for (size_t i = 0; i < c.count; i++) {
		if (c.failing == SIZE_MAX || i <= c.failing) {
			EXPECT_EQ(t.runs[i].load(), 1) << i;
		} else {
			EXPECT_LE(t.runs[i].load(), 1) << i;
		}
	}
}

TEST_P(PoolRun, RunsEveryJobOnceUntilOneFails)
{
	const run_case &c = GetParam();
	tally t(c.count);
	t.failing = c.failing;
	expect_every_job_once(c, t, hash_pool_run(c.count, c.width, count_job, &t));
}

// The same runs on helpers started ahead of them.
TEST_P(PoolRun, RunsEveryJobOnceOnACrewUntilOneFails)
{
	const run_case &c = GetParam();
	tally t(c.count);
	t.failing = c.failing;
	struct hash_crew *crew = hash_crew_start(c.width, NULL);
	ASSERT_NE(crew, nullptr);
	expect_every_job_once(c, t, hash_crew_run(crew, c.count, count_job, &t));
}

INSTANTIATE_TEST_SUITE_P(Runs, PoolRun, ::testing::ValuesIn(run_cases),
    [](const ::testing::TestParamInfo<run_case> &info) {
	    std::string name;
	    for (const char *p = info.param.name; *p; p++)
		    name += isalnum((unsigned char)*p) ? *p : '_';
	    return name;
    });

// The width of a thread limited to some CPUs, measured on a thread of its
// own so that the test process keeps its affinity.
unsigned
width_on_cpus(int cpus)
{
	unsigned width = 0;
	std::thread([&] {
		cpu_set_t all, some;
		CPU_ZERO(&some);
		if (sched_getaffinity(0, sizeof all, &all) != 0)
			return;
		for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; cpu++)
			if (CPU_ISSET(cpu, &all)) {
				CPU_SET(cpu, &some);
				taken++;
			}
		if (sched_setaffinity(0, sizeof some, &some) == 0)
			width = hash_pool_width();
	}).join();
	return width;
}

TEST(PoolWidth, FollowsTheCpusTheProcessMayUse)
{
	cpu_set_t all;
	ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
	int available = CPU_COUNT(&all);
	EXPECT_EQ(width_on_cpus(1), 1u);
	if (available >= 2) {
		EXPECT_EQ(width_on_cpus(2), 2u);
	}
	EXPECT_EQ(hash_pool_width(), (unsigned)std::min(available, (int)HASH_POOL_MAXIMUM_WIDTH));
}

// Jobs that hash long enough to overlap, counting how many run at once.
struct crowd {
	std::atomic<int> inside{ 0 };
	std::atomic<int> most{ 0 };
};

int
crowded_job(size_t, unsigned, void *data)
{
	crowd *c = static_cast<crowd *>(data);
	static const std::vector<unsigned char> bytes(1 << 20, 7);
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	int now = ++c->inside;
	int most = c->most.load();
	while (now > most && !c->most.compare_exchange_weak(most, now)) {
	}
	int ok = EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), NULL);
	--c->inside;
	return ok;
}

// Runs on several threads at once share the process's helpers: the
// callers plus at most seven helpers hash at any moment, where separate
// pools would run eight threads for every caller. Half the callers use
// crews started ahead of their runs, which draw on the same budget.
TEST(PoolBudget, ConcurrentRunsShareOneBudgetOfHelpers)
{
	const int callers = 4;
	crowd c;
	std::vector<std::thread> threads;
	std::atomic<int> failures{ 0 };
	for (int i = 0; i < callers; i++)
		threads.emplace_back([&, i] {
			int ok = i % 2 == 0 ? hash_pool_run(200, HASH_POOL_MAXIMUM_WIDTH, crowded_job, &c) :
			    hash_crew_run(hash_crew_start(HASH_POOL_MAXIMUM_WIDTH, NULL), 200, crowded_job, &c);
			if (ok != 1)
				failures++;
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_LE(c.most.load(), callers + HASH_POOL_MAXIMUM_WIDTH - 1);
	EXPECT_GE(c.most.load(), 1);
}

// Jobs that wait until a helper has joined the run, or give up after ten
// seconds: a run that got no helper from the budget fails.
struct meeting {
	std::mutex lock;
	std::condition_variable changed;
	bool helper_seen = false;
};

int
wait_for_helper_job(size_t, unsigned worker, void *data)
{
	meeting *m = static_cast<meeting *>(data);
	std::unique_lock<std::mutex> held(m->lock);
	if (worker > 0) {
		m->helper_seen = true;
		m->changed.notify_all();
	}
	return m->changed.wait_for(held, std::chrono::seconds(10), [m] { return m->helper_seen; });
}

// A crew holds its helpers from the moment it starts until it ends, with
// or without a run: meanwhile another run hashes on its caller alone, and
// once the crew has ended its helpers serve others again.
TEST(PoolBudget, ACrewHoldsItsHelpersUntilItEnds)
{
	for (bool with_run : { false, true }) {
		struct hash_crew *crew = hash_crew_start(HASH_POOL_MAXIMUM_WIDTH, NULL);
		ASSERT_NE(crew, nullptr);
		tally alone(100);
		EXPECT_EQ(hash_pool_run(100, HASH_POOL_MAXIMUM_WIDTH, count_job, &alone), 1);
		EXPECT_EQ(alone.highest_worker.load(), 0u) << with_run;
		if (with_run) {
			tally t(100);
			EXPECT_EQ(hash_crew_run(crew, 100, count_job, &t), 1);
		} else {
			hash_crew_end(crew);
		}
		meeting m;
		EXPECT_EQ(hash_pool_run(2, HASH_POOL_MAXIMUM_WIDTH, wait_for_helper_job, &m), 1) << with_run;
	}
}

int prepared_calls;

void
count_preparation(void)
{
	prepared_calls++;
}

// The preparation runs once, on a helper; a crew ended at once still runs
// it and joins every helper. A NULL crew runs on its caller.
TEST(PoolCrew, PreparesOnceOnAHelper)
{
	for (bool with_run : { false, true }) {
		prepared_calls = 0;
		struct hash_crew *crew = hash_crew_start(HASH_POOL_MAXIMUM_WIDTH, count_preparation);
		ASSERT_NE(crew, nullptr);
		if (with_run) {
			tally t(1000);
			EXPECT_EQ(hash_crew_run(crew, 1000, count_job, &t), 1);
		} else {
			hash_crew_end(crew);
		}
		// Joined: the helper's count is visible and final.
		EXPECT_EQ(prepared_calls, 1) << with_run;
	}
	EXPECT_EQ(hash_crew_run(NULL, 0, count_job, NULL), 1);
	hash_crew_end(NULL);
}

}  // namespace
