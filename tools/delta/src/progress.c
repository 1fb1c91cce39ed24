/*
 * The reporter waits on a condition with a deadline, so that stopping it
 * takes effect at once while a line comes out every few seconds. A run
 * shorter than the first period prints nothing: a test or a small bundle
 * stays quiet.
 */
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "progress.h"

enum { REPORT_SECONDS = 2 };

static const double MEGABYTE = 1e6;

static _Atomic uint64_t sorted_bytes;
static _Atomic uint64_t scanned_bytes;
static _Atomic size_t files_encoded;

static struct {
	pthread_mutex_t lock;
	pthread_cond_t stopped;
	pthread_t thread;
	int running;
	int stop;
	size_t file_count;
} reporter = { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0 };

void
progress_sorted(uint64_t bytes)
{
	atomic_fetch_add(&sorted_bytes, bytes);
}

void
progress_scanned(uint64_t bytes)
{
	atomic_fetch_add(&scanned_bytes, bytes);
}

void
progress_file_encoded(void)
{
	atomic_fetch_add(&files_encoded, 1);
}

static void
print_line(size_t file_count)
{
	fprintf(stderr, "corvantis-delta create: %.0f MB sorted, %.0f MB scanned, %zu of %zu files encoded\n",
	    (double)atomic_load(&sorted_bytes) / MEGABYTE, (double)atomic_load(&scanned_bytes) / MEGABYTE,
	    atomic_load(&files_encoded), file_count);
	fflush(stderr);
}

static void *
report(void *unused)
{
	struct timespec deadline;

	(void)unused;
	pthread_mutex_lock(&reporter.lock);
	clock_gettime(CLOCK_REALTIME, &deadline);
	while (!reporter.stop) {
		deadline.tv_sec += REPORT_SECONDS;
		while (!reporter.stop && pthread_cond_timedwait(&reporter.stopped, &reporter.lock, &deadline) != ETIMEDOUT)
			;
		if (!reporter.stop)
			print_line(reporter.file_count);
	}
	pthread_mutex_unlock(&reporter.lock);
	return NULL;
}

int
progress_start(size_t file_count)
{
	pthread_mutex_lock(&reporter.lock);
	reporter.file_count = file_count;
	reporter.stop = 0;
	reporter.running = pthread_create(&reporter.thread, NULL, report, NULL) == 0;
	pthread_mutex_unlock(&reporter.lock);
	return reporter.running;
}

void
progress_stop(void)
{
	int running;

	pthread_mutex_lock(&reporter.lock);
	running = reporter.running;
	reporter.stop = 1;
	reporter.running = 0;
	pthread_cond_broadcast(&reporter.stopped);
	pthread_mutex_unlock(&reporter.lock);
	if (running)
		pthread_join(reporter.thread, NULL);
}
