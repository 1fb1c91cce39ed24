/*
 * The part of Darwin's libproc that the memory sampler calls, under the
 * Darwin names and with the Darwin record layouts, served from /proc:
 *
 *   proc_listallpids                     the numeric entries of /proc
 *   proc_pidinfo(pid, PROC_PIDTBSDINFO)  /proc/PID/stat: parent, group, nice,
 *                                        command name and start time
 *   proc_pid_rusage(pid, RUSAGE_INFO_V2) /proc/PID/status: RssAnon + VmSwap
 *                                        as ri_phys_footprint, VmRSS as
 *                                        ri_resident_size
 *
 * Fields that /proc cannot give cheaply stay zero.
 */
#ifndef CORVANTIS_LIBPROC_H
#define CORVANTIS_LIBPROC_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	PROC_PIDTBSDINFO = 3,
	RUSAGE_INFO_V2 = 2,
	MAXCOMLEN = 16,
};

/* BSD information of one process: 136 bytes, as on Darwin. */
struct proc_bsdinfo {
	uint32_t pbi_flags;
	uint32_t pbi_status;
	uint32_t pbi_xstatus;
	uint32_t pbi_pid;
	uint32_t pbi_ppid;
	uid_t pbi_uid;
	gid_t pbi_gid;
	uid_t pbi_ruid;
	gid_t pbi_rgid;
	uid_t pbi_svuid;
	gid_t pbi_svgid;
	uint32_t rfu_1;
	char pbi_comm[MAXCOMLEN];
	char pbi_name[2 * MAXCOMLEN];
	uint32_t pbi_nfiles;
	uint32_t pbi_pgid;
	uint32_t pbi_pjobc;
	uint32_t e_tdev;
	uint32_t e_tpgid;
	int32_t pbi_nice;
	uint64_t pbi_start_tvsec;
	uint64_t pbi_start_tvusec;
};

/* Resource usage, second version: memory figures in bytes. */
struct rusage_info_v2 {
	uint8_t ri_uuid[16];
	uint64_t ri_user_time;
	uint64_t ri_system_time;
	uint64_t ri_pkg_idle_wkups;
	uint64_t ri_interrupt_wkups;
	uint64_t ri_pageins;
	uint64_t ri_wired_size;
	uint64_t ri_resident_size;
	uint64_t ri_phys_footprint;
	uint64_t ri_proc_start_abstime;
	uint64_t ri_proc_exit_abstime;
	uint64_t ri_child_user_time;
	uint64_t ri_child_system_time;
	uint64_t ri_child_pkg_idle_wkups;
	uint64_t ri_child_interrupt_wkups;
	uint64_t ri_child_pageins;
	uint64_t ri_child_elapsed_abstime;
	uint64_t ri_diskio_bytesread;
	uint64_t ri_diskio_byteswritten;
};

typedef void *rusage_info_t;

/* Writes up to buffersize / sizeof(int) process ids into buffer and returns
 * how many it wrote; with a NULL buffer, how many there are. -1 and errno on
 * failure. */
int proc_listallpids(void *buffer, int buffersize);

/* Fills buffer with the flavor's record and returns its size in bytes; 0 and
 * errno when the process is gone, unreadable, or the buffer is too small. */
int proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize);

/* Fills *buffer (a struct rusage_info_v2 for RUSAGE_INFO_V2); 0 on success,
 * -1 and errno on failure. */
int proc_pid_rusage(int pid, int flavor, rusage_info_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
