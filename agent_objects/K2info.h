// Decoder of the K2 status packets that the k2ew module puts into the ring:
// a 36-byte header (network, station, body type, send time) followed by one
// of five bodies. Fields are in the sender's byte order; a sender of the
// other order is recognised by its body type and every field the getters
// read is brought to host order.
#ifndef QF_K2INFO_H
#define QF_K2INFO_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// What differs between the forms of the decoder that the agents carry.
struct K2infoProfile {
  bool commInfo;  // decodes type 5, the k2ew module's communication counters

  static const K2infoProfile& library();
  // accelscout's form: no type-5 body, such packets are not taken.
  static const K2infoProfile& accelscout();
};

class K2info {
 public:
  static const size_t kHeaderSize = 36;
  // Body sizes of the types 1 to 5.
  static const size_t kK2HeaderSize = 2052;
  static const size_t kStatusSize = 24;
  static const size_t kExtStatusSize = 16;
  static const size_t kExt2StatusSize = 44;
  static const size_t kCommInfoSize = 68;

  // Why the last parsePacket took or left its packet.
  enum Status {
    Taken = 0,
    TooShort,     // fewer bytes than the header
    UnknownType,  // body type outside 1 to 5
    NotCarried,   // a body type this form does not decode
    ShortBody,    // fewer bytes than the body of type 1, 2 or 5
  };
  static const char* statusText(Status s);
  // Body size of a type, 0 for other values.
  static size_t bodySize(int type);

  explicit K2info(const K2infoProfile& profile = K2infoProfile::library());
  K2info(const K2info&) = delete;
  K2info& operator=(const K2info&) = delete;

  // Decodes one packet of `length` bytes and returns its body type (1 to 5),
  // or 0 for a packet this decoder does not take. Nothing past `length` is
  // read. A packet at least as long as the header replaces the header, even
  // when its body is not taken; the other bodies keep their last packet.
  // Types 3 and 4, whose bodies nothing reads, are taken with any body.
  int parsePacket(const char* packet, size_t length);
  Status getStatus() const { return status_; }
  // The header showed the other byte order.
  bool wasSwapped() const { return swapped_; }

  // Header of the last packet: NUL-terminated texts of at most 8 and 6
  // characters, inside the decoder.
  const char* getNetworkCode() const { return net_; }
  const char* getStationName() const { return sta_; }
  int getDataType() const { return dataType_; }
  uint32_t getEpochSent() const { return epochSent_; }
  // Date text of the send time: a new 24-byte text that the caller frees.
  char* getSentStartTimeString() const;

  // Type 1, the K2 header block.
  double getHoursSinceLastGPSLock() const;
  double getHoursSinceLastGPSLock(time_t now) const;
  double getExternalBatteryVoltage() const;
  double getTemperature() const;
  int getSerialNumber() const;

  // Type 2, the K2 status.
  double getInternalBatteryVoltage() const;
  double getDriveA_AvailableKb() const { return _getDriveFreeKb(0); }
  double getDriveB_AvailableKb() const { return _getDriveFreeKb(1); }

  // Type 5, the k2ew module's counters. Date texts are new 24-byte texts
  // that the caller frees.
  char* getProgStartTimeString() const;
  char* getCommSentTimeString() const;
  char* getLastSeqErrTimeString() const;
  int getSecondsSincek2ewStart() const;
  int getSecondsBetweenCommInfo() const;
  int getTimeLastSeqErr() const;
  unsigned long getTotalPacketsReceived() const;
  unsigned long getTotalPacketsSent() const;
  unsigned long getTotalSequenceErrors() const;
  unsigned long getTotalPacketRetries() const;
  unsigned long getTotalPacketMissingErrors() const;
  unsigned long getTotalPacketSkipped() const;
  unsigned long getTotalRequestResendFailures() const;
  unsigned long getTotalCommRetries() const;
  unsigned long getLastReceived() const;
  unsigned long getLastSent() const;
  unsigned long getLastRetries() const;
  double getTotalErrorRating() const;
  double getLastErrorRating() const;

  // Name of the last packet's body type.
  const char* getTypeString() const;

 private:
  double _getDriveFreeKb(int index) const;
  int32_t commTime(size_t offset) const;
  uint32_t commCount(size_t offset) const;
  double commRating(size_t offset) const;

  const K2infoProfile profile_;
  unsigned char info_packet[kHeaderSize];
  unsigned char k2_header[kK2HeaderSize];
  unsigned char status[kStatusSize];
  unsigned char estatus[kExtStatusSize];
  unsigned char e2status[kExt2StatusSize];
  unsigned char comm_info[kCommInfoSize];
  char net_[9];
  char sta_[7];
  int dataType_;
  uint32_t epochSent_;
  bool swapped_;
  Status status_;
};

// Copies size bytes of rbuf into buf in reverse order; returns buf.
char* rmemcpy(char* buf, const char* rbuf, int size);

#endif
