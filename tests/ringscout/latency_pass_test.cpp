// The latency pass in both its forms: the library's (flush, alarm, bounded
// reads, location codes) and ringscout's older one (blocking reads, no
// alarm of its own).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "Earthworm.h"
#include "HeartbeatWatch.h"
#include "ParameterHash.h"
#include "ew_time.h"
#include "StationDynamic_skel.h"
#include "ring_fixture.h"

using namespace rstest;
using namespace sgtest;

// Within this test binary time() and ctime_r() stand in for the C library's,
// so that a case can hold the wall clock still and raise SIGALRM at a chosen
// call inside a pass. Untouched, they behave as the library's.
namespace cue {
bool frozen = false;
time_t frozenAt = 0;
char function = 0;  // 't': time(), 'c': ctime_r()
int countdown = 0;  // SIGALRM at this call of that function from now
void tick(char which) {
  if (function == which && countdown > 0 && --countdown == 0) raise(SIGALRM);
}
}  // namespace cue

extern "C" time_t time(time_t *t) noexcept {
  cue::tick('t');
  time_t v = cue::frozenAt;
  if (!cue::frozen) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = ts.tv_sec;
  }
  if (t) *t = v;
  return v;
}

extern "C" char *ctime_r(const time_t *t, char *buf) noexcept {
  cue::tick('c');
  struct tm local;
  return localtime_r(t, &local) ? asctime_r(&local, buf) : nullptr;
}

namespace {

struct Form {
  const char *name;
  const StationGroupProfile &(*profile)();
  int delayMs;  // how the pass is ended (RingGroup::pass)
};
void PrintTo(const Form &f, std::ostream *os) { *os << f.name; }
const Form kForms[] = {
    {"library", libraryForm, -1},
    {"ringscout", StationGroupProfile::ringscout, 300},
};

std::string ctimeText(time_t t) {
  char buf[32];
  ctime_r(&t, buf);
  return std::string(buf, 24);
}

class LatencyPass : public ::testing::TestWithParam<Form>, public RingGroup {
 protected:
  // "Secs Since Last Packet of Chan " of a channel heard as the pass began.
  // Whole seconds are compared against POLLDURATION (1 s): the library's
  // pass reads until that second is over, and a slow run of ringscout's
  // (its end waits on a signal from another thread) may also just pass the
  // threshold.
  void expectFresh(const char *key, const std::string &param) {
    const char *v = dyn(key, param);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(std::strcmp(v, "0") == 0 || std::strcmp(v, "2") == 0) << param << "=" << v;
  }
};

TEST_P(LatencyPass, FirstPassFillsStationsAndChannels) {
  build(GetParam().profile(), "USAGELEVEL 2\n");
  const double t0 = std::floor(nowSeconds());
  Trace z;
  z.start = t0 - 31;
  z.end = t0 - 30;
  put(z);
  Trace n = z;
  n.chan = "HHN";
  n.rate = 40;
  put(n);
  Trace other;
  other.net = "YY";
  other.sta = "STA2";
  other.chan = "BHZ";
  other.start = t0 - 2;
  other.end = t0 + 0.5;  // stamped in the future
  put(other);

  const time_t before = std::time(nullptr);
  pass(GetParam().delayMs);

  EXPECT_EQ(group->getNumberOfStations(), 2);
  EXPECT_EQ(station("ZZ-END"), nullptr);
  EXPECT_EQ(keysOf(dp("XX-STA1")),
            (std::vector<std::string>{
                "Secs Duration of this EW Poll", "Secs since last EW Poll", "UsageLevel",
                "Time of this EW Poll", "Secs of Latency for Chan HHZ",
                "Secs Since Last Packet of Chan HHZ", "Last Packet Start Time for Chan HHZ",
                "Last Packet Sample Rate for Chan HHZ", "Secs of Latency for Chan HHN",
                "Secs Since Last Packet of Chan HHN", "Last Packet Start Time for Chan HHN",
                "Last Packet Sample Rate for Chan HHN"}));
  EXPECT_STREQ(dyn("XX-STA1", "Secs Duration of this EW Poll"), "1");
  EXPECT_STREQ(dyn("XX-STA1", "Secs since last EW Poll"), "0");
  EXPECT_STREQ(dyn("XX-STA1", "UsageLevel"), "2");
  const std::string poll = dyn("XX-STA1", "Time of this EW Poll");
  EXPECT_TRUE(poll == ctimeText(before) || poll == ctimeText(before + 1)) << poll;
  const double epoch = data("XX-STA1", "Epoch Time of Last Poll");
  EXPECT_TRUE(epoch == before || epoch == before + 1) << epoch;

  const int latency = std::atoi(dyn("XX-STA1", "Secs of Latency for Chan HHZ"));
  EXPECT_GE(latency, 30);
  EXPECT_LE(latency, 32);
  EXPECT_STREQ(dyn("YY-STA2", "Secs of Latency for Chan BHZ"), "0");
  EXPECT_STREQ(dyn("XX-STA1", "Last Packet Sample Rate for Chan HHN"), "40.000000");
  char *start = nullptr;
  {
    Earthworm fmt("t", "t", "t");
    start = fmt.convertDoubleTime2String(t0 - 31);
  }
  EXPECT_STREQ(dyn("XX-STA1", "Last Packet Start Time for Chan HHZ"), start);
  std::free(start);
  // Read time of the channel's message, kept out of the message.
  const double heard = data("XX-STA1", "Epoch Time of Last Packet for ChanHHZ");
  EXPECT_GE(heard, before);
  EXPECT_LE(heard, before + 2);
  expectFresh("XX-STA1", "Secs Since Last Packet of Chan HHZ");

  StationDynamic_skel *s = station("XX-STA1");
  s->startChannelIterator();
  EXPECT_STREQ(s->getNextChannel(), "HHZ");
  EXPECT_STREQ(s->getNextChannel(), "HHN");
  EXPECT_EQ(s->getNextChannel(), nullptr);
  // Heartbeat at the start and at the end of the pass.
  EXPECT_EQ(ring.heartbeats().size(), 2u);
}

TEST_P(LatencyPass, LaterPassesTrackPollGapsAndSilentChannels) {
  build(GetParam().profile());
  Trace z;
  z.end = nowSeconds();
  z.start = z.end - 1;
  Trace n = z;
  n.chan = "HHN";
  put(z);
  put(n);
  pass(GetParam().delayMs);

  // As if the first pass had begun 120 s ago and HHZ had not been heard
  // for 100 s; only HHN speaks in the second pass.
  StationDynamic_skel *s = station("XX-STA1");
  ASSERT_NE(s, nullptr);
  s->DynamicData.setParameterDouble("Epoch Time of Last Poll", double(std::time(nullptr) - 120));
  s->DynamicData.setParameterDouble("Epoch Time of Last Packet for ChanHHZ",
                                    double(std::time(nullptr) - 100));
  n.end = nowSeconds();
  put(n);
  pass(GetParam().delayMs);
  const int sinceLastPoll = std::atoi(dyn("XX-STA1", "Secs since last EW Poll"));
  EXPECT_GE(sinceLastPoll, 120);
  EXPECT_LE(sinceLastPoll, 122);
  const int silent = std::atoi(dyn("XX-STA1", "Secs Since Last Packet of Chan HHZ"));
  EXPECT_GE(silent, 100);
  EXPECT_LE(silent, 104);
  expectFresh("XX-STA1", "Secs Since Last Packet of Chan HHN");

  // A previous pass 3 s back is too close: the old figure stays.
  s->DynamicData.setParameterDouble("Epoch Time of Last Poll", double(std::time(nullptr) - 3));
  n.end = nowSeconds();
  put(n);
  pass(GetParam().delayMs);
  EXPECT_EQ(std::atoi(dyn("XX-STA1", "Secs since last EW Poll")), sinceLastPoll);
}

TEST_P(LatencyPass, TerminateFlagEndsTheProcess) {
  // A long POLLDURATION: the library's alarm stays far off while the child
  // ends (its exit checks may take a while under a sanitizer).
  build(GetParam().profile(), "POLLDURATION 30\nDEBUGMODE 1\nDEBUGLEVEL 1\nLOGGINGLEVEL 1\n");
  HeartbeatWatch beats(ring.key);
  ChildResult r = runChild([&] { group->gatherDP(); }, [&] {
    // Raised once the pass has begun (its first heartbeat).
    beats.next(std::chrono::seconds(30));
    tport_putflag(&ring.region, TERMINATE);
  });
  tport_putflag(&ring.region, 0);

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Earthworm TERMINATE message received, exiting\n"), std::string::npos) << r.err;
  std::vector<std::string> errors = ring.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" 1 exiting program\n"), std::string::npos);
  const bool ringscout = std::strcmp(GetParam().name, "ringscout") == 0;
  // "e" lines are echoed on the standard error stream.
  EXPECT_NE(r.err.find(ringscout ? "ringscout: exiting \n" : "exiting (finalizeEW() called)"),
            std::string::npos)
      << r.err;
  // Only the library's form also writes the terminate line to the Earthworm log.
  std::string ewLog;
  for (const auto &f : std::filesystem::directory_iterator(ring.dir.path))
    if (f.path().extension() == ".log") ewLog += sgtest::slurp(f.path().string());
  EXPECT_NE(ewLog.find("exiting program"), std::string::npos) << ewLog;
  EXPECT_EQ(ewLog.find("Earthworm TERMINATE message received, exiting\n") != std::string::npos,
            !ringscout)
      << ewLog;
}

INSTANTIATE_TEST_SUITE_P(Forms, LatencyPass, ::testing::ValuesIn(kForms),
                         [](const auto &info) { return std::string(info.param.name); });

// Location codes belong to the library's form (ringscout's reader does not
// know the keyword).
TEST(LatencyLocationCodes, ChannelNames) {
  struct Case {
    const char *loc;
    const char *name;
  };
  const Case cases[] = {{"00", "BHZ.00"}, {"  ", "BHZ.--"}, {"", "BHZ."}, {"--", "BHZ.--"}};
  RingGroup g;
  g.build(libraryForm(), "USELOCATIONCODES 1\n");
  int i = 0;
  for (const Case &c : cases) {
    Trace t;
    t.sta = "S" + std::to_string(i++);
    t.chan = "BHZ";
    t.loc = c.loc;
    t.end = nowSeconds();
    g.put(t);
  }
  g.pass(-1);
  i = 0;
  for (const Case &c : cases) {
    const std::string key = "XX-S" + std::to_string(i++);
    EXPECT_NE(g.dyn(key.c_str(), std::string("Secs of Latency for Chan ") + c.name), nullptr)
        << c.loc << " " << g.dp(key.c_str());
  }
}

TEST(LatencyLocationCodes, OffGivesTheChannelCodeAlone) {
  RingGroup g;
  g.build(libraryForm());
  Trace t;
  t.chan = "BHZ";
  t.end = nowSeconds();
  g.put(t);
  g.pass(-1);
  EXPECT_NE(g.dyn("XX-STA1", "Secs of Latency for Chan BHZ"), nullptr) << g.dp("XX-STA1");
}

TEST(LatencyNames, BuildChanDPH) {
  const char *prefixes[] = {"Secs of Latency for Chan ", "Epoch Time of Last Packet for Chan",
                            "Secs Since Last Packet of Chan ", "Last Packet Start Time for Chan ",
                            "Last Packet Sample Rate for Chan "};
  const char *names[] = {"Secs of Latency for Chan ABC", "Epoch Time of Last Packet for ChanABC",
                         "Secs Since Last Packet of Chan ABC", "Last Packet Start Time for Chan ABC",
                         "Last Packet Sample Rate for Chan ABC"};
  for (int i = 0; i < 5; ++i) {
    char *n = BuildChanDPH(prefixes[i], "ABC");
    EXPECT_STREQ(n, names[i]);
    std::free(n);
  }
}

// The library's form with the clock held still and the ring client's sleeps
// skipped: only the read's own wait can end a pass, and a case decides
// where the alarm comes. The debug log goes to a file.
class LatencyReads : public ::testing::Test, public RingGroup {
 protected:
  static SHM_INFO *region;
  static bool armOnSleep;
  static char armFunction;
  static int armCall;

  void SetUp() override {
    cue::frozenAt = std::time(nullptr);
    cue::frozen = true;
    region = &ring.region;
    sleep_ew_set_hook(onSleep);
    build(libraryForm(), "DEBUGMODE 2\nDEBUGLEVEL 1\nDEBUGLOGDIR " + dir.path + "\n");
  }
  void TearDown() override {
    alarm(0);
    sleep_ew_set_hook(nullptr);
    cue::frozen = false;
    cue::function = 0;
    cue::countdown = 0;
    armOnSleep = false;
  }

  // A message too big for the reader (a transport problem), then XX-STA1 HHZ.
  static void putProblemThenMessage(SHM_INFO *r) {
    Trace big;
    big.sta = "BIG";
    big.length = 5000;
    big.module = 91;  // another writer: the next message of the same logo would count as missed
    putTrace(r, big);
    Trace z;
    z.end = double(cue::frozenAt);
    z.start = z.end - 1;
    putTrace(r, z);
  }
  // The pass's first sleep (its ring is empty) puts the two messages and
  // arms the alarm for the given call from then on.
  static void onSleep(unsigned) {
    if (!armOnSleep) return;
    armOnSleep = false;
    putProblemThenMessage(region);
    cue::function = armFunction;
    cue::countdown = armCall;
  }
  void passWithAlarmAt(char function, int call) {
    armOnSleep = true;
    armFunction = function;
    armCall = call;
    gather();
    EXPECT_EQ(cue::countdown, 0) << "the alarm was not raised";
  }
  std::string debugLog() { return slurp(dir.file("ag1.log")); }
};
SHM_INFO *LatencyReads::region = nullptr;
bool LatencyReads::armOnSleep = false;
char LatencyReads::armFunction = 0;
int LatencyReads::armCall = 0;

const char kProblemWarning[] =
    ": WARNING: getNextTraceBuf() had problems before XX-STA1-HHZ: ew transport: GET_TOOBIG: "
    "buffer size was too small for a message\n";

TEST_F(LatencyReads, ProblemsBeforeAMessageAndAReadWithoutDataAreWarned) {
  putProblemThenMessage(&ring.region);
  gather();
  const std::string log = debugLog();
  const size_t problem = log.find(kProblemWarning);
  const size_t noData = log.find(": WARNING: getNextTraceBuf() received no data for 1000 msecs\n");
  ASSERT_NE(problem, std::string::npos) << log;
  ASSERT_NE(noData, std::string::npos) << log;
  EXPECT_LT(problem, noData);
  // The message after the problem is applied all the same.
  EXPECT_NE(dyn("XX-STA1", "Secs of Latency for Chan HHZ"), nullptr) << dp("XX-STA1");
}

// The alarm raised once the message is read (at the time taken for the pass's
// time limit, the read itself having taken the clock three times) drops it
// before its station is looked up.
TEST_F(LatencyReads, AlarmAfterTheReadDropsTheMessageBeforeItsStation) {
  passWithAlarmAt('t', 4);
  EXPECT_NE(debugLog().find(kProblemWarning), std::string::npos) << "the alarm came too early";
  EXPECT_EQ(group->getNumberOfStations(), 0);
}

// The alarm raised while the poll time is formed (the second local-time text
// after the warning's stamp) drops the message after its station was made:
// the station keeps its creation values and nothing of the message.
TEST_F(LatencyReads, AlarmWhileThePollTimeIsFormedLeavesTheNewStationBare) {
  passWithAlarmAt('c', 2);
  EXPECT_NE(debugLog().find(kProblemWarning), std::string::npos) << "the alarm came too early";
  ASSERT_NE(station("XX-STA1"), nullptr);
  EXPECT_EQ(keysOf(dp("XX-STA1")),
            (std::vector<std::string>{"Secs Duration of this EW Poll", "Secs since last EW Poll"}));
  EXPECT_EQ(data("XX-STA1", "Epoch Time of Last Poll"), 0.0);
}

// Both forms on a still clock that only the test moves, at the first sleep
// of a pass (its ring is empty): the clock goes on by `shift` seconds and
// `due` is put. At the next sleep the clock jumps far ahead and one message
// of ZZ-END comes, which ends even ringscout's blocking pass unapplied.
// POLLDURATION 30 keeps the library's own alarm far off.
class LatencyLimits : public ::testing::TestWithParam<Form>, public RingGroup {
 protected:
  static LatencyLimits *self;
  std::vector<Trace> due;
  long shift = 0;
  int sleeps = 0;

  void SetUp() override {
    alarm(0);
    cue::frozenAt = std::time(nullptr);
    cue::frozen = true;
    self = this;
    sleep_ew_set_hook(onSleep);
    build(GetParam().profile(), "POLLDURATION 30\n");
  }
  void TearDown() override {
    alarm(0);
    sleep_ew_set_hook(nullptr);
    cue::frozen = false;
    self = nullptr;
  }
  static void onSleep(unsigned) {
    LatencyLimits &t = *self;
    if (t.sleeps++ == 0) {
      cue::frozenAt += t.shift;
      for (const Trace &m : t.due) t.put(m);
      return;
    }
    if (t.sleeps > 2) return;
    cue::frozenAt += 1000;
    Trace end;
    end.net = "ZZ";
    end.sta = "END";
    end.end = double(cue::frozenAt);
    t.put(end);
  }
  // One pass with a message of XX-STA1 HHZ coming `after` seconds into it.
  void passWithMessageAfter(long after) {
    Trace z;
    z.end = double(cue::frozenAt + after);
    z.start = z.end - 1;
    due = {z};
    shift = after;
    sleeps = 0;
    gather();
  }
};
LatencyLimits *LatencyLimits::self = nullptr;

// A message read exactly POLLDURATION seconds into the pass is still applied;
// one a second later ends the pass unapplied.
TEST_P(LatencyLimits, TimeLimitIsPassedOnlyAfterPollDuration) {
  const struct {
    long after;
    bool applied;
  } cases[] = {{29, true}, {30, true}, {31, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.after);
    group.reset();
    build(GetParam().profile(), "POLLDURATION 30\n");
    passWithMessageAfter(c.after);
    EXPECT_EQ(station("XX-STA1") != nullptr, c.applied);
    EXPECT_EQ(station("ZZ-END"), nullptr);
  }
}

// "Secs since last EW Poll" takes the time since the station's previous pass
// only when that is above 4 seconds.
TEST_P(LatencyLimits, SecsSinceLastPollAboveFourSecondsOnly) {
  passWithMessageAfter(0);
  ASSERT_NE(station("XX-STA1"), nullptr);
  const struct {
    long before;
    const char *secs;
  } cases[] = {{3, "0"}, {4, "0"}, {5, "5"}, {7, "7"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before);
    station("XX-STA1")->Dynamic.setParameterInt("Secs since last EW Poll", 0);
    station("XX-STA1")->DynamicData.setParameterDouble("Epoch Time of Last Poll",
                                                       double(cue::frozenAt - c.before));
    passWithMessageAfter(0);
    EXPECT_STREQ(dyn("XX-STA1", "Secs since last EW Poll"), c.secs);
  }
}

// The library's form arms the alarm for POLLDURATION seconds and leaves it
// armed; ringscout's arms none.
TEST_P(LatencyLimits, AlarmIsArmedForPollDuration) {
  passWithMessageAfter(0);
  itimerval left{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
  const double secs = left.it_value.tv_sec + left.it_value.tv_usec / 1e6;
  if (std::strcmp(GetParam().name, "library") == 0) {
    EXPECT_LE(secs, 30.0);
    EXPECT_GT(secs, 20.0);
  } else {
    EXPECT_EQ(secs, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LatencyLimits, ::testing::ValuesIn(kForms),
                         [](const auto &info) { return std::string(info.param.name); });

// ringscout's form: what its blocking, unflushed reads change.
class RingscoutPass : public ::testing::Test, public RingGroup {
 protected:
  void SetUp() override { build(StationGroupProfile::ringscout()); }
};

TEST_F(RingscoutPass, QuietRingHoldsThePassUntilTheNextMessage) {
  Trace z;
  z.end = nowSeconds();
  put(z);
  pass();
  ASSERT_NE(station("XX-STA1"), nullptr);
  station("XX-STA1")->DynamicData.setParameterDouble("Epoch Time of Last Packet for ChanHHZ",
                                                     double(std::time(nullptr) - 50));

  // Nothing for longer than POLLDURATION, then one message: the pass has
  // waited for it, drops it and does its end steps.
  const auto begun = std::chrono::steady_clock::now();
  passWhenWaiting([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    Trace t;
    t.net = "LA";
    t.sta = "LATE";
    t.end = nowSeconds();
    put(t);
  });
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2200));
  EXPECT_EQ(station("LA-LATE"), nullptr);
  EXPECT_GE(std::atoi(dyn("XX-STA1", "Secs Since Last Packet of Chan HHZ")), 50);
}

TEST_F(RingscoutPass, MessagesWaitingInTheRingAreReadWithTheirWait) {
  Trace z;
  z.end = std::floor(nowSeconds());  // the read time counts whole seconds
  put(z);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  pass();
  EXPECT_GE(std::atoi(dyn("XX-STA1", "Secs of Latency for Chan HHZ")), 2);
}

TEST_F(RingscoutPass, ReadsOnlyTraceBufAndSkipsTooBigMessages) {
  Trace two;
  two.sta = "TWO";
  two.loc = "00";  // TYPE_TRACEBUF2
  two.end = nowSeconds();
  put(two);
  Trace big;
  big.sta = "BIG";
  big.length = 5000;
  big.end = nowSeconds();
  put(big);
  Trace z;
  z.end = nowSeconds();
  put(z);
  pass();
  EXPECT_EQ(station("XX-TWO"), nullptr);
  EXPECT_EQ(station("XX-BIG"), nullptr);
  EXPECT_NE(station("XX-STA1"), nullptr);
}

TEST_F(RingscoutPass, LongestCodesGiveAFifteenCharacterKey) {
  Trace t;
  t.net = "NNNNNNNN";
  t.sta = "SSSSSS";
  t.end = nowSeconds();
  put(t);
  pass();
  EXPECT_NE(station("NNNNNNNN-SSSSSS"), nullptr);
}

}  // namespace
