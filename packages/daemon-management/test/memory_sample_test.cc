// The sampling rules against a scripted process table: listings of every
// size, duplicates, self-parents and cycles, id reuse and processes that
// vanish at each point of the sample, and totals past what JavaScript holds.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_libproc.h"
#include "memory_sample.h"

namespace {

const int OWN = 1000;
const uint64_t START = 1700000000000000ULL;
const uint64_t LARGEST_EXACT = 9007199254740991ULL;

const char could_not_inspect[] = "Could not inspect Corvantis's processes.";
const char identity_unavailable[] = "Corvantis's process identity is unavailable.";
const char count_exceeds_limit[] = "Corvantis's process count exceeds the sampling limit.";
const char ancestry_changed[] = "Corvantis's process ancestry changed while reading memory.";
const char reading_unavailable[] = "Memory reading unavailable. Corvantis will try again shortly.";
const char processes_changed[] = "Corvantis's processes changed while reading memory.";

fake_process
process(int pid, uint32_t ppid, uint64_t start, uint64_t footprint)
{
	fake_process p = {};
	p.pid = pid;
	p.ppid = ppid;
	p.start = start;
	p.footprint = footprint;
	return p;
}

// The own process under init, with two children and a grandchild, and
// strangers beside them: a sibling of the own process and its child.
std::vector<fake_process>
family()
{
	return {
		process(1, 0, START - 1000000, 1 << 20),
		process(OWN, 1, START, 100),
		process(900, 1, START - 5, 7000),
		process(1001, OWN, START + 10, 20),
		process(1002, OWN, START + 20, 3),
		process(1003, 1001, START + 30, 4000),
		process(901, 900, START + 40, 50000),
	};
}
const uint64_t FAMILY_TOTAL = 100 + 20 + 3 + 4000;

struct outcome {
	std::string message; // empty on success
	uint64_t total;
	uint32_t count;
};

class MemorySample : public ::testing::Test {
protected:
	void SetUp() override { fake_libproc_reset(); }

	static void add_all(const std::vector<fake_process> &processes)
	{
		for (const fake_process &p : processes)
			fake_libproc_add(&p);
	}

	static outcome measure()
	{
		outcome result = { "", 0, 0 };
		const char *message = measure_process_tree(OWN, &result.total, &result.count);
		if (message != nullptr)
			result.message = message;
		return result;
	}
};

TEST_F(MemorySample, LoneProcessIsItsOwnFootprint)
{
	fake_process own = process(OWN, 1, START, 123456789);
	fake_libproc_add(&own);
	outcome result = measure();
	EXPECT_EQ(result.message, "");
	EXPECT_EQ(result.count, 1u);
	EXPECT_EQ(result.total, 123456789u);
}

// Each case adjusts the family or the listing and expects the whole tree to
// be measured as given.
struct tree_case {
	const char *name;
	void (*arrange)(std::vector<fake_process> &processes);
	void (*list_more)(void);
	uint32_t count;
	uint64_t total;
};

const tree_case tree_cases[] = {
	{ "children and grandchildren, strangers left out", [](std::vector<fake_process> &) {}, [] {}, 4, FAMILY_TOTAL },
	{ "a child listed twice is measured once", [](std::vector<fake_process> &) {},
	    [] { fake_libproc_list(1001); fake_libproc_list(1003); }, 4, FAMILY_TOTAL },
	{ "the own process listed as its own parent", [](std::vector<fake_process> &p) { p[1].ppid = OWN; }, [] {}, 4,
	    FAMILY_TOTAL },
	{ "a child listed as its own parent is not a child",
	    [](std::vector<fake_process> &p) { p.push_back(process(1004, 1004, START + 50, 1 << 30)); }, [] {}, 4,
	    FAMILY_TOTAL },
	{ "a cycle through the own process ends", [](std::vector<fake_process> &p) { p[1].ppid = 1003; }, [] {}, 4,
	    FAMILY_TOTAL },
	{ "ids zero, negative and of vanished processes are skipped", [](std::vector<fake_process> &) {},
	    [] { fake_libproc_list(0); fake_libproc_list(-7); fake_libproc_list(4242); }, 4, FAMILY_TOTAL },
	{ "a child gone before its identity was read is not counted",
	    [](std::vector<fake_process> &p) { p[5].gone_after_reads = -1; }, [] {}, 3, FAMILY_TOTAL - 4000 },
	{ "a child whose record comes back short is not counted",
	    [](std::vector<fake_process> &p) { p[4].info_bytes = 135; }, [] {}, 3, FAMILY_TOTAL - 3 },
	{ "a child started in the same microsecond as its parent",
	    [](std::vector<fake_process> &p) { p[5].start = p[3].start; }, [] {}, 4, FAMILY_TOTAL },
	{ "a total of exactly 2^53 - 1", [](std::vector<fake_process> &p) { p[1].footprint = LARGEST_EXACT - 4023; },
	    [] {}, 4, LARGEST_EXACT },
};

TEST_F(MemorySample, MeasuresTheWholeTree)
{
	for (const tree_case &c : tree_cases) {
		SCOPED_TRACE(c.name);
		fake_libproc_reset();
		std::vector<fake_process> processes = family();
		c.arrange(processes);
		add_all(processes);
		c.list_more();
		outcome result = measure();
		EXPECT_EQ(result.message, "");
		EXPECT_EQ(result.count, c.count);
		EXPECT_EQ(result.total, c.total);
	}
}

// Each member's identity is read in the listing, before and after its usage,
// and once more at the end; a stranger only in the listing.
TEST_F(MemorySample, ReadsEachMemberAroundItsUsage)
{
	add_all(family());
	ASSERT_EQ(measure().message, "");
	for (int pid : { OWN, 1001, 1002, 1003 })
		EXPECT_EQ(fake_libproc_reads(pid), 4) << pid;
	for (int pid : { 1, 900, 901 })
		EXPECT_EQ(fake_libproc_reads(pid), 1) << pid;
}

struct failure_case {
	const char *name;
	void (*arrange)(std::vector<fake_process> &processes);
	const char *message;
};

// The grandchild 1003 is read in the listing (read 1), before its usage
// (read 2), after it (read 3) and at the end (read 4).
const failure_case failure_cases[] = {
	{ "own process missing", [](std::vector<fake_process> &p) { p.erase(p.begin() + 1); }, identity_unavailable },
	{ "own process unreadable", [](std::vector<fake_process> &p) { p[1].info_bytes = 100; }, identity_unavailable },
	{ "child started before its parent", [](std::vector<fake_process> &p) { p[3].start = START - 1; },
	    ancestry_changed },
	{ "grandchild started before its parent", [](std::vector<fake_process> &p) { p[5].start = p[3].start - 1; },
	    ancestry_changed },
	{ "gone before its usage", [](std::vector<fake_process> &p) { p[5].gone_after_reads = 1; },
	    reading_unavailable },
	{ "id reused before its usage", [](std::vector<fake_process> &p) {
		 p[5].replaced_after_reads = 1;
		 p[5].replaced_ppid = 1001;
		 p[5].replaced_start = START + 31;
	 }, reading_unavailable },
	{ "reparented before its usage", [](std::vector<fake_process> &p) {
		 p[5].replaced_after_reads = 1;
		 p[5].replaced_ppid = 1;
		 p[5].replaced_start = p[5].start;
	 }, reading_unavailable },
	{ "record short before its usage", [](std::vector<fake_process> &p) {
		 p[5].info_bytes = 135;
		 p[5].short_after_reads = 1;
	 }, reading_unavailable },
	{ "usage unreadable", [](std::vector<fake_process> &p) { p[5].usage_fails = 1; }, reading_unavailable },
	{ "gone while its usage was read", [](std::vector<fake_process> &p) { p[5].gone_after_reads = 2; },
	    reading_unavailable },
	{ "id reused while its usage was read", [](std::vector<fake_process> &p) {
		 p[5].replaced_after_reads = 2;
		 p[5].replaced_ppid = 1001;
		 p[5].replaced_start = START + 31;
	 }, reading_unavailable },
	{ "footprints past 2^53 - 1", [](std::vector<fake_process> &p) {
		 p[1].footprint = 1ULL << 52;
		 p[3].footprint = 1ULL << 52;
	 }, reading_unavailable },
	{ "one past 2^53 - 1", [](std::vector<fake_process> &p) { p[1].footprint = LARGEST_EXACT - 4022; },
	    reading_unavailable },
	{ "a footprint that would wrap around", [](std::vector<fake_process> &p) { p[5].footprint = UINT64_MAX; },
	    reading_unavailable },
	{ "gone after its usage", [](std::vector<fake_process> &p) { p[5].gone_after_reads = 3; }, processes_changed },
	{ "id reused after its usage", [](std::vector<fake_process> &p) {
		 p[5].replaced_after_reads = 3;
		 p[5].replaced_ppid = 1001;
		 p[5].replaced_start = START + 31;
	 }, processes_changed },
	{ "own process reparented after all usages", [](std::vector<fake_process> &p) {
		 p[1].replaced_after_reads = 3;
		 p[1].replaced_ppid = 77;
		 p[1].replaced_start = START;
	 }, processes_changed },
	{ "record short at the end", [](std::vector<fake_process> &p) {
		 p[5].info_bytes = 8;
		 p[5].short_after_reads = 3;
	 }, processes_changed },
};

TEST_F(MemorySample, RefusesTreesThatChangeOrCannotBeRead)
{
	for (const failure_case &c : failure_cases) {
		SCOPED_TRACE(c.name);
		fake_libproc_reset();
		std::vector<fake_process> processes = family();
		c.arrange(processes);
		add_all(processes);
		EXPECT_EQ(measure().message, c.message);
	}
}

// The first failure ends the sample: after an ancestry failure no usage or
// second identity is read.
TEST_F(MemorySample, ReadsNothingAfterTheFirstFailure)
{
	std::vector<fake_process> processes = family();
	processes[5].start = processes[3].start - 1;
	add_all(processes);
	ASSERT_EQ(measure().message, ancestry_changed);
	for (int pid : { OWN, 1001, 1002, 1003 })
		EXPECT_EQ(fake_libproc_reads(pid), 1) << pid;
}

TEST_F(MemorySample, RefusesListingsThatFailOrMayBeCutShort)
{
	for (int count : { -1, 0 }) {
		SCOPED_TRACE(count);
		fake_libproc_reset();
		add_all(family());
		fake_libproc_listing_result(count);
		EXPECT_EQ(measure().message, could_not_inspect);
	}
	// A listing that fills the whole buffer, or would overflow it.
	for (int listed : { 65536, 70000 }) {
		SCOPED_TRACE(listed);
		fake_libproc_reset();
		add_all(family());
		for (int pid = 2000; (int)(family().size()) + pid - 2000 < listed; pid++)
			fake_libproc_list(pid);
		EXPECT_EQ(measure().message, could_not_inspect);
	}
}

TEST_F(MemorySample, AcceptsTheLongestListing)
{
	add_all(family());
	for (int pid = 2000; (int)family().size() + pid - 2000 < 65535; pid++)
		fake_libproc_list(pid);
	outcome result = measure();
	EXPECT_EQ(result.message, "");
	EXPECT_EQ(result.count, 4u);
}

TEST_F(MemorySample, NeedsAReadableEntryForItself)
{
	fake_libproc_list(0);
	fake_libproc_list(-1);
	fake_libproc_list(OWN);
	EXPECT_EQ(measure().message, identity_unavailable);
}

// Trees of fan-out and depth around the limit of 512 processes, the own
// process included.
struct limit_case {
	const char *name;
	int descendants;
	int fan_out; // children per process; 0: all children of the own process
	const char *message;
};

const limit_case limit_cases[] = {
	{ "511 children", 511, 0, "" },
	{ "512 children", 512, 0, count_exceeds_limit },
	{ "a chain 511 deep", 511, 1, "" },
	{ "a chain 512 deep", 512, 1, count_exceeds_limit },
	{ "a ternary tree of 511", 511, 3, "" },
	{ "a ternary tree of 512", 512, 3, count_exceeds_limit },
};

TEST_F(MemorySample, LimitsTheTreeTo512Processes)
{
	for (const limit_case &c : limit_cases) {
		SCOPED_TRACE(c.name);
		fake_libproc_reset();
		fake_process own = process(OWN, 1, START, 1);
		fake_libproc_add(&own);
		// Listed youngest first, so that the walk cannot lean on the order.
		for (int i = c.descendants; i >= 1; i--) {
			int parent = c.fan_out == 0 ? OWN : OWN + (i - 1) / c.fan_out;
			fake_process p = process(OWN + i, (uint32_t)parent, START + (uint64_t)i, 1);
			fake_libproc_add(&p);
		}
		outcome result = measure();
		EXPECT_EQ(result.message, c.message);
		if (*c.message == '\0') {
			EXPECT_EQ(result.count, 512u);
			EXPECT_EQ(result.total, 512u);
		}
	}
}

}
