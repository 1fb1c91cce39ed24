// The scripted libproc: proc_listallpids serves the listing, proc_pidinfo and
// proc_pid_rusage serve the processes as the script makes them change.
#include <errno.h>
#include <string.h>

#include <map>
#include <vector>

#include "fake_libproc.h"

namespace {

struct fake_state {
	std::map<int, fake_process> processes;
	// Counts, per pid, the proc_pidinfo calls that got past the argument checks. proc_pid_rusage
	// only looks at the count and never adds to it.
	std::map<int, int> reads;
	std::vector<int> listing;
	bool listing_overridden = false;
	int listing_count = 0;
};

fake_state state;

bool
gone(const fake_process &process, int reads)
{
	// Takes the number of reads made before the current one. With gone_after_reads 2, reads 0 and
	// 1 succeed and the third fails. A negative value makes every read fail, since reads is never
	// below 0.
	return process.gone_after_reads != 0 && reads >= process.gone_after_reads;
}

bool
replaced(const fake_process &process, int reads)
{
	return process.replaced_after_reads != 0 && reads >= process.replaced_after_reads;
}

}

void
fake_libproc_reset(void)
{
	state = fake_state();
}

void
fake_libproc_add(const struct fake_process *process)
{
	state.processes[process->pid] = *process;
	state.listing.push_back(process->pid);
}

void
fake_libproc_list(int pid)
{
	state.listing.push_back(pid);
}

void
fake_libproc_listing_result(int count)
{
	state.listing_overridden = true;
	state.listing_count = count;
}

int
fake_libproc_reads(int pid)
{
	// operator[] adds a zero entry for an id it has not seen, so such an id reports 0.
	return state.reads[pid];
}

int
proc_listallpids(void *buffer, int buffersize)
{
	// The copy is capped by the buffer. For example, 8 bytes hold 2 ids, so a listing of 5 returns
	// 2.
	size_t capacity = (size_t)buffersize / sizeof(int);
	size_t count = state.listing.size() < capacity ? state.listing.size() : capacity;

	// An override returns its count without touching the buffer, and sets EPERM when that count is
	// negative.
	if (state.listing_overridden) {
		if (state.listing_count < 0)
			errno = EPERM;
		return state.listing_count;
	}
	memcpy(buffer, state.listing.data(), count * sizeof(int));
	return (int)count;
}

int
proc_pidinfo(int pid, int flavor, uint64_t, void *buffer, int buffersize)
{
	auto found = state.processes.find(pid);
	proc_bsdinfo info;

	if (flavor != PROC_PIDTBSDINFO || buffersize < (int)sizeof info || found == state.processes.end()) {
		// An unknown pid gives ESRCH even when the flavor is also wrong.
		errno = found == state.processes.end() ? ESRCH : EINVAL;
		return 0;
	}
	const fake_process &process = found->second;
	// Post-increment: the first read sees 0, and gone or short reads still count.
	int reads = state.reads[pid]++;
	if (gone(process, reads)) {
		errno = ESRCH;
		return 0;
	}
	memset(&info, 0, sizeof info);
	info.pbi_pid = (uint32_t)pid;
	info.pbi_ppid = replaced(process, reads) ? process.replaced_ppid : process.ppid;
	uint64_t start = replaced(process, reads) ? process.replaced_start : process.start;
	// A start of 1500000 microseconds becomes 1 second and 500000 microseconds.
	info.pbi_start_tvsec = start / 1000000;
	info.pbi_start_tvusec = start % 1000000;
	int bytes = (int)sizeof info;
	// With short_after_reads 1, the first read returns the whole record and later reads return
	// info_bytes.
	if (process.info_bytes != 0 && reads >= process.short_after_reads && process.info_bytes < bytes)
		bytes = process.info_bytes;
	memcpy(buffer, &info, (size_t)bytes);
	return bytes;
}

int
proc_pid_rusage(int pid, int flavor, rusage_info_t *buffer)
{
	auto found = state.processes.find(pid);
	rusage_info_v2 usage;

	if (flavor != RUSAGE_INFO_V2 || found == state.processes.end()) {
		errno = found == state.processes.end() ? ESRCH : EINVAL;
		return -1;
	}
	const fake_process &process = found->second;
	if (process.usage_fails || gone(process, state.reads[pid])) {
		errno = ESRCH;
		return -1;
	}
	memset(&usage, 0, sizeof usage);
	usage.ri_phys_footprint = process.footprint;
	memcpy(buffer, &usage, sizeof usage);
	return 0;
}
