// A ring segment seen as another Earthworm program on 64-bit Linux sees it:
// System V calls, byte offsets and little-endian fields only, none of our
// transport's code. Lays out and walks regions byte by byte.
#ifndef RAW_RING_H
#define RAW_RING_H

#include <cstdint>
#include <string>
#include <vector>

struct RawMsg {
  unsigned long index;  // stream index of the header
  unsigned char type, mod, inst, seq;
  std::string body;
};

class RawRing {
 public:
  // Region header offsets and the message header's size.
  static const int kNbytes = 0, kKeymax = 8, kKeyin = 16, kKeyold = 24, kFlag = 32, kHead = 40;
  static const int kMsgHead = 24;

  // Makes a segment of `nbytes` (header included) and its one semaphore
  // (value 1) under `key`, mode 0666, replacing what is there, and writes
  // the header as tport_create does. `semaphore` false leaves it out.
  static RawRing create(long key, long nbytes, bool semaphore = true);
  // Maps the segment under `key` whole.
  static RawRing open(long key);
  RawRing(RawRing&& other) noexcept;
  RawRing& operator=(RawRing&&) = delete;
  RawRing(const RawRing&) = delete;
  ~RawRing();

  int64_t get64(int offset) const;
  void put64(int offset, int64_t v);
  int32_t get32(int offset) const;
  void put32(int offset, int32_t v);
  unsigned char byte(unsigned long index) const;  // message-area byte of a stream index
  unsigned long keymax() const { return static_cast<unsigned long>(get64(kKeymax)); }

  // Writes one message at a stream index, byte by byte with wrap; the
  // header's padding gets `pad`. Returns the index after it.
  unsigned long lay(unsigned long index, unsigned char type, unsigned char mod, unsigned char inst,
                    unsigned char seq, const std::string& body, unsigned char pad = 0xab);
  // The messages from keyold to keyin.
  std::vector<RawMsg> walk() const;

  // The semaphore as Earthworm takes it: semop -1 and +1, flags 0.
  void lock();
  void unlock();

  long segmentSize() const;
  int segmentMode() const;
  int semaphoreValue() const;  // -1 when there is no set
  int semaphoreCount() const;
  int semaphoreMode() const;

 private:
  RawRing(long key, int mid, unsigned char* seg);
  long key_;
  int mid_;
  unsigned char* seg_;
};

#endif
