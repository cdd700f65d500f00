/* Shared-memory message ring between processes (System V segment under the
 * ring's key). Layout and reader semantics: README.md in this folder. */
#ifndef EW_TRANSPORT_H
#define EW_TRANSPORT_H

/* The system header defines SHM_INFO as an shmctl command; include it first
 * and take the name back for the ring handle. */
#include <sys/shm.h>
#undef SHM_INFO

#ifdef __cplusplus
extern "C" {
#endif

/* Read results. */
#define GET_OK 1
#define GET_NONE 0
#define GET_MISS (-1)
#define GET_NOTRACK (-2)
#define GET_TOOBIG (-3)
#define GET_MISS_LAPPED (-4)
#define GET_MISS_SEQGAP (-5)

/* Put results. */
#define PUT_OK 1
#define PUT_TOOBIG 2
#define PUT_NOTRACK (-1) /* not attached or bad arguments */

/* Ring flag value that asks every module on the ring to stop. */
#define TERMINATE (-999)

/* Distinct message logos one read request tracks for sequence numbers;
 * a message of a further logo is delivered with GET_NOTRACK. */
#define NTRACK_GET 256

/* Wildcard value of a logo byte in a read request. */
#define EW_LOGO_WILDCARD 0

typedef struct {
  unsigned char type;
  unsigned char mod;
  unsigned char instid;
} MSG_LOGO;

struct ew_ring;
struct ew_readers;

/* Handle of one attachment. Each attachment keeps its own read positions. */
typedef struct {
  struct ew_ring* addr;       /* mapped segment, NULL when not attached */
  long key;                   /* shared-memory key */
  int mid;                    /* segment id */
  struct ew_readers* readers; /* this attachment's read positions */
} SHM_INFO;

/* Creates a ring of `nbytes` message bytes under `key` and attaches it.
 * Returns 0, or -1 with errno set (EEXIST when a segment has that key). */
int tport_create(SHM_INFO* region, long nbytes, long key);

/* Detaches and removes the segment. Returns 0 or -1 with errno set. */
int tport_destroy(SHM_INFO* region);

/* Removes the segment under `key` without attaching. 0 or -1 with errno. */
int tport_remove(long key);

/* Attaches the existing ring under `key`. A missing or foreign segment ends
 * the process with one line on stderr and status -1. */
void tport_attach(SHM_INFO* region, long key);

/* Like tport_attach but reports instead of exiting: 0, or -1 with errno. */
int tport_tryattach(SHM_INFO* region, long key);

/* Forgets this attachment's read positions and unmaps the ring. */
void tport_detach(SHM_INFO* region);

/* Puts one message under `logo`. PUT_OK, PUT_TOOBIG when it can never fit
 * the ring, PUT_NOTRACK when not attached. */
int tport_putmsg(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg);

/* Reads the next message matching one of `nget` requested logos (a zero
 * byte matches any value). On every result but GET_NONE and GET_TOOBIG the
 * message is in `msg` and its logo in `logo`, length in `length`. On
 * GET_TOOBIG `length` is the message's and nothing is copied.
 * tport_getmsg and tport_copyfrom keep separate positions. */
int tport_getmsg(SHM_INFO* region, MSG_LOGO* getlogo, short nget,
                 MSG_LOGO* logo, long* length, char* msg, long maxsize);
int tport_copyfrom(SHM_INFO* region, MSG_LOGO* getlogo, short nget,
                   MSG_LOGO* logo, long* length, char* msg, long maxsize,
                   unsigned char* seq);

/* The ring's flag: 0, or TERMINATE once raised. */
int tport_getflag(SHM_INFO* region);
/* Sets the ring's flag (TERMINATE asks every module to stop). */
void tport_putflag(SHM_INFO* region, int flag);

/* Size in bytes of the ring's message area. */
long tport_size(SHM_INFO* region);

#ifdef __cplusplus
}
#endif
#endif
