/*
 * The few Darwin system interfaces that Linux lacks, under their Darwin
 * names, so that code written for them reads the same here:
 *
 *   acl_get_fd_np(fd, ACL_TYPE_EXTENDED), acl_valid, acl_get_entry, acl_free
 *   renameatx_np with RENAME_SWAP / RENAME_EXCL
 *   fcntl(fd, F_FULLFSYNC)
 *   st_mtimespec / st_ctimespec
 *
 * Include it after the system headers. It must not be mixed with libacl's
 * <sys/acl.h> in one file: the ACL names below mean the Darwin functions.
 */
#ifndef CORVANTIS_DARWIN_H
#define CORVANTIS_DARWIN_H

#include <fcntl.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Extended ACL: the entries that grant or deny more than the mode bits. */
typedef struct corvantis_acl *corvantis_acl_t;
typedef struct corvantis_acl_entry *corvantis_acl_entry_t;

enum {
	CORVANTIS_ACL_TYPE_EXTENDED = 0x00000100,
	CORVANTIS_ACL_FIRST_ENTRY = 0,
	CORVANTIS_ACL_NEXT_ENTRY = -1,
	CORVANTIS_ACL_LAST_ENTRY = -2,
};

corvantis_acl_t corvantis_acl_get_fd_np(int fd, int type);
int corvantis_acl_valid(corvantis_acl_t acl);
int corvantis_acl_get_entry(corvantis_acl_t acl, int entry_id, corvantis_acl_entry_t *entry);
int corvantis_acl_free(void *object);

/* renameatx_np flags, with Darwin's values. */
enum {
	CORVANTIS_RENAME_SWAP = 0x00000002,
	CORVANTIS_RENAME_EXCL = 0x00000004,
};

int corvantis_renameatx_np(int from_fd, const char *from, int to_fd, const char *to, unsigned int flags);

/* fcntl that also understands F_FULLFSYNC; every other command is passed on. */
enum { CORVANTIS_F_FULLFSYNC = 51 };
int corvantis_fcntl(int fd, int command, ...);

#ifdef __cplusplus
}
#endif

#ifndef CORVANTIS_DARWIN_NO_ALIASES
#define acl_t corvantis_acl_t
#define acl_entry_t corvantis_acl_entry_t
#define ACL_TYPE_EXTENDED CORVANTIS_ACL_TYPE_EXTENDED
#define ACL_FIRST_ENTRY CORVANTIS_ACL_FIRST_ENTRY
#define ACL_NEXT_ENTRY CORVANTIS_ACL_NEXT_ENTRY
#define ACL_LAST_ENTRY CORVANTIS_ACL_LAST_ENTRY
#define acl_get_fd_np corvantis_acl_get_fd_np
#define acl_valid corvantis_acl_valid
#define acl_get_entry corvantis_acl_get_entry
#define acl_free corvantis_acl_free
#define RENAME_SWAP CORVANTIS_RENAME_SWAP
#define RENAME_EXCL CORVANTIS_RENAME_EXCL
#define renameatx_np corvantis_renameatx_np
#define F_FULLFSYNC CORVANTIS_F_FULLFSYNC
#define fcntl(...) corvantis_fcntl(__VA_ARGS__)
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
#endif

#endif
