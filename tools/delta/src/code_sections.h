/*
 * Where the machine code of a Mach-O file lies: the sections of each
 * arm64 and x86-64 slice that hold instructions. Only create reads them;
 * the patch carries the ranges, so apply never parses the executable.
 */
#ifndef CORVANTIS_CODE_SECTIONS_H
#define CORVANTIS_CODE_SECTIONS_H

#include <stddef.h>

#include "delta_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The code ranges of a thin or universal Mach-O file, sorted and apart,
 * at most room of them; 0 for anything else. A misread layout costs the
 * patch size, never correctness. */
size_t find_code_ranges(const unsigned char *data, size_t size, struct delta_code_range *ranges, size_t room);

#ifdef __cplusplus
}
#endif

#endif
