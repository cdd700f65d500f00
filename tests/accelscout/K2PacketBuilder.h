// Builds K2 status packets as the k2ew module writes them: the 36-byte
// header and a zeroed body of the type's size, every field written in the
// chosen byte order.
#ifndef QF_TEST_K2PACKETBUILDER_H
#define QF_TEST_K2PACKETBUILDER_H

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "K2info.h"

inline bool hostIsBigEndian() {
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

class K2PacketBuilder {
 public:
  // `type` goes into the header as given; the body is sized after it (no
  // body for a type outside 1 to 5).
  K2PacketBuilder(int type, const std::string& net, const std::string& sta,
                  bool bigEndian = hostIsBigEndian())
      : big_(bigEndian), bytes_(K2info::kHeaderSize + K2info::bodySize(type), 0) {
    std::memcpy(bytes_.data(), net.data(), std::min<size_t>(net.size(), 9));
    std::memcpy(bytes_.data() + 9, sta.data(), std::min<size_t>(sta.size(), 7));
    put(16, static_cast<uint16_t>(type), 2);
  }

  K2PacketBuilder& sent(uint32_t epoch) { return put(20, epoch, 4); }
  // Body fields, offsets within the body.
  K2PacketBuilder& u8(size_t off, uint8_t v) { return put(K2info::kHeaderSize + off, v, 1); }
  K2PacketBuilder& i16(size_t off, int16_t v) {
    return put(K2info::kHeaderSize + off, static_cast<uint16_t>(v), 2);
  }
  K2PacketBuilder& u16(size_t off, uint16_t v) { return put(K2info::kHeaderSize + off, v, 2); }
  K2PacketBuilder& u32(size_t off, uint32_t v) { return put(K2info::kHeaderSize + off, v, 4); }
  K2PacketBuilder& i32(size_t off, int32_t v) { return u32(off, static_cast<uint32_t>(v)); }
  K2PacketBuilder& f32(size_t off, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(off, bits);
  }
  // Cuts the packet to its first n bytes.
  K2PacketBuilder& cut(size_t n) {
    bytes_.resize(n);
    return *this;
  }

  const std::vector<char>& bytes() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  K2PacketBuilder& put(size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (big_ ? width - 1 - i : i);
      bytes_.at(at + i) = static_cast<char>((v >> shift) & 0xff);
    }
    return *this;
  }

  bool big_;
  std::vector<char> bytes_;
};

// A header block (type 1): external battery 12.5 V, 23.5 degrees, sent at
// 1000000000 (2001/09/09 01:46:40), last GPS lock lockAge seconds ago.
inline K2PacketBuilder sampleHeaderBlock(const char* sta, long lockAge,
                                         bool bigEndian = hostIsBigEndian()) {
  K2PacketBuilder b(1, "QF", sta, bigEndian);
  const uint32_t k2Now = static_cast<uint32_t>(std::time(nullptr)) - 315532800u;
  b.sent(1000000000u).i16(26, -125).i16(32, 235).u32(100, k2Now - static_cast<uint32_t>(lockAge));
  return b;
}

// A status packet (type 2): internal battery 13.0 V, drive A 5120 kB free,
// drive B as its status word says.
inline K2PacketBuilder sampleStatus(const char* sta, uint16_t driveB) {
  K2PacketBuilder b(2, "QF", sta);
  b.u8(12, 130).u16(14, 0x1005).u16(16, driveB);
  return b;
}

#endif
