// Latency pass: per-channel latency and packet times of trace headers.

#include "StationGroupEW.h"

#include "Earthworm.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Only a lock-free atomic may be stored from a signal handler, so the build stops wherever bool
// atomics would need a lock.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the alarm flag is set from a signal handler");
// Cleared at the start of each gatherDP and checked after each read and before each store, so a
// pass stops at the first check after SIGALRM arrives.
std::atomic<bool> alarm_triggered{false};

extern "C" void alarm_signal_handler(int) { alarm_triggered = true; }

// Returns prefix followed by chan_name in one malloc'd text, which the caller frees. For prefix "A
// " and "BHZ", a is 2 and b is 3, so 6 bytes are allocated and the second copy brings along the
// terminator.
char *BuildChanDPH(const char *prefix, const char *chan_name) {
  size_t a = std::strlen(prefix), b = std::strlen(chan_name);
  char *t = static_cast<char *>(std::malloc(a + b + 1));
  std::memcpy(t, prefix, a);
  std::memcpy(t + a, chan_name, b + 1);
  return t;
}

namespace {

const char kLatencyPrefix[] = "Secs of Latency for Chan ";
const char kLastPacketPrefix[] = "Epoch Time of Last Packet for Chan";  // no blank: as the peers read it
const char kSincePrefix[] = "Secs Since Last Packet of Chan ";
const char kStartPrefix[] = "Last Packet Start Time for Chan ";
const char kRatePrefix[] = "Last Packet Sample Rate for Chan ";

// Whole seconds of a difference, cut toward zero and held to the int range.
int wholeSeconds(double d) {
  // Only NaN compares unequal to itself; it yields 0.
  if (d != d) return 0;
  // Out-of-range doubles are clamped before the cast, because converting them to int is undefined.
  // For example, 3e9 gives INT_MAX, while -2.7 reaches the cast below and gives -2.
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

}  // namespace

// Finds or creates the station under its "NET-STA" key. Every packet after the first in a pass
// sees its own "Epoch Time of Last Poll", already set to start_poll_now, so its difference is 0.
// The > 4 guard therefore keeps the gap measured at the first packet: with the last poll at 990
// and this one at 1000, 10 is stored once and kept.
StationDynamic_skel *StationGroupEW::latencyStation(const std::string &key, time_t start_poll_now) {
  StationDynamic_skel *sta = Stations.find(key.c_str());
  if (sta) {
    int secs = wholeSeconds(static_cast<double>(start_poll_now) -
                            sta->DynamicData.getParameterDouble("Epoch Time of Last Poll"));
    if (secs > 4) sta->Dynamic.setParameterInt("Secs since last EW Poll", secs);
    return sta;
  }
  // A new station takes its names from the packet just read.
  const char *sta_code = EW->getStationName();
  const char *net_code = EW->getNetworkCode();
  sta = new StationDynamic_skel();
  Stations.insert(key.c_str(), sta);
  sta->setStationName(copyText(sta_code));
  sta->setNetworkCode(copyText(net_code));
  ParameterHash &dyn = sta->Dynamic;
  dyn.setParameterTypeString("Time of this EW Poll");
  dyn.setParameterTypeInt("Secs Duration of this EW Poll");
  dyn.setParameterTypeInt("Secs since last EW Poll");
  sta->DynamicData.setParameterTypeDouble("Epoch Time of Last Poll");
  // A new station starts with no gap since the last poll and a last-poll epoch of 0.0.
  dyn.setParameterInt("Secs Duration of this EW Poll", DPPollTimeout);
  dyn.setParameterInt("Secs since last EW Poll", 0);
  sta->DynamicData.setParameterDouble("Epoch Time of Last Poll", 0.0);
  // A UsageLevel of -1 adds no UsageLevel parameter at all.
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return sta;
}

// Whether the channel is new is decided by the latency key alone: it counts as new while that key
// is unset or still holds the marker. The since-last-packet value is written only here with 0; the
// final loop of gatherDP keeps it up to date after that.
void StationGroupEW::applyLatency(StationDynamic_skel *sta, const std::string &chan, int latency,
                                  time_t now, char *startText, double rate) {
  ParameterHash &dyn = sta->Dynamic;
  ParameterHash &data = sta->DynamicData;
  std::string latencyKey = kLatencyPrefix + chan;
  if (!dyn.isParameterUnknown(latencyKey.c_str())) {
    // Known channel: the stored names already belong to the sets.
    dyn.setParameterInt(latencyKey.c_str(), latency);
    data.setParameterDouble((kLastPacketPrefix + chan).c_str(), static_cast<double>(now));
    dyn.setParameter((kStartPrefix + chan).c_str(), startText);
    dyn.setParameterDouble((kRatePrefix + chan).c_str(), rate);
    return;
  }
  // New channel: its names and name live as long as the group.
  const char *c = chan.c_str();
  // Each key is copied to lasting text before its first store, since the sets keep key pointers.
  char *name = copyText(latencyKey.c_str());
  dyn.setParameterTypeInt(name);
  dyn.setParameterInt(name, latency);
  name = copyText((kLastPacketPrefix + chan).c_str());
  data.setParameterTypeDouble(name);
  data.setParameterDouble(name, static_cast<double>(now));
  name = copyText((kSincePrefix + chan).c_str());
  dyn.setParameterTypeInt(name);
  dyn.setParameterInt(name, 0);
  name = copyText((kStartPrefix + chan).c_str());
  dyn.setParameterTypeString(name);
  dyn.setParameter(name, startText);
  name = copyText((kRatePrefix + chan).c_str());
  dyn.setParameterTypeDouble(name);
  dyn.setParameterDouble(name, rate);
  // Registering the channel makes the final loop of gatherDP visit it.
  sta->addChannel(copyText(c));
}

void StationGroupEW::gatherDP() {
  const StationGroupProfile::LatencyForm &form = profile.latency;
  EW->sendHeartBeat();
  if (form.heartbeatDebugLines) debugMsg("Sent heartbeat to Earthworm", 3);
  if (form.flushRing) EW->ringFlush();

  // The handler is installed and the flag cleared before the alarm is armed, so neither an earlier
  // pass's flag nor an early signal is lost.
  std::signal(SIGALRM, alarm_signal_handler);
  alarm_triggered = false;
  if (form.armAlarm) alarm(static_cast<unsigned>(DPPollTimeout));

  // Wide: POLLDURATION in milliseconds must not overflow an int.
  const long long wait = static_cast<long long>(DPPollTimeout) * 1000;
  // For example, a DPPollTimeout of 3,000,000 s gives 3e9 ms, which is more than INT_MAX, so the
  // wait is clamped to INT_MAX.
  const int msecs_wait = wait > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                 : static_cast<int>(wait);
  const time_t start_poll_now = std::time(nullptr);
  int ret = 0;
  for (;;) {
    int warn_flag = 0;
    // An unbounded read leaves warn_flag at 0, so the no-data and problem warnings below never
    // fire for it.
    ret = form.boundedReads ? EW->getNextTraceBuf(&warn_flag, msecs_wait) : EW->getNextTraceBuf();
    // Any nonzero result ends the loop; -1 is handled after the loop as a terminate request.
    if (ret != 0) break;
    if (alarm_triggered) break;
    // The poll ends only once more than DPPollTimeout seconds have passed: with a timeout of 60
    // and a start at 1000, a read at 1061 stops it, while one at 1060 goes on.
    if (std::time(nullptr) - start_poll_now > DPPollTimeout) break;
    if (warn_flag == -1) {
      char line[128];
      std::snprintf(line, sizeof line, "WARNING: getNextTraceBuf() received no data for %d msecs",
                    msecs_wait);
      debugMsg(line, 1);
      break;
    }
    const time_t now = std::time(nullptr);

    std::string chan = EW->getChannelName();
    if (UseLocationCodes) {
      const char *loc = EW->getLocationCode();
      // A NULL or two-blank location code becomes ".--"; otherwise "BHZ" with "00" gives "BHZ.00".
      if (!loc || std::strcmp(loc, "  ") == 0)
        chan += ".--";
      else
        chan = chan + "." + loc;
    }
    const std::string key = std::string(EW->getNetworkCode()) + "-" + EW->getStationName();

    const double rate = EW->getSampleRate();
    // On the alarm breaks below this text is freed here; otherwise it is handed to the set through
    // applyLatency.
    char *startText = EW->getTimeStringStart();
    const int latency = EW->getDataLatency();

    if (warn_flag == 1) {
      const char *err = EW->getErrorMsg();
      std::string line = "WARNING: getNextTraceBuf() had problems before " + key + "-" + chan;
      line += err ? std::string(": ") + err : std::string(", errstring returns NULL");
      debugMsg(line.c_str(), 1);
    }
    // Checked before the station is looked up, so a pass cut short leaves no half-updated station.
    if (alarm_triggered) {
      std::free(startText);
      break;
    }

    StationDynamic_skel *sta = latencyStation(key, start_poll_now);
    char *pollText = localTimeText(start_poll_now);
    if (alarm_triggered) {
      std::free(pollText);
      std::free(startText);
      break;
    }
    sta->Dynamic.setParameter("Time of this EW Poll", pollText);
    sta->DynamicData.setParameterDouble("Epoch Time of Last Poll", static_cast<double>(start_poll_now));
    applyLatency(sta, chan, latency, now, startText, rate);
  }
  const time_t now = std::time(nullptr);

  // A terminate request ends the process after cleanup, skipping the closing heartbeat and the
  // per-channel update.
  if (ret == -1) {
    const char *text = "Earthworm TERMINATE message received, exiting\n";
    debugMsg(text, 1);
    if (form.terminateToEWLog) EW->logItToEW(text);
    cleanup();
    std::exit(1);
  }

  EW->sendHeartBeat();
  if (form.heartbeatDebugLines) debugMsg("Sent heartbeat to Earthworm", 3);

  // For each channel, seconds since its last packet; a gap within DPPollTimeout shows as 0. With a
  // timeout of 60 and now 2000, a last packet at 1950 gives 0, while one at 1900 gives 100.
  startStationIteration();
  while (StationDynamic_skel *sta = getNextStation()) {
    sta->startChannelIterator();
    while (const char *chan = sta->getNextChannel()) {
      std::string name = std::string(kLastPacketPrefix) + chan;
      double last = sta->DynamicData.getParameterDouble(name.c_str());
      int secs = wholeSeconds(static_cast<double>(now) - last);
      if (secs <= DPPollTimeout) secs = 0;
      name = std::string(kSincePrefix) + chan;
      sta->Dynamic.setParameterInt(name.c_str(), secs);
    }
  }
}
