// The shared-memory message ring. See README.md for the layout and the
// reader semantics.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "ew_ring_testing.h"
#include "ew_transport.h"

namespace {

const uint64_t kMagic = 0x5146455752494e47ULL;  // marks an initialised ring
const int kSeqSlots = 1024;
const uint64_t kSlotUsed = 1ULL << 63;
const uint32_t kRecUntracked = 1;  // sequence table was full for this logo

static_assert(std::atomic<uint64_t>::is_always_lock_free, "ring needs lock-free 64-bit atomics");
static_assert(std::atomic<int32_t>::is_always_lock_free, "ring needs lock-free 32-bit atomics");

struct RecHdr {
  uint32_t length;
  uint32_t seq;
  uint8_t type, mod, inst, pad;
  uint32_t flags;
};
static_assert(sizeof(RecHdr) == 16, "record header is 16 bytes");

uint64_t recLen(uint32_t length) { return (sizeof(RecHdr) + length + 7) & ~uint64_t(7); }

void (*putHook)(void) = nullptr;

}  // namespace

struct ew_ring {
  std::atomic<uint64_t> magic;
  uint64_t size;  // bytes of the message area
  pthread_mutex_t lock;
  std::atomic<int32_t> flag;
  std::atomic<uint64_t> head;  // stream offset where the next message goes
  std::atomic<uint64_t> tail;  // stream offset of the oldest intact message
  std::atomic<uint64_t> seqs[kSeqSlots];  // used bit, logo << 32, last sequence
  alignas(64) unsigned char data[];
};

namespace {

struct Track {
  uint32_t logo;
  uint32_t last;
  bool lapPending;
};

struct Request {
  std::vector<MSG_LOGO> want;
  uint64_t pos = 0;
  bool lapped = false;
  std::vector<Track> tracks;
};

}  // namespace

struct ew_readers {
  std::vector<Request> byOp[2];  // 0: tport_getmsg, 1: tport_copyfrom
};

namespace {

uint32_t logoKey(uint8_t type, uint8_t mod, uint8_t inst) {
  return (uint32_t(type) << 16) | (uint32_t(mod) << 8) | inst;
}

void copyIn(ew_ring* r, uint64_t off, const void* src, uint64_t n) {
  uint64_t at = off % r->size;
  uint64_t first = n < r->size - at ? n : r->size - at;
  std::memcpy(r->data + at, src, first);
  if (n > first) std::memcpy(r->data, static_cast<const unsigned char*>(src) + first, n - first);
}

void copyOut(const ew_ring* r, uint64_t off, void* dst, uint64_t n) {
  uint64_t at = off % r->size;
  uint64_t first = n < r->size - at ? n : r->size - at;
  std::memcpy(dst, r->data + at, first);
  if (n > first) std::memcpy(static_cast<unsigned char*>(dst) + first, r->data, n - first);
}

// Takes the next sequence number of a logo from the ring's shared table.
// Returns false when the table is full (the logo then goes untracked).
bool nextSeq(ew_ring* r, uint32_t key, uint32_t* seq) {
  uint32_t start = (key * 2654435761u) % kSeqSlots;
  for (int i = 0; i < kSeqSlots; ++i) {
    std::atomic<uint64_t>& slot = r->seqs[(start + i) % kSeqSlots];
    uint64_t w = slot.load(std::memory_order_relaxed);
    if (!(w & kSlotUsed)) {
      *seq = 0;
      slot.store(kSlotUsed | (uint64_t(key) << 32), std::memory_order_relaxed);
      return true;
    }
    if (uint32_t((w >> 32) & 0xffffff) == key) {
      *seq = uint32_t(w) + 1;
      slot.store(kSlotUsed | (uint64_t(key) << 32) | *seq, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool lockRing(ew_ring* r) {
  int rc = pthread_mutex_lock(&r->lock);
  if (rc == EOWNERDEAD) {
    // The last writer died inside a put. Every step of a put leaves the ring
    // consistent (the message is published last), so carry on.
    pthread_mutex_consistent(&r->lock);
    return true;
  }
  return rc == 0;
}

bool matches(const MSG_LOGO& want, const RecHdr& h) {
  return (want.type == EW_LOGO_WILDCARD || want.type == h.type) &&
         (want.mod == EW_LOGO_WILDCARD || want.mod == h.mod) &&
         (want.instid == EW_LOGO_WILDCARD || want.instid == h.inst);
}

Request* findRequest(SHM_INFO* region, int op, const MSG_LOGO* getlogo, short nget) {
  if (!region->readers) region->readers = new (std::nothrow) ew_readers;
  if (!region->readers) return nullptr;
  std::vector<Request>& reqs = region->readers->byOp[op];
  for (Request& q : reqs) {
    if (q.want.size() != size_t(nget)) continue;
    bool same = true;
    for (short i = 0; i < nget && same; ++i)
      same = q.want[i].type == getlogo[i].type && q.want[i].mod == getlogo[i].mod &&
             q.want[i].instid == getlogo[i].instid;
    if (same) return &q;
  }
  Request q;
  q.want.assign(getlogo, getlogo + nget);
  // A new request starts at the oldest message still in the ring.
  q.pos = region->addr->tail.load(std::memory_order_acquire);
  reqs.push_back(std::move(q));
  return &reqs.back();
}

// Updates the request's sequence tracking for a message and returns the
// result it earns, lapping aside.
int track(Request& q, const RecHdr& h) {
  if (h.flags & kRecUntracked) return GET_OK;
  uint32_t key = logoKey(h.type, h.mod, h.inst);
  for (Track& t : q.tracks) {
    if (t.logo != key) continue;
    bool gap = h.seq != t.last + 1;
    bool afterLap = t.lapPending;
    t.last = h.seq;
    t.lapPending = false;
    if (!gap) return GET_OK;
    // Messages lost to an earlier lap are "missed"; others are a sequence gap.
    return afterLap ? GET_MISS : GET_MISS_SEQGAP;
  }
  if (q.tracks.size() >= NTRACK_GET) return GET_NOTRACK;
  q.tracks.push_back({key, h.seq, false});
  return GET_OK;
}

int readNext(SHM_INFO* region, int op, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo,
             long* length, char* msg, long maxsize, unsigned char* seqOut) {
  if (!region || !region->addr || !getlogo || nget <= 0 || !length) return GET_NONE;
  ew_ring* r = region->addr;
  Request* q = findRequest(region, op, getlogo, nget);
  if (!q) return GET_NONE;
  for (;;) {
    uint64_t head = r->head.load(std::memory_order_acquire);
    uint64_t tail = r->tail.load(std::memory_order_acquire);
    if (q->pos < tail) {
      q->pos = tail;
      q->lapped = true;
      for (Track& t : q->tracks) t.lapPending = true;
    }
    if (q->pos >= head) return GET_NONE;
    RecHdr h;
    copyOut(r, q->pos, &h, sizeof h);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r->tail.load(std::memory_order_relaxed) > q->pos) continue;  // overwritten meanwhile
    uint64_t len = recLen(h.length);
    if (h.length > r->size || len > head - q->pos) {
      // Not a record: only a foreign writer can do this. Skip what we have.
      q->pos = head;
      return GET_NONE;
    }
    bool wanted = false;
    for (short i = 0; i < nget && !wanted; ++i) wanted = matches(getlogo[i], h);
    if (!wanted) {
      q->pos += len;
      continue;
    }
    if (maxsize < 0 || long(h.length) > maxsize) {
      *length = long(h.length);
      if (logo) *logo = MSG_LOGO{h.type, h.mod, h.inst};
      q->pos += len;
      track(*q, h);  // keeps the sequence going; a pending lap stays pending
      return GET_TOOBIG;
    }
    if (msg) copyOut(r, q->pos + sizeof h, msg, h.length);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r->tail.load(std::memory_order_relaxed) > q->pos) continue;  // lapped during the copy
    q->pos += len;
    *length = long(h.length);
    if (logo) *logo = MSG_LOGO{h.type, h.mod, h.inst};
    if (seqOut) *seqOut = static_cast<unsigned char>(h.seq);
    int rc = track(*q, h);
    if (q->lapped) {
      q->lapped = false;
      rc = GET_MISS_LAPPED;
    }
    return rc;
  }
}

int attach(SHM_INFO* region, long key, const char** why) {
  region->addr = nullptr;
  region->readers = nullptr;
  region->key = key;
  region->mid = -1;
  int mid = shmget(static_cast<key_t>(key), 0, 0);
  if (mid == -1) {
    *why = "no ring with that key";
    return -1;
  }
  void* p = shmat(mid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    *why = std::strerror(errno);
    return -1;
  }
  struct shmid_ds ds;
  ew_ring* r = static_cast<ew_ring*>(p);
  bool ok = shmctl(mid, IPC_STAT, &ds) == 0 && ds.shm_segsz >= sizeof(ew_ring);
  // A ring being created is marked last; give its creator a moment.
  for (int i = 0; ok && i < 100 && r->magic.load(std::memory_order_acquire) != kMagic; ++i)
    usleep(10000);
  if (!ok || r->magic.load(std::memory_order_acquire) != kMagic ||
      sizeof(ew_ring) + r->size > ds.shm_segsz) {
    shmdt(p);
    errno = EINVAL;
    *why = "the segment is not a message ring";
    return -1;
  }
  region->addr = r;
  region->mid = mid;
  return 0;
}

}  // namespace

extern "C" {

void tport_set_put_hook(void (*hook)(void)) { putHook = hook; }

int tport_create(SHM_INFO* region, long nbytes, long key) {
  if (!region || nbytes <= 0 || key <= 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t size = (uint64_t(nbytes) + 7) & ~uint64_t(7);
  if (size < 64) size = 64;
  int mid = shmget(static_cast<key_t>(key), sizeof(ew_ring) + size, IPC_CREAT | IPC_EXCL | 0660);
  if (mid == -1) return -1;
  void* p = shmat(mid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    int e = errno;
    shmctl(mid, IPC_RMID, nullptr);
    errno = e;
    return -1;
  }
  ew_ring* r = static_cast<ew_ring*>(p);  // a fresh segment is zero-filled
  r->size = size;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&r->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    shmdt(p);
    shmctl(mid, IPC_RMID, nullptr);
    errno = rc;
    return -1;
  }
  r->magic.store(kMagic, std::memory_order_release);
  region->addr = r;
  region->key = key;
  region->mid = mid;
  region->readers = nullptr;
  return 0;
}

int tport_destroy(SHM_INFO* region) {
  if (!region || !region->addr) {
    errno = EINVAL;
    return -1;
  }
  int mid = region->mid;
  tport_detach(region);
  return shmctl(mid, IPC_RMID, nullptr);
}

int tport_remove(long key) {
  int mid = shmget(static_cast<key_t>(key), 0, 0);
  if (mid == -1) return -1;
  return shmctl(mid, IPC_RMID, nullptr);
}

int tport_tryattach(SHM_INFO* region, long key) {
  const char* why = nullptr;
  return region ? attach(region, key, &why) : -1;
}

void tport_attach(SHM_INFO* region, long key) {
  const char* why = "no handle";
  if (region && attach(region, key, &why) == 0) return;
  std::fprintf(stderr, "tport_attach: cannot attach ring key %ld: %s\n", key, why);
  std::exit(-1);
}

void tport_detach(SHM_INFO* region) {
  if (!region) return;
  delete region->readers;
  region->readers = nullptr;
  if (region->addr) shmdt(region->addr);
  region->addr = nullptr;
}

int tport_putmsg(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg) {
  if (!region || !region->addr || !logo || length < 0 || (length > 0 && !msg)) return PUT_NOTRACK;
  ew_ring* r = region->addr;
  if (uint64_t(length) > r->size || uint64_t(length) > UINT32_MAX - sizeof(RecHdr) ||
      recLen(uint32_t(length)) > r->size)
    return PUT_TOOBIG;
  if (!lockRing(r)) return PUT_NOTRACK;
  RecHdr h{};
  h.length = uint32_t(length);
  h.type = logo->type;
  h.mod = logo->mod;
  h.inst = logo->instid;
  if (!nextSeq(r, logoKey(h.type, h.mod, h.inst), &h.seq)) h.flags = kRecUntracked;
  uint64_t head = r->head.load(std::memory_order_relaxed);
  uint64_t tail = r->tail.load(std::memory_order_relaxed);
  uint64_t len = recLen(h.length);
  // Drop the oldest messages until this one fits; readers learn of it from
  // the tail before any byte is overwritten.
  uint64_t newTail = tail;
  while (head + len - newTail > r->size) {
    RecHdr old;
    copyOut(r, newTail, &old, sizeof old);
    newTail += recLen(old.length);
    if (newTail > head) newTail = head;  // only a foreign writer gets here
  }
  if (newTail != tail) {
    r->tail.store(newTail, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  copyIn(r, head, &h, sizeof h);
  if (putHook) putHook();
  copyIn(r, head + sizeof h, msg, uint64_t(length));
  r->head.store(head + len, std::memory_order_release);
  pthread_mutex_unlock(&r->lock);
  return PUT_OK;
}

int tport_getmsg(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo, long* length,
                 char* msg, long maxsize) {
  return readNext(region, 0, getlogo, nget, logo, length, msg, maxsize, nullptr);
}

int tport_copyfrom(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo,
                   long* length, char* msg, long maxsize, unsigned char* seq) {
  return readNext(region, 1, getlogo, nget, logo, length, msg, maxsize, seq);
}

int tport_getflag(SHM_INFO* region) {
  if (!region || !region->addr) return 0;
  return region->addr->flag.load(std::memory_order_acquire);
}

void tport_putflag(SHM_INFO* region, int flag) {
  if (!region || !region->addr) return;
  region->addr->flag.store(flag, std::memory_order_release);
}

long tport_size(SHM_INFO* region) {
  return region && region->addr ? long(region->addr->size) : 0;
}

}  // extern "C"
