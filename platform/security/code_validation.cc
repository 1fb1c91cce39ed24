// Validation of signed code, in the order a Mac does it: each slice's
// signature, special slots, page hashes and requirement; the resource seal
// once; then the strict structure checks. Nested code goes through the same
// path, opened beneath its parent so that no link can move it elsewhere.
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
#include "file_access.h"
#include "macho_file.h"
#include "resource_seal.h"

enum {
	MAXIMUM_NESTING = 8,
	MAGIC_ENTITLEMENTS = 0xFADE7171,
	BLOB_HEADER = 8,
};

/* Where code is: path beneath directory (absolute when directory is -1),
 * or, with version set, that version of the framework open at directory. */
struct code_place {
	int directory;
	const char *path;
	const char *version;
};

struct validation {
	SecCSFlags flags;
	int depth;
	const struct requirement_node *requirement;
	int has_architecture;
	int32_t cputype;
	int32_t cpusubtype;
	struct code_layout layout;
	struct byte_source source;
	struct macho_file file;
	int primary;
	int types[HASH_TYPE_LIMIT];
	int best_type;
	OSStatus version_status;
};

static OSStatus validate_at(const struct code_place *place, SecCSFlags flags, int depth,
    const struct requirement_node *requirement, const struct code_target *target);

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
	context.info = signature_slot_present(best, SPECIAL_SLOT_INFO) ? v->layout.info : NULL;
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
	subject.flags = v->flags;
	return verify_code_signature(signature->cms.bytes, signature->cms.length, &subject, chain) ?
	    errSecSuccess : errSecCSSignatureFailed;
}

/* A bundle's Info.plist and seal are bound to the code by slots -1 and -3;
 * a bundle whose signature leaves them out would have nothing sealed. */
static int
bundle_slots_bound(const struct validation *v, const struct embedded_signature *signature)
{
	const struct code_directory *best = &signature->directories[signature->best];
	if (v->layout.kind == CODE_FILE)
		return 1;
	return signature_slot_present(best, SPECIAL_SLOT_INFO) && signature_slot_present(best, SPECIAL_SLOT_RESOURCES);
}

static OSStatus
validate_slice(struct validation *v, unsigned index, const char **team)
{
	const struct macho_slice *slice = &v->file.slices[index];
	struct embedded_signature signature;
	struct external_components external;
	struct certificate_chain *chain = NULL;
	OSStatus status = errSecCSSignatureFailed;
	const char *slice_team;

	if (!signature_read(&v->source, slice, &signature)) {
		status = slice->has_signature ? errSecCSSignatureInvalid : errSecCSUnsigned;
		goto done;
	}
	memset(&external, 0, sizeof external);
	external.info.bytes = v->layout.info_bytes;
	external.info.length = (uint32_t)v->layout.info_length;
	external.resources.bytes = v->layout.resources_bytes;
	external.resources.length = (uint32_t)v->layout.resources_length;
	if (!signature_special_slots_valid(&signature, &external) || !bundle_slots_bound(v, &signature))
		goto done;
	if (!(v->flags & kSecCSDoNotValidateExecutable) &&
	    !signature_pages_valid(&v->source, slice, &signature, (v->flags & kSecCSStrictValidate) != 0)) {
		status = errSecCSSignatureFailed;
		goto done;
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
	}
done:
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
		if ((int)i == v->primary || !(v->flags & kSecCSCheckAllArchitectures))
			continue;
		status = validate_slice(v, i, &team);
	}
	free((void *)team);
	return status;
}

static int
validate_nested(void *context, int base, const char *relative, const struct requirement_node *requirement)
{
	const struct validation *v = (const struct validation *)context;
	struct code_place place = { base, relative, NULL };
	return validate_at(&place, v->flags, v->depth + 1, requirement, NULL) == errSecSuccess;
}

/* A framework's other versions are loadable too (a client linked against
 * Versions/A loads it whatever Current says), so each must be valid code
 * that meets the same requirement, not merely be present. */
static int
validate_version(void *context, const char *version)
{
	struct validation *v = (struct validation *)context;
	struct code_place place = { v->layout.root, NULL, version };
	v->version_status = validate_at(&place, v->flags, v->depth + 1, v->requirement, NULL);
	return v->version_status == errSecSuccess;
}

static OSStatus
validate_other_versions(struct validation *v)
{
	if (v->layout.kind != CODE_FRAMEWORK || v->layout.other_version)
		return errSecSuccess;
	v->version_status = errSecSuccess;
	if (code_layout_each_other_version(&v->layout, validate_version, v))
		return errSecSuccess;
	return v->version_status != errSecSuccess ? v->version_status : errSecCSUnsealedAppRoot;
}

static OSStatus
validate_resources(struct validation *v)
{
	struct seal_check check;
	if (v->layout.kind == CODE_FILE || (v->flags & kSecCSDoNotValidateResources))
		return errSecSuccess;
	if (v->layout.resources == NULL)
		return errSecCSResourcesInvalid;
	memset(&check, 0, sizeof check);
	check.base = v->layout.base;
	check.main_executable = v->layout.executable;
	memcpy(check.types, v->types, sizeof check.types);
	check.best_type = v->best_type;
	check.strict = (v->flags & kSecCSStrictValidate) != 0;
	check.validate_nested = validate_nested;
	check.context = v;
	return resource_seal_valid(v->layout.resources, &check) ? errSecSuccess : errSecCSResourcesInvalid;
}

static OSStatus
open_code(struct validation *v, const struct code_place *place)
{
	struct stat status;
	int opened = place->version != NULL ? code_layout_open_version(place->directory, place->version, &v->layout) :
	    code_layout_open(place->directory, place->path, &v->layout);
	if (!opened)
		return errSecCSBadBundleFormat;
	if (fstat(v->layout.executable_fd, &status) != 0 || !S_ISREG(status.st_mode))
		return errSecCSBadMainExecutable;
	v->source.fd = v->layout.executable_fd;
	v->source.size = (uint64_t)status.st_size;
	if (!macho_file_read(&v->source, &v->file))
		return errSecCSBadMainExecutable;
	v->primary = v->has_architecture ? macho_find_slice(&v->file, v->cputype, v->cpusubtype) :
	    macho_default_slice(&v->file);
	return v->primary < 0 ? errSecCSBadMainExecutable : errSecSuccess;
}

static OSStatus
validate_at(const struct code_place *place, SecCSFlags flags, int depth, const struct requirement_node *requirement,
    const struct code_target *target)
{
	struct validation *v;
	OSStatus status;
	if (depth > (int)MAXIMUM_NESTING)
		return errSecCSBadNestedCode;
	v = (struct validation *)calloc(1, sizeof *v);
	if (v == NULL)
		return errSecAllocate;
	v->flags = flags;
	v->depth = depth;
	v->requirement = requirement;
	if (target != NULL) {
		v->has_architecture = target->has_architecture;
		v->cputype = target->cputype;
		v->cpusubtype = target->cpusubtype;
	}
	status = open_code(v, place);
	if (status == errSecSuccess)
		status = validate_slices(v);
	if (status == errSecSuccess)
		status = validate_resources(v);
	if (status == errSecSuccess && (flags & kSecCSStrictValidate) && !code_layout_strict(&v->layout))
		status = errSecCSUnsealedAppRoot;
	if (status == errSecSuccess && (flags & kSecCSStrictValidate))
		status = validate_other_versions(v);
	code_layout_close(&v->layout);
	free(v);
	return status;
}

OSStatus
validate_code(const struct code_target *target, SecCSFlags flags, const struct requirement_node *requirement)
{
	struct code_place place = { -1, target->path, NULL };
	return validate_at(&place, flags, 0, requirement, target);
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

static CFURLRef
main_executable_url(const struct code_target *target, const struct code_layout *layout)
{
	char path[PATH_MAX * 2];
	if (layout->kind == CODE_FILE)
		snprintf(path, sizeof path, "%s", target->path);
	else
		snprintf(path, sizeof path, "%s/%s", target->path, layout->executable_from_root);
	return CFURLCreateFromFileSystemRepresentation(NULL, (const uint8_t *)path, (CFIndex)strlen(path), 0);
}

/* Identifier, sealed Info.plist and cdhash of the chosen slice; nothing
 * is validated beyond the Info.plist's binding to the code directory. */
static void
signed_values(struct validation *v, CFTypeRef *identifier, CFTypeRef *info, CFTypeRef *unique,
    CFTypeRef *team)
{
	struct embedded_signature signature;
	struct external_components external;
	const struct code_directory *best;
	memset(&external, 0, sizeof external);
	if (!signature_read(&v->source, &v->file.slices[v->primary], &signature)) {
		signature_free(&signature);
		return;
	}
	best = &signature.directories[signature.best];
	*identifier = CFStringCreateWithCString(NULL, best->identifier, kCFStringEncodingUTF8);
	*unique = CFDataCreate(NULL, best->cdhash, CDHASH_SIZE);
	if (best->team != NULL)
		*team = CFStringCreateWithCString(NULL, best->team, kCFStringEncodingUTF8);
	external.info.bytes = v->layout.info_bytes;
	external.info.length = (uint32_t)v->layout.info_length;
	external.resources.bytes = v->layout.resources_bytes;
	external.resources.length = (uint32_t)v->layout.resources_length;
	if (v->layout.info != NULL && signature_slot_present(best, SPECIAL_SLOT_INFO) &&
	    signature_special_slots_valid(&signature, &external))
		*info = CFRetain(v->layout.info);
	signature_free(&signature);
}

OSStatus
copy_signing_information(const struct code_target *target, CFDictionaryRef *information)
{
	const void *keys[5], *values[5];
	CFTypeRef identifier = NULL, info = NULL, unique = NULL, executable = NULL, team = NULL;
	struct validation *v = (struct validation *)calloc(1, sizeof *v);
	struct code_place place = { -1, target->path, NULL };
	CFIndex count = 0;
	OSStatus status;
	if (v == NULL)
		return errSecAllocate;
	v->has_architecture = target->has_architecture;
	v->cputype = target->cputype;
	v->cpusubtype = target->cpusubtype;
	status = open_code(v, &place);
	if (status == errSecSuccess) {
		signed_values(v, &identifier, &info, &unique, &team);
		executable = main_executable_url(target, &v->layout);
		append_pair(keys, values, &count, kSecCodeInfoMainExecutable, executable);
		append_pair(keys, values, &count, kSecCodeInfoIdentifier, identifier);
		append_pair(keys, values, &count, kSecCodeInfoPList, info);
		append_pair(keys, values, &count, kSecCodeInfoUnique, unique);
		append_pair(keys, values, &count, kSecCodeInfoTeamIdentifier, team);
		*information = CFDictionaryCreate(NULL, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
		    &kCFTypeDictionaryValueCallBacks);
		status = *information == NULL ? errSecAllocate : errSecSuccess;
	}
	CFTypeRef made[] = { identifier, info, unique, executable, team };
	for (size_t i = 0; i < sizeof made / sizeof made[0]; i++)
		if (made[i] != NULL)
			CFRelease(made[i]);
	code_layout_close(&v->layout);
	free(v);
	return status;
}
