// Validation of signed code, in the order a Mac does it: each slice's
// signature, special slots, page hashes and requirement; the resource seal
// once, parsed only after every slice bound its bytes; then the strict
// structure checks. Nested code goes through the same path, opened beneath
// its parent so that no link can move it elsewhere. Every entry read on
// the way is recorded, and before the verdict each must still be at its
// name: the checks hold what they read open, so an exchange mid-check
// would otherwise leave them judging a detached copy.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certificates.h"
#include "code_layout.h"
#include "code_signature.h"
#include "code_validation.h"
#include "digest.h"
#include "file_access.h"
#include "macho_file.h"
#include "resource_seal.h"

enum {
	MAXIMUM_NESTING = 8,
	MAGIC_ENTITLEMENTS = 0xFADE7171,
	BLOB_HEADER = 8,
};

/* Where code is: already open (layout), path beneath directory, or, with
 * version set, that version of the framework open at directory. location
 * is its root's path from the outermost code's root ("" for that one) as
 * reports name it, root_path the same through the entries' own names. */
struct code_place {
	const struct code_layout *layout;
	int directory;
	const char *path;
	const char *version;
	const char *location;
	const char *root_path;
};

/* What one validation shares with the nested ones below it. */
struct validation_scope {
	SecCSFlags flags;
	struct resource_problem *problem;
	struct relied_parts *relied;   /* every entry used, beneath the outermost root */
};

struct validation {
	const struct validation_scope *scope;
	int depth;
	const struct requirement_node *requirement;
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
	const struct code_layout *layout;
	struct code_layout opened;     /* nested code: opened by this validation */
	char *location;
	char *root_path;               /* the code's root beneath the outermost one */
	char *base_path;               /* its base the same way */
	struct byte_source source;
	struct macho_file file;
	int primary;
	int types[HASH_TYPE_LIMIT];
	int best_type;
	OSStatus version_status;
	struct signed_values *values;  /* the outermost code's, when asked for */
};

static OSStatus validate_at(const struct code_place *place, const struct validation_scope *scope, int depth,
    const struct requirement_node *requirement, const struct code_target *target, struct signed_values *values);

/* "a/b" from a and b, either of which may be empty; NULL when too long. */
static char *
joined_path(const char *a, const char *b)
{
	char *path = (char *)malloc(PATH_MAX);
	int written;
	if (path == NULL)
		return NULL;
	written = snprintf(path, PATH_MAX, "%s%s%s", a, a[0] != '\0' && b[0] != '\0' ? "/" : "", b);
	if (written < 0 || written >= PATH_MAX) {
		free(path);
		return NULL;
	}
	return path;
}

static CFDictionaryRef
signed_entitlements(const struct embedded_signature *signature)
{
	const struct code_directory *best = &signature->directories[signature->best];
	const struct blob_range *blob = &signature->components[SPECIAL_SLOT_ENTITLEMENTS];
	CFTypeRef list;
	// Only entitlements bound by a present slot were checked; others are
	// not the signer's word.
	if (!signature_slot_present(best, SPECIAL_SLOT_ENTITLEMENTS) || blob->bytes == NULL ||
	    blob->length <= BLOB_HEADER || read_big32(blob->bytes) != MAGIC_ENTITLEMENTS)
		return NULL;
	list = CFPropertyListCreateWithBytes(blob->bytes + BLOB_HEADER, blob->length - BLOB_HEADER);
	if (list != NULL && CFGetTypeID(list) != CFDictionaryGetTypeID()) {
		CFRelease(list);
		return NULL;
	}
	return (CFDictionaryRef)list;
}

static int
requirement_holds(const struct validation *v, const struct embedded_signature *signature,
    const struct certificate_chain *chain)
{
	const struct code_directory *best = &signature->directories[signature->best];
	struct requirement_context context;
	int result;
	if (v->requirement == NULL)
		return 1;
	memset(&context, 0, sizeof context);
	context.identifier = best->identifier;
	context.cdhash = best->cdhash;
	context.info = signature_slot_present(best, SPECIAL_SLOT_INFO) ? v->layout->info : NULL;
	context.entitlements = signed_entitlements(signature);
	context.chain = chain;
	context.platform = best->platform;
	result = requirement_satisfied(v->requirement, &context);
	if (context.entitlements != NULL)
		CFRelease(context.entitlements);
	return result;
}

/* Ad-hoc code carries no CMS (or an empty wrapper); anything else must
 * have a signature that verifies over the primary code directory. */
static OSStatus
check_cms(const struct validation *v, const struct embedded_signature *signature, struct certificate_chain **chain)
{
	const struct code_directory *best = &signature->directories[signature->best];
	struct code_directory_bytes directories[SIGNATURE_MAXIMUM_DIRECTORIES];
	struct signature_subject subject;
	*chain = NULL;
	if (best->flags & CD_FLAG_ADHOC)
		return signature->has_cms && signature->cms.length > 0 ? errSecCSSignatureInvalid : errSecSuccess;
	if (!signature->has_cms || signature->cms.length == 0)
		return errSecCSUnsigned;
	for (unsigned i = 0; i < signature->count; i++) {
		directories[i].bytes = signature->directories[i].blob.bytes;
		directories[i].length = signature->directories[i].blob.length;
		directories[i].hash_type = signature->directories[i].hash_type;
	}
	memset(&subject, 0, sizeof subject);
	subject.directories = directories;
	subject.count = signature->count;
	subject.primary = signature->primary;
	subject.best = signature->best;
	subject.team_identifier = best->team;
	subject.flags = v->scope->flags;
	return verify_code_signature(signature->cms.bytes, signature->cms.length, &subject, chain) ?
	    errSecSuccess : errSecCSSignatureFailed;
}

/* A bundle's Info.plist and seal are bound to the code by slots -1 and -3;
 * a bundle whose signature leaves them out would have nothing sealed. */
static int
bundle_slots_bound(const struct validation *v, const struct embedded_signature *signature)
{
	const struct code_directory *best = &signature->directories[signature->best];
	if (v->layout->kind == CODE_FILE)
		return 1;
	return signature_slot_present(best, SPECIAL_SLOT_INFO) && signature_slot_present(best, SPECIAL_SLOT_RESOURCES);
}

static void
external_parts(const struct code_layout *layout, struct external_components *external)
{
	memset(external, 0, sizeof *external);
	external->info.bytes = layout->info_bytes;
	external->info.length = (uint32_t)layout->info_length;
	external->resources.bytes = layout->resources_bytes;
	external->resources.length = (uint32_t)layout->resources_length;
}

/* 1 when directory binds special slot n to something other than part. */
static int
slot_differs(const struct code_directory *directory, unsigned n, const struct blob_range *part)
{
	unsigned char digest[DIGEST_MAXIMUM_SIZE];
	if (!signature_slot_present(directory, n))
		return 0;
	if (part->bytes == NULL || !digest_bytes(directory->hash_type, part->bytes, part->length, digest))
		return 1;
	return memcmp(signature_slot_hash(directory, -(int64_t)n), digest, directory->hash_size) != 0;
}

/* Which bound file made the special slots fail, so that the report can
 * name it: the Info.plist, the seal, or (neither) the signature itself. */
static OSStatus
special_slot_failure(const struct validation *v, const struct embedded_signature *signature,
    const struct external_components *external)
{
	for (unsigned i = 0; i < signature->count; i++)
		if (slot_differs(&signature->directories[i], SPECIAL_SLOT_INFO, &external->info))
			return errSecCSInfoPlistFailed;
	for (unsigned i = 0; i < signature->count; i++)
		if (slot_differs(&signature->directories[i], SPECIAL_SLOT_RESOURCES, &external->resources))
			return v->layout->resources_bytes == NULL ? errSecCSResourcesInvalid : errSecCSSignatureFailed;
	return errSecCSSignatureFailed;
}

/* The outermost code's values of its chosen slice, kept for the signing
 * information so that it tells what was validated, not a second reading. */
static OSStatus
keep_values(const struct validation *v, const struct embedded_signature *signature)
{
	const struct code_directory *best = &signature->directories[signature->best];
	struct signed_values *values = v->values;
	values->identifier = CFStringCreateWithCString(NULL, best->identifier, kCFStringEncodingUTF8);
	values->unique = CFDataCreate(NULL, best->cdhash, CDHASH_SIZE);
	if (best->team != NULL)
		values->team = CFStringCreateWithCString(NULL, best->team, kCFStringEncodingUTF8);
	if (v->layout->info != NULL && signature_slot_present(best, SPECIAL_SLOT_INFO))
		values->info = (CFDictionaryRef)CFRetain(v->layout->info);
	// Every slice is validated with all architectures asked for, else the
	// chosen one alone.
	values->slice_count = 0;
	for (unsigned i = 0; i < v->file.count; i++)
		if ((v->scope->flags & kSecCSCheckAllArchitectures) || (int)i == v->primary)
			values->cputypes[values->slice_count++] = v->file.slices[i].cputype;
	if (values->identifier == NULL || values->unique == NULL || (best->team != NULL && values->team == NULL))
		return errSecAllocate;
	return errSecSuccess;
}

static OSStatus
validate_slice(struct validation *v, unsigned index, const char **team)
{
	const struct macho_slice *slice = &v->file.slices[index];
	SecCSFlags flags = v->scope->flags;
	struct embedded_signature signature;
	struct external_components external;
	struct certificate_chain *chain = NULL;
	struct hash_crew *crew = NULL;
	OSStatus status = errSecCSSignatureFailed;
	const char *slice_team;

	if (!(flags & kSecCSDoNotValidateExecutable))
		crew = signature_pages_crew(slice);
	if (!signature_read(&v->source, slice, &signature)) {
		status = slice->has_signature ? errSecCSSignatureInvalid : errSecCSUnsigned;
		goto done;
	}
	external_parts(v->layout, &external);
	if (!signature_special_slots_valid(&signature, &external)) {
		status = special_slot_failure(v, &signature, &external);
		goto done;
	}
	if (!bundle_slots_bound(v, &signature))
		goto done;
	if (!(flags & kSecCSDoNotValidateExecutable)) {
		struct hash_crew *taken = crew;
		crew = NULL;
		if (!signature_pages_valid_on(&v->source, slice, &signature, (flags & kSecCSStrictValidate) != 0, taken)) {
			status = errSecCSSignatureFailed;
			goto done;
		}
	}
	status = check_cms(v, &signature, &chain);
	if (status != errSecSuccess)
		goto done;
	status = errSecCSReqFailed;
	if (!requirement_holds(v, &signature, chain))
		goto done;
	// Slices signed by different teams would let one team's code pass
	// under the other's name.
	status = errSecCSSignatureInvalid;
	slice_team = signature.directories[signature.best].team;
	if (index != (unsigned)v->primary &&
	    ((*team == NULL) != (slice_team == NULL) || (*team != NULL && strcmp(*team, slice_team) != 0)))
		goto done;
	status = errSecSuccess;
	if ((int)index == v->primary) {
		*team = slice_team == NULL ? NULL : strdup(slice_team);
		for (unsigned i = 0; i < signature.count; i++)
			v->types[signature.directories[i].hash_type] = 1;
		v->best_type = signature.directories[signature.best].hash_type;
		if (slice_team != NULL && *team == NULL)
			status = errSecAllocate;
		if (status == errSecSuccess && v->values != NULL)
			status = keep_values(v, &signature);
	}
done:
	hash_crew_end(crew);
	certificate_chain_free(chain);
	signature_free(&signature);
	return status;
}

static OSStatus
validate_slices(struct validation *v)
{
	const char *team = NULL;
	OSStatus status = validate_slice(v, (unsigned)v->primary, &team);
	for (unsigned i = 0; status == errSecSuccess && i < v->file.count; i++) {
		if ((int)i == v->primary || !(v->scope->flags & kSecCSCheckAllArchitectures))
			continue;
		status = validate_slice(v, i, &team);
	}
	free((void *)team);
	return status;
}

/* Nested code is checked with the same flags; whatever fails in it, its
 * container reports the nested code as bad. */
static int
validate_nested(void *context, int base, const char *relative, const struct requirement_node *requirement)
{
	const struct validation *v = (const struct validation *)context;
	char *base_location = joined_path(v->location, v->layout->kind == CODE_APP ? "Contents" : "");
	char *location = base_location == NULL ? NULL : joined_path(base_location, relative);
	char *root_path = joined_path(v->base_path, relative);
	struct code_place place = { NULL, base, relative, NULL, location, root_path };
	int ok = location != NULL && root_path != NULL &&
	    validate_at(&place, v->scope, v->depth + 1, requirement, NULL, NULL) == errSecSuccess;
	free(base_location);
	free(location);
	free(root_path);
	return ok;
}

/* A framework's other versions are loadable too (a client linked against
 * Versions/A loads it whatever Current says), so each must be valid code
 * that meets the same requirement, not merely be present. */
static int
validate_version(void *context, const char *version)
{
	struct validation *v = (struct validation *)context;
	char *versions = joined_path(v->location, "Versions");
	char *location = versions == NULL ? NULL : joined_path(versions, version);
	struct code_place place = { NULL, v->layout->root, NULL, version, location, v->root_path };
	v->version_status = location == NULL ? errSecAllocate :
	    validate_at(&place, v->scope, v->depth + 1, v->requirement, NULL, NULL);
	free(versions);
	free(location);
	return v->version_status == errSecSuccess;
}

static OSStatus
validate_other_versions(struct validation *v)
{
	if (v->layout->kind != CODE_FRAMEWORK || v->layout->other_version)
		return errSecSuccess;
	v->version_status = errSecSuccess;
	if (code_layout_each_other_version(v->layout, validate_version, v))
		return errSecSuccess;
	return v->version_status != errSecSuccess ? v->version_status : errSecCSBadFrameworkVersion;
}

/* The seal's bytes were bound by every slice's signature before this: only
 * now are they parsed. */
static OSStatus
check_seal(const struct code_layout *layout, const struct seal_check *check)
{
	return resource_seal_check_bytes(layout->resources_bytes, layout->resources_length, check);
}

static OSStatus
validate_resources(struct validation *v)
{
	struct seal_check check;
	char *base_location;
	OSStatus status;
	if (v->layout->kind == CODE_FILE || (v->scope->flags & kSecCSDoNotValidateResources))
		return errSecSuccess;
	if (v->layout->resources_bytes == NULL)
		return errSecCSResourcesInvalid;
	base_location = joined_path(v->location, v->layout->kind == CODE_APP ? "Contents" : "");
	if (base_location != NULL && v->layout->kind == CODE_FRAMEWORK) {
		char *version = joined_path("Versions", v->layout->other_version ? v->layout->version : "Current");
		char *full = version == NULL ? NULL : joined_path(base_location, version);
		free(version);
		free(base_location);
		base_location = full;
	}
	if (base_location == NULL)
		return errSecAllocate;
	memset(&check, 0, sizeof check);
	check.root = v->layout->root;
	check.base = v->layout->base;
	check.base_from_root = v->layout->base_path;
	check.base_path = v->base_path;
	check.relied = v->scope->relied;
	check.location = base_location;
	check.main_executable = v->layout->executable;
	memcpy(check.types, v->types, sizeof check.types);
	check.best_type = v->best_type;
	check.strict = (v->scope->flags & kSecCSStrictValidate) != 0;
	check.restrict_symlinks = check.strict && (v->scope->flags & kSecCSRestrictSymlinks) != 0;
	check.validate_nested = validate_nested;
	check.context = v;
	check.problem = v->scope->problem;
	status = check_seal(v->layout, &check);
	free(base_location);
	return status;
}

static OSStatus
open_code(struct validation *v, const struct code_place *place)
{
	struct stat status;
	if (place->layout != NULL) {
		v->layout = place->layout;
	} else {
		int opened = place->version != NULL ?
		    code_layout_open_version(place->directory, place->version, &v->opened) :
		    code_layout_open(place->directory, place->path, &v->opened);
		v->layout = &v->opened;
		if (!opened)
			return v->opened.status;
	}
	if (v->layout->status != errSecSuccess)
		return v->layout->status;
	v->base_path = joined_path(v->root_path, v->layout->base_path);
	if (v->base_path == NULL)
		return errSecAllocate;
	if (v->scope->relied != NULL) {
		relied_parts_add_open(v->scope->relied, v->root_path, "", v->layout->root);
		relied_parts_add_all(v->scope->relied, v->root_path, &v->layout->parts);
	}
	if (fstat(v->layout->executable_fd, &status) != 0 || !S_ISREG(status.st_mode))
		return errSecCSBadMainExecutable;
	v->source.fd = v->layout->executable_fd;
	v->source.size = (uint64_t)status.st_size;
	if (!macho_file_read(&v->source, &v->file))
		return errSecCSBadMainExecutable;
	v->primary = v->has_architecture ? macho_find_slice(&v->file, v->cputype, v->cpusubtype) :
	    macho_default_slice(&v->file);
	return v->primary < 0 ? errSecCSBadMainExecutable : errSecSuccess;
}

static void
note_nested_failure(const struct validation *v)
{
	struct resource_problem *problem = v->scope->problem;
	if (problem == NULL || problem->what != NULL || v->depth == 0 || v->location[0] == '\0')
		return;
	problem->what = "nested code invalid";
	snprintf(problem->path, sizeof problem->path, "%s", v->location);
}

static OSStatus
validate_at(const struct code_place *place, const struct validation_scope *scope, int depth,
    const struct requirement_node *requirement, const struct code_target *target, struct signed_values *values)
{
	SecCSFlags flags = scope->flags;
	struct validation *v;
	OSStatus status;
	if (depth > (int)MAXIMUM_NESTING)
		return errSecCSBadNestedCode;
	v = (struct validation *)calloc(1, sizeof *v);
	if (v == NULL)
		return errSecAllocate;
	code_layout_init(&v->opened);
	v->scope = scope;
	v->depth = depth;
	v->requirement = requirement;
	v->values = values;
	v->location = joined_path(place->location, "");
	v->root_path = joined_path(place->root_path, "");
	if (target != NULL) {
		v->has_architecture = target->has_architecture;
		v->cputype = target->cputype;
		v->cpusubtype = target->cpusubtype;
	}
	status = v->location == NULL || v->root_path == NULL ? errSecAllocate : open_code(v, place);
	if (status == errSecSuccess)
		status = validate_slices(v);
	if (status == errSecSuccess)
		status = validate_resources(v);
	if (status == errSecSuccess && (flags & kSecCSStrictValidate))
		status = code_layout_strict(v->layout);
	if (status == errSecSuccess && (flags & kSecCSStrictValidate))
		status = validate_other_versions(v);
	if (status != errSecSuccess)
		note_nested_failure(v);
	code_layout_close(&v->opened);
	free(v->location);
	free(v->root_path);
	free(v->base_path);
	free(v);
	return status;
}

/* Every entry the verdict relied on is still at its name beneath the
 * pinned root: the code that passed is the code a reader of those names
 * finds. */
static OSStatus
parts_in_place(const struct relied_parts *relied, int root, struct resource_problem *problem)
{
	char moved[PATH_MAX];
	if (relied_parts_in_place(relied, root, moved, sizeof moved))
		return errSecSuccess;
	if (problem != NULL && problem->what == NULL) {
		problem->what = "entry replaced";
		snprintf(problem->path, sizeof problem->path, "%s", moved);
	}
	return errSecCSStaticCodeChanged;
}

OSStatus
validate_code(const struct code_target *target, SecCSFlags flags, const struct requirement_node *requirement,
    struct signed_values *values, struct resource_problem *problem)
{
	struct relied_parts relied;
	struct validation_scope scope = { flags, problem, &relied };
	struct code_place place = { target->layout, -1, NULL, NULL, "", "" };
	struct signed_values kept;
	OSStatus status;
	memset(&kept, 0, sizeof kept);
	relied_parts_init(&relied);
	if (problem != NULL)
		memset(problem, 0, sizeof *problem);
	status = validate_at(&place, &scope, 0, requirement, target, values == NULL ? NULL : &kept);
	if (status == errSecSuccess)
		status = parts_in_place(&relied, target->layout->root, problem);
	relied_parts_free(&relied);
	if (status != errSecSuccess || values == NULL) {
		signed_values_clear(&kept);
		return status;
	}
	signed_values_clear(values);
	*values = kept;
	return errSecSuccess;
}

void
signed_values_clear(struct signed_values *values)
{
	CFTypeRef made[] = { values->identifier, values->info, values->unique, values->team };
	for (size_t i = 0; i < sizeof made / sizeof made[0]; i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	memset(values, 0, sizeof *values);
}

/* Signing information */

static int
append_pair(const void **keys, const void **values, CFIndex *count, CFStringRef key, CFTypeRef value)
{
	if (value == NULL)
		return 0;
	keys[*count] = key;
	values[*count] = value;
	(*count)++;
	return 1;
}

/* Absolute when the code was named by a path; made from a descriptor, the
 * code has no path, and the URL is relative to the root it was given. */
static CFURLRef
main_executable_url(const struct code_target *target)
{
	const struct code_layout *layout = target->layout;
	char path[PATH_MAX * 2];
	int written;
	if (layout->kind == CODE_FILE)
		written = target->path == NULL ? -1 : snprintf(path, sizeof path, "%s", target->path);
	else if (target->path == NULL)
		written = snprintf(path, sizeof path, "%s", layout->executable_from_root);
	else
		written = snprintf(path, sizeof path, "%s/%s", target->path, layout->executable_from_root);
	if (written < 0 || (size_t)written >= sizeof path)
		return NULL;
	return CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)path, (CFIndex)strlen(path), 0);
}

/* Identifier, sealed Info.plist and cdhash of the chosen slice, read
 * without validation; the Info.plist only when the code directory binds
 * it and it matches. */
static OSStatus
unvalidated_values(const struct code_target *target, struct signed_values *values)
{
	const struct code_layout *layout = target->layout;
	struct validation_scope scope = { kSecCSDefaultFlags, NULL, NULL };
	struct code_place place = { layout, -1, NULL, NULL, "", "" };
	struct embedded_signature signature;
	struct external_components external;
	struct validation *v = (struct validation *)calloc(1, sizeof *v);
	OSStatus status;
	if (v == NULL)
		return errSecAllocate;
	code_layout_init(&v->opened);
	v->scope = &scope;
	v->has_architecture = target->has_architecture;
	v->cputype = target->cputype;
	v->cpusubtype = target->cpusubtype;
	v->values = values;
	v->root_path = joined_path("", "");
	memset(&signature, 0, sizeof signature);
	status = v->root_path == NULL ? errSecAllocate : open_code(v, &place);
	if (status == errSecSuccess && signature_read(&v->source, &v->file.slices[v->primary], &signature)) {
		external_parts(layout, &external);
		keep_values(v, &signature);
		if (values->info != NULL && !signature_special_slots_valid(&signature, &external)) {
			CFRelease(values->info);
			values->info = NULL;
		}
	}
	signature_free(&signature);
	free(v->root_path);
	free(v->base_path);
	free(v);
	return status;
}

OSStatus
copy_signing_information(const struct code_target *target, const struct signed_values *validated,
    CFDictionaryRef *information)
{
	const void *keys[5], *values[5];
	struct signed_values read;
	const struct signed_values *chosen = validated;
	CFURLRef executable;
	CFIndex count = 0;
	memset(&read, 0, sizeof read);
	if (target->layout->status != errSecSuccess)
		return target->layout->status;
	if (chosen == NULL) {
		OSStatus status = unvalidated_values(target, &read);
		if (status != errSecSuccess) {
			signed_values_clear(&read);
			return status;
		}
		chosen = &read;
	}
	executable = main_executable_url(target);
	append_pair(keys, values, &count, kSecCodeInfoMainExecutable, executable);
	append_pair(keys, values, &count, kSecCodeInfoIdentifier, chosen->identifier);
	append_pair(keys, values, &count, kSecCodeInfoPList, chosen->info);
	append_pair(keys, values, &count, kSecCodeInfoUnique, chosen->unique);
	append_pair(keys, values, &count, kSecCodeInfoTeamIdentifier, chosen->team);
	*information = CFDictionaryCreate(NULL, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
	    &kCFTypeDictionaryValueCallBacks);
	if (executable != NULL)
		CFRelease(executable);
	signed_values_clear(&read);
	return *information == NULL ? errSecAllocate : errSecSuccess;
}
