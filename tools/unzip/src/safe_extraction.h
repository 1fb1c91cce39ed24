/*
 * Extraction of the authenticated update archive into the working
 * directory, which holds nothing but one Corvantis.app tree afterwards.
 */
#ifndef CORVANTIS_SAFE_EXTRACTION_H
#define CORVANTIS_SAFE_EXTRACTION_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the whole archive behind the descriptor, positioned at offset 0,
 * was extracted under every rule; 0 after writing the failure line. */
int extract(int archive_descriptor);

#ifdef __cplusplus
}
#endif

#endif
