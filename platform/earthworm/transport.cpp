// Earthworm's message ring on 64-bit Linux. See README.md for the layout
// and the reader and writer rules.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "ew_params.h"
#include "ew_ring_testing.h"
#include "ew_transport.h"

// The first 40 bytes of every ring segment.
struct ew_ring_head {
  long nbytes;           // whole segment
  unsigned long keymax;  // bytes of the message area: nbytes - 40
  // keyin and keyold only grow, except when writeMsg folds them. The byte for stream index i sits
  // at i % keymax in the area.
  unsigned long keyin;   // stream index where the next message goes
  unsigned long keyold;  // stream index of the oldest complete message
  int flag;              // old-style terminate flag
};

namespace {

static_assert(sizeof(long) == 8, "rings are laid out for 64-bit Linux");
static_assert(sizeof(ew_ring_head) == 40 && offsetof(ew_ring_head, keymax) == 8 &&
                  offsetof(ew_ring_head, keyin) == 16 && offsetof(ew_ring_head, keyold) == 24 &&
                  offsetof(ew_ring_head, flag) == 32,
              "region header");

// Put in front of every message; the padding is written as zeros.
struct MsgHead {
  // FIRST_BYTE here marks the start of a message. Readers and writers exit when it is missing
  // where a message should start.
  char start;
  // Bytes of the body only, not counting this 24-byte head.
  long size;
  MSG_LOGO logo;
  // The writer's per-logo number, which wraps after 255.
  unsigned char seq;
};
static_assert(sizeof(MsgHead) == 24 && offsetof(MsgHead, size) == 8 && offsetof(MsgHead, logo) == 16 &&
                  offsetof(MsgHead, seq) == 19,
              "message header");

// The flag ring: pid[0..nPidsToDie) holds processes told to stop, and pid[nPidsToDie..nPids) holds
// registered live ones. A TERMINATE in pid[0] inside the first part stops everyone.
struct FlagRegion {
  ew_ring_head head;
  int nPidsToDie;
  int nPids;
  int pid[MAX_NEWTPROC];
};
static_assert(sizeof(FlagRegion) == 1072 && offsetof(FlagRegion, nPidsToDie) == 40 &&
                  offsetof(FlagRegion, pid) == 48,
              "flag region");

const long kHead = sizeof(ew_ring_head);
const long kMsgHead = sizeof(MsgHead);
const long kDefaultFlagKey = 9999;

// Reader state for each (ring key, logo) in this process. keyout is where the next read for that
// logo begins.
struct Tracker {
  long key;
  MSG_LOGO logo;
  unsigned char seq;  // next expected
  // False until the logo's first message, which sets seq instead of counting as a miss.
  bool active;
  unsigned long keyout;
};

// The next sequence number tport_putmsg stamps on each (ring key, logo).
struct Putter {
  long key;
  MSG_LOGO logo;
  unsigned char seq;
};

// What Earthworm keeps in static variables of the process.
struct Process {
  std::mutex lock;
  // tport_getmsg and tport_copyfrom keep separate positions, so mixing them does not move each
  // other's place.
  std::vector<Tracker> trackers[2];  // 0: tport_getmsg, 1: tport_copyfrom
  std::vector<Putter> putters;
  bool flagChecked = false;
  SHM_INFO flag{};  // the flag region; addr NULL when the process is old style
};

Process& proc() {
  static Process* p = new Process;  // never destroyed: used until exit
  return *p;
}

void (*putHook)(void) = nullptr;

// errno is saved first because printf may change it. The message goes to stdout and the process
// exits with 1.
[[noreturn]] void fail(const char* what, long key) {
  int e = errno;
  std::printf("ERROR: %s (%d; %s) Region: %ld\n", what, e, std::strerror(e), key);
  std::fflush(stdout);
  std::exit(1);
}

// Acquire loads pair with the writer's release store of keyin, so the bytes written before keyin
// moved are visible after it is read.
unsigned long loadIdx(const unsigned long* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void storeIdx(unsigned long* p, unsigned long v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

unsigned char* area(ew_ring_head* h) { return reinterpret_cast<unsigned char*>(h) + kHead; }

// The message area is a byte stream that wraps at any byte. `keymax` is the
// size checked at attach, never the header's: another process may rewrite
// the header at any time.
void copyIn(ew_ring_head* h, unsigned long keymax, unsigned long index, const void* src, unsigned long n) {
  // With keymax 100, index 290 and n 30: at = 90 and first = 10, so the remaining 20 bytes go to
  // the start of the area.
  unsigned long at = index % keymax;
  unsigned long first = std::min(n, keymax - at);
  std::memcpy(area(h) + at, src, first);
  if (n > first) std::memcpy(area(h), static_cast<const unsigned char*>(src) + first, n - first);
}

void copyOut(ew_ring_head* h, unsigned long keymax, unsigned long index, void* dst, unsigned long n) {
  unsigned long at = index % keymax;
  unsigned long first = std::min(n, keymax - at);
  std::memcpy(dst, area(h) + at, first);
  if (n > first) std::memcpy(static_cast<unsigned char*>(dst) + first, area(h), n - first);
}

// Indexes that no writer leaves behind: keyold beyond keyin, or more than
// the area between them.
bool impossibleIndexes(unsigned long keyin, unsigned long keyold, unsigned long keymax) {
  // keyin - keyold is only computed once keyold <= keyin is known, so it cannot wrap.
  return keyold > keyin || keyin - keyold > keymax;
}

[[noreturn]] void notARing(const char* who, long key) {
  std::printf("ERROR: %s; not a message ring, Region %ld\n", who, key);
  std::fflush(stdout);
  std::exit(1);
}

bool sameLogo(const MSG_LOGO& a, const MSG_LOGO& b) {
  return a.type == b.type && a.mod == b.mod && a.instid == b.instid;
}

// A requested logo matches when each byte is equal or WILD in the request.
bool matches(const MSG_LOGO& want, const MSG_LOGO& got) {
  return (want.type == WILD || want.type == got.type) && (want.mod == WILD || want.mod == got.mod) &&
         (want.instid == WILD || want.instid == got.instid);
}

bool anyMatches(const MSG_LOGO* want, short n, const MSG_LOGO& got) {
  for (short i = 0; i < n; ++i)
    if (matches(want[i], got)) return true;
  return false;
}

// Writers take the semaphore with SEM_UNDO, so the kernel gives it back
// when a writer dies holding it.
void takeSem(const SHM_INFO* r, const char* who) {
  // SEM_UNDO makes the kernel undo this decrement if the process dies.
  sembuf op{0, -1, SEM_UNDO};
  while (semop(int(r->sid), &op, 1) != 0)
    if (errno != EINTR) fail(who, r->key);
}

void giveSem(const SHM_INFO* r, const char* who) {
  sembuf op{0, 1, SEM_UNDO};
  while (semop(int(r->sid), &op, 1) != 0)
    if (errno != EINTR) fail(who, r->key);
}

// Maps the ring under `key`; on failure says which call failed.
int mapRing(SHM_INFO* region, long key, const char** what) {
  // Clearing the region first means any failure leaves addr null and mid and sid at -1.
  std::memset(region, 0, sizeof *region);
  region->key = key;
  region->mid = region->sid = -1;
  // Mapped at header size only, to read nbytes before the real size is known.
  int mid = shmget(key_t(key), kHead, 0);
  if (mid == -1) return *what = "tport_attach: shmget", -1;
  void* p = shmat(mid, nullptr, SHM_RND);
  if (p == reinterpret_cast<void*>(-1)) return *what = "tport_attach: shmat", -1;
  long nbytes = static_cast<ew_ring_head*>(p)->nbytes;
  shmdt(p);
  struct shmid_ds ds;
  if (shmctl(mid, IPC_STAT, &ds) != 0) return *what = "tport_attach: shmctl", -1;
  // A header that cannot be a ring is refused before anything trusts it.
  if (nbytes < kHead + kMsgHead + 1 || static_cast<unsigned long>(nbytes) > ds.shm_segsz) {
    errno = EINVAL;
    return *what = "tport_attach: not a message ring", -1;
  }
  mid = shmget(key_t(key), size_t(nbytes), 0);
  if (mid == -1) return *what = "tport_attach: shmget", -1;
  p = shmat(mid, nullptr, SHM_RND);
  if (p == reinterpret_cast<void*>(-1)) return *what = "tport_attach: shmat", -1;
  ew_ring_head* h = static_cast<ew_ring_head*>(p);
  // Derived from the checked nbytes and stored in the region. Every later copy uses this value,
  // never the header's keymax.
  const unsigned long keymax = static_cast<unsigned long>(nbytes - kHead);
  // keyold before keyin, then keyold again: a live writer moves both, but
  // never puts keyold beyond keyin nor keyin more than the area beyond it.
  unsigned long keyold = loadIdx(&h->keyold);
  unsigned long keyin = loadIdx(&h->keyin);
  unsigned long keyoldNow = loadIdx(&h->keyold);
  // The header's keymax must agree at attach time; later changes to it are ignored.
  if (h->keymax != keymax || keyold > keyin || (keyoldNow < keyin && keyin - keyoldNow > keymax)) {
    shmdt(p);
    errno = EINVAL;
    return *what = "tport_attach: not a message ring", -1;
  }
  // Writers lock with the semaphore under the same key, and attach fails when it is absent.
  int sid = semget(key_t(key), 1, 0);
  if (sid == -1) {
    int e = errno;
    shmdt(p);
    errno = e;
    return *what = "tport_attach: semget", -1;
  }
  region->addr = h;
  region->mid = mid;
  region->sid = sid;
  region->keymax = keymax;
  return 0;
}

// --- Flag region -----------------------------------------------------------

FlagRegion* flagOf(Process& P) { return reinterpret_cast<FlagRegion*>(P.flag.addr); }

// The lock of a flag operation: waited for at most 2 s, then the operation
// goes on without it (a dead holder must not stop the installation).
bool lockFlag(const SHM_INFO& f) {
  // Returns false on a timeout or any other error, and the caller then works unlocked. unlockFlag
  // skips the release in that case.
  sembuf op{0, -1, SEM_UNDO};
  timespec limit{2, 0};
  while (semtimedop(int(f.sid), &op, 1, &limit) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) std::printf("tport_doFlagOp semop/wait timed out; proceeding\n");
    return false;
  }
  return true;
}

void unlockFlag(const SHM_INFO& f, bool locked) {
  if (!locked) return;
  sembuf op{0, 1, SEM_UNDO};
  // Other errors are ignored; the flag operation has already been done.
  while (semop(int(f.sid), &op, 1) != 0 && errno == EINTR) {
  }
}

// Counts read from shared memory are kept inside the pid array.
void counts(const FlagRegion* fr, int* toDie, int* n) {
  *n = std::clamp(fr->nPids, 0, MAX_NEWTPROC);
  *toDie = std::clamp(fr->nPidsToDie, 0, *n);
}

// The TERMINATE counts only while it lies inside the to-die part.
bool everyoneStops(const FlagRegion* fr, int toDie) { return toDie > 0 && fr->pid[0] == TERMINATE; }

// 0 unknown, 1 registered and alive, 2 told to stop.
int classify(const FlagRegion* fr, int pid) {
  int toDie, n;
  counts(fr, &toDie, &n);
  for (int i = 0; i < n; ++i)
    if (fr->pid[i] == pid) return i < toDie ? 2 : 1;
  return 0;
}

// A pid already told to stop is not re-added and still counts as success. A live pid is appended
// again even if already present, and removePid takes away one copy per call.
bool addPid(Process& P, int pid) {
  FlagRegion* fr = flagOf(P);
  bool locked = lockFlag(P.flag);
  int toDie, n;
  counts(fr, &toDie, &n);
  bool ok = true;
  bool dying = false;
  for (int i = 0; i < toDie; ++i) dying = dying || fr->pid[i] == pid;
  if (!dying) {
    // A full list returns false; registerAttach then makes the process old style.
    if (n >= MAX_NEWTPROC) {
      ok = false;
    } else {
      fr->pid[n] = pid;
      fr->nPids = n + 1;
    }
  }
  unlockFlag(P.flag, locked);
  return ok;
}

bool removePid(Process& P, int pid) {
  FlagRegion* fr = flagOf(P);
  bool locked = lockFlag(P.flag);
  int toDie, n;
  counts(fr, &toDie, &n);
  bool found = false;
  // Searches from the end, so it removes the last copy of pid.
  for (int i = n - 1; i >= 0 && !found; --i) {
    if (fr->pid[i] != pid) continue;
    found = true;
    // A hole in the to-die part takes the last to-die entry, and that slot takes the last live
    // one, keeping both parts contiguous. With n 5, toDie 2 and the pid at 0: pid[0] = pid[1],
    // pid[1] = pid[4], giving toDie 1 and n 4.
    if (i < toDie) {
      fr->pid[i] = fr->pid[toDie - 1];
      fr->pid[toDie - 1] = fr->pid[n - 1];
      fr->nPidsToDie = toDie - 1;
    } else {
      // The last entry fills the hole; when i is n - 1 it overwrites itself.
      fr->pid[i] = fr->pid[n - 1];
    }
    fr->nPids = n - 1;
  }
  unlockFlag(P.flag, locked);
  return found;
}

void dropFlag(Process& P) {
  if (P.flag.addr) shmdt(P.flag.addr);
  P.flag = SHM_INFO{};
}

// The first attach of a process finds the flag region (or makes the
// process old style for its life); every attach registers the pid.
void registerAttach() {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  if (!P.flagChecked) {
    P.flagChecked = true;
    long key = GetKeyWithDefault("FLAG_RING", kDefaultFlagKey);
    const char* what = nullptr;
    SHM_INFO f;
    if (mapRing(&f, key, &what) == 0) {
      // A segment under the flag key that is too small for the pid list is unmapped, and the
      // process stays old style.
      if (f.addr->nbytes >= long(sizeof(FlagRegion))) {
        P.flag = f;
        // A full pid list also makes the process old style.
        if (!addPid(P, int(getpid()))) dropFlag(P);
      } else {
        shmdt(f.addr);
      }
    }
  }
  if (P.flag.addr && !addPid(P, int(getpid()))) dropFlag(P);
}

// --- Reading ---------------------------------------------------------------

enum Op { kGetmsg = 0, kCopyfrom = 1 };

[[noreturn]] void notAtFirstByte(Op op, long key) {
  std::printf("ERROR: %s; keyget not at FIRST_BYTE, Region %ld\n",
              op == kGetmsg ? "tport_getmsg" : "tport_copyfrom", key);
  std::fflush(stdout);
  std::exit(1);
}

int readMsg(Op op, SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo, long* length,
            char* msg, long maxsize, unsigned char* seqOut) {
  // A null or unattached region, or an empty request, returns GET_NONE without creating any
  // trackers.
  if (!region || !region->addr || region->keymax == 0 || !getlogo || nget <= 0) return GET_NONE;
  ew_ring_head* h = region->addr;
  const long key = region->key;
  const unsigned long keymax = region->keymax;
  Process& P = proc();
  // The process lock is held for the whole read, so threads of one process read one at a time.
  std::lock_guard<std::mutex> g(P.lock);
  std::vector<Tracker>& T = P.trackers[op];

  // Each requested logo, wildcards as given, gets a tracker on this ring while fewer than
  // NTRACK_GET exist. Duplicates are matched by sameLogo.
  for (short i = 0; i < nget; ++i) {
    bool known = false;
    for (const Tracker& t : T) known = known || (t.key == key && sameLogo(t.logo, getlogo[i]));
    if (!known && T.size() < NTRACK_GET) T.push_back(Tracker{key, getlogo[i], 0, false, 0});
  }

  // keyin is read once, so messages written during this call wait for the next call.
  const unsigned long keyin = loadIdx(&h->keyin);
  unsigned long pos = 0;
  // Starts at the furthest keyout of any tracker on this ring whose logo the request matches.
  for (const Tracker& t : T)
    if (t.key == key && anyMatches(getlogo, nget, t.logo)) pos = std::max(pos, t.keyout);
  bool lapped = false;

  if (pos > keyin) {
    // The writer has reset its indexes (or the ring was made again).
    unsigned long keyold = loadIdx(&h->keyold);
    unsigned long p = pos % keymax;
    // Same slot as keyin means nothing new has arrived, so reading resumes at keyin.
    if (p == keyin % keymax) {
      pos = keyin;
    } else if (area(h)[p] != FIRST_BYTE) {
      pos = keyold;
      lapped = true;
    } else {
      // The first index at or past keyold that lies at that byte.
      pos = p;
      // Rounds up by whole laps. With keymax 100, p 30 and keyold 250: 220 / 100 = 2 with
      // remainder 20, giving 3 laps, so pos = 330, which is at least 250 and sits at slot 30.
      if (p < keyold) pos += ((keyold - p) / keymax + ((keyold - p) % keymax != 0)) * keymax;
    }
  }
  // tport_getmsg skips silently up to keyold. tport_copyfrom may start behind it, so the loop
  // moves it up and reports the lap.
  if (op == kGetmsg) pos = std::max(pos, loadIdx(&h->keyold));

  // keyold is read after keyin and a writer never lets them be more than
  // the area apart, so one walk from keyold or beyond never passes more
  // than the area: further on, the header is not a ring's.
  unsigned long from = pos;
  int rc = GET_NONE;
  while (pos < keyin) {
    unsigned long keyold = loadIdx(&h->keyold);
    // The writer has dropped messages past this reader's position.
    if (pos < keyold) {
      pos = from = keyold;
      lapped = true;
      if (pos >= keyin) break;
    }
    MsgHead m;
    copyOut(h, keymax, pos, &m, kMsgHead);
    // keyold is checked again after the copy. If the writer dropped this message meanwhile, the
    // head may be torn, and the next pass restarts at keyold.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (__atomic_load_n(&h->keyold, __ATOMIC_RELAXED) > pos) continue;  // overwritten meanwhile
    // The head must carry FIRST_BYTE and a body that ends at or before keyin; anything else ends
    // the process.
    if (m.start != char(FIRST_BYTE) || m.size < 0 || pos + kMsgHead > keyin ||
        static_cast<unsigned long>(m.size) > keyin - pos - kMsgHead)
      notAtFirstByte(op, key);
    const unsigned long body = pos + kMsgHead;
    const unsigned long next = body + static_cast<unsigned long>(m.size);
    // One walk covering more than the area since it started means the indexes are not a ring's.
    if (next - from > keymax) notARing(op == kGetmsg ? "tport_getmsg" : "tport_copyfrom", key);
    pos = next;
    // A message that no requested logo matches is skipped, and pos is already past it.
    if (!anyMatches(getlogo, nget, m.logo)) continue;

    // tport_getmsg with a null msg is never too big; tport_flush relies on this. tport_copyfrom
    // compares the size even without a buffer.
    bool tooBig = op == kGetmsg ? (msg && m.size > maxsize) : m.size > maxsize;
    if (!tooBig && msg) {
      copyOut(h, keymax, body, msg, static_cast<unsigned long>(m.size));
      std::atomic_thread_fence(std::memory_order_acquire);
      // The copy is lost once keyold reaches the end of the body.
      if (__atomic_load_n(&h->keyold, __ATOMIC_RELAXED) >= next) {
        pos = from = loadIdx(&h->keyold);  // the copy was overwritten: start again there
        lapped = true;
        continue;
      }
    }
    // Filled for GET_TOOBIG too, so the caller learns the size it needs.
    if (logo) *logo = m.logo;
    if (length) *length = m.size;
    if (seqOut) *seqOut = m.seq;

    Tracker* t = nullptr;
    for (Tracker& x : T)
      if (x.key == key && sameLogo(x.logo, m.logo)) t = &x;
    // Each concrete logo gets its own tracker on demand, so a wildcard request still checks
    // sequences per logo.
    if (!t && T.size() < NTRACK_GET) {
      T.push_back(Tracker{key, m.logo, 0, false, 0});
      t = &T.back();
    }
    if (tooBig) {
      rc = GET_TOOBIG;
      if (t && !t->active) {
        t->active = true;
        t->seq = m.seq;  // not advanced: the next message of the logo shows the miss
      }
    } else if (!t) {
      // With the tracker table full the message is still returned and consumed, but its sequence
      // goes unchecked.
      rc = GET_NOTRACK;
    } else {
      if (!t->active) {
        t->active = true;
        t->seq = m.seq;
      }
      // On a miss the message is still returned, and the expected number is reset from it.
      if (m.seq != t->seq)
        rc = op == kGetmsg ? GET_MISS : (lapped ? GET_MISS_LAPPED : GET_MISS_SEQGAP);
      else
        rc = GET_OK;
      t->seq = static_cast<unsigned char>(m.seq + 1);
    }
    break;
  }
  // Every matching tracker moves to the same place, including trackers of other logos a wildcard
  // covers.
  for (Tracker& t : T)
    if (t.key == key && anyMatches(getlogo, nget, t.logo)) t.keyout = pos;
  return rc;
}

// --- Writing ---------------------------------------------------------------

// Writes one message; the caller holds the semaphore.
void writeMsg(SHM_INFO* region, const MSG_LOGO& logo, long length, const char* msg, unsigned char seq,
              const char* who) {
  ew_ring_head* h = region->addr;
  const unsigned long keymax = region->keymax;
  // The head plus the body; tooLarge has already checked that this fits the area.
  const unsigned long need = static_cast<unsigned long>(kMsgHead + length);
  unsigned long keyin = h->keyin;
  unsigned long keyold = h->keyold;
  // Writers hold the semaphore: the indexes are not moving under us.
  if (impossibleIndexes(keyin, keyold, keymax)) notARing(who, region->key);
  // This sum can be below keyold only if it wrapped past the largest unsigned value. With keymax
  // 100, keyin 1030 and keyold 980: the fold gives 30 and 80, and since 30 <= 80, keyin becomes
  // 130, keeping the 50-byte gap.
  if (keyin + need < keyold) {
    // The stream index would overflow: fold both indexes into one lap.
    keyin %= keymax;
    keyold %= keymax;
    if (keyin <= keyold) keyin += keymax;
    storeIdx(&h->keyold, keyold);
    storeIdx(&h->keyin, keyin);
  }
  // Drop the oldest messages until this one fits; readers see keyold move
  // before any of their bytes is overwritten.
  unsigned long old = keyold;
  // Whole oldest messages are dropped until the space from old to the new message's end fits the
  // area.
  while (keyin + need - old > keymax) {
    MsgHead m;
    copyOut(h, keymax, old, &m, kMsgHead);
    if (m.start != char(FIRST_BYTE) || m.size < 0 || old + kMsgHead > keyin ||
        static_cast<unsigned long>(m.size) > keyin - old - kMsgHead) {
      std::printf("ERROR: %s; keyold not at FIRST_BYTE, Region %ld\n", who, region->key);
      std::fflush(stdout);
      std::exit(1);
    }
    old += kMsgHead + static_cast<unsigned long>(m.size);
  }
  if (old != keyold) {
    __atomic_store_n(&h->keyold, old, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_release);
  }
  MsgHead m;
  std::memset(&m, 0, sizeof m);
  m.start = char(FIRST_BYTE);
  m.size = length;
  m.logo = logo;
  m.seq = seq;
  copyIn(h, keymax, keyin, &m, kMsgHead);
  // The hook runs after the head is written, before the body is written and before keyin moves.
  if (putHook) putHook();
  if (length > 0) copyIn(h, keymax, keyin + kMsgHead, msg, static_cast<unsigned long>(length));
  // keyin moves last with a release store, so a reader that sees it also sees the whole message.
  storeIdx(&h->keyin, keyin + need);
}

bool putArgsOk(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg) {
  // A zero-length message may pass a null msg.
  return region && region->addr && region->keymax > 0 && logo && length >= 0 && (length == 0 || msg);
}

bool tooLarge(SHM_INFO* region, long length, const char* who) {
  // With keymax 1000, a length of 976 fits with its 24-byte head, and 977 is too large.
  if (static_cast<unsigned long>(length) + kMsgHead <= region->keymax) return false;
  std::printf("ERROR: %s; message too large (%ld) for Region %ld\n", who, length, region->key);
  std::fflush(stdout);
  return true;
}

}  // namespace

extern "C" {

void tport_set_put_hook(void (*hook)(void)) { putHook = hook; }

// Clears all per-process state, so the next attach looks for the flag ring again.
void tport_reset_process(void) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  P.trackers[0].clear();
  P.trackers[1].clear();
  P.putters.clear();
  dropFlag(P);
  P.flagChecked = false;
}

void tport_create(SHM_INFO* region, long nbytes, long key) {
  std::memset(region, 0, sizeof *region);
  region->key = key;
  // The same minimum size that mapRing accepts.
  if (nbytes < kHead + kMsgHead + 1) {
    errno = EINVAL;
    fail("tport_create: ring too small", key);
  }
  // An existing segment under the key is removed first; processes still attached keep the old one
  // until they detach.
  int old = shmget(key_t(key), 0, 0);
  if (old != -1 && shmctl(old, IPC_RMID, nullptr) != 0) fail("tport_create: shmctl", key);
  int mid = shmget(key_t(key), size_t(nbytes), IPC_CREAT | 0666);
  if (mid == -1) fail("tport_create: shmget", key);
  void* p = shmat(mid, nullptr, SHM_RND);
  if (p == reinterpret_cast<void*>(-1)) fail("tport_create: shmat", key);
  ew_ring_head* h = static_cast<ew_ring_head*>(p);
  h->nbytes = nbytes;
  h->keymax = static_cast<unsigned long>(nbytes - kHead);
  h->keyin = 0;
  h->keyold = 0;
  h->flag = 0;
  int sid = semget(key_t(key), 1, IPC_CREAT | 0666);
  if (sid == -1) fail("tport_create: semget", key);
  // Starts at 1: the writer lock is free.
  if (semctl(sid, 0, SETVAL, 1) != 0) fail("tport_create: semctl", key);
  region->addr = h;
  region->mid = mid;
  region->sid = sid;
  region->keymax = h->keymax;
}

void tport_destroy(SHM_INFO* region) {
  if (!region) return;
  if (region->addr) shmdt(region->addr);
  region->addr = nullptr;
  // Removes the semaphore and segment for every process; failures are ignored.
  semctl(int(region->sid), 0, IPC_RMID);
  shmctl(int(region->mid), IPC_RMID, nullptr);
}

void tport_attach(SHM_INFO* region, long key) {
  const char* what = nullptr;
  if (mapRing(region, key, &what) != 0) fail(what, key);
  registerAttach();
}

int tport_tryattach(SHM_INFO* region, long key) {
  const char* what = nullptr;
  // Returns -1 instead of exiting, and registers with the flag ring only on success.
  if (!region || mapRing(region, key, &what) != 0) return -1;
  registerAttach();
  return 0;
}

void tport_detach(SHM_INFO* region) {
  if (!region) return;
  // Only unmaps: the segment, the semaphore and any flag registration remain.
  if (region->addr) shmdt(region->addr);
  region->addr = nullptr;
}

int tport_putmsg(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg) {
  // Bad arguments are reported as PUT_NOTRACK.
  if (!putArgsOk(region, logo, length, msg)) return PUT_NOTRACK;
  if (tooLarge(region, length, "tport_putmsg")) return PUT_TOOBIG;
  // The numbers are assigned while the semaphore is held, so one logo's messages enter the ring in
  // sequence order.
  takeSem(region, "tport_putmsg: semop");
  unsigned char seq = 0;
  {
    Process& P = proc();
    std::lock_guard<std::mutex> g(P.lock);
    Putter* me = nullptr;
    for (Putter& x : P.putters)
      if (x.key == region->key && sameLogo(x.logo, *logo)) me = &x;
    if (!me) {
      // The semaphore is given back before the early return.
      if (P.putters.size() >= NTRACK_PUT) {
        giveSem(region, "tport_putmsg: semop");
        std::printf("ERROR: tport_putmsg; exceeded NTRACK_PUT, msg not sent\n");
        std::fflush(stdout);
        return PUT_NOTRACK;
      }
      P.putters.push_back(Putter{region->key, *logo, 0});
      me = &P.putters.back();
    }
    // Post-increment: the first message of a logo gets 0, and the count wraps after 255.
    seq = me->seq++;
  }
  writeMsg(region, *logo, length, msg, seq, "tport_putmsg");
  giveSem(region, "tport_putmsg: semop");
  return PUT_OK;
}

int tport_copyto(SHM_INFO* region, MSG_LOGO* logo, long length, char* msg, unsigned char seq) {
  if (!putArgsOk(region, logo, length, msg)) return PUT_NOTRACK;
  if (tooLarge(region, length, "tport_copyto")) return PUT_TOOBIG;
  takeSem(region, "tport_copyto: semop");
  // Writes the caller's sequence number unchanged; no Putter is kept.
  writeMsg(region, *logo, length, msg, seq, "tport_copyto");
  giveSem(region, "tport_copyto: semop");
  return PUT_OK;
}

int tport_getmsg(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo, long* length,
                 char* msg, long maxsize) {
  return readMsg(kGetmsg, region, getlogo, nget, logo, length, msg, maxsize, nullptr);
}

int tport_copyfrom(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo,
                   long* length, char* msg, long maxsize, unsigned char* seq) {
  return readMsg(kCopyfrom, region, getlogo, nget, logo, length, msg, maxsize, seq);
}

int tport_flush(SHM_INFO* region, MSG_LOGO* getlogo, short nget, MSG_LOGO* logo) {
  long length = 0;
  // A null msg is never too big for tport_getmsg, so this discards every waiting match. logo ends
  // with the last discarded message's logo, and the result is always GET_NONE.
  while (tport_getmsg(region, getlogo, nget, logo, &length, nullptr, 0) != GET_NONE) {
  }
  return GET_NONE;
}

int tport_getflag(SHM_INFO* region) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  // A process on the flag ring gets TERMINATE when everyone stops, its own pid when told to stop,
  // or 0 when registered. An unregistered pid falls through to the header flag.
  if (P.flag.addr) {
    FlagRegion* fr = flagOf(P);
    bool locked = lockFlag(P.flag);
    int toDie, n;
    counts(fr, &toDie, &n);
    int me = int(getpid());
    int state = classify(fr, me);
    bool all = everyoneStops(fr, toDie);
    unlockFlag(P.flag, locked);
    if (all) return TERMINATE;
    if (state == 2) return me;
    if (state == 1) return 0;
  }
  return region && region->addr ? __atomic_load_n(&region->addr->flag, __ATOMIC_ACQUIRE) : 0;
}

void tport_putflag(SHM_INFO* region, int flag) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  bool toHeader = true;
  if (P.flag.addr) {
    FlagRegion* fr = flagOf(P);
    bool locked = lockFlag(P.flag);
    int toDie, n;
    counts(fr, &toDie, &n);
    // A TERMINATE that is already in place makes a repeated TERMINATE change nothing.
    if (flag == TERMINATE) {
      if (!everyoneStops(fr, toDie)) {
        if (n < MAX_NEWTPROC) {
          fr->pid[n] = fr->pid[0];
          ++n;
        }
        fr->pid[0] = TERMINATE;
        // Kept no larger than n.
        fr->nPidsToDie = toDie + 1 <= n ? toDie + 1 : n;
        fr->nPids = n;
      }
    } else if (everyoneStops(fr, toDie)) {
      toHeader = false;
    } else {
      // A live pid equal to flag moves to the end of the to-die part. Pids [A | B C] with toDie 1
      // and flag C become [A C | B] with toDie 2. A value not in the list goes to the header.
      for (int i = toDie; i < n && toHeader; ++i) {
        if (fr->pid[i] != flag) continue;
        std::swap(fr->pid[i], fr->pid[toDie]);
        fr->nPidsToDie = toDie + 1;
        toHeader = false;
      }
    }
    unlockFlag(P.flag, locked);
  }
  // Old-style processes read the flag from the ring header.
  if (toHeader && region && region->addr) __atomic_store_n(&region->addr->flag, flag, __ATOMIC_RELEASE);
}

void tport_createFlag(void) {
  long key = GetKeyWithDefault("FLAG_RING", kDefaultFlagKey);
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  dropFlag(P);
  SHM_INFO f;
  // Exits on failure, replaces any segment under the key, and sizes the new one to exactly the pid
  // list.
  tport_create(&f, long(sizeof(FlagRegion)), key);
  FlagRegion* fr = reinterpret_cast<FlagRegion*>(f.addr);
  fr->nPidsToDie = 0;
  fr->nPids = 0;
  P.flag = f;
  // Marked checked so later attaches reuse this mapping; the creator is not registered here.
  P.flagChecked = true;
}

void tport_destroyFlag(void) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  // Removes the flag segment and its semaphore for every process.
  if (P.flag.addr) tport_destroy(&P.flag);
  P.flag = SHM_INFO{};
}

int tport_addToFlag(SHM_INFO* /*region*/, int pid) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  // -1 when the process is old style or the list is full.
  return P.flag.addr && addPid(P, pid) ? 0 : -1;
}

int tport_detachFromFlag(SHM_INFO* /*region*/, int pid) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  return P.flag.addr && removePid(P, pid) ? 0 : -1;
}

int tport_newModule(int pid) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  if (!P.flag.addr) return 0;
  bool locked = lockFlag(P.flag);
  int state = classify(flagOf(P), pid);
  unlockFlag(P.flag, locked);
  // 1 for a pid registered or told to stop, 0 for an unknown one; always 0 for an old-style
  // process.
  return state != 0;
}

int tport_remove(long key) {
  int done = -1;
  int mid = shmget(key_t(key), 0, 0);
  // 0 when either the segment or the semaphore was removed.
  if (mid != -1 && shmctl(mid, IPC_RMID, nullptr) == 0) done = 0;
  int sid = semget(key_t(key), 0, 0);
  if (sid != -1 && semctl(sid, 0, IPC_RMID) == 0) done = 0;
  return done;
}

int tport_attached(long key) {
  int mid = shmget(key_t(key), 0, 0);
  struct shmid_ds ds;
  if (mid == -1 || shmctl(mid, IPC_STAT, &ds) != 0) return -1;
  return int(ds.shm_nattch);
}

void tport_clearflag(SHM_INFO* region) {
  Process& P = proc();
  std::lock_guard<std::mutex> g(P.lock);
  // Removes every TERMINATE entry, so everyoneStops is false afterwards; the header flag is zeroed
  // as well.
  if (P.flag.addr)
    while (removePid(P, TERMINATE)) {
    }
  if (region && region->addr) __atomic_store_n(&region->addr->flag, 0, __ATOMIC_RELEASE);
}

// 1 when a segment or a semaphore exists under the key, else 0.
int tport_inuse(long key) { return shmget(key_t(key), 0, 0) != -1 || semget(key_t(key), 0, 0) != -1; }

long tport_size(SHM_INFO* region) {
  // The size of the message area, not of the segment; 0 when not attached.
  return region && region->addr ? long(region->keymax) : 0;
}

}  // extern "C"
