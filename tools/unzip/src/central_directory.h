/*
 * A bounded reader of the archive's central directory, only as far as
 * needed to cross-check what the archive reader delivers: where each
 * record's local header and data lie, and the name the record gives.
 */
#ifndef CORVANTIS_CENTRAL_DIRECTORY_H
#define CORVANTIS_CENTRAL_DIRECTORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct central_directory;

/* Reads the central directory of the archive behind the descriptor (read
 * with pread only; the offset is left alone). NULL when it cannot be read
 * within its bounds, when a record's local header names the entry
 * otherwise, or when two records share or overlap their local ranges. */
struct central_directory *read_central_directory(int descriptor);

/* 1 when the entry whose header the reader has just read, now standing at
 * position (at the start of the entry's data, or for a symbolic link past
 * the target it read), comes from a record not matched before whose name
 * is the pathname; one trailing "/" on either name is ignored. */
int central_name_matches(struct central_directory *directory, int descriptor,
    int64_t position, const char *pathname, int link);

void free_central_directory(struct central_directory *directory);

#ifdef __cplusplus
}
#endif

#endif
