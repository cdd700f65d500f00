/* Earthworm's shared-memory message ring (one System V segment and one
 * semaphore set under the ring's key), laid out as 64-bit Earthworm lays it
 * out so that Earthworm modules and ours share rings. Layout and reader
 * rules: README.md in this folder. */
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
#define PUT_NOTRACK (-1) /* putter's table full; also: not attached */
#define PUT_TOOBIG (-2)

/* Flag value that asks every module to stop. */
#define TERMINATE (-999)

/* Start byte of every message header in the ring. */
#define FIRST_BYTE 111

/* Per-process tables: (ring, logo) pairs a process puts, and trackers each
 * of the two read functions keeps. */
#define NTRACK_PUT 200
#define NTRACK_GET 500

/* Largest number of pids in the flag region. */
#define MAX_NEWTPROC 255

/* A zero byte in a requested logo matches any value. */
#define WILD 0
#define EW_LOGO_WILDCARD WILD

typedef struct {
  unsigned char type;
  unsigned char mod;
  unsigned char instid;
} MSG_LOGO;

struct ew_ring_head;

/* Handle of one attached ring. */
typedef struct {
  struct ew_ring_head* addr; /* mapped segment, NULL when not attached */
  long key;                  /* ring key */
  long mid;                  /* segment id */
  long sid;                  /* semaphore set id */
  unsigned long keymax;      /* ours: message-area bytes as checked at attach;
                                the header's copy is never trusted later */
} SHM_INFO;

/* Creates the ring: a segment of `nbytes` bytes in all (40 of them the
 * header) and its semaphore, replacing what is under `key`, and attaches it.
 * A failing system call prints one line on stdout and ends the process
 * with status 1. */
void tport_create(SHM_INFO* region, long nbytes, long key);

/* Unmaps the ring and removes its semaphore set and segment. */
void tport_destroy(SHM_INFO* region);

/* Attaches the ring under `key` (and, on the first attach of the process,
 * the flag region, registering the pid). Failure prints one line on stdout
 * and ends the process with status 1. */
void tport_attach(SHM_INFO* region, long key);

/* Unmaps the ring. */
void tport_detach(SHM_INFO* region);

/* Puts one message under `logo` with this process's next sequence number
 * for (ring, logo). PUT_OK; PUT_TOOBIG when length + 24 exceeds the ring;
 * PUT_NOTRACK when the process already puts NTRACK_PUT pairs. */
int tport_putmsg(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg);

/* As tport_putmsg, with the sequence number given by the caller. */
int tport_copyto(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg, unsigned char seq);

/* Reads the next message matching one of `nget` requested logos. Positions
 * and sequence tracking are per process and per function (tport_getmsg and
 * tport_copyfrom keep their own); a first read returns the oldest message.
 * GET_TOOBIG reports logo and length and copies nothing; the reader has
 * moved past the message. tport_getmsg with msg NULL only moves. */
int tport_getmsg(SHM_INFO* region, MSG_LOGO* getlogo, short nget,
                 MSG_LOGO* logo, long* length, char* msg, long maxsize);
int tport_copyfrom(SHM_INFO* region, MSG_LOGO* getlogo, short nget,
                   MSG_LOGO* logo, long* length, char* msg, long maxsize,
                   unsigned char* seq);

/* Moves tport_getmsg's position for these logos past every message.
 * Returns GET_NONE. */
int tport_flush(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo);

/* The flag as this process sees it: TERMINATE when every module is to stop,
 * the own pid when this process is told to stop, else 0 (a process that is
 * not registered in a flag region reads the ring header's flag). */
int tport_getflag(SHM_INFO* region);
/* TERMINATE stops every module; any other value is the pid of the one
 * module to stop. */
void tport_putflag(SHM_INFO* region, int flag);

/* The flag region under the FLAG_RING key (tables; 9999 when not listed):
 * created by the installation's start-up program. */
void tport_createFlag(void);
void tport_destroyFlag(void);
/* Registers or unregisters (one entry of) a pid; 0, or -1 when the process
 * has no flag region or the list is full (or, removing, has no such pid). */
int tport_addToFlag(SHM_INFO* region, int pid);
int tport_detachFromFlag(SHM_INFO* region, int pid);
/* 1 when the pid is in the flag region's list. */
int tport_newModule(int pid);

/* Not Earthworm's: for tools that must not end on a missing ring. */
/* Like tport_attach, but reports: 0, or -1 with errno set. */
int tport_tryattach(SHM_INFO* region, long key);
/* Removes the segment and semaphore set under `key`; 0, or -1 when there
 * was neither. */
int tport_remove(long key);
/* 1 when a segment or semaphore set exists under `key`. */
int tport_inuse(long key);
/* Attachments of the segment under `key` (processes that have it mapped),
 * or -1 when there is none. */
int tport_attached(long key);
/* Lowers the terminate flag as a restart of the installation would: the
 * TERMINATE entry leaves the flag region's to-die part (the pids stay
 * registered) and the ring header's flag becomes 0. */
void tport_clearflag(SHM_INFO* region);
/* Bytes of the ring's message area (keymax). */
long tport_size(SHM_INFO* region);

#ifdef __cplusplus
}
#endif
#endif
