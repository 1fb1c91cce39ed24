/*
 * Darwin's libproc calls over /proc. The memory sampler reads every process
 * of the system once and each of its own processes several times per
 * sample, so each call opens one file, reads it with one read(2) where the
 * kernel allows (it does for every per-process file here), and stops at the
 * last line it needs.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libproc.h"

enum {
	PROC_PATH_SIZE = 64,
	/* /proc/PID/stat is one line of 52 numbers and a name of at most 15
	 * bytes: about 1200 bytes at worst. */
	STAT_BUFFER_SIZE = 2048,
	/* Lines of /proc/stat and /proc/PID/status that we look for are short;
	 * longer ones (interrupt counts, supplementary groups) are skipped. */
	LINE_BUFFER_SIZE = 4096,
	KILOBYTE = 1024,
	/* Darwin's process states. */
	SIDL = 1,
	SRUN = 2,
	SSLEEP = 3,
	SSTOP = 4,
	SZOMB = 5,
};

/* Callers size their buffers by these records, as they would on Darwin. */
_Static_assert(sizeof(struct proc_bsdinfo) == 136, "proc_bsdinfo has Darwin's size");
_Static_assert(sizeof(struct rusage_info_v2) == 160, "rusage_info_v2 has Darwin's size");

static const char proc_root[] = "/proc";
static const char system_stat_path[] = "/proc/stat";

/* The boot time as first read. The kernel derives btime from the wall clock,
 * so it moves when the clock is stepped; fixing it once keeps the start time
 * of a process the same across the reads that compare it. */
static _Atomic uint64_t fixed_boot_time;

/* A process that is gone has no folder in /proc: ESRCH, as Darwin says. */
static int
open_readable(const char *path)
{
	int descriptor;
	do
		descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
	while (descriptor == -1 && errno == EINTR);
	if (descriptor == -1 && errno == ENOENT)
		errno = ESRCH;
	return descriptor;
}

static ssize_t
read_some(int descriptor, char *buffer, size_t size)
{
	ssize_t count;
	do
		count = read(descriptor, buffer, size);
	while (count == -1 && errno == EINTR);
	return count;
}

static void
close_keeping_errno(int descriptor)
{
	int saved = errno;
	close(descriptor);
	errno = saved;
}

/* "/proc/PID/FILE", formatted by hand for the same reason as the parsing
 * below. */
static int
process_path(char *path, int pid, const char *file)
{
	char digits[16];
	size_t count = 0, used = sizeof proc_root - 1, length = strlen(file);

	if (pid <= 0) {
		errno = ESRCH;
		return 0;
	}
	for (unsigned value = (unsigned)pid; value != 0; value /= 10)
		digits[count++] = (char)('0' + value % 10);
	if (used + 1 + count + 1 + length + 1 > PROC_PATH_SIZE)
		return 0;
	memcpy(path, proc_root, used);
	path[used++] = '/';
	while (count > 0)
		path[used++] = digits[--count];
	path[used++] = '/';
	memcpy(path + used, file, length + 1);
	return 1;
}

/* Unsigned decimal at *cursor, bounded by maximum; *cursor moves past it and
 * the one separator (or the end of the text) that must follow. Parsed by
 * hand: strtoull's locale and sign handling cost more than the rest of a
 * read's parsing, and this runs a few thousand times per sample. */
static int
parse_unsigned(const char **cursor, uint64_t maximum, uint64_t *value)
{
	const char *text = *cursor;
	uint64_t parsed = 0;

	if (*text < '0' || *text > '9')
		return 0;
	for (; *text >= '0' && *text <= '9'; text++) {
		unsigned digit = (unsigned)(*text - '0');
		if (parsed > (maximum - digit) / 10)
			return 0;
		parsed = parsed * 10 + digit;
	}
	if (*text != ' ' && *text != '\n' && *text != '\t' && *text != '\0')
		return 0;
	*value = parsed;
	*cursor = *text == '\0' ? text : text + 1;
	return 1;
}

static int
parse_signed(const char **cursor, int64_t *value)
{
	uint64_t magnitude = 0;
	int negative = **cursor == '-';

	*cursor += negative;
	if (!parse_unsigned(cursor, INT64_MAX, &magnitude))
		return 0;
	*value = negative ? -(int64_t)magnitude : (int64_t)magnitude;
	return 1;
}

static int
skip_fields(const char **cursor, int count)
{
	while (count-- > 0) {
		const char *text = *cursor;
		while (*text != ' ' && *text != '\0')
			text++;
		if (*text == '\0')
			return 0;
		*cursor = text + 1;
	}
	return 1;
}

/* Called with each complete line, without its newline; returns 1 when it has
 * everything it wants, so that the rest of the file is never read. */
typedef int (*line_visitor)(const char *line, void *context);

/* Reads a /proc text file line by line. Lines too long for the buffer are
 * skipped: none of the lines we look for is long. *total counts the bytes
 * read, so that an empty read (a process reaped meanwhile) is told apart. */
static int
scan_lines(int descriptor, line_visitor visit, void *context, size_t *total)
{
	char buffer[LINE_BUFFER_SIZE];
	size_t used = 0;
	int skipping = 0;

	for (;;) {
		ssize_t count = read_some(descriptor, buffer + used, sizeof buffer - 1 - used);
		char *line = buffer;
		char *newline;

		if (count <= 0)
			return count == 0;
		*total += (size_t)count;
		used += (size_t)count;
		while ((newline = (char *)memchr(line, '\n', used - (size_t)(line - buffer))) != NULL) {
			*newline = '\0';
			if (!skipping && visit(line, context))
				return 1;
			skipping = 0;
			line = newline + 1;
		}
		used -= (size_t)(line - buffer);
		memmove(buffer, line, used);
		if (used == sizeof buffer - 1) {
			skipping = 1;
			used = 0;
		}
	}
}

static int
scan_file(const char *path, line_visitor visit, void *context, size_t *total)
{
	int descriptor = open_readable(path);
	int scanned;

	if (descriptor == -1)
		return 0;
	scanned = scan_lines(descriptor, visit, context, total);
	close_keeping_errno(descriptor);
	return scanned;
}

struct boot_time_line {
	uint64_t seconds;
	int found;
	int malformed;
};

static int
visit_boot_time(const char *line, void *context)
{
	struct boot_time_line *boot = (struct boot_time_line *)context;
	static const char prefix[] = "btime ";
	const char *cursor;

	if (strncmp(line, prefix, sizeof prefix - 1) != 0)
		return 0;
	cursor = line + sizeof prefix - 1;
	if (!parse_unsigned(&cursor, UINT64_MAX / 1000000, &boot->seconds))
		boot->malformed = 1;
	else
		boot->found = 1;
	return 1;
}

static int
boot_time(uint64_t *seconds)
{
	struct boot_time_line boot = { 0, 0, 0 };
	uint64_t expected = 0;
	size_t total = 0;

	*seconds = atomic_load(&fixed_boot_time);
	if (*seconds != 0)
		return 1;
	if (!scan_file(system_stat_path, visit_boot_time, &boot, &total))
		return 0;
	if (!boot.found || boot.malformed || boot.seconds == 0) {
		errno = EIO;
		return 0;
	}
	/* Whoever fixes it first wins; everyone uses that value. */
	if (!atomic_compare_exchange_strong(&fixed_boot_time, &expected, boot.seconds))
		boot.seconds = expected;
	*seconds = boot.seconds;
	return 1;
}

/* The one line of /proc/PID/stat, NUL-terminated in place of its newline.
 * The command name is printed raw and may hold newlines of its own, so only
 * a newline as the last byte read ends the line. The kernel hands it over in
 * one read; a line cut short (a process reaped between open and read, or a
 * buffer too small) is a failure. */
static int
read_stat_line(int pid, char *line, size_t size)
{
	char path[PROC_PATH_SIZE];
	size_t used = 0;
	int descriptor;

	if (!process_path(path, pid, "stat"))
		return 0;
	descriptor = open_readable(path);
	if (descriptor == -1)
		return 0;
	while (used < size - 1 && (used == 0 || line[used - 1] != '\n')) {
		ssize_t count = read_some(descriptor, line + used, size - 1 - used);
		if (count <= 0) {
			if (count == 0)
				errno = ESRCH;
			close_keeping_errno(descriptor);
			return 0;
		}
		used += (size_t)count;
	}
	close(descriptor);
	if (line[used - 1] != '\n') {
		errno = EOVERFLOW;
		return 0;
	}
	line[used - 1] = '\0';
	return 1;
}

static uint32_t
darwin_status(char state)
{
	switch (state) {
	case 'R':
		return SRUN;
	case 'T':
	case 't':
		return SSTOP;
	case 'Z':
	case 'X':
		return SZOMB;
	default:
		return SSLEEP;
	}
}

/* The command name may hold spaces and parentheses: it runs from the first
 * "(" to the last ")". */
static int
parse_command(const char *line, int pid, struct proc_bsdinfo *info, const char **rest)
{
	const char *open_paren = strchr(line, '(');
	const char *close_paren = strrchr(line, ')');
	const char *cursor = line;
	uint64_t listed = 0;
	size_t length;

	if (open_paren == NULL || close_paren == NULL || close_paren < open_paren)
		return 0;
	if (!parse_unsigned(&cursor, INT_MAX, &listed) || listed != (uint64_t)pid || cursor != open_paren)
		return 0;
	length = (size_t)(close_paren - open_paren - 1);
	if (length > MAXCOMLEN - 1)
		length = MAXCOMLEN - 1;
	memcpy(info->pbi_comm, open_paren + 1, length);
	if (close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ')
		return 0;
	info->pbi_status = darwin_status(close_paren[2]);
	*rest = close_paren + 4;
	return 1;
}

/* Fields after the state: ppid pgrp session tty_nr tpgid flags minflt
 * cminflt majflt cmajflt utime stime cutime cstime priority nice
 * num_threads itrealvalue starttime. */
static int
parse_stat_fields(const char *cursor, struct proc_bsdinfo *info, uint64_t *start_ticks)
{
	uint64_t parent = 0, group = 0;
	int64_t terminal = 0, terminal_group = 0, nice = 0;

	if (!parse_unsigned(&cursor, INT_MAX, &parent) || !parse_unsigned(&cursor, INT_MAX, &group))
		return 0;
	if (!skip_fields(&cursor, 1) || !parse_signed(&cursor, &terminal))
		return 0;
	if (!parse_signed(&cursor, &terminal_group) || !skip_fields(&cursor, 10))
		return 0;
	if (!parse_signed(&cursor, &nice) || !skip_fields(&cursor, 2))
		return 0;
	if (!parse_unsigned(&cursor, UINT64_MAX, start_ticks))
		return 0;
	info->pbi_ppid = (uint32_t)parent;
	info->pbi_pgid = (uint32_t)group;
	info->e_tdev = (uint32_t)terminal;
	info->e_tpgid = (uint32_t)terminal_group;
	info->pbi_nice = (int32_t)nice;
	return 1;
}

static int
set_start_time(uint64_t start_ticks, struct proc_bsdinfo *info)
{
	long ticks_per_second = sysconf(_SC_CLK_TCK);
	uint64_t boot_seconds = 0;

	if (ticks_per_second <= 0 || !boot_time(&boot_seconds))
		return 0;
	info->pbi_start_tvsec = boot_seconds + start_ticks / (uint64_t)ticks_per_second;
	info->pbi_start_tvusec = start_ticks % (uint64_t)ticks_per_second * 1000000 / (uint64_t)ticks_per_second;
	return 1;
}

static int
bsd_info(int pid, struct proc_bsdinfo *info)
{
	char line[STAT_BUFFER_SIZE];
	const char *rest = NULL;
	uint64_t start_ticks = 0;

	if (!read_stat_line(pid, line, sizeof line))
		return 0;
	if (!parse_command(line, pid, info, &rest) || !parse_stat_fields(rest, info, &start_ticks)) {
		errno = EIO;
		return 0;
	}
	info->pbi_pid = (uint32_t)pid;
	return set_start_time(start_ticks, info);
}

int
proc_pidinfo(int pid, int flavor, uint64_t arg, void *buffer, int buffersize)
{
	struct proc_bsdinfo info;

	(void)arg;
	if (flavor != PROC_PIDTBSDINFO || buffer == NULL) {
		errno = EINVAL;
		return 0;
	}
	if (buffersize < (int)sizeof info) {
		errno = ENOMEM;
		return 0;
	}
	memset(&info, 0, sizeof info);
	if (!bsd_info(pid, &info))
		return 0;
	memcpy(buffer, &info, sizeof info);
	return (int)sizeof info;
}

/* The memory lines of /proc/PID/status, in the order the kernel prints
 * them: VmRSS, RssAnon, ..., VmSwap. A process without an address space (a
 * zombie, a kernel thread) has none of them. */
struct memory_lines {
	uint64_t resident;
	uint64_t anonymous;
	uint64_t swapped;
	int seen;
	int malformed;
};

enum {
	SEEN_RESIDENT = 1,
	SEEN_ANONYMOUS = 2,
	SEEN_SWAPPED = 4,
	SEEN_ALL = SEEN_RESIDENT | SEEN_ANONYMOUS | SEEN_SWAPPED,
};

/* "Name:<blanks><number> kB", in bytes. */
static int
kilobyte_line(const char *line, const char *name, uint64_t *bytes)
{
	size_t length = strlen(name);
	const char *cursor = line + length;
	uint64_t kilobytes = 0;

	if (strncmp(line, name, length) != 0)
		return 0;
	while (*cursor == ' ' || *cursor == '\t')
		cursor++;
	if (!parse_unsigned(&cursor, UINT64_MAX / KILOBYTE, &kilobytes) || strcmp(cursor, "kB") != 0)
		return -1;
	*bytes = kilobytes * KILOBYTE;
	return 1;
}

static int
visit_memory_line(const char *line, void *context)
{
	static const struct {
		const char *name;
		int flag;
		size_t offset;
	} fields[] = {
		{ "VmRSS:", SEEN_RESIDENT, offsetof(struct memory_lines, resident) },
		{ "RssAnon:", SEEN_ANONYMOUS, offsetof(struct memory_lines, anonymous) },
		{ "VmSwap:", SEEN_SWAPPED, offsetof(struct memory_lines, swapped) },
	};
	struct memory_lines *memory = (struct memory_lines *)context;

	/* Most lines are none of ours: settle them on the first letter. */
	if (line[0] != 'V' && line[0] != 'R')
		return 0;
	for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
		uint64_t *slot = (uint64_t *)((char *)memory + fields[i].offset);
		int found = kilobyte_line(line, fields[i].name, slot);
		if (found == -1)
			memory->malformed = 1;
		if (found != 0)
			memory->seen |= fields[i].flag;
	}
	/* Nothing after VmSwap is needed. */
	return memory->malformed || (memory->seen & SEEN_SWAPPED) != 0;
}

static int
memory_usage(int pid, struct memory_lines *memory)
{
	char path[PROC_PATH_SIZE];
	size_t total = 0;

	if (!process_path(path, pid, "status") || !scan_file(path, visit_memory_line, memory, &total))
		return 0;
	if (total == 0) {
		errno = ESRCH;
		return 0;
	}
	if (memory->malformed || (memory->seen != 0 && memory->seen != SEEN_ALL)) {
		errno = EIO;
		return 0;
	}
	if (memory->swapped > UINT64_MAX - memory->anonymous) {
		errno = EOVERFLOW;
		return 0;
	}
	return 1;
}

int
proc_pid_rusage(int pid, int flavor, rusage_info_t *buffer)
{
	struct memory_lines memory;
	struct rusage_info_v2 usage;

	if (flavor != RUSAGE_INFO_V2 || buffer == NULL) {
		errno = EINVAL;
		return -1;
	}
	memset(&memory, 0, sizeof memory);
	if (!memory_usage(pid, &memory))
		return -1;
	memset(&usage, 0, sizeof usage);
	usage.ri_resident_size = memory.resident;
	usage.ri_phys_footprint = memory.anonymous + memory.swapped;
	memcpy(buffer, &usage, sizeof usage);
	return 0;
}

/* A process id as /proc names it: decimal digits only, from 1 up. */
static int
process_entry(const char *name, int *pid)
{
	const char *cursor = name;
	uint64_t value = 0;

	if (!parse_unsigned(&cursor, INT_MAX, &value) || *cursor != '\0' || value == 0)
		return 0;
	*pid = (int)value;
	return 1;
}

static int
list_entries(DIR *directory, int *pids, size_t capacity)
{
	struct dirent *entry;
	size_t count = 0;
	int pid = 0;

	for (;;) {
		errno = 0;
		if (count == capacity || (entry = readdir(directory)) == NULL)
			break;
		if (!process_entry(entry->d_name, &pid))
			continue;
		if (pids != NULL)
			pids[count] = pid;
		count++;
	}
	if (errno != 0)
		return -1;
	return (int)count;
}

int
proc_listallpids(void *buffer, int buffersize)
{
	size_t capacity = INT_MAX;
	DIR *directory;
	int descriptor;
	int count;

	if (buffer != NULL && buffersize < 0) {
		errno = EINVAL;
		return -1;
	}
	if (buffer != NULL)
		capacity = (size_t)buffersize / sizeof(int);
	do
		descriptor = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
	while (descriptor == -1 && errno == EINTR);
	if (descriptor == -1)
		return -1;
	directory = fdopendir(descriptor);
	if (directory == NULL) {
		close_keeping_errno(descriptor);
		return -1;
	}
	count = list_entries(directory, (int *)buffer, capacity);
	int saved = errno;
	closedir(directory);
	errno = saved;
	return count;
}
