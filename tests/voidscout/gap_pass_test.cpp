// The gap pass against a real ring of its own per test, with a clock the
// test moves: time() below stands in for the C library's within this test
// binary, and the ring client's sleeps advance it instead of sleeping.
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Earthworm.h"
#include "HangGuard.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "ew_params.h"
#include "ew_time.h"
#include "ew_trace.h"
#include "ew_transport.h"
#include "sg_harness.h"

namespace fakeclock {
bool on = false;
long long baseSec = 0;
long long ms = 0;  // milliseconds slept since baseSec
long long sleeps = 0;
void set(long long sec) {
  baseSec = sec;
  ms = 0;
}
long long now() { return baseSec + ms / 1000; }
void sleepHook(unsigned m) {
  ms += m;
  ++sleeps;
}
}  // namespace fakeclock

extern "C" time_t time(time_t *t) noexcept {
  time_t v;
  if (fakeclock::on) {
    v = static_cast<time_t>(fakeclock::now());
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = ts.tv_sec;
  }
  if (t) *t = v;
  return v;
}

namespace {

using sgtest::EwRing;
using sgtest::TempDir;

const double T0 = 1000000000.0;  // data times: 2001/09/09 01:46:40 UTC onwards
const long long kBuilt = 1700000000;  // wall clock when the group is built

std::string ctimeText(long long sec) {
  time_t t = static_cast<time_t>(sec);
  char buf[64];
  ctime_r(&t, buf);
  buf[24] = '\0';
  return buf;
}

struct Packet {
  const char *sta;  // NULL: a message too big for the reader (a transport problem)
  const char *chan;
  double start, end, rate;  // start and end relative to T0
};

// One agent: its own ring and Earthworm tables, a configuration, a group.
class GapPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ring.reset(new EwRing);
    fakeclock::on = true;
    fakeclock::set(kBuilt);
    sleep_ew_set_hook(fakeclock::sleepHook);
    unsigned char t = 0;
    GetType("TYPE_TRACEBUF", &t);
    traceType = t;
  }
  void TearDown() override {
    delete sg;
    sg = nullptr;
    ring.reset();
    sleep_ew_set_hook(nullptr);
    fakeclock::on = false;
  }

  void build(const std::string &extra = "") {
    std::string conf = "AGENTNAME vstest\nREGION here\nINSTALLATION INST_TEST\n"
                       "MODULENAME MOD_TEST\nRINGNAME TEST_RING\nDEBUGMODE 2\nDEBUGLEVEL 1\n"
                       "DEBUGLOGDIR " +
                       dir.path + "\nPOLLDURATION 60\n" + extra;
    confPath = dir.file("voidscout.d");
    sgtest::spit(confPath, conf);
    sg = new StationGroupEW(kType, kVersion, &confPath[0]);
  }

  void put(const Packet &p, const char *net = "QF") {
    if (!p.sta) {
      // From another module: the transport holds back the sequence of a
      // logo after a message too big, so the next one of it would be a gap.
      std::vector<char> big(5000, 'x');
      MSG_LOGO logo{traceType, 91, 51};
      ASSERT_EQ(PUT_OK, tport_putmsg(&ring->region, &logo, static_cast<long>(big.size()), big.data()));
      return;
    }
    TRACE_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::strncpy(h.sta, p.sta, sizeof h.sta - 1);
    std::strncpy(h.net, net, sizeof h.net - 1);
    std::strncpy(h.chan, p.chan, sizeof h.chan - 1);
    std::memcpy(h.datatype, "i4", 3);
    h.starttime = T0 + p.start;
    h.endtime = T0 + p.end;
    h.samprate = p.rate;
    MSG_LOGO logo{traceType, 90, 51};
    ASSERT_EQ(PUT_OK, tport_putmsg(&ring->region, &logo, sizeof h, reinterpret_cast<char *>(&h)));
  }
  void put(const std::vector<Packet> &ps) {
    for (const Packet &p : ps) put(p);
  }

  // The last station: three packets, a gap between the second and third.
  void putSentinel() { put({{"ZEND", "END", 0, 1, 2}, {"ZEND", "END", 1.5, 2.5, 2}, {"ZEND", "END", 50, 51, 2}}); }

  struct Found {
    std::string station, chan;
    double size;
  };
  // Runs the pass until it reports the sentinel's gap; every gap before it.
  std::vector<Found> gapsBeforeSentinel() {
    std::vector<Found> out;
    for (int i = 0; i < 100; ++i) {
      StationDynamic_skel *sta = pass();
      if (!sta) {
        ADD_FAILURE() << "day lapping while reading";
        break;
      }
      std::string chan = sta->Dynamic.getParameterValue("Latest Voidmark Observed on Chan");
      if (chan == "END") return out;
      out.push_back({std::string(sta->getNetworkCode()) + "-" + sta->getStationName(), chan,
                     sta->Dynamic.getParameterDouble(("Voidmark Size (secs) for Chan " + chan).c_str())});
    }
    ADD_FAILURE() << "the sentinel's gap never came";
    return out;
  }

  // One pass; one that does not return ends the test within seconds.
  StationDynamic_skel *pass() {
    return HangGuard::call("gatherGapDP", [this] { return sg->gatherGapDP(); });
  }

  std::string debugLog() const { return sgtest::slurp(dir.file("vstest.log")); }
  size_t count(const std::string &text, const std::string &part) const {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  static std::string dyn(StationDynamic_skel *sta, const std::string &key) {
    const char *v = sta->Dynamic.getParameterValue(key.c_str());
    return v ? v : "(none)";
  }
  static int dynInt(StationDynamic_skel *sta, const std::string &key) {
    return sta->Dynamic.getParameterInt(key.c_str());
  }

  static char kType[], kVersion[];
  // A fresh ring, Earthworm tables and no group.
  void fresh() {
    delete sg;
    sg = nullptr;
    ring.reset();
    ring.reset(new EwRing);
    std::remove(dir.file("vstest.log").c_str());
  }

  std::unique_ptr<EwRing> ring;
  TempDir dir{"vs"};
  std::string confPath;
  StationGroupEW *sg = nullptr;
  unsigned char traceType = 0;
};

char GapPass::kType[] = "voidscout";
char GapPass::kVersion[] = "0.12a";

// ------------------------------------------------------------ the gap rule

TEST_F(GapPass, PacketSequences) {
  const Packet X{nullptr, nullptr, 0, 0, 0};
  struct Case {
    const char *name;
    const char *config;
    std::vector<Packet> packets;
    std::vector<Found> gaps;
    size_t warnings;
  } cases[] = {
      {"contiguous", "", {{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 3, 4, 2}}, {}, 0},
      {"first header only creates the channel",
       "",
       {{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 100, 101, 2}, {"A", "BHZ", 101.5, 102.5, 2}},
       {},
       0},
      {"1.5 samples late is a gap",
       "",
       {{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 3.25, 4.25, 2}},
       {{"QF-A", "BHZ", 0.75}},
       0},
      {"1.5 samples early is a gap",
       "",
       {{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 1.75, 2.75, 2}},
       {{"QF-A", "BHZ", -0.75}},
       0},
      {"1 sample early is no gap",
       "",
       {{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 2, 3, 2}},
       {},
       0},
      {"sample rate 0 never gaps",
       "",
       {{"A", "BHZ", 0, 1, 0}, {"A", "BHZ", 1.5, 2.5, 0}, {"A", "BHZ", 100, 101, 0}},
       {},
       0},
      {"tolerance in seconds",
       "GAPTOLERANCE 0.5\n",
       {{"A", "HHZ", 0, 1, 100},
        {"A", "HHZ", 1.01, 2, 100},
        {"A", "HHZ", 2.5, 3.5, 100},
        {"A", "HHZ", 3.99, 5, 100},
        {"A", "HHZ", 4.3, 5.3, 100}},
       {{"QF-A", "HHZ", 0.5}, {"QF-A", "HHZ", -0.7}},
       0},
      {"excluded prefix, ignoring case",
       "ExcludeChannels bh\n",
       {{"A", "BHZ", 0, 1, 2},
        {"A", "BHZ", 1.5, 2.5, 2},
        {"A", "BHZ", 30, 31, 2},
        {"A", "bhn", 0, 1, 2},
        {"A", "bhn", 1.5, 2.5, 2},
        {"A", "bhn", 30, 31, 2},
        {"A", "HBH", 0, 1, 2},
        {"A", "HBH", 1.5, 2.5, 2},
        {"A", "HBH", 30, 31, 2}},
       {{"QF-A", "HBH", 27.5}},
       0},
      {"problems before an excluded header are dropped with it",
       "ExcludeChannels bh\n",
       {{"B", "HHZ", 0, 1, 2}, {"B", "HHZ", 1.5, 2.5, 2}, X, {"A", "BHZ", 0, 1, 2}, {"B", "HHZ", 10, 11, 2}},
       {{"QF-B", "HHZ", 7.5}},
       0},
      {"problems reset every other station, not the one read",
       "",
       {{"A", "HHZ", 0, 1, 2},
        {"A", "HHZ", 1.5, 2.5, 2},
        {"A", "HHN", 0, 1, 2},
        {"A", "HHN", 1.5, 2.5, 2},
        {"B", "HHN", 0, 1, 2},
        {"B", "HHN", 1.5, 2.5, 2},
        X,
        {"A", "HHZ", 10, 11, 2},
        {"A", "HHN", 5, 6, 2},
        {"B", "HHN", 10, 11, 2},
        {"B", "HHN", 11.5, 12.5, 2}},
       {{"QF-A", "HHZ", 7.5}, {"QF-A", "HHN", 2.5}},
       1},
      {"problems before the very first header",
       "",
       {X, {"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 4, 5, 2}},
       {{"QF-A", "BHZ", 1.5}},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    build(c.config);
    put(c.packets);
    putSentinel();
    std::vector<Found> got = gapsBeforeSentinel();
    ASSERT_EQ(c.gaps.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.gaps[i].station, got[i].station);
      EXPECT_EQ(c.gaps[i].chan, got[i].chan);
      EXPECT_NEAR(c.gaps[i].size, got[i].size, 1e-6);
    }
    const std::string log = debugLog();
    EXPECT_EQ(c.warnings, count(log, "gatherGapDP: EXPERIMENTAL: Resetting last_times to 0\n"));
    EXPECT_EQ(c.warnings, count(log, "WARNING getNextTraceBuf() had problems before QF-A-"));
    EXPECT_EQ(c.warnings,
              count(log, ": ew transport: GET_TOOBIG: buffer size was too small for a message\n"));
  }
}


// ---------------------------------------------------- a station's figures

TEST_F(GapPass, NewStationMessageBeforeAnyGap) {
  build("USAGELEVEL 2\n");
  put({{"NEW", "BHZ", 0, 1, 2}});
  putSentinel();
  gapsBeforeSentinel();
  StationDynamic_skel *sta = sg->getStation(const_cast<char *>("QF-NEW"));
  ASSERT_NE(nullptr, sta);
  char *m = sg->getMessageDP(sta);
  EXPECT_EQ("DP_MSG:vstest:QF-NEW:10:\"This Voidmark Report Time\"=\"Unknown\";"
            "\"Latest Voidmark Observed on Chan\"=\"Unknown\";\"Secs Since Previous Voidmark\"=0;"
            "\"Analysis Start Time for Voidmarks\"=\"" + ctimeText(kBuilt) + "\";UsageLevel=2;"
            "\"Voidmark Size (secs) for Chan BHZ\"=0.000000;\"Voidmark Start Time for Chan BHZ\"=\"Unknown\";"
            "\"Voidmark Total (secs) for Chan BHZ\"=0;\"Voidmark Day Gap (secs) for Chan BHZ\"=0;"
            "\"Secs Since Previous Voidmark for Chan BHZ\"=0;",
            std::string(m));
  free(m);
  EXPECT_FALSE(sg->isStationGappy(sta));
  EXPECT_TRUE(sg->isStationGappy(sg->getStation(const_cast<char *>("QF-ZEND"))));
}

TEST_F(GapPass, FiguresOfSuccessiveGaps) {
  build();
  const long long wall = kBuilt + 100;
  fakeclock::set(wall);
  // BHZ: two gaps of 0.9 s; HHZ: 3 s, 2 s, then an overlap of 2.5 s.
  put({{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 3.4, 4.4, 2}});
  StationDynamic_skel *a = pass();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("QF", std::string(a->getNetworkCode()));
  EXPECT_EQ("A", std::string(a->getStationName()));
  EXPECT_EQ("BHZ", dyn(a, "Latest Voidmark Observed on Chan"));
  EXPECT_EQ(ctimeText(wall), dyn(a, "This Voidmark Report Time"));
  EXPECT_EQ("0.900000", dyn(a, "Voidmark Size (secs) for Chan BHZ"));
  EXPECT_EQ("2001/09/09 01:46:42.50", dyn(a, "Voidmark Start Time for Chan BHZ"));
  EXPECT_EQ(0, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
  EXPECT_EQ(0, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  EXPECT_EQ(0, dynInt(a, "Secs Since Previous Voidmark for Chan BHZ"));
  EXPECT_EQ(0, dynInt(a, "Secs Since Previous Voidmark"));
  EXPECT_TRUE(sg->isStationGappy(a));
  EXPECT_EQ(1u, count(debugLog(), "GAP found QF-A-BHZ of 0.900000 s, starts at 2001/09/09 01:46:42.50\n"));

  put({{"A", "BHZ", 5.3, 6.3, 2}});
  ASSERT_EQ(a, pass());
  EXPECT_EQ(0, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
  // Channel: data seconds from the previous gap's start (T0+2.5) to this
  // packet's start; station: wall clock less that data time.
  EXPECT_EQ(2, dynInt(a, "Secs Since Previous Voidmark for Chan BHZ"));
  EXPECT_EQ(static_cast<int>(wall - (T0 + 2.5)), dynInt(a, "Secs Since Previous Voidmark"));

  put({{"A", "HHZ", 0, 1, 2}, {"A", "HHZ", 1.5, 2.5, 2}, {"A", "HHZ", 5.5, 6.5, 2}});
  ASSERT_EQ(a, pass());
  EXPECT_EQ(0, dynInt(a, "Secs Since Previous Voidmark for Chan HHZ"));
  put({{"A", "HHZ", 8.5, 9.5, 2}});
  ASSERT_EQ(a, pass());
  EXPECT_EQ(5, dynInt(a, "Voidmark Total (secs) for Chan HHZ"));
  put({{"A", "HHZ", 7, 8, 2}});
  ASSERT_EQ(a, pass());
  EXPECT_EQ("-2.500000", dyn(a, "Voidmark Size (secs) for Chan HHZ"));
  EXPECT_EQ(2, dynInt(a, "Voidmark Total (secs) for Chan HHZ"));
  EXPECT_EQ(2, dynInt(a, "Voidmark Day Gap (secs) for Chan HHZ"));
  EXPECT_EQ("HHZ", dyn(a, "Latest Voidmark Observed on Chan"));
  // BHZ keeps its own figures.
  EXPECT_EQ("0.900000", dyn(a, "Voidmark Size (secs) for Chan BHZ"));
}

TEST_F(GapPass, GarbageTimesStopAtTheIntegerRange) {
  build();
  put({{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 1e300, 1e300, 2},
       {"A", "BHZ", -1e300, 0, 2}});
  StationDynamic_skel *a = pass();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(INT_MAX, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
  EXPECT_EQ(INT_MAX, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  ASSERT_EQ(a, pass());
  EXPECT_EQ(INT_MIN, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
  EXPECT_EQ(INT_MIN, dynInt(a, "Secs Since Previous Voidmark for Chan BHZ"));
}

// A header whose times are no numbers makes no figure: the sums, the size
// and the stored end time stay as the last good header left them.
TEST_F(GapPass, NonFiniteTimesLeaveTheFiguresAsTheyWere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    double start, end;
  } cases[] = {
      {"NaN start", nan, 6.5},
      {"NaN end", 7, nan},
      {"infinite start", inf, 6.5},
      {"infinite end", 7, inf},
      {"minus infinite start", -inf, 6.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    build();
    put({{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 5.5, 6.5, 2}});
    StationDynamic_skel *a = pass();
    ASSERT_NE(nullptr, a);
    put({{"A", "BHZ", c.start, c.end, 2}});
    // The header still counts as read: a gap that is no number is a gap.
    if (!std::isfinite(c.start)) {
      ASSERT_EQ(a, pass());
    }
    EXPECT_EQ("3.000000", dyn(a, "Voidmark Size (secs) for Chan BHZ"));
    EXPECT_EQ(3, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
    EXPECT_EQ(3, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
    EXPECT_EQ(0, dynInt(a, "Secs Since Previous Voidmark for Chan BHZ"));
    // The next good header is compared with the last good end time.
    put({{"A", "BHZ", 8.5, 9.5, 2}});
    ASSERT_EQ(a, pass());
    EXPECT_EQ("2.000000", dyn(a, "Voidmark Size (secs) for Chan BHZ"));
    EXPECT_EQ(5, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
    EXPECT_EQ(5, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  }
}

TEST_F(GapPass, SkipChannelComparesThePrefixIgnoringCase) {
  build("ExcludeChannels bh\n");
  struct {
    const char *chan;
    int skipped;
  } cases[] = {{"BHZ", 1}, {"bhn", 1}, {"Bh", 1}, {"HBH", 0}, {"B", 0}, {"", 0}, {"HHZ", 0}};
  for (const auto &c : cases) EXPECT_EQ(c.skipped, sg->skipChannel(c.chan)) << c.chan;
}

// ------------------------------------------------------ analysis days

TEST_F(GapPass, NewAnalysisDayClearsDaySumsWithoutReadingTheRing) {
  build();
  put({{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 10, 11, 2}});
  fakeclock::set(kBuilt + 86399);
  StationDynamic_skel *a = pass();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(7, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  EXPECT_EQ(0, sg->getAnalysisDayCounter());

  put({{"A", "BHZ", 20, 21, 2}});
  fakeclock::set(kBuilt + 86400);
  EXPECT_EQ(nullptr, pass());
  EXPECT_EQ(1, sg->getAnalysisDayCounter());
  EXPECT_EQ(0, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  EXPECT_EQ(7, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));
  EXPECT_EQ("7.500000", dyn(a, "Voidmark Size (secs) for Chan BHZ"));
  EXPECT_EQ("BHZ", dyn(a, "Latest Voidmark Observed on Chan"));
  EXPECT_TRUE(sg->isStationGappy(a));

  // The packet waiting in the ring is read by the next call.
  ASSERT_EQ(a, pass());
  EXPECT_EQ(9, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
  EXPECT_EQ(16, dynInt(a, "Voidmark Total (secs) for Chan BHZ"));

  // After a stall of three more days, three calls in a row catch up.
  put({{"A", "BHZ", 30, 31, 2}});
  fakeclock::set(kBuilt + 4 * 86400);
  for (int day = 2; day <= 4; ++day) {
    EXPECT_EQ(nullptr, pass());
    EXPECT_EQ(day, sg->getAnalysisDayCounter());
  }
  EXPECT_EQ(a, pass());
  EXPECT_EQ(9, dynInt(a, "Voidmark Day Gap (secs) for Chan BHZ"));
}

// Packets that come while the pass waits on the ring: each is put once the
// test clock has slept past its time.
class GapPassArrivals : public GapPass {
 protected:
  struct Arrival {
    long long ms;  // of the test clock's sleeping since it was last set
    Packet packet;
  };
  static GapPassArrivals *self;
  static std::vector<Arrival> due;
  static void onSleep(unsigned m) {
    fakeclock::sleepHook(m);
    while (!due.empty() && fakeclock::ms >= due.front().ms) {
      self->put(due.front().packet);
      due.erase(due.begin());
    }
  }
  void arrive(const std::vector<Arrival> &arrivals) {
    self = this;
    due = arrivals;
    sleep_ew_set_hook(onSleep);
  }
};
GapPassArrivals *GapPassArrivals::self = nullptr;
std::vector<GapPassArrivals::Arrival> GapPassArrivals::due;

// The wall clock is read again after every ring read: a station is created,
// and a gap reported, at the time its header came, not when the group was
// built or the turn began.
TEST_F(GapPassArrivals, TimesAreTakenWhenTheHeaderCame) {
  build();
  const long long turn = kBuilt + 1000;
  fakeclock::set(turn);
  arrive({{7000, {"LATE", "BHZ", 0, 1, 2}}, {7000, {"LATE", "BHZ", 1, 2, 2}},
          {20000, {"LATE", "BHZ", 10, 11, 2}}});
  StationDynamic_skel *sta = pass();
  ASSERT_NE(nullptr, sta);
  EXPECT_EQ("LATE", std::string(sta->getStationName()));
  EXPECT_EQ(ctimeText(turn + 7), dyn(sta, "Analysis Start Time for Voidmarks"));
  EXPECT_EQ(ctimeText(turn + 20), dyn(sta, "This Voidmark Report Time"));
}

TEST_F(GapPass, DayEndsWhileTheCallWaitsAndHeartbeatsKeepTheirPace) {
  // A read waits POLLDURATION/2 s (301 polls of 100 ms); a heartbeat goes
  // out at the first turn more than POLLDURATION s after the last one.
  for (int duration : {60, 61}) {
    SCOPED_TRACE(duration);
    fresh();
    fakeclock::set(kBuilt);
    build("POLLDURATION " + std::to_string(duration) + "\n");
    ring->heartbeats();  // the group's first one
    // An empty ring, and 200 s left of the first day: turns begin at +0,
    // +30.1, ... +210.7 s; heartbeats at +0, +90 and +180; the turn at
    // +210 is in the next day.
    fakeclock::set(kBuilt + 86200);
    fakeclock::sleeps = 0;
    EXPECT_EQ(nullptr, pass());
    EXPECT_EQ(1, sg->getAnalysisDayCounter());
    EXPECT_EQ(7 * 301, fakeclock::sleeps);
    EXPECT_EQ(3u, ring->heartbeats().size());
  }
}

// ------------------------------------------------------ the terminate flag

TEST_F(GapPass, TerminateFlagEndsTheProcessAfterTheCleanUp) {
  build("LOGGINGLEVEL 2\n");
  put({{"A", "BHZ", 0, 1, 2}, {"A", "BHZ", 1.5, 2.5, 2}, {"A", "BHZ", 10, 11, 2}});
  tport_putflag(&ring->region, TERMINATE);
  sgtest::ChildResult r = sgtest::runChild([this] { sg->gatherGapDP(); });
  EXPECT_EQ(1, r.status);
  std::vector<std::string> errors = ring->errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find(" 1 exiting program\n"));
  EXPECT_EQ(1u, count(debugLog(), "Earthworm TERMINATE message received, exiting\n"));
  // The Earthworm log, named after the configuration file.
  std::string ewLog;
  if (DIR *d = opendir(ring->dir.path.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strncmp(e->d_name, "voidscout_", 10) == 0) ewLog += sgtest::slurp(ring->dir.file(e->d_name));
    closedir(d);
  }
  EXPECT_EQ(1u, count(ewLog, "Earthworm TERMINATE message received, exiting\n"));
  // Nothing was read: no gap reported.
  EXPECT_EQ(0u, count(debugLog(), "GAP found"));
}

}  // namespace
