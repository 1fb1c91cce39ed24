// Bundle layout. The paths of Info.plist and of the main executable come
// from the layout itself, never from a link: a link could point the
// checker at one file and the loader at another.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "code_layout.h"
#include "file_access.h"

enum {
	MAXIMUM_INFO_BYTES = 1 << 20,
	MAXIMUM_SEAL_BYTES = 64 << 20,
	EXECUTABLE_BITS = 0111,
};

static const char *const app_root_extras[] = { ".LSOverride", ".DS_Store", "Icon\r", ".SoftwareDepot.tracking" };

static int
single_component(const char *name, size_t length)
{
	return length > 0 && length < NAME_MAX && memchr(name, '/', length) == NULL &&
	    memchr(name, '\0', length) == NULL && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

static int
is_directory_at(int directory, const char *name)
{
	struct stat status;
	return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

/* Versions/ opened beneath the root, recorded as read. */
static int
open_versions(struct code_layout *layout)
{
	int versions = open_beneath(layout->root, "Versions", O_RDONLY | O_DIRECTORY);
	if (versions >= 0)
		relied_parts_add_open(&layout->parts, "", "Versions", versions);
	return versions;
}

/* Versions/Current must be a link to one version directory beside it. */
static int
current_version(struct code_layout *layout, char *name, size_t size)
{
	int versions = open_versions(layout);
	struct stat link;
	ssize_t got;
	int ok;
	if (versions < 0)
		return 0;
	ok = fstatat(versions, "Current", &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
	got = ok ? readlinkat(versions, "Current", name, size - 1) : -1;
	ok = got > 0 && (size_t)got < size - 1;
	if (ok) {
		name[got] = '\0';
		ok = single_component(name, (size_t)got) && is_directory_at(versions, name);
		relied_parts_add(&layout->parts, "Versions", "Current", &link);
	}
	close_quietly(versions);
	return ok;
}

/* The base, recorded under its path beneath the root. */
static int
open_base_at(struct code_layout *layout, const char *path)
{
	if (strlen(path) >= sizeof layout->base_path)
		return 0;
	strcpy(layout->base_path, path);
	layout->base = open_beneath(layout->root, path, O_RDONLY | O_DIRECTORY);
	if (layout->base < 0)
		return 0;
	relied_parts_add_open(&layout->parts, "", path, layout->base);
	return 1;
}

static int
open_version_base(struct code_layout *layout, const char *version)
{
	char path[PATH_MAX];
	int written = snprintf(path, sizeof path, "Versions/%s", version);
	if (written < 0 || (size_t)written >= sizeof path || strlen(version) >= sizeof layout->version)
		return 0;
	layout->kind = CODE_FRAMEWORK;
	strcpy(layout->version, version);
	return open_base_at(layout, path);
}

static int
open_base(struct code_layout *layout)
{
	char version[NAME_MAX + 1];
	if (is_directory_at(layout->root, "Contents")) {
		layout->kind = CODE_APP;
		return open_base_at(layout, "Contents");
	}
	if (!is_directory_at(layout->root, "Versions"))
		return 0;
	layout->status = errSecCSBadFrameworkVersion;
	if (!current_version(layout, version, sizeof version))
		return 0;
	layout->status = errSecCSBadBundleFormat;
	return open_version_base(layout, version);
}

/* Why a part could not be read: there but not a regular file, or absent. */
static OSStatus
missing_part_status(int base, const char *where, OSStatus absent)
{
	struct stat status;
	if (stat_beneath(base, where, &status) && !S_ISREG(status.st_mode))
		return errSecCSRegularFile;
	return absent;
}

static int
read_info(struct code_layout *layout)
{
	const char *where = layout->kind == CODE_APP ? "Info.plist" : "Resources/Info.plist";
	struct stat status;
	CFTypeRef info;
	if (!read_regular_file(layout->base, where, MAXIMUM_INFO_BYTES, &layout->info_bytes, &layout->info_length,
	        &status)) {
		layout->status = missing_part_status(layout->base, where, errSecCSBadBundleFormat);
		return 0;
	}
	relied_parts_add(&layout->parts, layout->base_path, where, &status);
	info = CFPropertyListCreateWithBytes(layout->info_bytes, layout->info_length);
	if (info == NULL || CFGetTypeID(info) != CFDictionaryGetTypeID()) {
		if (info != NULL)
			CFRelease(info);
		layout->status = errSecCSInfoPlistFailed;
		return 0;
	}
	layout->info = (CFDictionaryRef)info;
	return 1;
}

static int
locate_executable(struct code_layout *layout)
{
	CFTypeRef name = CFDictionaryGetValue(layout->info, CFSTR("CFBundleExecutable"));
	const char *text;
	size_t length = 0;
	int written;
	layout->status = errSecCSNoMainExecutable;
	if (name == NULL || CFGetTypeID(name) != CFStringGetTypeID())
		return 0;
	text = CFStringGetUTF8Bytes((CFStringRef)name, &length);
	if (!single_component(text, length))
		return 0;
	written = snprintf(layout->executable, sizeof layout->executable, "%s%s",
	    layout->kind == CODE_APP ? "MacOS/" : "", text);
	if (written < 0 || (size_t)written >= sizeof layout->executable)
		return 0;
	if (layout->kind == CODE_APP)
		written = snprintf(layout->executable_from_root, sizeof layout->executable_from_root,
		    "Contents/MacOS/%s", text);
	else
		written = snprintf(layout->executable_from_root, sizeof layout->executable_from_root,
		    "Versions/%s/%s", layout->other_version ? layout->version : "Current", text);
	if (written < 0 || (size_t)written >= sizeof layout->executable_from_root)
		return 0;
	layout->executable_fd = open_beneath(layout->base, layout->executable, O_RDONLY);
	if (layout->executable_fd < 0) {
		layout->status = missing_part_status(layout->base, layout->executable, errSecCSNoMainExecutable);
		return 0;
	}
	relied_parts_add_open(&layout->parts, layout->base_path, layout->executable, layout->executable_fd);
	return 1;
}

/* The seal is optional here; whether it must exist is the signature's say.
 * Only its bytes are read: it is parsed after the signature has vouched
 * for them, so that an unsigned seal of any size costs one read. */
static int
read_resources(struct code_layout *layout)
{
	static const char directory[] = "_CodeSignature", file[] = "CodeResources";
	struct stat status;
	layout->signature_directory = open_beneath(layout->base, directory, O_RDONLY | O_DIRECTORY);
	if (layout->signature_directory < 0 && errno == ENOENT)
		return 1;
	if (layout->signature_directory >= 0) {
		relied_parts_add_open(&layout->parts, layout->base_path, directory, layout->signature_directory);
		if (read_regular_file(layout->signature_directory, file, MAXIMUM_SEAL_BYTES, &layout->resources_bytes,
		        &layout->resources_length, &status)) {
			relied_parts_add(&layout->parts, layout->base_path, "_CodeSignature/CodeResources", &status);
			return 1;
		}
		if (errno == ENOENT)
			return 1;
	}
	layout->status = missing_part_status(layout->base, "_CodeSignature/CodeResources", errSecCSResourcesInvalid);
	return 0;
}

static int
regular_file(int fd)
{
	struct stat status;
	return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

static int
open_parts(struct code_layout *layout)
{
	if (!read_info(layout) || !locate_executable(layout))
		return 0;
	if (!regular_file(layout->executable_fd)) {
		layout->status = errSecCSRegularFile;
		return 0;
	}
	return read_resources(layout);
}

static void
layout_reset(struct code_layout *layout)
{
	memset(layout, 0, sizeof *layout);
	layout->root = layout->base = layout->signature_directory = layout->executable_fd = -1;
	layout->status = errSecCSBadBundleFormat;
	relied_parts_init(&layout->parts);
}

/* Every part is read here, once: the checks and the signing information
 * that follow use these bytes and descriptors and never look again. */
static int
open_from_root(struct code_layout *layout)
{
	struct stat status;
	if (layout->root < 0 || fstat(layout->root, &status) != 0)
		return 0;
	if (S_ISREG(status.st_mode)) {
		layout->kind = CODE_FILE;
		layout->executable_fd = fcntl(layout->root, F_DUPFD_CLOEXEC, 0);
		if (layout->executable_fd < 0)
			return 0;
		layout->status = errSecSuccess;
		return 1;
	}
	if (!S_ISDIR(status.st_mode))
		return 0;
	if (!open_base(layout) || !open_parts(layout))
		return 0;
	layout->status = errSecSuccess;
	return 1;
}

int
code_layout_open(int directory, const char *path, struct code_layout *layout)
{
	layout_reset(layout);
	if (directory < 0)
		layout->root = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
	else
		layout->root = open_beneath(directory, path, O_RDONLY);
	return open_from_root(layout);
}

int
code_layout_open_root(int root, struct code_layout *layout)
{
	layout_reset(layout);
	layout->root = root;
	return open_from_root(layout);
}

/* The version is reached through Versions/ by name, never through a link:
 * a link there could lead outside the framework or back to the version
 * already checked. */
int
code_layout_open_version(int root, const char *version, struct code_layout *layout)
{
	int versions, present;
	layout_reset(layout);
	layout->other_version = 1;
	if (!single_component(version, strlen(version)))
		return 0;
	layout->root = fcntl(root, F_DUPFD_CLOEXEC, 0);
	if (layout->root < 0)
		return 0;
	versions = open_versions(layout);
	if (versions < 0)
		return 0;
	present = is_directory_at(versions, version);
	close_quietly(versions);
	if (!present || !open_version_base(layout, version) || !open_parts(layout))
		return 0;
	layout->status = errSecSuccess;
	return 1;
}

void
code_layout_init(struct code_layout *layout)
{
	layout_reset(layout);
}

void
code_layout_close(struct code_layout *layout)
{
	close_quietly(layout->root);
	close_quietly(layout->base);
	close_quietly(layout->signature_directory);
	close_quietly(layout->executable_fd);
	free(layout->info_bytes);
	free(layout->resources_bytes);
	relied_parts_free(&layout->parts);
	if (layout->info != NULL)
		CFRelease(layout->info);
	layout_reset(layout);
}

/* Calls check for every entry of directory but "." and "..". */
static int
each_entry(int directory, const char *relative, int (*check)(int, const char *, void *), void *context)
{
	int fd = relative == NULL ? fcntl(directory, F_DUPFD_CLOEXEC, 0) :
	    open_beneath(directory, relative, O_RDONLY | O_DIRECTORY);
	struct dirent *item;
	DIR *stream;
	int ok = 1;
	if (fd < 0)
		return 0;
	stream = fdopendir(fd);
	if (stream == NULL) {
		close_quietly(fd);
		return 0;
	}
	rewinddir(stream);
	while (ok) {
		errno = 0;
		item = readdir(stream);
		if (item == NULL) {
			ok = errno == 0;
			break;
		}
		if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
			ok = check(dirfd(stream), item->d_name, context);
	}
	closedir(stream);
	return ok;
}

/* Anything at the app root besides Contents would sit outside every seal. */
static int
app_root_entry(int directory, const char *name, void *)
{
	struct stat status;
	if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	if (strcmp(name, "Contents") == 0)
		return S_ISDIR(status.st_mode);
	for (size_t i = 0; i < sizeof app_root_extras / sizeof app_root_extras[0]; i++)
		if (strcmp(name, app_root_extras[i]) == 0)
			return S_ISREG(status.st_mode) && (status.st_mode & EXECUTABLE_BITS) == 0;
	return 0;
}

/* _CodeSignature holds only what the signature uses: the seal (and an
 * empty CodeSignature placeholder that old tools leave). */
static int
signature_directory_entry(int directory, const char *name, void *)
{
	struct stat status;
	if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
		return 0;
	if (strcmp(name, "CodeResources") == 0)
		return 1;
	return strcmp(name, "CodeSignature") == 0 && status.st_size == 0;
}

/* The framework root is not sealed, so it may hold only Versions and
 * links that stand for an entry of the current version under that entry's
 * own name (Helper -> Versions/Current/Helper, Resources ->
 * Versions/A/Resources). A link to any other entry would let a loader or a
 * reader find, under a well-known name, something the seal covers under
 * another (Helper -> Versions/Current/Resources/Info.plist). */
static int
framework_root_entry(int directory, const char *name, void *context)
{
	const struct code_layout *layout = (const struct code_layout *)context;
	char target[PATH_MAX], through_current[PATH_MAX], through_version[PATH_MAX];
	struct stat status;
	ssize_t got;
	int a, b;
	if (strcmp(name, "Versions") == 0)
		return is_directory_at(directory, name);
	got = readlinkat(directory, name, target, sizeof target - 1);
	if (got <= 0 || (size_t)got >= sizeof target - 1)
		return 0;
	target[got] = '\0';
	a = snprintf(through_current, sizeof through_current, "Versions/Current/%s", name);
	b = snprintf(through_version, sizeof through_version, "Versions/%s/%s", layout->version, name);
	if (a < 0 || (size_t)a >= sizeof through_current || b < 0 || (size_t)b >= sizeof through_version)
		return 0;
	if (strcmp(target, through_current) != 0 && strcmp(target, through_version) != 0)
		return 0;
	return stat_beneath(layout->base, name, &status);
}

/* Besides Current, Versions holds version directories only: each is code
 * of its own and is checked as such, so a file or a link there would be
 * content no signature covers. */
static int
versions_entry(int directory, const char *name, void *)
{
	if (strcmp(name, "Current") == 0)
		return 1;
	return is_directory_at(directory, name);
}

struct version_visit {
	const struct code_layout *layout;
	int (*check)(void *context, const char *version);
	void *context;
};

static int
visit_version(int directory, const char *name, void *context)
{
	const struct version_visit *visit = (const struct version_visit *)context;
	if (strcmp(name, "Current") == 0 || strcmp(name, visit->layout->version) == 0)
		return 1;
	return is_directory_at(directory, name) && visit->check(visit->context, name);
}

int
code_layout_each_other_version(const struct code_layout *layout,
    int (*check)(void *context, const char *version), void *context)
{
	struct version_visit visit = { layout, check, context };
	if (layout->kind != CODE_FRAMEWORK || layout->other_version)
		return 0;
	return each_entry(layout->root, "Versions", visit_version, &visit);
}

OSStatus
code_layout_strict(const struct code_layout *layout)
{
	OSStatus unsealed = layout->kind == CODE_APP ? errSecCSUnsealedAppRoot : errSecCSUnsealedFrameworkRoot;
	if (layout->kind == CODE_FILE)
		return errSecSuccess;
	if (layout->kind == CODE_APP && !each_entry(layout->root, NULL, app_root_entry, NULL))
		return errSecCSUnsealedAppRoot;
	// The framework root was checked with the version Current names, which
	// is what leads to the checks of the others.
	if (layout->kind == CODE_FRAMEWORK && !layout->other_version) {
		if (!each_entry(layout->root, NULL, framework_root_entry, (void *)layout))
			return errSecCSUnsealedFrameworkRoot;
		if (!each_entry(layout->root, "Versions", versions_entry, NULL))
			return errSecCSBadFrameworkVersion;
	}
	// The directory the seal was read from, not whatever holds its name now.
	if (layout->signature_directory >= 0 ?
	        !each_entry(layout->signature_directory, NULL, signature_directory_entry, NULL) :
	        !each_entry(layout->base, "_CodeSignature", signature_directory_entry, NULL))
		return unsealed;
	return errSecSuccess;
}
