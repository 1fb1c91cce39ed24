// libFuzzer target for the central directory reader: any bytes as an
// archive, then the lookups that the extraction makes for each entry.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>

#include "central_directory.h"

static int
write_all(int descriptor, const uint8_t *data, size_t size)
{
	while (size > 0) {
		ssize_t written = write(descriptor, data, size);
		if (written <= 0)
			return 0;
		data += written;
		size -= (size_t)written;
	}
	return 1;
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *names[] = { "Corvantis.app/", "Corvantis.app/Contents/Info.plist", "", "a" };
	int descriptor = memfd_create("archive", MFD_CLOEXEC);
	struct central_directory *directory;

	if (descriptor < 0)
		return 0;
	if (write_all(descriptor, data, size)) {
		directory = read_central_directory(descriptor);
		if (directory != NULL) {
			for (size_t position = 0; position <= size; position += 1 + size / 16)
				central_name_matches(directory, descriptor, (int64_t)position,
				    names[position % (sizeof names / sizeof names[0])], (int)(position & 1));
			free_central_directory(directory);
		}
	}
	close(descriptor);
	return 0;
}
