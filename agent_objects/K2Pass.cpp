// K2 pass: K2 status packets from the ring into their stations' parameters.

#include "StationGroupEW.h"

#include "Earthworm.h"
#include "K2info.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Whole-number part of an error rating; never "-0".
double wholePart(double v) {
  // std::trunc drops the fraction toward zero, so 2.7 gives 2 and -2.7 gives -2; -0.4 truncates to
  // -0.0, which compares equal to 0.0 and is replaced by a plain 0.0.
  double w = std::trunc(v);
  return w == 0.0 ? 0.0 : w;
}

// Copies the getters of one decoded body into a station's parameters, chosen by the type
// parsePacket returned; the decoder must still hold that packet, since every getter reads its
// buffers.
void applyK2Packet(ParameterHash &dyn, const K2info &k2, int type) {
  switch (type) {
    // Header block: the GPS-lock age is measured against the clock at this call, and the report
    // time is a new date text from the decoder.
    case 1:
      dyn.setParameterDouble("K2 Temperature in Celsius", k2.getTemperature());
      dyn.setParameterDouble("K2 External Battery Voltage", k2.getExternalBatteryVoltage());
      dyn.setParameterDouble("K2 Hours Since Last GPS Lock", k2.getHoursSinceLastGPSLock());
      dyn.setParameter("K2 Time of Status Report", k2.getSentStartTimeString());
      break;
    case 2:
      dyn.setParameterDouble("K2 Internal Battery Voltage", k2.getInternalBatteryVoltage());
      dyn.setParameterDouble("K2 Disk Drive A Free Space Kb", k2.getDriveA_AvailableKb());
      dyn.setParameterDouble("K2 Disk Drive B Free Space Kb", k2.getDriveB_AvailableKb());
      break;
    case 5: {
      // The first type-5 packet of a station declares every K2EW parameter at once; the presence
      // of one of them stands for all, so later packets skip this block.
      if (!dyn.parameterExists("K2EW Comms Time Sent")) {
        dyn.setParameterTypeString("K2EW Program Start Time");
        dyn.setParameterTypeString("K2EW Comms Time Sent");
        dyn.setParameterTypeInt("K2EW Seconds Since Program Start");
        dyn.setParameterTypeDouble("K2EW Hours Since Program Start");
        dyn.setParameterTypeInt("K2EW Secs Since Last Comms");
        dyn.setParameterTypeInt("K2EW Comms Total Packets Rcvd");
        dyn.setParameterTypeInt("K2EW Comms Total Packets Sent");
        dyn.setParameterTypeInt("K2EW Total Packet Retries Request");
        dyn.setParameterTypeInt("K2EW Total Comms Retries");
        dyn.setParameterTypeInt("K2EW Total Missing Packets Errors");
        dyn.setParameterTypeInt("K2EW Total Skipped Packets Errors");
        dyn.setParameterTypeInt("K2EW Total Resend Request Failures");
        dyn.setParameterTypeDouble("K2EW Total Comms Error Rate");
        dyn.setParameterTypeInt("K2EW Total Sequence Errors");
        dyn.setParameterTypeInt("K2EW Packets Received Since Last Check");
        dyn.setParameterTypeInt("K2EW Packets Sent Since Last Check");
        dyn.setParameterTypeInt("K2EW Packets Retried Since Last Check");
        dyn.setParameterTypeDouble("K2EW Error Rate Since Last Check");
      }
      // Kept from the last packet that had one while later ones carry 0.
      if (k2.getTimeLastSeqErr() > 0) {
        // Declared only on the first positive time, so a station that never reported a sequence
        // error carries no such parameter.
        if (!dyn.parameterExists("K2EW Last Sequence Error Time"))
          dyn.setParameterTypeString("K2EW Last Sequence Error Time");
        dyn.setParameter("K2EW Last Sequence Error Time", k2.getLastSeqErrTimeString());
      }
      // Seconds from the k2ew program start to the send of this packet; the hours are the same
      // figure over 3600, so 5400 gives 1.5.
      const int s = k2.getSecondsSincek2ewStart();
      // Unsigned 32-bit counters: written whole, so that counts past the
      // int range do not turn negative.
      auto count = [&](const char *key, unsigned long v) {
        // 24 bytes hold any 64-bit unsigned value, at most 20 digits, with its terminator; each
        // call stores a new strdup copy.
        char text[24];
        std::snprintf(text, sizeof text, "%lu", v);
        dyn.setParameter(key, strdup(text));
      };
      dyn.setParameter("K2EW Program Start Time", k2.getProgStartTimeString());
      dyn.setParameter("K2EW Comms Time Sent", k2.getCommSentTimeString());
      dyn.setParameterInt("K2EW Seconds Since Program Start", s);
      dyn.setParameterDouble("K2EW Hours Since Program Start", s / 3600.0);
      dyn.setParameterInt("K2EW Secs Since Last Comms", k2.getSecondsBetweenCommInfo());
      count("K2EW Comms Total Packets Rcvd", k2.getTotalPacketsReceived());
      count("K2EW Comms Total Packets Sent", k2.getTotalPacketsSent());
      count("K2EW Total Packet Retries Request", k2.getTotalPacketRetries());
      count("K2EW Total Comms Retries", k2.getTotalCommRetries());
      count("K2EW Total Missing Packets Errors", k2.getTotalPacketMissingErrors());
      count("K2EW Total Skipped Packets Errors", k2.getTotalPacketSkipped());
      count("K2EW Total Resend Request Failures", k2.getTotalRequestResendFailures());
      dyn.setParameterDouble("K2EW Total Comms Error Rate", wholePart(k2.getTotalErrorRating()));
      count("K2EW Total Sequence Errors", k2.getTotalSequenceErrors());
      count("K2EW Packets Received Since Last Check", k2.getLastReceived());
      count("K2EW Packets Sent Since Last Check", k2.getLastSent());
      count("K2EW Packets Retried Since Last Check", k2.getLastRetries());
      dyn.setParameterDouble("K2EW Error Rate Since Last Check", wholePart(k2.getLastErrorRating()));
      break;
    }
    default:  // types 3 and 4 carry nothing reported
      break;
  }
}

}  // namespace

// Finds a station by its NET-STA key or creates it; a new station gets copies of both codes and
// the types of the type-1 and type-2 parameters, while the K2EW ones are declared when its first
// type-5 packet arrives.
StationDynamic_skel *StationGroupEW::k2Station(const char *net, const char *sta) {
  std::string key = std::string(net) + "-" + sta;
  StationDynamic_skel *station = Stations.find(key.c_str());
  if (station) return station;

  station = new StationDynamic_skel();
  Stations.insert(key.c_str(), station);
  station->setStationName(copyText(sta));
  station->setNetworkCode(copyText(net));
  ParameterHash &dyn = station->Dynamic;
  dyn.setParameterTypeDouble("K2 Hours Since Last GPS Lock");
  dyn.setParameterTypeDouble("K2 External Battery Voltage");
  dyn.setParameterTypeDouble("K2 Internal Battery Voltage");
  dyn.setParameterTypeDouble("K2 Temperature in Celsius");
  dyn.setParameterTypeDouble("K2 Disk Drive A Free Space Kb");
  dyn.setParameterTypeDouble("K2 Disk Drive B Free Space Kb");
  dyn.setParameterTypeString("K2 Time of Status Report");
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return station;
}

// Reads K2 status packets until one of type 1, 3, 4 or 5 has been applied, and returns that
// packet's station; a terminate from the ring ends the process instead.
StationDynamic_skel *StationGroupEW::gatherK2DP() {
  // One decoder serves the whole loop; whether it decodes type 5 comes from the group's profile.
  K2info k2(profile.k2Decoder());
  // The poll timeout in seconds as milliseconds, capped at INT_MAX so the cast below cannot
  // overflow: 30 gives 30000.
  const long long waitMs = std::min<long long>(DPPollTimeout * 1000LL, INT_MAX);

  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  for (;;) {
    if (std::time(nullptr) - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = std::time(nullptr);
    }
    int warn = 0;
    char *packet = EW->getNextK2InfoBuf(&warn, static_cast<int>(waitMs));
    // A null packet with any warning other than -1 is taken as the ring's terminate request: it is
    // logged, the group cleaned up and the process exits with status 1.
    if (!packet) {
      if (warn == -1) continue;  // nothing within the wait
      const char *text = "Earthworm TERMINATE message received, exiting\n";
      debugMsg(text, 1);
      EW->logItToEW(text);
      cleanup();
      std::exit(1);
    }
    long length = EW->getLastReturnSize();
    // The reported size is clamped to the ring's message size, and a negative one becomes 0, which
    // parsePacket rejects as shorter than its header.
    if (length > Earthworm::kMsgSize) length = Earthworm::kMsgSize;
    // Returns 0 both for short packets and for unknown or undecoded types; getStatus tells which.
    const int type = k2.parsePacket(packet, length < 0 ? 0 : static_cast<size_t>(length));
    if (type == 0) continue;  // not a packet this decoder takes

    // The station comes from the header of the packet just parsed; types 3 and 4 change no
    // parameter but still return it.
    StationDynamic_skel *station = k2Station(k2.getNetworkCode(), k2.getStationName());
    applyK2Packet(station->Dynamic, k2, type);
    // A status packet's values leave with the station's next message.
    if (type != 2) return station;
  }
}
