// The resource seal. The walk looks at what is on disk without following
// links and compares every entry with the seal: what the seal lists must be
// there unless optional, what is there must be sealed unless a rule omits
// it, and every sealed file is hashed with each code directory's type. The
// walk itself runs in one thread; the files it meets are queued and hashed
// on the hash pool, and the queue is settled before anything else can fail
// or nested code is checked, so that the first failure in walk order is
// the one reported.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file_access.h"
#include "resource_seal.h"
#include "seal_reader.h"
#include "sealed_files.h"

/* Keys looked up by runtime name; interned like CFSTR. */
#define CFSTR_LOCAL(text) __CFStringMakeConstantString(text)

enum {
	MAXIMUM_DEPTH = 64,
	MAXIMUM_RULES = 256,
	DEFAULT_WEIGHT = 1,
	MACHO_MAGIC_BYTES = 4,
	MAXIMUM_LINK_HOPS = 32,
};

/* Where an absolute sealed link may lead when links are restricted: the
 * system's own locations, which the bundle's signer does not control any
 * less than the system does. Anything else (/etc, /usr/local, /tmp, a
 * user's home) could be changed under the signed bundle. */
static const char *const system_locations[] = { "/System/", "/Library/" };

/* The only omissions a strict seal may have: anything else could leave
 * code or content unsealed while the bundle still validates. */
static const char *const permitted_omissions[] = {
	"^(.*/)?\\.DS_Store$",
	"^Info\\.plist$",
	"^PkgInfo$",
	"^Resources/.*\\.lproj/locversion.plist$",
};

static const char *const root_exclusions[] = { "_CodeSignature", "CodeResources", "_MASReceipt" };

struct rule {
	regex_t pattern;
	long weight;
	int omit;
	int nested;
};

struct seal_walk {
	const struct seal_check *check;
	OSStatus status;
	struct rule *rules;
	size_t rule_count;
	struct resource_seal *seal;
	struct sealed_file_queue *queue;
};

/* Records why the walk failed and, for the report, the first path that
 * differs; 0 so that callers can return it. */
static int
record_failure(struct seal_walk *walk, OSStatus status, const char *what, const char *path)
{
	struct resource_problem *problem = walk->check->problem;
	if (walk->status == errSecSuccess)
		walk->status = status;
	if (problem != NULL && problem->what == NULL && what != NULL) {
		problem->what = what;
		snprintf(problem->path, sizeof problem->path, "%s%s%s", walk->check->location,
		    walk->check->location[0] != '\0' ? "/" : "", path);
	}
	return 0;
}

/* Hashes the files queued so far: they come before anything the walk
 * meets later. 0 (recorded) when one of them differs. */
static int
settle_files(struct seal_walk *walk)
{
	char differing[PATH_MAX];
	if (walk->queue == NULL || sealed_file_queue_empty(walk->queue))
		return 1;
	if (sealed_file_queue_settle(walk->queue, differing, sizeof differing))
		return 1;
	return record_failure(walk, errSecCSResourcesInvalid, "file modified", differing);
}

/* Hands the queued files over to be hashed while the walk goes on; 0
 * (recorded) when a file handed over earlier differs. */
static int
hand_over_files(struct seal_walk *walk)
{
	char differing[PATH_MAX];
	if (sealed_file_queue_hand_over(walk->queue, differing, sizeof differing))
		return 1;
	return record_failure(walk, errSecCSResourcesInvalid, "file modified", differing);
}

/* A failure found by the walk itself; a queued file that differs came
 * earlier in the walk and is reported instead. */
static int
fail(struct seal_walk *walk, OSStatus status, const char *what, const char *path)
{
	settle_files(walk);
	return record_failure(walk, status, what, path);
}

/* Rules */

static int
rule_flag(CFDictionaryRef options, const char *name)
{
	CFTypeRef value = CFDictionaryGetValue(options, CFSTR_LOCAL(name));
	return value != NULL && CFGetTypeID(value) == CFBooleanGetTypeID() && CFBooleanGetValue((CFBooleanRef)value);
}

static int
read_rule_options(CFTypeRef value, struct rule *rule)
{
	CFTypeRef weight;
	int64_t number = DEFAULT_WEIGHT;
	rule->weight = DEFAULT_WEIGHT;
	if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
		rule->omit = !CFBooleanGetValue((CFBooleanRef)value);
		return 1;
	}
	if (CFGetTypeID(value) != CFDictionaryGetTypeID())
		return 0;
	rule->omit = rule_flag((CFDictionaryRef)value, "omit");
	rule->nested = rule_flag((CFDictionaryRef)value, "nested");
	weight = CFDictionaryGetValue((CFDictionaryRef)value, CFSTR_LOCAL("weight"));
	if (weight != NULL) {
		if (CFGetTypeID(weight) != CFNumberGetTypeID())
			return 0;
		CFNumberGetValue((CFNumberRef)weight, kCFNumberSInt64Type, &number);
		rule->weight = (long)number;
	}
	return 1;
}

static int
rule_permitted(const char *pattern, const struct rule *rule, CFTypeRef value)
{
	if (strcmp(pattern, "^.*") == 0)
		return CFEqual(value, kCFBooleanTrue);
	if (!rule->omit)
		return 1;
	for (size_t i = 0; i < sizeof permitted_omissions / sizeof permitted_omissions[0]; i++)
		if (strcmp(pattern, permitted_omissions[i]) == 0)
			return 1;
	return 0;
}

static int
compile_rules(struct seal_walk *walk, CFDictionaryRef rules)
{
	CFIndex count = CFDictionaryGetCount(rules);
	const void **keys, **values;
	int ok = 1, has_everything = 0;
	if (count <= 0 || count > MAXIMUM_RULES)
		return 0;
	keys = (const void **)calloc((size_t)count, sizeof *keys);
	values = (const void **)calloc((size_t)count, sizeof *values);
	walk->rules = (struct rule *)calloc((size_t)count, sizeof *walk->rules);
	if (keys == NULL || values == NULL || walk->rules == NULL) {
		free(keys);
		free(values);
		return 0;
	}
	CFDictionaryGetKeysAndValues(rules, keys, values);
	for (CFIndex i = 0; ok && i < count; i++) {
		struct rule *rule = &walk->rules[i];
		const char *pattern = CFStringGetUTF8Bytes((CFStringRef)keys[i], NULL);
		ok = pattern != NULL && read_rule_options(values[i], rule) &&
		    regcomp(&rule->pattern, pattern, REG_EXTENDED | REG_NOSUB) == 0;
		if (ok)
			walk->rule_count++;
		if (ok && walk->check->strict && !rule_permitted(pattern, rule, values[i]))
			ok = fail(walk, errSecCSWeakResourceRules, NULL, NULL);
		if (ok && strcmp(pattern, "^.*") == 0)
			has_everything = 1;
	}
	free(keys);
	free(values);
	if (ok && walk->check->strict && !has_everything)
		return fail(walk, errSecCSWeakResourceRules, NULL, NULL);
	return ok;
}

/* The heaviest matching rule; the first of equal weights. NULL: no rule. */
static const struct rule *
rule_for(const struct seal_walk *walk, const char *path)
{
	const struct rule *best = NULL;
	for (size_t i = 0; i < walk->rule_count; i++) {
		const struct rule *rule = &walk->rules[i];
		if (regexec(&rule->pattern, path, 0, NULL, 0) != 0)
			continue;
		if (best == NULL || rule->weight > best->weight)
			best = rule;
	}
	return best;
}

/* Checks of single entries */

/* Which hashes to compute: each code directory's type, or SHA-1 in its
 * place when the seal lacks that type; the best type must be sealed. */
static int
plan_hashes(const struct seal_check *check, const struct sealed_entry *entry, int wanted[HASH_TYPE_LIMIT])
{
	memset(wanted, 0, sizeof(int) * HASH_TYPE_LIMIT);
	if (!(entry->hashes & (1u << check->best_type)))
		return 0;
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		if (!check->types[t])
			continue;
		if (entry->hashes & (1u << t))
			wanted[t] = 1;
		else if (entry->hashes & (1u << HASH_TYPE_SHA1))
			wanted[HASH_TYPE_SHA1] = 1;
		else
			return 0;
	}
	return 1;
}

/* The seal's hashes of a file; a wanted one of another size than its
 * type's can never match. */
static int
expected_hashes(const struct resource_seal *seal, const struct sealed_entry *entry, const int wanted[HASH_TYPE_LIMIT],
    unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE])
{
	memset(expected, 0, (size_t)HASH_TYPE_LIMIT * DIGEST_MAXIMUM_SIZE);
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		const unsigned char *sealed = sealed_entry_digest(seal, entry, t);
		if (!wanted[t])
			continue;
		if (sealed == NULL)
			return 0;
		memcpy(expected[t], sealed, digest_size(t));
	}
	return 1;
}

/* Queues a sealed regular file for hashing; 0 when the seal's entry cannot
 * match it or a file handed over earlier differs. */
static int
queue_file(struct seal_walk *walk, struct pinned_directory *directory, const char *name, const char *path,
    const struct stat *looked, const struct sealed_entry *entry)
{
	unsigned char expected[HASH_TYPE_LIMIT][DIGEST_MAXIMUM_SIZE];
	int wanted[HASH_TYPE_LIMIT];
	if (!plan_hashes(walk->check, entry, wanted) || !expected_hashes(walk->seal, entry, wanted, expected))
		return fail(walk, errSecCSResourcesInvalid, "file modified", path);
	if (!sealed_file_queue_add(walk->queue, directory, name, path, looked, wanted, expected))
		return fail(walk, errSecCSResourcesInvalid, NULL, NULL);
	return sealed_file_queue_full(walk->queue) ? hand_over_files(walk) : 1;
}

/* An absolute target, with "." and ".." taken as written: 1 when it lies
 * strictly below one of the system's locations. */
static int
absolute_target_permitted(const char *target)
{
	char normal[PATH_MAX] = "";
	size_t length = 0;
	const char *part = target;
	while (*part != '\0') {
		size_t size = strcspn(part, "/");
		if (size == 2 && strncmp(part, "..", 2) == 0) {
			while (length > 0 && normal[length - 1] != '/')
				length--;
			if (length > 0)
				length--;
		} else if (size > 0 && !(size == 1 && part[0] == '.')) {
			if (length + 1 + size >= sizeof normal)
				return 0;
			normal[length++] = '/';
			memcpy(normal + length, part, size);
			length += size;
		}
		normal[length] = '\0';
		part += size;
		part += strspn(part, "/");
	}
	for (size_t i = 0; i < sizeof system_locations / sizeof system_locations[0]; i++) {
		size_t prefix = strlen(system_locations[i]);
		if (length > prefix && strncmp(normal, system_locations[i], prefix) == 0)
			return 1;
	}
	return 0;
}

/* Moves the first component of pending into component; 0 when none is left. */
static int
next_component(char *pending, char *component, size_t size)
{
	char *start = pending + strspn(pending, "/");
	size_t length = strcspn(start, "/");
	if (length == 0 || length >= size)
		return 0;
	memcpy(component, start, length);
	component[length] = '\0';
	start += length;
	memmove(pending, start, strlen(start) + 1);
	return 1;
}

/* Walks target from the directory at (beneath root) as the system would,
 * following the links it meets, and fails as soon as the walk would leave
 * root, meets an absolute link, or finds nothing. Links met on the way are
 * followed here even when sealed themselves: an in-bundle link that leads
 * out makes every link through it lead out as well. */
static int
relative_target_inside(int root, const char *at, const char *target)
{
	char where[PATH_MAX], pending[PATH_MAX], component[NAME_MAX + 1], candidate[PATH_MAX], link[PATH_MAX];
	struct stat status;
	int hops = 0, written;
	if (strlen(at) >= sizeof where || strlen(target) >= sizeof pending)
		return 0;
	strcpy(where, at);
	strcpy(pending, target);
	while (pending[strspn(pending, "/")] != '\0') {
		if (!next_component(pending, component, sizeof component))
			return 0;
		if (strcmp(component, ".") == 0)
			continue;
		if (strcmp(component, "..") == 0) {
			char *slash = strrchr(where, '/');
			if (where[0] == '\0')
				return 0;
			*(slash == NULL ? where : slash) = '\0';
			continue;
		}
		written = snprintf(candidate, sizeof candidate, "%s%s%s", where, where[0] != '\0' ? "/" : "", component);
		if (written < 0 || (size_t)written >= sizeof candidate || !stat_beneath(root, candidate, &status))
			return 0;
		if (S_ISLNK(status.st_mode)) {
			if (++hops > MAXIMUM_LINK_HOPS || !read_link_beneath(root, candidate, link, sizeof link) ||
			    link[0] == '/')
				return 0;
			if (strlen(link) + 1 + strlen(pending) >= sizeof pending)
				return 0;
			memmove(pending + strlen(link) + 1, pending, strlen(pending) + 1);
			memcpy(pending, link, strlen(link));
			pending[strlen(link)] = '/';
			continue;
		}
		if (pending[strspn(pending, "/")] != '\0' && !S_ISDIR(status.st_mode))
			return 0;
		strcpy(where, candidate);
	}
	return 1;
}

/* With links restricted, a sealed link must not lead out of the code: a
 * relative one must end at an entry inside the code's root, an absolute
 * one in the system's own locations. */
static int
link_stays_inside(const struct seal_walk *walk, const char *path, const char *target)
{
	char at[PATH_MAX];
	const char *slash = strrchr(path, '/');
	int written;
	if (target[0] == '/')
		return absolute_target_permitted(target);
	written = slash == NULL ? snprintf(at, sizeof at, "%s", walk->check->base_from_root) :
	    snprintf(at, sizeof at, "%s/%.*s", walk->check->base_from_root, (int)(slash - path), path);
	if (written < 0 || (size_t)written >= sizeof at)
		return 0;
	return relative_target_inside(walk->check->root, at, target);
}

static int
check_symlink(int directory, const char *name, const char *sealed)
{
	char target[PATH_MAX];
	size_t length = strlen(sealed);
	ssize_t got = readlinkat(directory, name, target, sizeof target);
	if (got < 0 || (size_t)got >= sizeof target)
		return 0;
	return length == (size_t)got && memcmp(sealed, target, length) == 0;
}

static int
check_nested(struct seal_walk *walk, const char *path, const struct sealed_entry *entry)
{
	struct requirement_node *requirement;
	const char *text = seal_text(walk->seal, entry->requirement);
	int ok;
	// Files queued before the nested code come first in the walk, and its
	// own check wants the threads.
	if (!settle_files(walk))
		return 0;
	if (entry->requirement == 0)
		return fail(walk, errSecCSBadNestedCode, "nested code invalid", path);
	requirement = requirement_parse(text, strlen(text));
	if (requirement == NULL)
		return fail(walk, errSecCSBadNestedCode, "nested code invalid", path);
	ok = walk->check->validate_nested(walk->check->context, walk->check->base, path, requirement);
	requirement_free(requirement);
	return ok ? 1 : fail(walk, errSecCSBadNestedCode, "nested code invalid", path);
}

static int
is_nested_entry(const struct sealed_entry *entry)
{
	return (entry->flags & SEALED_NESTED) != 0;
}

static int
is_symlink_entry(const struct sealed_entry *entry)
{
	return (entry->flags & SEALED_SYMLINK) != 0;
}

static int
starts_like_macho(int directory, const char *name)
{
	static const uint32_t magics[] = { 0xFEEDFACF, 0xCFFAEDFE, 0xFEEDFACE, 0xCEFAEDFE, 0xCAFEBABE, 0xCAFEBABF };
	unsigned char bytes[MACHO_MAGIC_BYTES];
	int fd = open_beneath(directory, name, O_RDONLY);
	ssize_t got;
	uint32_t big;
	if (fd < 0)
		return 0;
	do
		got = pread(fd, bytes, sizeof bytes, 0);
	while (got < 0 && errno == EINTR);
	close_quietly(fd);
	if (got != (ssize_t)sizeof bytes)
		return 0;
	big = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
	for (size_t i = 0; i < sizeof magics / sizeof magics[0]; i++)
		if (big == magics[i])
			return 1;
	return 0;
}

/* The walk */

static int scan_directory(struct seal_walk *walk, int directory, const char *prefix, int depth);

static int
excluded(const struct seal_walk *walk, const char *path, int top)
{
	if (strcmp(path, walk->check->main_executable) == 0)
		return 1;
	for (size_t i = 0; top && i < sizeof root_exclusions / sizeof root_exclusions[0]; i++)
		if (strcmp(path, root_exclusions[i]) == 0)
			return 1;
	return 0;
}

static int
scan_link(struct seal_walk *walk, int directory, const char *name, const char *path, const struct sealed_entry *entry)
{
	const char *sealed = seal_text(walk->seal, entry->target);
	if (!is_symlink_entry(entry) || entry->target == 0 || !check_symlink(directory, name, sealed))
		return fail(walk, errSecCSResourcesInvalid, "file modified", path);
	if (walk->check->restrict_symlinks && !link_stays_inside(walk, path, sealed))
		return fail(walk, errSecCSInvalidSymlink, "symbolic link leads outside", path);
	return 1;
}

static int
scan_subdirectory(struct seal_walk *walk, int directory, const char *name, const char *path, int depth)
{
	const struct rule *rule = rule_for(walk, path);
	struct sealed_entry *entry = resource_seal_find(walk->seal, path);
	int inner, ok;
	if (rule != NULL && rule->nested && strchr(name, '.') != NULL) {
		if (entry == NULL)
			return fail(walk, errSecCSResourcesInvalid, "file added", path);
		if (!is_nested_entry(entry))
			return fail(walk, errSecCSResourcesInvalid, "file modified", path);
		entry->seen = 1;
		return check_nested(walk, path, entry);
	}
	if (entry != NULL)
		return fail(walk, errSecCSResourcesInvalid, "file modified", path);
	inner = open_beneath(directory, name, O_RDONLY | O_DIRECTORY);
	if (inner < 0)
		return fail(walk, errSecCSUnreadable, "directory unreadable", path);
	if (walk->check->relied != NULL)
		relied_parts_add_open(walk->check->relied, walk->check->base_path, path, inner);
	ok = scan_directory(walk, inner, path, depth + 1);
	close_quietly(inner);
	return ok;
}

static int
scan_leaf(struct seal_walk *walk, struct pinned_directory *pin, const char *name, const char *path,
    const struct stat *looked)
{
	const struct rule *rule = rule_for(walk, path);
	struct sealed_entry *entry = resource_seal_find(walk->seal, path);
	int directory = pin->fd;
	mode_t mode = looked->st_mode;
	if (S_ISLNK(mode) && walk->check->strict && strcmp(name, ".DS_Store") == 0)
		return fail(walk, errSecCSDSStoreSymlink, "symbolic link .DS_Store", path);
	if (!S_ISLNK(mode) && !S_ISREG(mode))
		return fail(walk, errSecCSResourcesInvalid, "not a file or link", path);
	if (entry == NULL)
		return rule == NULL || rule->omit ? 1 : fail(walk, errSecCSResourcesInvalid, "file added", path);
	entry->seen = 1;
	if (S_ISLNK(mode))
		return scan_link(walk, directory, name, path, entry);
	if (is_symlink_entry(entry))
		return fail(walk, errSecCSResourcesInvalid, "file modified", path);
	if (is_nested_entry(entry)) {
		if (rule == NULL || !rule->nested || !starts_like_macho(directory, name))
			return fail(walk, errSecCSResourcesInvalid, "file modified", path);
		return check_nested(walk, path, entry);
	}
	return queue_file(walk, pin, name, path, looked, entry);
}

/* The path lives on the heap: the walk recurses once per directory level,
 * and nested code recurses through it again. */
static int
scan_entry(struct seal_walk *walk, struct pinned_directory *pin, const char *prefix, const char *name, int depth)
{
	char *path = (char *)malloc(PATH_MAX);
	struct stat status;
	int directory = pin->fd, written, ok = 0;
	if (path == NULL)
		return 0;
	written = prefix[0] == '\0' ? snprintf(path, PATH_MAX, "%s", name) : snprintf(path, PATH_MAX, "%s/%s", prefix, name);
	if (written < 0 || written >= PATH_MAX)
		goto done;
	if (excluded(walk, path, prefix[0] == '\0')) {
		ok = 1;
		goto done;
	}
	if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
		ok = fail(walk, errSecCSResourcesInvalid, "file modified", path);
		goto done;
	}
	if (S_ISDIR(status.st_mode))
		ok = scan_subdirectory(walk, directory, name, path, depth);
	else
		ok = scan_leaf(walk, pin, name, path, &status);
done:
	free(path);
	return ok;
}

static int
scan_directory(struct seal_walk *walk, int directory, const char *prefix, int depth)
{
	struct pinned_directory *pin;
	struct dirent *item;
	DIR *stream;
	int copy, ok = 1;
	if (depth > MAXIMUM_DEPTH)
		return fail(walk, errSecCSResourcesInvalid, "too deep", prefix);
	copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		return fail(walk, errSecCSUnreadable, NULL, NULL);
	stream = fdopendir(copy);
	if (stream == NULL) {
		close_quietly(copy);
		return fail(walk, errSecCSUnreadable, NULL, NULL);
	}
	// Queued files are opened after the walk has left the directory.
	pin = pinned_directory_open(directory);
	if (pin == NULL) {
		closedir(stream);
		return fail(walk, errSecCSUnreadable, NULL, NULL);
	}
	rewinddir(stream);
	for (;;) {
		errno = 0;
		item = readdir(stream);
		if (item == NULL) {
			ok = errno == 0 ? ok : fail(walk, errSecCSUnreadable, "directory unreadable", prefix);
			break;
		}
		if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
			continue;
		if (!scan_entry(walk, pin, prefix, item->d_name, depth)) {
			ok = 0;
			break;
		}
	}
	closedir(stream);
	pinned_directory_release(pin);
	return ok;
}

static int
nothing_missing(struct seal_walk *walk)
{
	const struct resource_seal *seal = walk->seal;
	for (size_t i = 0; i < seal->count; i++)
		if (!seal->entries[i].seen && !(seal->entries[i].flags & SEALED_OPTIONAL))
			return fail(walk, errSecCSResourcesInvalid, "file missing", seal_text(seal, seal->entries[i].path));
	return 1;
}

static void
walk_free(struct seal_walk *walk)
{
	for (size_t i = 0; i < walk->rule_count; i++)
		regfree(&walk->rules[i].pattern);
	free(walk->rules);
	sealed_file_queue_free(walk->queue);
}

OSStatus
resource_seal_check(struct resource_seal *seal, const struct seal_check *check)
{
	struct seal_walk walk;
	int ok;
	memset(&walk, 0, sizeof walk);
	walk.check = check;
	walk.seal = seal;
	ok = compile_rules(&walk, seal->rules);
	if (ok && resource_seal_find(seal, check->main_executable) != NULL)
		ok = fail(&walk, errSecCSResourcesInvalid, "main executable sealed as a resource", check->main_executable);
	if (ok && (walk.queue = sealed_file_queue_new()) == NULL)
		ok = 0;
	// Settled whichever way the walk ended: a queued file that differs
	// comes before a failure the walk did not record.
	ok = ok && scan_directory(&walk, check->base, "", 0);
	ok = settle_files(&walk) && ok;
	ok = ok && nothing_missing(&walk);
	walk_free(&walk);
	if (ok)
		return errSecSuccess;
	return walk.status != errSecSuccess ? walk.status : errSecCSResourcesInvalid;
}

OSStatus
resource_seal_check_bytes(const uint8_t *bytes, size_t length, const struct seal_check *check)
{
	struct resource_seal *seal = NULL;
	enum seal_reason reason = resource_seal_read(bytes, length, &seal);
	OSStatus status;
	// A seal without files2 only has SHA-1 hashes and v1 rules: weak.
	if (reason != SEAL_READ)
		return reason == SEAL_WEAK_ENVELOPE ? errSecCSWeakResourceEnvelope : errSecCSResourcesInvalid;
	status = resource_seal_check(seal, check);
	resource_seal_free(seal);
	return status;
}
