/*
 * A stand-in for libproc that serves a process table scripted by a test:
 * processes that vanish or are replaced after a given number of reads of
 * their identity, short records, failing usage reads, and listings of any
 * length, with duplicates and unreadable ids.
 */
#ifndef CORVANTIS_FAKE_LIBPROC_H
#define CORVANTIS_FAKE_LIBPROC_H

#include <stdint.h>

#include <libproc.h>

struct fake_process {
	int pid;
	uint32_t ppid;
	uint64_t start; /* microseconds */
	uint64_t footprint;
	/* After this many identity reads (0: never; negative: from the start)
	 * the process is gone. */
	int gone_after_reads;
	/* After this many identity reads (0: never) the id belongs to a process
	 * with the parent and start time below. */
	int replaced_after_reads;
	uint32_t replaced_ppid;
	uint64_t replaced_start;
	/* Bytes an identity read returns instead of the whole record (0: all),
	 * from the read after short_after_reads reads on. */
	int info_bytes;
	int short_after_reads;
	int usage_fails;
};

/* Forgets every process and the listing. */
void fake_libproc_reset(void);

/* Adds a process and lists its id. */
void fake_libproc_add(const struct fake_process *process);

/* Lists an id once more, whether or not a process has it. */
void fake_libproc_list(int pid);

/* Makes the listing return count without filling anything. */
void fake_libproc_listing_result(int count);

/* How many identity reads a process id has seen. */
int fake_libproc_reads(int pid);

#endif
