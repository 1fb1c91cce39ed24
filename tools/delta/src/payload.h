/*
 * Turns one file entry's payload, and the installed file it refers to,
 * into the new file's bytes, handed to a writer piece by piece.
 */
#ifndef CORVANTIS_PAYLOAD_H
#define CORVANTIS_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "delta_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*payload_writer)(void *context, const unsigned char *data, size_t length);

/*
 * Decodes a compressed, prefix or patch entry, the one the reader read
 * last. old_descriptor is the installed file (or -1 when the method needs
 * none) of old_size bytes. 1 when exactly the entry's size was produced
 * and its payload was used up.
 */
int decode_payload(struct delta_reader *reader, const struct delta_entry *entry,
    int old_descriptor, uint64_t old_size, payload_writer write, void *context);

#ifdef __cplusplus
}
#endif

#endif
