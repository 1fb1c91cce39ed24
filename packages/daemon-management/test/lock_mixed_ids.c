/*
 * Preloaded into a test's Node process to give it a real user ID that
 * differs from its effective one, the way a program started with borrowed
 * rights runs. The IDs change in a constructor, before Node starts, rather
 * than in a wrapper before exec: an exec with differing IDs puts the new
 * program into secure-execution mode, where the loader drops LD_PRELOAD and
 * with it the sanitizer runtime that the sanitizer build needs.
 *
 * LOCK_REAL_UID and LOCK_EFFECTIVE_UID name the IDs; the saved ID follows
 * the effective one.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <unistd.h>

enum { IDS_NOT_TAKEN = 97 };

__attribute__((constructor)) static void
take_mixed_ids(void)
{
	const char *real = getenv("LOCK_REAL_UID");
	const char *effective = getenv("LOCK_EFFECTIVE_UID");

	if (real == NULL || effective == NULL)
		return;
	if (setresuid((uid_t)atol(real), (uid_t)atol(effective), (uid_t)atol(effective)) != 0)
		_exit(IDS_NOT_TAKEN);
}
