/*
 * The lifetime channel as both of its readers see it, corvantis-warden and
 * the add-on's guardParent: a pipe or socket whose other end only the parent
 * holds, read by a process that leads its own process group; when the
 * channel ends, or a stop signal ends the reader, nothing of that group may
 * outlive it. System library only: the warden links nothing else.
 */
#ifndef CORVANTIS_LIFETIME_CHANNEL_H
#define CORVANTIS_LIFETIME_CHANNEL_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	LIFETIME_CHANNEL_PIECE = 64,
	LIFETIME_EXIT_ENDED = 91,
	LIFETIME_STOP_SIGNAL_COUNT = 6,
};

/* The signals that end a process by default and that a host or a user sends
 * to stop one: each must take the reader's group with it. */
extern const int lifetime_stop_signals[LIFETIME_STOP_SIGNAL_COUNT];

/* 1 when the calling process leads its process group. */
int lifetime_leads_own_group(void);

/* 1 when the descriptor is a pipe or a socket. */
int lifetime_channel_descriptor(int descriptor);

/* Reads and discards one piece. 1 while the parent may still be there
 * (bytes arrived, or nothing yet: EAGAIN, EINTR); 0 on end-of-file or any
 * other failure. */
int lifetime_channel_open_after_read(int descriptor);

/* The descriptor itself when numbered lowest or above, else a close-on-exec
 * duplicate that is, with the original closed; -1 when none can be made.
 * Keeps a private descriptor off numbers that someone else closes or
 * hands on. */
int lifetime_descriptor_at_least(int descriptor, int lowest);

/* SIGKILL to the caller's whole group, the caller included, then exit 91
 * should the caller outlive it. */
void lifetime_end_group(void) __attribute__((noreturn));

/* SIGKILL to every other live member of the caller's group, repeated until
 * none is left running. 1 when none is; 0 when the members cannot be listed
 * or signalled safely here, and the caller must end the group with itself. */
int lifetime_kill_group_but_self(void);

#ifdef __cplusplus
}
#endif

#endif
