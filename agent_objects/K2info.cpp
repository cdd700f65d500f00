/*
 * Decodes K2 status packets into fixed buffers that the getters read. parsePacket copies the
 * 36-byte header, takes the network and station texts, and reads the body type at offset 16. A
 * type above 19 marks the other byte order; the type, the send time and each multi-byte body field
 * a getter reads are then reversed in place. Each body goes into the buffer of its own type, so a
 * getter reflects the last packet of that type. Date getters return malloc'd texts that the caller
 * frees.
 */
#include "K2info.h"

#include <cstdlib>
#include <cstring>

#include "ew_time.h"

namespace {

// Seconds from 1970-01-01 to 1980-01-01, where K2 time starts.
const uint32_t kK2Epoch = 315532800u;

// Multi-byte fields that the getters read, as (offset, width) within a body.
struct Field {
  size_t offset;
  size_t width;
};
// Offsets into the type-1 body of the external battery, temperature, GPS lock time and serial
// number words; only these are reversed for a sender of the other byte order.
const Field kK2HeaderFields[] = {{26, 2}, {32, 2}, {100, 4}, {588, 2}};
// The two drive words of the status body; the internal battery at offset 12 is one byte and needs
// no reversal.
const Field kStatusFields[] = {{14, 2}, {16, 2}};

uint16_t rd16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t rd32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void reverse(unsigned char* p, size_t width) {
  for (size_t i = 0, j = width - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// A field of `size` bytes as a NUL-terminated text of at most size - 1
// characters: a sender that fills the whole field loses its last byte.
void text(char* out, const unsigned char* field, size_t size) {
  // strnlen stops at size - 1, so an unterminated field is never read past: the network field
  // gives at most 8 characters into net_[9].
  size_t n = strnlen(reinterpret_cast<const char*>(field), size - 1);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

char* dateText(double t) {
  // The caller frees the text; a zero result from datestr23 leaves it empty, and a failed malloc
  // returns null.
  char* s = static_cast<char*>(std::malloc(24));
  if (s && !datestr23(t, s, 24)) s[0] = '\0';
  return s;
}

// The difference of two signed 32-bit times, wrapped to 32 bits.
int difference(int32_t a, int32_t b) {
  // Subtracting as unsigned wraps instead of overflowing: a = -2147483643 and b = 2147483643 give
  // 10.
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

const K2infoProfile& K2infoProfile::library() {
  static const K2infoProfile p = {/*commInfo=*/true};
  return p;
}

const K2infoProfile& K2infoProfile::accelscout() {
  static const K2infoProfile p = {/*commInfo=*/false};
  return p;
}

const char* K2info::statusText(Status s) {
  switch (s) {
    case Taken: return "packet taken";
    case TooShort: return "packet shorter than its header";
    case UnknownType: return "unknown type of K2 info packet";
    case NotCarried: return "type of K2 info packet not decoded here";
    case ShortBody: return "packet shorter than its body";
  }
  return "unknown status";
}

size_t K2info::bodySize(int type) {
  switch (type) {
    case 1: return kK2HeaderSize;
    case 2: return kStatusSize;
    case 3: return kExtStatusSize;
    case 4: return kExt2StatusSize;
    case 5: return kCommInfoSize;
    default: return 0;
  }
}

// All buffers start zeroed, so getters called before any packet read zeros, and the status says
// TooShort until a packet is parsed.
K2info::K2info(const K2infoProfile& profile)
    : profile_(profile), dataType_(0), epochSent_(0), swapped_(false), status_(TooShort) {
  std::memset(info_packet, 0, sizeof info_packet);
  std::memset(k2_header, 0, sizeof k2_header);
  std::memset(status, 0, sizeof status);
  std::memset(estatus, 0, sizeof estatus);
  std::memset(e2status, 0, sizeof e2status);
  std::memset(comm_info, 0, sizeof comm_info);
  net_[0] = '\0';
  sta_[0] = '\0';
}

int K2info::parsePacket(const char* packet, size_t length) {
  if (!packet || length < kHeaderSize) {
    status_ = TooShort;
    return 0;
  }
  std::memcpy(info_packet, packet, kHeaderSize);
  text(net_, info_packet, sizeof net_);
  text(sta_, info_packet + 9, sizeof sta_);

  // Types 1 to 5 read in the wrong order are 256 to 1280.
  int16_t type = static_cast<int16_t>(rd16(info_packet + 16));
  // A type above 19 can only be a swapped 1 to 5, as type 2 read the wrong way is 512; in the
  // header only the type and the send time at offset 20 are reversed.
  swapped_ = type > 19;
  if (swapped_) {
    reverse(info_packet + 16, 2);
    reverse(info_packet + 20, 4);
    type = static_cast<int16_t>(rd16(info_packet + 16));
  }
  // Kept even for a type that is not taken, so getDataType and getTypeString describe the rejected
  // packet.
  dataType_ = type;
  epochSent_ = rd32(info_packet + 20);

  if (type < 1 || type > 5) {
    status_ = UnknownType;
    return 0;
  }
  if (type == 5 && !profile_.commInfo) {
    status_ = NotCarried;
    return 0;
  }
  // Nothing reads the bodies of types 3 and 4: their header alone is enough,
  // and the body keeps the bytes present, the rest cleared.
  const size_t full = bodySize(type);
  size_t size = full;
  const size_t present = length - kHeaderSize;
  if (present < size) {
    if (type != 3 && type != 4) {
      status_ = ShortBody;
      return 0;
    }
    // A type-3 body of 10 bytes copies those 10 and clears the other 6 of its 16.
    size = present;
  }

  unsigned char* body = nullptr;
  const Field* fields = nullptr;
  size_t fieldCount = 0;
  switch (type) {
    case 1:
      body = k2_header;
      fields = kK2HeaderFields;
      fieldCount = sizeof kK2HeaderFields / sizeof kK2HeaderFields[0];
      break;
    case 2:
      body = status;
      fields = kStatusFields;
      fieldCount = sizeof kStatusFields / sizeof kStatusFields[0];
      break;
    case 3: body = estatus; break;
    case 4: body = e2status; break;
    case 5: body = comm_info; break;
  }
  std::memcpy(body, packet + kHeaderSize, size);
  std::memset(body + size, 0, full - size);
  if (swapped_) {
    if (type == 5) {
      // Seventeen 4-byte fields, the whole body.
      for (size_t off = 0; off < kCommInfoSize; off += 4) reverse(body + off, 4);
    } else {
      for (size_t i = 0; i < fieldCount; ++i) reverse(body + fields[i].offset, fields[i].width);
    }
  }
  status_ = Taken;
  return type;
}

char* K2info::getSentStartTimeString() const { return dateText(static_cast<double>(epochSent_)); }

double K2info::getHoursSinceLastGPSLock() const { return getHoursSinceLastGPSLock(std::time(nullptr)); }

// The stored lock time counts from 1980, so kK2Epoch moves it to Unix time; the difference wraps
// to 32 bits, and a lock 7200 seconds before now gives 2.0 hours.
double K2info::getHoursSinceLastGPSLock(time_t now) const {
  const uint32_t lock = rd32(k2_header + 100) + kK2Epoch;
  const int32_t since = static_cast<int32_t>(static_cast<uint32_t>(now) - lock);
  return since / 3600.0;
}

double K2info::getExternalBatteryVoltage() const {
  const int v = static_cast<int16_t>(rd16(k2_header + 26));
  // The raw word holds the voltage negated, in tenths: -125 gives 12.5, and zero or a positive
  // word gives 0.0.
  return v < 0 ? -v / 10.0 : 0.0;
}

double K2info::getTemperature() const { return static_cast<int16_t>(rd16(k2_header + 32)) / 10.0; }

int K2info::getSerialNumber() const { return rd16(k2_header + 588); }

double K2info::getInternalBatteryVoltage() const { return status[12] / 10.0; }

// Bit 0x400 gives -1.0; the low 10 bits are the count, scaled by 1048576 for bit 0x2000 or 1024
// for bit 0x1000, so 0x1005 gives 5120 and 0x3002 gives 2048.
double K2info::_getDriveFreeKb(int index) const {
  const uint16_t word = rd16(status + 14 + 2 * index);
  if (word & 0x400) return -1.0;
  double unit = 1.0;
  if (word & 0x2000) unit = 1048576.0;
  if (word & 0x1000) unit = 1024.0;  // tested last: wins when both are set
  return (word & 0x3ff) * unit;
}

int32_t K2info::commTime(size_t offset) const { return static_cast<int32_t>(rd32(comm_info + offset)); }

uint32_t K2info::commCount(size_t offset) const { return rd32(comm_info + offset); }

double K2info::commRating(size_t offset) const {
  float f;
  std::memcpy(&f, comm_info + offset, sizeof f);
  return f;
}

char* K2info::getProgStartTimeString() const { return dateText(commTime(0)); }
char* K2info::getCommSentTimeString() const { return dateText(commTime(4)); }
char* K2info::getLastSeqErrTimeString() const { return dateText(commTime(24)); }
// Send time at offset 4 minus program start at offset 0, both through difference so the
// subtraction wraps rather than overflows.
int K2info::getSecondsSincek2ewStart() const { return difference(commTime(4), commTime(0)); }
int K2info::getSecondsBetweenCommInfo() const { return difference(commTime(4), commTime(8)); }
int K2info::getTimeLastSeqErr() const { return commTime(24); }
unsigned long K2info::getTotalPacketsReceived() const { return commCount(12); }
unsigned long K2info::getTotalPacketsSent() const { return commCount(16); }
unsigned long K2info::getTotalSequenceErrors() const { return commCount(20); }
unsigned long K2info::getTotalPacketRetries() const { return commCount(28); }
unsigned long K2info::getTotalPacketMissingErrors() const { return commCount(36); }
unsigned long K2info::getTotalPacketSkipped() const { return commCount(40); }
unsigned long K2info::getTotalRequestResendFailures() const { return commCount(44); }
unsigned long K2info::getTotalCommRetries() const { return commCount(48); }
unsigned long K2info::getLastReceived() const { return commCount(52); }
unsigned long K2info::getLastSent() const { return commCount(56); }
unsigned long K2info::getLastRetries() const { return commCount(60); }
double K2info::getTotalErrorRating() const { return commRating(32); }
double K2info::getLastErrorRating() const { return commRating(64); }

const char* K2info::getTypeString() const {
  switch (dataType_) {
    case 1: return "K2 Header";
    case 2: return "K2 Status Packet";
    case 3: return "K2 Extended Status Packet";
    case 4: return "K2 Extended2 Status Packet";
    default: return "Unknown type of K2 Info Packet";
  }
}

// Byte i of buf is byte size - 1 - i of rbuf, so abc becomes cba; a size of 0 or less copies
// nothing.
char* rmemcpy(char* buf, const char* rbuf, int size) {
  for (int i = 0; i < size; ++i) buf[i] = rbuf[size - 1 - i];
  return buf;
}
