// K2 status packet decoder: golden values of every field read, in both byte
// orders, and the packets it must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "K2PacketBuilder.h"
#include "K2info.h"

namespace {

// Deleter that lets a unique_ptr give the decoder's malloc'd texts back with std::free rather than
// delete.
struct Freed {
  void operator()(char* p) const { std::free(p); }
};
// A text the decoder built, freed once read.
std::string take(char* p) {
  // Ownership is taken before the copy, so the text is freed even if building the std::string
  // throws.
  std::unique_ptr<char, Freed> owned(p);
  // A null text becomes an empty string, because constructing std::string from a null pointer is
  // undefined; the comparison then fails instead of crashing.
  return owned ? std::string(owned.get()) : std::string();
}

// The body tests loop over this pair so every field is checked as written in each byte order; true
// makes the builder write big-endian.
const bool kOrders[] = {false, true};  // little-endian, big-endian sender
const char* orderName(bool big) { return big ? "big-endian sender" : "little-endian sender"; }

}  // namespace

TEST(K2infoHeader, TypeAndByteOrderTable) {
  // `other` is the byte order opposite the host's: rows written with `!other` arrive in host
  // order, rows written with `other` arrive with every word reversed.
  const bool other = !hostIsBigEndian();
  struct Case {
    const char* what;
    int type;          // written into the header
    bool bigEndian;    // order of the writer
    int result;
    K2info::Status status;
    int dataType;      // the header's type as the decoder holds it
    bool swapped;
    uint32_t sent;     // the send time as the decoder reads it
  } cases[] = {
      {"type 1, host order", 1, !other, 1, K2info::Taken, 1, false, 1000000000u},
      {"type 1, other order", 1, other, 1, K2info::Taken, 1, true, 1000000000u},
      {"type 5, other order", 5, other, 5, K2info::Taken, 5, true, 1000000000u},
      {"type 0", 0, !other, 0, K2info::UnknownType, 0, false, 1000000000u},
      {"type 6", 6, !other, 0, K2info::UnknownType, 6, false, 1000000000u},
      {"type 19", 19, !other, 0, K2info::UnknownType, 19, false, 1000000000u},
      // Taken for the other order: its send time comes out reversed too.
      {"type 20", 20, !other, 0, K2info::UnknownType, 5120, true, 0x00ca9a3bu},
      {"negative type", -1, !other, 0, K2info::UnknownType, -1, false, 1000000000u},
  };
  // parsePacket returns the type when it takes a packet and 0 otherwise, and the rows show
  // network, station and send time are read whatever the status. Per the rows, a host-order type
  // of 19 or less, even 0 or -1, is held unswapped, while 20 is taken as the other order: the
  // 16-bit word 0x0014 reversed is 0x1400 = 5120, and the send time 1000000000 = 0x3B9ACA00
  // reversed is 0x00CA9A3B.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K2PacketBuilder b(c.type, "QF", "K201", c.bigEndian);
    b.sent(1000000000u);
    K2info k2;
    EXPECT_EQ(k2.parsePacket(b.data(), b.size()), c.result);
    // statusText puts the failing status into words in the failure message.
    EXPECT_EQ(k2.getStatus(), c.status) << K2info::statusText(k2.getStatus());
    EXPECT_EQ(k2.getDataType(), c.dataType);
    EXPECT_EQ(k2.wasSwapped(), c.swapped);
    EXPECT_STREQ(k2.getNetworkCode(), "QF");
    EXPECT_STREQ(k2.getStationName(), "K201");
    EXPECT_EQ(k2.getEpochSent(), c.sent);
  }
}

TEST(K2infoHeader, SendTimeAndTextsAreBounded) {
  // A sender that fills the whole name fields: the texts stop inside them.
  K2PacketBuilder b(3, "ABCDEFGHI", "STATION", false);
  b.sent(1000000000u);
  K2info k2;
  ASSERT_EQ(k2.parsePacket(b.data(), b.size()), 3);
  // Nine network and seven station characters come back as eight and six, so the decoder stops
  // each text at that width.
  EXPECT_STREQ(k2.getNetworkCode(), "ABCDEFGH");
  EXPECT_STREQ(k2.getStationName(), "STATIO");
  // 1000000000 seconds after 1970 is 2001/09/09 01:46:40 UTC; take frees the decoder's malloc'd
  // text.
  EXPECT_EQ(take(k2.getSentStartTimeString()), "2001/09/09 01:46:40.00");
  EXPECT_STREQ(k2.getTypeString(), "K2 Extended Status Packet");
}

TEST(K2infoHeader, ShortPacketsAreNeverReadPastTheirLength) {
  K2info k2;
  // A first packet with station OLD1 gives the held header a known value, so each refusal below
  // can show whether the header was replaced.
  K2PacketBuilder first(3, "QF", "OLD1");
  ASSERT_EQ(k2.parsePacket(first.data(), first.size()), 3);

  struct Case {
    const char* what;
    int type;
    size_t length;
    int result;
    K2info::Status status;
    const char* station;  // the header held afterwards
  } cases[] = {
      {"no bytes", 1, 0, 0, K2info::TooShort, "OLD1"},
      {"header cut short", 1, K2info::kHeaderSize - 1, 0, K2info::TooShort, "OLD1"},
      {"header alone", 2, K2info::kHeaderSize, 0, K2info::ShortBody, "NEW1"},
      {"type 1 one byte short", 1, K2info::kHeaderSize + K2info::kK2HeaderSize - 1, 0,
       K2info::ShortBody, "NEW1"},
      {"type 5 one byte short", 5, K2info::kHeaderSize + K2info::kCommInfoSize - 1, 0,
       K2info::ShortBody, "NEW1"},
      // No field of these bodies is read: the header is enough.
      {"type 3 header alone", 3, K2info::kHeaderSize, 3, K2info::Taken, "NEW1"},
      {"type 3 cut in its body", 3, K2info::kHeaderSize + 5, 3, K2info::Taken, "NEW1"},
      {"type 4 one byte short", 4, K2info::kHeaderSize + K2info::kExt2StatusSize - 1, 4,
       K2info::Taken, "NEW1"},
  };
  // Rows pin when the header is replaced: below kHeaderSize the packet is TooShort and OLD1 stays;
  // with a whole header the station becomes NEW1 even when the body then proves short. Types 3 and
  // 4 are taken at any length from the header on, since none of their body is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K2PacketBuilder b(c.type, "QF", "NEW1");
    // The exact length on the heap: the sanitizer build sees any read past it.
    std::unique_ptr<char[]> exact(new char[c.length + 1]);
    std::memcpy(exact.get(), b.data(), c.length);
    // A new decoder per row, primed with OLD1, so no row depends on what an earlier row left
    // behind.
    K2info fresh;
    ASSERT_EQ(fresh.parsePacket(first.data(), first.size()), 3);
    EXPECT_EQ(fresh.parsePacket(exact.get(), c.length), c.result);
    EXPECT_EQ(fresh.getStatus(), c.status);
    EXPECT_STREQ(fresh.getStationName(), c.station);
  }
  // A null buffer with a nonzero length counts as TooShort rather than being read.
  EXPECT_EQ(k2.parsePacket(nullptr, 100), 0);
  EXPECT_EQ(k2.getStatus(), K2info::TooShort);
}

TEST(K2infoHeader, LongerPacketsTakeTheBodyOnly) {
  K2PacketBuilder b(2, "QF", "K201");
  // 130 at offset 12 reads as 13.0 V, so the internal battery is stored in tenths of a volt.
  b.u8(12, 130);
  std::vector<char> longer = b.bytes();
  // Padding to 4096 bytes of 0x7f leaves the battery value unchanged, so bytes past the body are
  // ignored.
  longer.resize(4096, '\x7f');
  K2info k2;
  EXPECT_EQ(k2.parsePacket(longer.data(), longer.size()), 2);
  EXPECT_DOUBLE_EQ(k2.getInternalBatteryVoltage(), 13.0);
}

TEST(K2infoHeader, AccelscoutFormTakesNoCommunicationCounters) {
  // With the accelscout profile type 5 is refused as NotCarried with result 0 in both byte orders
  // while types 1 to 4 are taken; one decoder serves all ten packets.
  K2info k2(K2infoProfile::accelscout());
  for (int type = 1; type <= 5; ++type) {
    SCOPED_TRACE(type);
    for (bool big : kOrders) {
      K2PacketBuilder b(type, "QF", "K201", big);
      EXPECT_EQ(k2.parsePacket(b.data(), b.size()), type == 5 ? 0 : type);
      EXPECT_EQ(k2.getStatus(), type == 5 ? K2info::NotCarried : K2info::Taken);
    }
  }
}

TEST(K2infoBody, HeaderBlockFields) {
  const time_t now = 1700000000;
  // K2 times count seconds from 1980-01-01, which is 315532800 seconds after the Unix epoch, so
  // k2Now is `now` on the K2 clock.
  const uint32_t k2Now = static_cast<uint32_t>(now) - 315532800u;
  struct Case {
    const char* what;
    int16_t battery;
    int16_t temperature;
    uint32_t lastLock;  // K2 time
    double volts, celsius, hours;
  } cases[] = {
      {"external battery, lock 2 h ago", -125, 235, k2Now - 7200, 12.5, 23.5, 2.0},
      {"no external battery, below zero", 0, -50, k2Now - 5400, 0.0, -5.0, 1.5},
      {"positive battery word, lock in the future", 130, 0, k2Now + 3600, 0.0, 0.0, -1.0},
      {"extreme words", -32768, 32767, k2Now, 3276.8, 3276.7, 0.0},
  };
  // Rows pin the scaling: the external battery is a negative word in tenths (-125 gives 12.5 V,
  // -32768 gives 3276.8 V) and a zero or positive word gives 0.0; temperature is in tenths of a
  // degree (235 gives 23.5, -50 gives -5.0); hours since lock is (now - lock) / 3600 on one clock,
  // so a lock 7200 s back gives 2.0 and one 3600 s ahead gives -1.0.
  for (bool big : kOrders) {
    SCOPED_TRACE(orderName(big));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      K2PacketBuilder b(1, "QF", "K201", big);
      // Offset 588 holds the 16-bit serial number, set here to 4021.
      b.i16(26, c.battery).i16(32, c.temperature).u32(100, c.lastLock).u16(588, 4021);
      K2info k2;
      ASSERT_EQ(k2.parsePacket(b.data(), b.size()), 1);
      EXPECT_DOUBLE_EQ(k2.getExternalBatteryVoltage(), c.volts);
      EXPECT_DOUBLE_EQ(k2.getTemperature(), c.celsius);
      EXPECT_DOUBLE_EQ(k2.getHoursSinceLastGPSLock(now), c.hours);
      EXPECT_EQ(k2.getSerialNumber(), 4021);
    }
  }
}

TEST(K2infoBody, StatusFields) {
  struct Case {
    uint16_t drive;
    double kb;
  } drives[] = {
      {0x1005, 5120.0}, {0x2003, 3145728.0}, {0x3001, 1024.0},
      {0x0400, -1.0},   {0x1400, -1.0},      {0x0000, 0.0},   {0x03ff, 1023.0},
  };
  // Drive words per the rows: the low bits count units scaled by the high nibble, so 0x1005 is 5 ×
  // 1024 = 5120 kB and 0x2003 is 3 × 1024 × 1024 = 3145728 kB; a word with bit 0x0400 set (0x0400,
  // 0x1400) reads as -1, 0x03ff stays 1023 and 0 stays 0.
  for (bool big : kOrders) {
    SCOPED_TRACE(orderName(big));
    for (const Case& a : drives) {
      SCOPED_TRACE(a.drive);
      K2PacketBuilder b(2, "QF", "K201", big);
      b.u8(12, 130).u16(14, a.drive).u16(16, 0x1001);
      K2info k2;
      ASSERT_EQ(k2.parsePacket(b.data(), b.size()), 2);
      EXPECT_DOUBLE_EQ(k2.getInternalBatteryVoltage(), 13.0);
      EXPECT_DOUBLE_EQ(k2.getDriveA_AvailableKb(), a.kb);
      EXPECT_DOUBLE_EQ(k2.getDriveB_AvailableKb(), 1024.0);
    }
  }
}

TEST(K2infoBody, CommunicationCounters) {
  for (bool big : kOrders) {
    SCOPED_TRACE(orderName(big));
    K2PacketBuilder b(5, "QF", "K201", big);
    // Words 0 to 2 are times in Unix seconds, and the getters below subtract them: 5400 = word 1 -
    // word 0 and 60 = word 1 - word 2.
    b.i32(0, 1000000000).i32(4, 1000005400).i32(8, 1000005340);
    // Every other word gets 100 plus its index, so each counter's expected value names the word it
    // comes from (104 is word 4, 115 is word 15); words 6, 8 and 16 hold a time and two floats
    // instead.
    for (uint32_t i = 0; i < 17; ++i)
      if (i != 0 && i != 1 && i != 2 && i != 6 && i != 8 && i != 16) b.u32(4 * i, 100 + i);
    b.i32(24, 1000001000).f32(32, 2.7f).f32(64, -0.5f);
    // Word 3 is rewritten to 4000000000, above INT32_MAX, to show the received total is read as
    // unsigned.
    b.u32(12, 4000000000u);  // beyond a signed 32-bit number
    K2info k2;
    ASSERT_EQ(k2.parsePacket(b.data(), b.size()), 5);
    EXPECT_EQ(take(k2.getProgStartTimeString()), "2001/09/09 01:46:40.00");
    // 1000005400 is 5400 s, one and a half hours, after the start time 01:46:40.
    EXPECT_EQ(take(k2.getCommSentTimeString()), "2001/09/09 03:16:40.00");
    EXPECT_EQ(take(k2.getLastSeqErrTimeString()), "2001/09/09 02:03:20.00");
    EXPECT_EQ(k2.getSecondsSincek2ewStart(), 5400);
    EXPECT_EQ(k2.getSecondsBetweenCommInfo(), 60);
    EXPECT_EQ(k2.getTimeLastSeqErr(), 1000001000);
    EXPECT_EQ(k2.getTotalPacketsReceived(), 4000000000ul);
    EXPECT_EQ(k2.getTotalPacketsSent(), 104ul);
    EXPECT_EQ(k2.getTotalSequenceErrors(), 105ul);
    EXPECT_EQ(k2.getTotalPacketRetries(), 107ul);
    EXPECT_EQ(k2.getTotalPacketMissingErrors(), 109ul);
    EXPECT_EQ(k2.getTotalPacketSkipped(), 110ul);
    EXPECT_EQ(k2.getTotalRequestResendFailures(), 111ul);
    EXPECT_EQ(k2.getTotalCommRetries(), 112ul);
    EXPECT_EQ(k2.getLastReceived(), 113ul);
    EXPECT_EQ(k2.getLastSent(), 114ul);
    EXPECT_EQ(k2.getLastRetries(), 115ul);
    EXPECT_DOUBLE_EQ(k2.getTotalErrorRating(), static_cast<double>(2.7f));
    EXPECT_DOUBLE_EQ(k2.getLastErrorRating(), -0.5);
  }
}

TEST(K2infoBody, TimeDifferencesWrapInsteadOfOverflowing) {
  K2PacketBuilder b(5, "QF", "K201");
  // INT_MAX - INT_MIN is 2^32 - 1, which wraps to -1, and INT_MAX - (-1) is 2^31, which wraps to
  // INT_MIN; the getters return these wrapped values.
  b.i32(0, -2147483647 - 1).i32(4, 2147483647).i32(8, -1);
  K2info k2;
  ASSERT_EQ(k2.parsePacket(b.data(), b.size()), 5);
  EXPECT_EQ(k2.getSecondsSincek2ewStart(), -1);
  EXPECT_EQ(k2.getSecondsBetweenCommInfo(), -2147483647 - 1);
}

TEST(K2infoBody, EachBodyKeepsTheLastPacketOfItsType) {
  K2info k2;
  K2PacketBuilder header(1, "QF", "K201");
  header.i16(32, 235);
  K2PacketBuilder status(2, "QF", "K202");
  status.u8(12, 121);
  ASSERT_EQ(k2.parsePacket(header.data(), header.size()), 1);
  ASSERT_EQ(k2.parsePacket(status.data(), status.size()), 2);
  // A refused type 9 packet still replaces the header texts, while the type 1 and type 2 bodies
  // each keep the values of their last taken packet.
  K2PacketBuilder unknown(9, "XX", "K203");
  EXPECT_EQ(k2.parsePacket(unknown.data(), unknown.size()), 0);
  EXPECT_STREQ(k2.getStationName(), "K203");  // the header always follows the last packet
  EXPECT_STREQ(k2.getTypeString(), "Unknown type of K2 Info Packet");
  EXPECT_DOUBLE_EQ(k2.getTemperature(), 23.5);
  EXPECT_DOUBLE_EQ(k2.getInternalBatteryVoltage(), 12.1);
}

TEST(K2infoBody, ReverseCopy) {
  char out[4] = {};
  // rmemcpy copies the bytes in reverse order and, like memcpy, returns the destination.
  EXPECT_EQ(rmemcpy(out, "abcd", 4), out);
  EXPECT_EQ(std::string(out, 4), "dcba");
}
