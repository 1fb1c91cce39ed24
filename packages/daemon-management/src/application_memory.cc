// Application memory sampling: applicationMemory() measures the physical
// footprint of this process and every descendant on a worker thread and
// settles its promise with the total, or with the reason no consistent total
// could be had.
#include <stdlib.h>
#include <unistd.h>

#include "calling_conventions.h"
#include "memory_sample.h"
#include "registration.h"

static const char allocation_failed[] = "Could not allocate memory observation.";
static const char creation_failed[] = "Could not create memory observation.";
static const char queueing_failed[] = "Could not queue memory observation.";
static const char sampling_interrupted[] = "Memory sampling was interrupted.";
static const char resource_name[] = "Corvantis application memory";
static const char footprint_metric[] = "PhysicalFootprint";

// Belongs to the asynchronous work from queueing until completed frees it;
// the worker writes only total, process_count and message.
struct sampling_record {
	napi_async_work work;
	napi_deferred deferred;
	int32_t own_process_id;
	uint64_t total;
	uint32_t process_count;
	const char *message;
};

static void
sample(napi_env, void *data)
{
	struct sampling_record *record = (struct sampling_record *)data;
	record->message = measure_process_tree(record->own_process_id, &record->total, &record->process_count);
}

static void
resolve_with_total(napi_env env, struct sampling_record *record)
{
	napi_value result = NULL, bytes = NULL, count = NULL, metric = NULL;

	napi_create_object(env, &result);
	// Exact: the total never passes 2^53 - 1.
	napi_create_double(env, (double)record->total, &bytes);
	napi_set_named_property(env, result, "bytes", bytes);
	napi_create_uint32(env, record->process_count, &count);
	napi_set_named_property(env, result, "processCount", count);
	napi_create_string_utf8(env, footprint_metric, NAPI_AUTO_LENGTH, &metric);
	napi_set_named_property(env, result, "metric", metric);
	napi_resolve_deferred(env, record->deferred, result);
}

static void
completed(napi_env env, napi_status status, void *data)
{
	struct sampling_record *record = (struct sampling_record *)data;

	if (status == napi_ok && record->message == NULL)
		resolve_with_total(env, record);
	else
		reject_with_failure(env, record->deferred, record->message != NULL ? record->message : sampling_interrupted);
	napi_delete_async_work(env, record->work);
	free(record);
}

// Arguments are not read: any call measures the same thing.
static napi_value
observe(napi_env env, napi_callback_info)
{
	struct sampling_record *record = (struct sampling_record *)calloc(1, sizeof *record);
	napi_value promise = NULL, name = NULL;

	if (record == NULL)
		return throw_failure(env, allocation_failed);
	record->own_process_id = getpid();
	// Without a promise there is nothing to settle, and the caller would
	// receive undefined as if a sample were under way.
	if (napi_create_promise(env, &record->deferred, &promise) != napi_ok) {
		free(record);
		return throw_failure(env, creation_failed);
	}
	napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name);
	if (napi_create_async_work(env, NULL, name, sample, completed, record, &record->work) != napi_ok) {
		free(record);
		return throw_failure(env, creation_failed);
	}
	if (napi_queue_async_work(env, record->work) != napi_ok) {
		napi_delete_async_work(env, record->work);
		free(record);
		return throw_failure(env, queueing_failed);
	}
	return promise;
}

const napi_property_descriptor application_memory_function = FUNCTION_ENTRY("applicationMemory", observe);
