/*
 * The checks made before anything is extracted and again afterwards: the
 * staging directory is empty and private, the archive is the file of the
 * effective user that the host authenticated.
 */
#ifndef CORVANTIS_AUTHENTICATION_H
#define CORVANTIS_AUTHENTICATION_H

#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the descriptor is an empty directory of the effective user that
 * nobody else may enter or read, by mode or by ACL. */
int empty_private_directory(int descriptor);

/* 1 when the archive is a single-link regular file of the effective user
 * that nobody else may write, exactly byte_count bytes long, whose SHA-256
 * is digest (64 lower-case hex digits), and which did not change while it
 * was read; the descriptor is left at offset 0. */
int verify_archive(int descriptor, const char *digest, uint64_t byte_count);

/* 1 when the file's size and modification and status-change times are
 * still those of the earlier status. */
int unchanged_status(int descriptor, const struct stat *first);

#ifdef __cplusplus
}
#endif

#endif
