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

/* 1 when the path is relative, of 1 to 1023 bytes, and made only of plain
 * components; a directory may end in one "/". */
int safe_components(const char *path, int directory);

/* 1 when the name was new and is now recorded with its link flag; 0 for a
 * name seen before or a failed copy. */
int remember(const char *name, int symbolic_link);

/* 1 when every recorded symbolic link resolves to an existing object
 * strictly inside the resolved Corvantis.app. */
int validate_links(void);

/* Frees every recorded name; the table is empty again. */
void forget_entries(void);

#ifdef __cplusplus
}
#endif

#endif
