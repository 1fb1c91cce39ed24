// The digest add-on: an incremental SHA-256 whose updates run on a worker
// thread of the runtime. A download hashes each batch there while the
// thread pool writes it, and the JavaScript thread, which also reads and
// decrypts the transfer, never spends its time hashing. createSha256 makes
// a digest handle; updateSha256 hashes an array of Buffers, in their order,
// after every earlier update of the handle; finishSha256 gives the digest
// in hexadecimal. A handle that refused or failed an update never gives a
// digest, since it would not cover every byte it was given.
#include <stdint.h>
#include <stdlib.h>

#include "CommonCrypto/CommonDigest.h"
#include "node_api_glue.h"

static const char DIGEST_FAILED[] = "The SHA-256 digest could not be computed.";
static const char RESOURCE_NAME[] = "Corvantis SHA-256 update";

// A handle of another kind, or of another add-on, fails this tag check.
static const napi_type_tag digest_tag = { 0xef84b436a0c56cabULL, 0x7207237d1e4af018ULL };

enum {
	CREATE_ARGUMENTS = 0,
	UPDATE_ARGUMENTS = 2,
	FINISH_ARGUMENTS = 1,
};

// CC_SHA256_Update takes a 32-bit length; larger Buffers go in parts.
static const size_t LARGEST_PART = (size_t)1 << 30;

// busy while an update is queued or running: only its worker touches the
// context then. failed once an update was refused or failed; finished once
// the context is closed.
struct digest_record {
	CC_SHA256_CTX context;
	int busy;
	int failed;
	int finished;
};

struct piece {
	const unsigned char *data;
	size_t length;
};

// Belongs to the asynchronous work from queueing until completed frees it.
// The references keep the handle and the Buffers alive while a worker
// thread reads them; the worker writes only hashed.
struct update_work {
	napi_async_work work;
	napi_deferred deferred;
	napi_ref handle;
	napi_ref buffers;
	struct digest_record *record;
	size_t count;
	int hashed;
	struct piece pieces[];
};

static void
finalize_digest(napi_env, void *data, void *)
{
	struct digest_record *record = (struct digest_record *)data;
	unsigned char discarded[CC_SHA256_DIGEST_LENGTH];

	// A context still open holds its resource until it is finished.
	if (!record->finished)
		CC_SHA256_Final(discarded, &record->context);
	free(record);
}

static napi_value
create(napi_env env, napi_callback_info info)
{
	struct digest_record *record;
	napi_value handle;

	if (!arguments_exactly(env, info, CREATE_ARGUMENTS, NULL))
		return throw_failure(env, DIGEST_FAILED);
	record = (struct digest_record *)calloc(1, sizeof *record);
	if (record == NULL)
		return throw_failure(env, DIGEST_FAILED);
	if (!CC_SHA256_Init(&record->context)) {
		free(record);
		return throw_failure(env, DIGEST_FAILED);
	}
	if (create_handle(env, &digest_tag, record, finalize_digest, NULL, 0, &handle))
		return handle;
	finalize_digest(env, record, NULL);
	return throw_failure(env, DIGEST_FAILED);
}

static void
hash_pieces(napi_env, void *data)
{
	struct update_work *update = (struct update_work *)data;
	int ok = 1;

	for (size_t at = 0; ok && at < update->count; at++) {
		const unsigned char *bytes = update->pieces[at].data;
		size_t left = update->pieces[at].length;
		while (ok && left > 0) {
			size_t part = left < LARGEST_PART ? left : LARGEST_PART;
			ok = CC_SHA256_Update(&update->record->context, bytes, (CC_LONG)part);
			bytes += part;
			left -= part;
		}
	}
	update->hashed = ok;
}

static void
free_update(napi_env env, struct update_work *update)
{
	if (update->work != NULL)
		napi_delete_async_work(env, update->work);
	if (update->handle != NULL)
		napi_delete_reference(env, update->handle);
	if (update->buffers != NULL)
		napi_delete_reference(env, update->buffers);
	free(update);
}

static void
updated(napi_env env, napi_status status, void *data)
{
	struct update_work *update = (struct update_work *)data;
	napi_value nothing = NULL;

	update->record->busy = 0;
	if (status == napi_ok && update->hashed) {
		napi_get_undefined(env, &nothing);
		napi_resolve_deferred(env, update->deferred, nothing);
	} else {
		update->record->failed = 1;
		reject_with_failure(env, update->deferred, DIGEST_FAILED);
	}
	free_update(env, update);
}

// The array's Buffers as pieces, and a private array of them that JavaScript
// cannot change while the worker reads them.
static struct update_work *
collect_pieces(napi_env env, napi_value array)
{
	struct update_work *update;
	napi_value kept;
	bool is_array = false;
	uint32_t count = 0;

	if (napi_is_array(env, array, &is_array) != napi_ok || !is_array ||
	    napi_get_array_length(env, array, &count) != napi_ok)
		return NULL;
	update = (struct update_work *)calloc(1, sizeof *update + count * sizeof update->pieces[0]);
	if (update == NULL)
		return NULL;
	if (napi_create_array_with_length(env, count, &kept) != napi_ok)
		return free_update(env, update), (struct update_work *)NULL;
	for (uint32_t at = 0; at < count; at++) {
		napi_value element;
		void *data = NULL;
		if (napi_get_element(env, array, at, &element) != napi_ok ||
		    !buffer_argument(env, element, &data, &update->pieces[at].length) ||
		    napi_set_element(env, kept, at, element) != napi_ok)
			return free_update(env, update), (struct update_work *)NULL;
		update->pieces[at].data = (const unsigned char *)data;
	}
	update->count = count;
	if (napi_create_reference(env, kept, 1, &update->buffers) != napi_ok)
		return free_update(env, update), (struct update_work *)NULL;
	return update;
}

// The promise is made first: once it exists it is settled, here when the
// work cannot be queued, and otherwise by the completion.
static napi_value
queue_update(napi_env env, struct update_work *update, napi_value handle)
{
	napi_value name, promise;

	if (napi_create_promise(env, &update->deferred, &promise) != napi_ok)
		return NULL;
	if (napi_create_reference(env, handle, 1, &update->handle) == napi_ok &&
	    napi_create_string_utf8(env, RESOURCE_NAME, NAPI_AUTO_LENGTH, &name) == napi_ok &&
	    napi_create_async_work(env, NULL, name, hash_pieces, updated, update, &update->work) == napi_ok &&
	    napi_queue_async_work(env, update->work) == napi_ok) {
		update->record->busy = 1;
		return promise;
	}
	update->record->failed = 1;
	reject_with_failure(env, update->deferred, DIGEST_FAILED);
	free_update(env, update);
	return promise;
}

// The handle among the arguments, even when their count is wrong: any
// refused call on a digest leaves it failed, since a digest after it could
// miss bytes the caller meant to hash. *counted tells the count was right.
static struct digest_record *
digest_argument(napi_env env, napi_callback_info info, size_t count, napi_value *arguments, int *counted)
{
	for (size_t at = 0; at < count; at++)
		arguments[at] = NULL;
	*counted = arguments_exactly(env, info, count, arguments);
	return (struct digest_record *)tagged_record(env, arguments[0], &digest_tag);
}

static napi_value
update(napi_env env, napi_callback_info info)
{
	napi_value arguments[UPDATE_ARGUMENTS], promise;
	struct update_work *work = NULL;
	int counted = 0;
	struct digest_record *record = digest_argument(env, info, UPDATE_ARGUMENTS, arguments, &counted);

	if (record == NULL)
		return throw_failure(env, DIGEST_FAILED);
	if (counted && !record->busy && !record->failed && !record->finished)
		work = collect_pieces(env, arguments[1]);
	if (work != NULL) {
		work->record = record;
		promise = queue_update(env, work, arguments[0]);
		if (promise != NULL)
			return promise;
		free_update(env, work);
	}
	record->failed = 1;
	return throw_failure(env, DIGEST_FAILED);
}

static napi_value
finish(napi_env env, napi_callback_info info)
{
	static const char hexadecimal[] = "0123456789abcdef";
	napi_value argument;
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];
	char text[2 * CC_SHA256_DIGEST_LENGTH + 1];
	int counted = 0;
	struct digest_record *record = digest_argument(env, info, FINISH_ARGUMENTS, &argument, &counted);

	if (record == NULL)
		return throw_failure(env, DIGEST_FAILED);
	if (!counted || record->busy || record->finished) {
		record->failed = 1;
		return throw_failure(env, DIGEST_FAILED);
	}
	record->finished = 1;
	if (!CC_SHA256_Final(digest, &record->context) || record->failed)
		return throw_failure(env, DIGEST_FAILED);
	for (size_t at = 0; at < CC_SHA256_DIGEST_LENGTH; at++) {
		text[2 * at] = hexadecimal[digest[at] >> 4];
		text[2 * at + 1] = hexadecimal[digest[at] & 0x0f];
	}
	text[2 * CC_SHA256_DIGEST_LENGTH] = '\0';
	return string_result(env, text, DIGEST_FAILED);
}

static const napi_property_descriptor digest_functions[] = {
	FUNCTION_ENTRY("createSha256", create),
	FUNCTION_ENTRY("updateSha256", update),
	FUNCTION_ENTRY("finishSha256", finish),
};

// The Node-API version entry point comes from the glue, the same for
// every add-on.
CORVANTIS_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports)
{
	define_functions(env, exports, digest_functions, COUNT_OF(digest_functions));
	return exports;
}
