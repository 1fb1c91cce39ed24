/*
 * Timers and the main run loop. The main run loop is the host's libuv
 * event loop, so timer blocks run on the JavaScript thread between other
 * callbacks, never beside them. Each scheduled timer owns one uv timer
 * handle; the run loop holds the timer until it is invalidated, as a real
 * run loop does, whoever else lets go of it.
 *
 * Timer handles are unreferenced: a status animation must not keep the
 * host process alive once it has nothing else to do.
 */
#include <math.h>
#include <stdlib.h>
#include <uv.h>

#include "appkit_private.h"

static const double MILLISECONDS_PER_SECOND = 1000;
/* A uv timer counts whole milliseconds; none may repeat at 0. */
static const uint64_t SHORTEST_REPEAT_MS = 1;

static uv_timer_t *
timer_handle(const NSTimer *timer)
{
	return (uv_timer_t *)timer->handle;
}

static uv_loop_t *
event_loop(const NSRunLoop *runLoop)
{
	return (uv_loop_t *)runLoop->loop;
}

static void
timer_dealloc(NSObject *object)
{
	NSObject_release(((NSTimer *)object)->captured);
}

static const objc_class NSTimerClass = {
	"NSTimer", &NSObjectClass, sizeof(NSTimer), NULL, timer_dealloc, NULL, NULL, NULL, NULL, 0,
};

static const objc_class NSRunLoopClass = {
	"NSRunLoop", &NSObjectClass, sizeof(NSRunLoop), NULL, NULL, NULL, NULL, NULL, NULL, 0,
};

static NSRunLoop main_run_loop = { { &NSRunLoopClass, NS_IMMORTAL_RETAIN_COUNT, NULL }, NULL, NULL };

NS_CONSTANT_STRING(common_modes, "kCFRunLoopCommonModes");
NS_CONSTANT_STRING(default_mode, "kCFRunLoopDefaultMode");
NSString *const NSRunLoopCommonModes = &common_modes;
NSString *const NSDefaultRunLoopMode = &default_mode;

NSTimer *
NSTimer_timerWithTimeInterval_repeats_block(NSTimeInterval interval, int repeats, NSTimerBlock block,
    NSObject *captured)
{
	NSTimer *timer = (NSTimer *)NSObject_alloc(&NSTimerClass);

	if (timer == NULL)
		return NULL;
	/* Like NSTimer, a non-positive interval means the shortest one. */
	timer->interval = interval > 0 ? interval : 0.0001;
	timer->repeats = repeats != 0;
	timer->valid = 1;
	timer->block = block;
	timer->captured = NSObject_retain(captured);
	return timer;
}

NSTimeInterval
NSTimer_timeInterval(const NSTimer *timer)
{
	return timer->interval;
}

int
NSTimer_isValid(const NSTimer *timer)
{
	return timer->valid;
}

static void
free_handle(uv_handle_t *handle)
{
	free(handle);
}

static void
stop_handle(NSTimer *timer)
{
	if (timer->handle == NULL)
		return;
	uv_timer_stop(timer_handle(timer));
	uv_close((uv_handle_t *)timer_handle(timer), free_handle);
	timer->handle = NULL;
}

void
NSTimer_invalidate(NSTimer *timer)
{
	if (!timer->valid)
		return;
	timer->valid = 0;
	stop_handle(timer);
	/* The run loop's reference may be the last one. */
	if (main_run_loop.timers != NULL)
		NSMutableArray_removeObjectIdenticalTo(main_run_loop.timers, timer);
}

void
NSTimer_fire(NSTimer *timer)
{
	if (!timer->valid)
		return;
	/* The block may invalidate the timer and drop its last reference. */
	NSObject_retain(timer);
	timer->block(timer, timer->captured);
	if (!timer->repeats)
		NSTimer_invalidate(timer);
	NSObject_release(timer);
}

static void
handle_fired(uv_timer_t *handle)
{
	NSTimer_fire((NSTimer *)handle->data);
}

static uint64_t
interval_ms(NSTimeInterval interval)
{
	double ms = ceil(interval * MILLISECONDS_PER_SECOND);

	if (!(ms >= (double)SHORTEST_REPEAT_MS))
		return SHORTEST_REPEAT_MS;
	if (ms > (double)UINT32_MAX)
		return UINT32_MAX;
	return (uint64_t)ms;
}

/* Starts the timer's handle on the attached loop; 0 leaves it waiting. */
static int
start_handle(NSTimer *timer, uv_loop_t *loop)
{
	uv_timer_t *handle;
	uint64_t ms = interval_ms(timer->interval);

	if (loop == NULL || timer->handle != NULL)
		return 0;
	handle = (uv_timer_t *)calloc(1, sizeof *handle);
	if (handle == NULL || uv_timer_init(loop, handle) != 0) {
		free(handle);
		return 0;
	}
	handle->data = timer;
	uv_unref((uv_handle_t *)handle);
	if (uv_timer_start(handle, handle_fired, ms, timer->repeats ? ms : 0) != 0) {
		uv_close((uv_handle_t *)handle, free_handle);
		return 0;
	}
	timer->handle = handle;
	return 1;
}

NSRunLoop *
NSRunLoop_mainRunLoop(void)
{
	return &main_run_loop;
}

/* Every mode of this run loop is common: the loop never runs in a mode
 * that would hold timers back. */
void
NSRunLoop_addTimer_forMode(NSRunLoop *runLoop, NSTimer *timer, NSString *)
{
	if (!timer->valid || (runLoop->timers != NULL && NSArray_indexOfObjectIdenticalTo(runLoop->timers, timer) !=
	    NSNotFound))
		return;
	if (runLoop->timers == NULL && (runLoop->timers = NSMutableArray_arrayWithCapacity(4)) == NULL)
		return;
	if (!NSMutableArray_addObject(runLoop->timers, timer))
		return;
	(void)start_handle(timer, event_loop(runLoop));
}

NSUInteger
NSRunLoop_timerCount(const NSRunLoop *runLoop)
{
	return NSArray_count(runLoop->timers);
}

int
appkit_attach_main_event_loop(void *uv_loop)
{
	if (main_run_loop.loop != NULL)
		return main_run_loop.loop == uv_loop;
	main_run_loop.loop = uv_loop;
	for (NSUInteger i = 0; i < NSArray_count(main_run_loop.timers); i++)
		(void)start_handle((NSTimer *)main_run_loop.timers->items[i], event_loop(&main_run_loop));
	return 1;
}

/* The loop is about to close: its handles go, the timers stay scheduled
 * and start again on the next loop attached. */
void
appkit_detach_main_event_loop(void)
{
	for (NSUInteger i = 0; i < NSArray_count(main_run_loop.timers); i++)
		stop_handle((NSTimer *)main_run_loop.timers->items[i]);
	main_run_loop.loop = NULL;
}
