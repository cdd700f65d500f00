// Gap pass: per-channel gaps between trace packets, their totals and daily sums.

#include "StationGroupEW.h"

#include "Earthworm.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace {

const char kReportTime[] = "This Voidmark Report Time";
const char kLatestChan[] = "Latest Voidmark Observed on Chan";
const char kSecsSinceStation[] = "Secs Since Previous Voidmark";
const char kAnalysisStart[] = "Analysis Start Time for Voidmarks";
const char kStationGapTime[] = "Last Gap Time for Station";

const char kGapSize[] = "Voidmark Size (secs) for Chan ";
const char kLastEnd[] = "Last End Time for Chan ";
const char kChanGapTime[] = "Last Gap Time for Chan ";
const char kGapStart[] = "Voidmark Start Time for Chan ";
const char kGapTotal[] = "Voidmark Total (secs) for Chan ";
const char kDayGap[] = "Voidmark Day Gap (secs) for Chan ";
const char kSecsSinceChan[] = "Secs Since Previous Voidmark for Chan ";

// A per-channel parameter name for one look-up or update, on the stack.
// The longest prefix and the 8 characters a header's channel code can hold
// fit with room to spare.
struct ChanName {
  char text[64];
  ChanName(const char *prefix, const char *chan) {
    std::snprintf(text, sizeof text, "%s%s", prefix, chan);
  }
  operator const char *() const { return text; }
};

// Double to Integer parameter, toward zero. Garbage header times can give
// figures no int holds: those stop at the int range, NaN gives 0.
int truncToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// A figure that a header's times give. NaN or infinite times make no figure:
// the stored one stays.
void storeDouble(ParameterHash &set, const char *key, double v) {
  if (std::isfinite(v)) set.setParameterDouble(key, v);
}
void storeInt(ParameterHash &set, const char *key, double v) {
  if (std::isfinite(v)) set.setParameterInt(key, truncToInt(v));
}

// A new parameter: its type declared, then its first value.
void declareInt(ParameterHash &set, const char *key, int v) {
  set.setParameterTypeInt(key);
  set.setParameterInt(key, v);
}
void declareDouble(ParameterHash &set, const char *key, double v) {
  set.setParameterTypeDouble(key);
  set.setParameterDouble(key, v);
}
void declareString(ParameterHash &set, const char *key, const char *v) {
  set.setParameterTypeString(key);
  set.setParameter(key, v);
}

}  // namespace

int StationGroupEW::skipChannel(const char *chan) {
  if (!ExcludeChannels || !chan) return 0;
  return strncasecmp(ExcludeChannels, chan, std::strlen(ExcludeChannels)) == 0 ? 1 : 0;
}

bool StationGroupEW::isStationGappy(StationDynamic_skel *StationPtr) {
  if (!StationPtr) return false;
  const char *v = StationPtr->Dynamic.getParameterValue(kLatestChan);
  return v && std::strcmp(v, "Unknown") != 0;
}

StationDynamic_skel *StationGroupEW::gatherGapDP() {
  // Half the poll duration per read, in milliseconds.
  const long long halfMs = static_cast<long long>(DPPollTimeout / 2) * 1000;
  const int wait = halfMs > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                             : static_cast<int>(halfMs);
  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  int r = 0;
  char text[1024];

  for (;;) {
    time_t now = std::time(nullptr);
    if (now - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = now;
    }

    // A new analysis day clears the day sums; nothing else.
    const int days = static_cast<int>(static_cast<double>(now - AnalysisStartTime) / 86400.0);
    if (days > AnalysisDayCounter) {
      ++AnalysisDayCounter;
      startStationIteration();
      while (StationDynamic_skel *sta = getNextStation()) {
        sta->startChannelIterator();
        while (const char *chan = sta->getNextChannel())
          sta->Dynamic.setParameterInt(ChanName(kDayGap, chan), 0);
      }
      return nullptr;
    }

    int warn = 0;
    r = EW->getNextTraceBuf(&warn, wait);
    now = std::time(nullptr);
    if (r != 0) break;
    if (warn == -1) continue;

    const char *staName = EW->getStationName();
    const char *chan = EW->getChannelName();
    // Skipped before anything else, a transport warning with it.
    if (ExcludeChannels && skipChannel(chan)) continue;

    const char *net = EW->getNetworkCode();
    char key[32];
    std::snprintf(key, sizeof key, "%s-%s", net, staName);
    const double start = EW->getStartTime();
    const double end = EW->getEndTime();
    const double rate = EW->getSampleRate();

    if (warn == 1) {
      const char *err = EW->getErrorMsg();
      if (err)
        std::snprintf(text, sizeof text, "WARNING getNextTraceBuf() had problems before %s-%s: %s",
                      key, chan, err);
      else
        std::snprintf(text, sizeof text,
                      "WARNING getNextTraceBuf() had problems before %s-%s, errstring returns NULL",
                      key, chan);
      debugMsg(text, 1);
      debugMsg("gatherGapDP: EXPERIMENTAL: Resetting last_times to 0", 1);
      // Messages were lost: other stations' next packets start afresh, while
      // this station's next comparison shows the loss as a gap.
      startStationIteration();
      while (StationDynamic_skel *sta = getNextStation()) {
        char own[32];
        std::snprintf(own, sizeof own, "%s-%s", sta->getNetworkCode(), sta->getStationName());
        if (std::strcmp(own, key) == 0) continue;
        sta->startChannelIterator();
        while (const char *c = sta->getNextChannel())
          sta->DynamicData.setParameterDouble(ChanName(kLastEnd, c), 0.0);
      }
    }

    StationDynamic_skel *sta = Stations.find(key);
    if (!sta) {
      sta = new StationDynamic_skel();
      Stations.insert(key, sta);  // the map keeps a copy
      sta->setStationName(copyText(staName));
      sta->setNetworkCode(copyText(net));
      ParameterHash &dyn = sta->Dynamic;
      declareString(dyn, kReportTime, dyn.unknown_value);
      declareString(dyn, kLatestChan, dyn.unknown_value);
      declareInt(dyn, kSecsSinceStation, 0);
      declareString(dyn, kAnalysisStart, localTimeText(now));
      declareDouble(sta->DynamicData, kStationGapTime, 0.0);
      if (UsageLevel != -1) declareInt(dyn, "UsageLevel", UsageLevel);
    }
    ParameterHash &dyn = sta->Dynamic;
    ParameterHash &data = sta->DynamicData;

    if (!dyn.getParameterValue(ChanName(kGapSize, chan))) {
      // Keys of a new channel live as long as the group.
      declareDouble(dyn, copyText(ChanName(kGapSize, chan)), 0.0);
      declareDouble(data, copyText(ChanName(kLastEnd, chan)), 0.0);
      declareDouble(data, copyText(ChanName(kChanGapTime, chan)), 0.0);
      declareString(dyn, copyText(ChanName(kGapStart, chan)), dyn.unknown_value);
      declareInt(dyn, copyText(ChanName(kGapTotal, chan)), 0);
      declareInt(dyn, copyText(ChanName(kDayGap, chan)), 0);
      declareInt(dyn, copyText(ChanName(kSecsSinceChan, chan)), 0);
      sta->addChannel(copyText(chan));
      continue;  // the first header only creates the channel
    }

    const ChanName lastEndName(kLastEnd, chan);
    const double last = data.getParameterDouble(lastEndName);
    storeDouble(data, lastEndName, end);
    if (last == 0.0) continue;

    const double gap = start - last;
    if (GapTolerance == 0.0) {
      const double samples = gap * rate;
      if (samples > -1.5 && samples < 1.5) continue;
    } else if (std::fabs(gap) < GapTolerance) {
      continue;
    }

    storeDouble(dyn, ChanName(kGapSize, chan), gap);
    const ChanName totalName(kGapTotal, chan);
    storeInt(dyn, totalName, dyn.getParameterInt(totalName) + gap);
    const ChanName dayName(kDayGap, chan);
    storeInt(dyn, dayName, dyn.getParameterInt(dayName) + gap);
    dyn.setParameter(kReportTime, localTimeText(now));
    char *startText = EW->convertDoubleTime2String(last);
    dyn.setParameter(ChanName(kGapStart, chan), startText);
    std::snprintf(text, sizeof text, "GAP found %s-%s of %f s, starts at %s", key, chan, gap,
                  startText ? startText : "");
    debugMsg(text, 1);

    const ChanName gapTimeName(kChanGapTime, chan);
    const double prev = data.getParameterDouble(gapTimeName);
    data.setParameterDouble(gapTimeName, last);
    storeInt(dyn, ChanName(kSecsSinceChan, chan), prev != 0.0 ? start - prev : 0.0);

    const double prevS = data.getParameterDouble(kStationGapTime);
    dyn.setParameterInt(kSecsSinceStation,
                        prevS != 0.0 ? truncToInt(static_cast<double>(now) - prevS) : 0);
    data.setParameterDouble(kStationGapTime, last);

    dyn.setParameter(kLatestChan, strdup(chan));
    return sta;
  }

  if (r == -1) {
    const char *bye = "Earthworm TERMINATE message received, exiting\n";
    debugMsg(bye, 1);
    EW->logItToEW(bye);
    cleanup();
    std::exit(1);
  }
  return nullptr;
}
