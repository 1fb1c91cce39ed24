/*
 * A program's only diagnostics: one fixed line on standard error, shared
 * by corvantis-unzip and corvantis-delta.
 */
#ifndef CORVANTIS_ERROR_LINE_H
#define CORVANTIS_ERROR_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the whole line, retrying interrupted and short writes; safe in a
 * signal handler. A standard error that cannot be written to is ignored:
 * the exit code still tells. */
void write_error_line(const char *line);

#ifdef __cplusplus
}
#endif

#endif
