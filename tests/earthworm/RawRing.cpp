/*
 * Gives tests direct access to a System V shared memory ring, outside the transport library, so
 * they can lay out or inspect its bytes. A segment starts with a header of 64- and 32-bit fields
 * written little-endian byte by byte, followed by a data area of keymax bytes in which positions
 * wrap around. Each message in that area is a fixed header (start byte 111, a 64-bit size and four
 * id bytes) followed by its body. An optional single semaphore under the ring's key serves as a
 * lock, and each RawRing detaches its attachment when destroyed.
 */
#include "RawRing.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>
#include <stdexcept>

namespace {

// semctl takes this argument union from the caller, since the system headers do not declare it.
union SemArg {
  int val;
  struct semid_ds* buf;
};

}  // namespace

RawRing::RawRing(long key, int mid, unsigned char* seg) : key_(key), mid_(mid), seg_(seg) {}

RawRing::RawRing(RawRing&& other) noexcept : key_(other.key_), mid_(other.mid_), seg_(other.seg_) {
  // Only the moved-to object detaches the segment.
  other.seg_ = nullptr;
}

RawRing::~RawRing() {
  if (seg_) shmdt(seg_);
}

RawRing RawRing::create(long key, long nbytes, bool semaphore) {
  int old = shmget(key_t(key), 0, 0);
  // Any segment already under this key is removed first, so the new one has exactly the requested
  // size and a fresh header.
  if (old != -1) shmctl(old, IPC_RMID, nullptr);
  int mid = shmget(key_t(key), size_t(nbytes), IPC_CREAT | 0666);
  if (mid == -1) throw std::runtime_error("shmget");
  void* p = shmat(mid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  RawRing r(key, mid, static_cast<unsigned char*>(p));
  r.put64(kNbytes, nbytes);
  // The data area is what remains after the ring header.
  r.put64(kKeymax, nbytes - kHead);
  r.put64(kKeyin, 0);
  r.put64(kKeyold, 0);
  r.put32(kFlag, 0);
  if (semaphore) {
    int sid = semget(key_t(key), 1, IPC_CREAT | 0666);
    SemArg one;
    // The semaphore starts at 1, the unlocked state.
    one.val = 1;
    if (sid == -1 || semctl(sid, 0, SETVAL, one) != 0) throw std::runtime_error("semget");
  }
  return r;
}

RawRing RawRing::open(long key) {
  int mid = shmget(key_t(key), 0, 0);
  if (mid == -1) throw std::runtime_error("no segment");
  void* p = shmat(mid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat");
  return RawRing(key, mid, static_cast<unsigned char*>(p));
}

// x86-64 is little-endian; the fields are assembled byte by byte all the same.
int64_t RawRing::get64(int offset) const {
  uint64_t v = 0;
  // Byte offset+7 is the most significant, so bytes 02 01 followed by zeros give 0x0102, which is
  // 258.
  for (int i = 7; i >= 0; --i) v = (v << 8) | seg_[offset + i];
  return int64_t(v);
}

void RawRing::put64(int offset, int64_t v) {
  for (int i = 0; i < 8; ++i) seg_[offset + i] = static_cast<unsigned char>(uint64_t(v) >> (8 * i));
}

int32_t RawRing::get32(int offset) const {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | seg_[offset + i];
  return int32_t(v);
}

void RawRing::put32(int offset, int32_t v) {
  for (int i = 0; i < 4; ++i) seg_[offset + i] = static_cast<unsigned char>(uint32_t(v) >> (8 * i));
}

// Indices grow without bound and are reduced modulo keymax here: with keymax 100, index 250 reads
// data byte 50.
unsigned char RawRing::byte(unsigned long index) const { return seg_[kHead + index % keymax()]; }

unsigned long RawRing::lay(unsigned long index, unsigned char type, unsigned char mod,
                           unsigned char inst, unsigned char seq, const std::string& body,
                           unsigned char pad) {
  unsigned char h[kMsgHead];
  // Every header byte not set below keeps the pad value.
  std::memset(h, pad, sizeof h);
  h[0] = 111;
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<unsigned char>(uint64_t(body.size()) >> (8 * i));
  h[16] = type;
  h[17] = mod;
  h[18] = inst;
  h[19] = seq;
  const unsigned long m = keymax();
  // Each byte wraps separately, so a message may straddle the end of the data area. The return
  // value is the index where the next message begins.
  for (int i = 0; i < kMsgHead; ++i) seg_[kHead + (index + i) % m] = h[i];
  index += kMsgHead;
  for (size_t i = 0; i < body.size(); ++i) seg_[kHead + (index + i) % m] = static_cast<unsigned char>(body[i]);
  return index + body.size();
}

std::vector<RawMsg> RawRing::walk() const {
  std::vector<RawMsg> out;
  const unsigned long in = static_cast<unsigned long>(get64(kKeyin));
  unsigned long at = static_cast<unsigned long>(get64(kKeyold));
  // Messages are read from keyold up to keyin, each step advancing by the header plus the body
  // size. A missing start byte or a size above keymax throws.
  while (at < in) {
    if (byte(at) != 111) throw std::runtime_error("no start byte at " + std::to_string(at));
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | byte(at + 8 + i);
    if (size > keymax()) throw std::runtime_error("bad size");
    RawMsg m{at, byte(at + 16), byte(at + 17), byte(at + 18), byte(at + 19), ""};
    for (uint64_t i = 0; i < size; ++i) m.body += char(byte(at + kMsgHead + i));
    out.push_back(m);
    at += kMsgHead + size;
  }
  return out;
}

void RawRing::lock() {
  int sid = semget(key_t(key_), 1, 0);
  sembuf op{0, -1, 0};
  // Decrementing blocks while the value is 0, so this waits until the current holder unlocks.
  if (sid == -1 || semop(sid, &op, 1) != 0) throw std::runtime_error("semop");
}

void RawRing::unlock() {
  int sid = semget(key_t(key_), 1, 0);
  sembuf op{0, 1, 0};
  if (sid == -1 || semop(sid, &op, 1) != 0) throw std::runtime_error("semop");
}

long RawRing::segmentSize() const {
  struct shmid_ds ds;
  // These queries return -1 when the segment or semaphore cannot be read. The mode queries keep
  // only the permission bits.
  return shmctl(mid_, IPC_STAT, &ds) == 0 ? long(ds.shm_segsz) : -1;
}

int RawRing::segmentMode() const {
  struct shmid_ds ds;
  return shmctl(mid_, IPC_STAT, &ds) == 0 ? int(ds.shm_perm.mode & 0777) : -1;
}

int RawRing::semaphoreValue() const {
  int sid = semget(key_t(key_), 0, 0);
  return sid == -1 ? -1 : semctl(sid, 0, GETVAL);
}

int RawRing::semaphoreCount() const {
  int sid = semget(key_t(key_), 0, 0);
  struct semid_ds ds;
  SemArg a;
  a.buf = &ds;
  return sid == -1 || semctl(sid, 0, IPC_STAT, a) != 0 ? -1 : int(ds.sem_nsems);
}

int RawRing::semaphoreMode() const {
  int sid = semget(key_t(key_), 0, 0);
  struct semid_ds ds;
  SemArg a;
  a.buf = &ds;
  return sid == -1 || semctl(sid, 0, IPC_STAT, a) != 0 ? -1 : int(ds.sem_perm.mode & 0777);
}
