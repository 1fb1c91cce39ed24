/*
 * Measures the physical footprint of a process tree without ever reporting a
 * figure for a tree that changed while it was read. Process ids are reused,
 * parents die and children are reparented at any moment, so every process is
 * known by its identity (id, parent, start time), which is read before and
 * after its footprint and once more when all footprints are in.
 */
#include <stdlib.h>
#include <string.h>

#include <libproc.h>

#include "memory_sample.h"

/* The most process ids one listing can hold; a listing that fills the whole
 * buffer may have been cut short. */
#define LISTED_PROCESS_LIMIT 65536
#define PROCESS_LIST_BYTES (LISTED_PROCESS_LIMIT * (int)sizeof(int32_t))
/* The most processes of one tree that are measured. */
#define SAMPLED_PROCESS_LIMIT 512
#define BSD_INFO_SIZE ((int)sizeof(struct proc_bsdinfo))
/* The largest integer a JavaScript number holds exactly: 2^53 - 1. */
#define LARGEST_EXACT_TOTAL UINT64_C(9007199254740991)
#define MICROSECONDS_PER_SECOND UINT64_C(1000000)

static const char could_not_inspect[] = "Could not inspect Corvantis's processes.";
static const char identity_unavailable[] = "Corvantis's process identity is unavailable.";
static const char count_exceeds_limit[] = "Corvantis's process count exceeds the sampling limit.";
static const char ancestry_changed[] = "Corvantis's process ancestry changed while reading memory.";
static const char reading_unavailable[] = "Memory reading unavailable. Corvantis will try again shortly.";
static const char processes_changed[] = "Corvantis's processes changed while reading memory.";

struct process_identity {
	int32_t pid;
	uint32_t ppid;
	uint64_t start;
};

struct process_table {
	struct process_identity *entries;
	size_t count;
};

/* Entry 0 is the own process, the others follow breadth-first. */
struct process_tree {
	struct process_identity entries[SAMPLED_PROCESS_LIMIT];
	size_t count;
};

/* A record of any other size is a read that did not complete. */
static int
identity(int32_t pid, struct process_identity *out)
{
	struct proc_bsdinfo info;

	memset(&info, 0, sizeof info);
	if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, BSD_INFO_SIZE) != BSD_INFO_SIZE)
		return 0;
	out->pid = pid;
	out->ppid = info.pbi_ppid;
	out->start = info.pbi_start_tvsec * MICROSECONDS_PER_SECOND + info.pbi_start_tvusec;
	return 1;
}

/* A process id that was reused has a later start time or another parent. */
static int
same_process(const struct process_identity *seen, const struct process_identity *now)
{
	return seen->pid == now->pid && seen->ppid == now->ppid && seen->start == now->start;
}

/* Processes that exit or cannot be read between the listing and the read of
 * their identity are left out: they are not part of any tree. */
static const char *
list_processes(struct process_table *table)
{
	int32_t *pids = (int32_t *)calloc(LISTED_PROCESS_LIMIT, sizeof *pids);
	int count;

	if (pids == NULL)
		return could_not_inspect;
	count = proc_listallpids(pids, PROCESS_LIST_BYTES);
	if (count < 1 || count >= LISTED_PROCESS_LIMIT) {
		free(pids);
		return could_not_inspect;
	}
	for (int i = 0; i < count; i++) {
		if (pids[i] <= 0)
			continue;
		if (identity(pids[i], &table->entries[table->count]))
			table->count++;
	}
	free(pids);
	return NULL;
}

static const char *
find_own_process(const struct process_table *table, int32_t own_process_id, struct process_tree *tree)
{
	for (size_t i = 0; i < table->count; i++) {
		if (table->entries[i].pid == own_process_id) {
			tree->entries[0] = table->entries[i];
			tree->count = 1;
			return NULL;
		}
	}
	return identity_unavailable;
}

static int
in_tree(const struct process_tree *tree, int32_t pid)
{
	for (size_t i = 0; i < tree->count; i++)
		if (tree->entries[i].pid == pid)
			return 1;
	return 0;
}

/* A listing may show a process twice or as its own parent, and parent links
 * may form a cycle while processes come and go; the first entry found for an
 * id wins and nothing is taken twice, so the walk always ends. */
static const char *
collect_descendants(const struct process_table *table, struct process_tree *tree)
{
	for (size_t k = 0; k < tree->count; k++) {
		uint32_t parent = (uint32_t)tree->entries[k].pid;
		for (size_t i = 0; i < table->count; i++) {
			const struct process_identity *entry = &table->entries[i];
			if (entry->ppid != parent || (uint32_t)entry->pid == entry->ppid)
				continue;
			if (in_tree(tree, entry->pid))
				continue;
			if (tree->count == SAMPLED_PROCESS_LIMIT)
				return count_exceeds_limit;
			tree->entries[tree->count++] = *entry;
		}
	}
	return NULL;
}

/* A child cannot start before its parent: if it seems to, the parent's id
 * was reused while the listing was read. */
static const char *
check_ancestry(const struct process_tree *tree)
{
	for (size_t i = 1; i < tree->count; i++) {
		const struct process_identity *child = &tree->entries[i];
		for (size_t j = 0; j < tree->count; j++) {
			const struct process_identity *parent = &tree->entries[j];
			if ((uint32_t)parent->pid != child->ppid)
				continue;
			if (child->start < parent->start)
				return ancestry_changed;
			break;
		}
	}
	return NULL;
}

/* The identity is read on both sides of the usage, so the footprint belongs
 * to the process in the tree and not to a newer one with its id. */
static int
read_footprint(const struct process_identity *member, uint64_t *footprint)
{
	struct process_identity before, after;
	struct rusage_info_v2 usage;

	if (!identity(member->pid, &before) || !same_process(member, &before))
		return 0;
	memset(&usage, 0, sizeof usage);
	if (proc_pid_rusage(member->pid, RUSAGE_INFO_V2, (rusage_info_t *)&usage) != 0)
		return 0;
	if (!identity(member->pid, &after) || !same_process(&before, &after))
		return 0;
	*footprint = usage.ri_phys_footprint;
	return 1;
}

static const char *
add_footprints(const struct process_tree *tree, uint64_t *total)
{
	for (size_t i = 0; i < tree->count; i++) {
		uint64_t footprint = 0;
		if (!read_footprint(&tree->entries[i], &footprint))
			return reading_unavailable;
		/* A total past 2^53 - 1 would reach JavaScript rounded. */
		if (footprint > LARGEST_EXACT_TOTAL - *total)
			return reading_unavailable;
		*total += footprint;
	}
	return NULL;
}

/* A member that exited or was replaced after its footprint was read makes
 * the sum describe a tree that no longer exists. */
static const char *
check_stability(const struct process_tree *tree)
{
	for (size_t i = 0; i < tree->count; i++) {
		struct process_identity now;
		if (!identity(tree->entries[i].pid, &now) || !same_process(&tree->entries[i], &now))
			return processes_changed;
	}
	return NULL;
}

const char *
measure_process_tree(int32_t own_process_id, uint64_t *total, uint32_t *process_count)
{
	struct process_table table = { NULL, 0 };
	struct process_tree tree;
	const char *message;

	memset(&tree, 0, sizeof tree);
	table.entries = (struct process_identity *)calloc(LISTED_PROCESS_LIMIT, sizeof *table.entries);
	if (table.entries == NULL)
		return could_not_inspect;
	message = list_processes(&table);
	if (message == NULL)
		message = find_own_process(&table, own_process_id, &tree);
	if (message == NULL)
		message = collect_descendants(&table, &tree);
	if (message == NULL)
		message = check_ancestry(&tree);
	if (message == NULL)
		message = add_footprints(&tree, total);
	if (message == NULL)
		message = check_stability(&tree);
	if (message == NULL)
		*process_count = (uint32_t)tree.count;
	free(table.entries);
	return message;
}
