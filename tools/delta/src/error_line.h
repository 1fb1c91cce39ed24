/*
 * The program's only diagnostics: one fixed line on standard error.
 */
#ifndef CORVANTIS_DELTA_ERROR_LINE_H
#define CORVANTIS_DELTA_ERROR_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the whole line, retrying interrupted and short writes; safe in a
 * signal handler. A standard error that cannot be written is ignored. */
void write_error_line(const char *line);

#ifdef __cplusplus
}
#endif

#endif
