// Feeds arbitrary bytes as one K2 status packet to both decoder forms and
// reads every field the getters offer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "K2info.h"

namespace {

void check(char* text) {
  if (!text || std::strlen(text) > 23) std::abort();
  std::free(text);
}

void readAll(K2info& k2, int type) {
  if (std::strlen(k2.getNetworkCode()) > 8 || std::strlen(k2.getStationName()) > 6) std::abort();
  check(k2.getSentStartTimeString());
  (void)k2.getTypeString();
  switch (type) {
    case 1:
      (void)k2.getHoursSinceLastGPSLock();
      (void)k2.getExternalBatteryVoltage();
      (void)k2.getTemperature();
      (void)k2.getSerialNumber();
      break;
    case 2:
      (void)k2.getInternalBatteryVoltage();
      (void)k2.getDriveA_AvailableKb();
      (void)k2.getDriveB_AvailableKb();
      break;
    case 5:
      check(k2.getProgStartTimeString());
      check(k2.getCommSentTimeString());
      check(k2.getLastSeqErrTimeString());
      (void)k2.getSecondsSincek2ewStart();
      (void)k2.getSecondsBetweenCommInfo();
      (void)k2.getTotalPacketsReceived();
      (void)k2.getTotalErrorRating();
      (void)k2.getLastErrorRating();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of the exact length, so any read past it is caught.
  std::unique_ptr<char[]> packet(new char[size ? size : 1]);
  if (size) std::memcpy(packet.get(), data, size);
  K2info library;
  K2info accel(K2infoProfile::accelscout());
  for (K2info* k2 : {&library, &accel}) {
    int type = k2->parsePacket(packet.get(), size);
    if (type < 0 || type > 5) std::abort();
    // Types 3 and 4 need only their header; the others their whole body.
    const size_t needed =
        K2info::kHeaderSize + (type == 3 || type == 4 ? 0 : K2info::bodySize(type));
    if (type != 0 && size < needed) std::abort();
    if (type == 5 && k2 == &accel) std::abort();
    readAll(*k2, type);
  }
  return 0;
}
