/*
 * The checks a program makes before it reads an input the host
 * authenticated, and again afterwards: the staging directory is empty and
 * private, the input is the file of the effective user whose size and
 * SHA-256 the host gave, and it did not change while it was read.
 */
#ifndef CORVANTIS_INPUT_AUTHENTICATION_H
#define CORVANTIS_INPUT_AUTHENTICATION_H

#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the descriptor is an empty directory of the effective user that
 * nobody else may enter or read, by mode or by ACL. */
int empty_private_directory(int descriptor);

/* 1 when the input is a single-link regular file of the effective user
 * that nobody else may write, exactly byte_count bytes long, whose SHA-256
 * is digest (64 lower-case hex digits), and which did not change while it
 * was read; the descriptor is left at offset 0. */
int verify_input(int descriptor, const char *digest, uint64_t byte_count);

/* A private file with no name in the staging directory's file system,
 * open for reading and writing; -1 on failure. */
int open_private_copy(int staging);

/* verify_input that also writes every hashed byte to the private copy,
 * and only those: 1 when the input passed and the copy holds exactly its
 * authenticated bytes, with both descriptors back at offset 0. The first
 * status of the input is left in *first. */
int copy_authenticated_input(int descriptor, int copy, const char *digest, uint64_t byte_count,
    struct stat *first);

/* 1 when the file's size and modification and status-change times are
 * still those of the earlier status. */
int unchanged_status(int descriptor, const struct stat *first);

#ifdef __cplusplus
}
#endif

#endif
