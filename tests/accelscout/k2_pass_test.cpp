// The K2 pass over a real ring: packets put under TYPE_K2INFO_PACKET, the
// station it returns and the parameters it leaves in each station.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "Earthworm.h"
#include "HangGuard.h"
#include "K2PacketBuilder.h"
#include "K2info.h"
#include "ParameterHash.h"
#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "StationGroupProfile.h"
#include "ew_params.h"
#include "ew_time.h"
#include "sg_harness.h"

using namespace sgtest;

// Within this test binary time() stands in for the C library's: a case may
// hold it on a clock of its own that only the ring client's sleeps move.
namespace testclock {
bool on = false;
long long base = 0, ms = 0;
}  // namespace testclock

extern "C" time_t time(time_t* t) noexcept {
  time_t v;
  if (testclock::on) {
    v = static_cast<time_t>(testclock::base + testclock::ms / 1000);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    v = ts.tv_sec;
  }
  if (t) *t = v;
  return v;
}

namespace {

std::string take(char* text) {
  std::string s = text ? text : "(null)";
  std::free(text);
  return s;
}

// Every file of a directory, concatenated (the Earthworm log is among them).
std::string allFiles(const std::string& dir) {
  std::string all;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') all += slurp(dir + "/" + e->d_name);
    closedir(d);
  }
  return all;
}

class K2Pass : public ::testing::Test {
 protected:
  EwRing ring;
  TempDir dir{"k2pass"};
  std::string type = "accelscout", version = "0.03", path;
  // The library's form of the pass: the ring agents' reader with the
  // decoder that takes the k2ew counters.
  StationGroupProfile libraryForm = [] {
    StationGroupProfile p = StationGroupProfile::ringAgent();
    p.k2Decoder = K2infoProfile::library;
    return p;
  }();
  std::unique_ptr<StationGroupEW> group;

  std::string writeConfig(const std::string& extra) {
    path = dir.file("accel.d");
    spit(path, "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nAGENTNAME ag1\nREGION reg\n"
               "INSTALLATION inst\nDEBUGMODE 0\nLOGGINGLEVEL 2\nPOLLDURATION 1\n" + extra);
    return path;
  }
  void build(const std::string& extra = "",
             const StationGroupProfile& p = StationGroupProfile::ringAgent()) {
    writeConfig(extra);
    group.reset(new StationGroupEW(p, &type[0], &version[0], &path[0]));
  }

  void put(const K2PacketBuilder& b) {
    MSG_LOGO logo{};
    ASSERT_EQ(GetType("TYPE_K2INFO_PACKET", &logo.type), 0);
    ASSERT_EQ(GetModId("MOD_TEST", &logo.mod), 0);
    ASSERT_EQ(GetLocalInst(&logo.instid), 0);
    ASSERT_EQ(tport_putmsg(&ring.region, &logo, static_cast<long>(b.size()),
                           const_cast<char*>(b.data())),
              PUT_OK);
  }

  // One pass; one that does not return ends the test within seconds.
  StationDynamic_skel* pass() {
    return HangGuard::call("gatherK2DP", [this] { return group->gatherK2DP(); });
  }

  std::string dp(StationDynamic_skel* s) { return take(group->getMessageDP(s)); }
  StationDynamic_skel* station(const char* key) { return group->getStation(const_cast<char*>(key)); }
  std::string value(const char* key, const char* param) {
    StationDynamic_skel* s = station(key);
    const char* v = s ? s->Dynamic.getParameterValue(param) : nullptr;
    return v ? v : "(none)";
  }
};

K2PacketBuilder headerBlock(const char* sta, bool big = hostIsBigEndian()) {
  return sampleHeaderBlock(sta, 7200, big);
}
K2PacketBuilder statusBlock(const char* sta) { return sampleStatus(sta, 0x0400); }

K2PacketBuilder counters(const char* sta, int32_t lastSeqErr, float total, float last) {
  K2PacketBuilder b(5, "QF", sta);
  b.i32(0, 1000000000).i32(4, 1000005400).i32(8, 1000005340).i32(24, lastSeqErr);
  b.f32(32, total).f32(64, last).u32(12, 4000000000u).u32(16, 17);
  return b;
}

const std::vector<std::string> kHeaderKeys = {"K2 Temperature in Celsius", "K2 External Battery Voltage",
                                              "K2 Hours Since Last GPS Lock", "K2 Time of Status Report"};
const std::vector<std::string> kStatusKeys = {"K2 Internal Battery Voltage", "K2 Disk Drive A Free Space Kb",
                                              "K2 Disk Drive B Free Space Kb"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(K2Pass, StatusPacketWaitsForTheNextStationReturned) {
  build("USAGELEVEL 4\n");
  ring.heartbeats();
  put(statusBlock("K2A"));
  put(headerBlock("K2B"));
  StationDynamic_skel* b = pass();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->getStationName(), "K2B");
  EXPECT_STREQ(b->getNetworkCode(), "QF");
  EXPECT_EQ(ring.heartbeats().size(), 1u) << "one heartbeat as the pass starts";

  EXPECT_EQ(keysOf(dp(b)), join({"UsageLevel"}, kHeaderKeys)) << dp(b);
  EXPECT_EQ(value("QF-K2B", "K2 Temperature in Celsius"), "23.500000");
  EXPECT_EQ(value("QF-K2B", "K2 External Battery Voltage"), "12.500000");
  EXPECT_EQ(value("QF-K2B", "K2 Hours Since Last GPS Lock").substr(0, 3), "2.0");
  EXPECT_EQ(value("QF-K2B", "K2 Time of Status Report"), "2001/09/09 01:46:40.00");

  // The status packet's values wait in their own station.
  StationDynamic_skel* a = station("QF-K2A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(keysOf(dp(a)), join({"UsageLevel"}, kStatusKeys)) << dp(a);
  EXPECT_EQ(value("QF-K2A", "K2 Internal Battery Voltage"), "13.000000");
  EXPECT_EQ(value("QF-K2A", "K2 Disk Drive A Free Space Kb"), "5120.000000");
  EXPECT_EQ(value("QF-K2A", "K2 Disk Drive B Free Space Kb"), "-1.000000");

  // Later values of a station follow in the order in which they first came.
  put(statusBlock("K2B"));
  put(K2PacketBuilder(4, "QF", "K2B"));
  EXPECT_EQ(pass(), b);
  EXPECT_EQ(keysOf(dp(b)), join(join({"UsageLevel"}, kHeaderKeys), kStatusKeys)) << dp(b);
  EXPECT_EQ(group->getNumberOfStations(), 2);
}

// Each row has a ring of its own: a new group reads a ring from its oldest
// message, so a shared ring would hand one row the packet of another.
struct ExtendedStatusCase {
  const char* config;
  int type;
  const char* station;
  const char* message;
};
void PrintTo(const ExtendedStatusCase& c, std::ostream* os) { *os << "type " << c.type; }

class K2PassExtendedStatus : public K2Pass,
                             public ::testing::WithParamInterface<ExtendedStatusCase> {};

TEST_P(K2PassExtendedStatus, ReturnsANewStationWithoutValues) {
  const ExtendedStatusCase& c = GetParam();
  build(c.config);
  put(K2PacketBuilder(c.type, "QF", c.station));
  // A pass that went on reading would return this one instead.
  put(headerBlock("NEXT"));
  EXPECT_EQ(dp(pass()), c.message);
}

// Nothing reads the bodies of types 3 and 4: their header alone is taken.
TEST_F(K2Pass, ExtendedStatusWithItsHeaderAloneIsTaken) {
  build();
  put(K2PacketBuilder(3, "QF", "K3H").cut(K2info::kHeaderSize));
  put(K2PacketBuilder(4, "QF", "K4H").cut(K2info::kHeaderSize + 1));
  put(headerBlock("K2Z"));  // what the pass returns first if both are dropped
  StationDynamic_skel* s = pass();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(dp(s), "DP_MSG:ag1:QF-K3H:0:");
  s = pass();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dp(s), "DP_MSG:ag1:QF-K4H:0:");
}
INSTANTIATE_TEST_SUITE_P(
    Types, K2PassExtendedStatus,
    ::testing::Values(ExtendedStatusCase{"USAGELEVEL 2\n", 3, "K203", "DP_MSG:ag1:QF-K203:1:UsageLevel=2;"},
                      ExtendedStatusCase{"", 4, "K204", "DP_MSG:ag1:QF-K204:0:"}));

TEST_F(K2Pass, PacketsItCannotTakeAreSkipped) {
  build();
  K2PacketBuilder unknown(9, "QF", "BAD1");
  K2PacketBuilder cut = headerBlock("BAD2");
  cut.cut(K2info::kHeaderSize + 100);
  put(unknown);
  put(cut);
  put(counters("BAD3", 0, 1.0f, 1.0f));  // accelscout's form takes no counters
  put(headerBlock("K2X", !hostIsBigEndian()));  // the other byte order
  StationDynamic_skel* s = pass();
  EXPECT_STREQ(s->getStationName(), "K2X");
  EXPECT_EQ(group->getNumberOfStations(), 1);
  EXPECT_EQ(value("QF-K2X", "K2 Temperature in Celsius"), "23.500000");
  EXPECT_EQ(value("QF-K2X", "K2 Time of Status Report"), "2001/09/09 01:46:40.00");
  EXPECT_EQ(dp(s).find("K2EW"), std::string::npos);
}

TEST_F(K2Pass, CommunicationCountersInTheLibraryForm) {
  build("", libraryForm);
  put(counters("K2C", 0, 2.7f, -0.5f));
  StationDynamic_skel* s = pass();
  const std::vector<std::string> counterKeys = {
      "K2EW Program Start Time", "K2EW Comms Time Sent", "K2EW Seconds Since Program Start",
      "K2EW Hours Since Program Start", "K2EW Secs Since Last Comms", "K2EW Comms Total Packets Rcvd",
      "K2EW Comms Total Packets Sent", "K2EW Total Packet Retries Request", "K2EW Total Comms Retries",
      "K2EW Total Missing Packets Errors", "K2EW Total Skipped Packets Errors",
      "K2EW Total Resend Request Failures", "K2EW Total Comms Error Rate", "K2EW Total Sequence Errors",
      "K2EW Packets Received Since Last Check", "K2EW Packets Sent Since Last Check",
      "K2EW Packets Retried Since Last Check", "K2EW Error Rate Since Last Check"};
  EXPECT_EQ(keysOf(dp(s)), counterKeys) << dp(s);
  struct Expect {
    const char* key;
    const char* value;
  } expects[] = {
      {"K2EW Program Start Time", "2001/09/09 01:46:40.00"},
      {"K2EW Comms Time Sent", "2001/09/09 03:16:40.00"},
      {"K2EW Seconds Since Program Start", "5400"},
      {"K2EW Hours Since Program Start", "1.500000"},
      {"K2EW Secs Since Last Comms", "60"},
      {"K2EW Comms Total Packets Rcvd", "4000000000"},
      {"K2EW Comms Total Packets Sent", "17"},
      {"K2EW Total Comms Error Rate", "2.000000"},
      {"K2EW Error Rate Since Last Check", "0.000000"},
  };
  for (const Expect& e : expects) EXPECT_EQ(value("QF-K2C", e.key), e.value) << e.key;

  // The sequence error time joins with its first packet that has one and
  // keeps its value while later packets carry 0.
  put(counters("K2C", 1000001000, 0.0f, 0.0f));
  put(counters("K2C", 0, 0.0f, 0.0f));
  EXPECT_EQ(pass(), s);
  EXPECT_EQ(keysOf(dp(s)).back(), "K2EW Last Sequence Error Time");
  EXPECT_EQ(pass(), s);
  EXPECT_EQ(value("QF-K2C", "K2EW Last Sequence Error Time"), "2001/09/09 02:03:20.00");
  EXPECT_EQ(keysOf(dp(s)).size(), counterKeys.size() + 1);
}

// A transport problem before a packet changes nothing: the packet is applied
// (and a pass that dropped it would return the next one).
TEST_F(K2Pass, PacketAfterATransportProblemIsApplied) {
  build();
  MSG_LOGO logo{};
  ASSERT_EQ(GetType("TYPE_K2INFO_PACKET", &logo.type), 0);
  ASSERT_EQ(GetLocalInst(&logo.instid), 0);
  // From another module: after a message too big for the reader, the next
  // one of the same logo would count as missed.
  logo.mod = 91;
  std::vector<char> tooBig(Earthworm::kMsgSize + 1, 'x');
  ASSERT_EQ(tport_putmsg(&ring.region, &logo, static_cast<long>(tooBig.size()), tooBig.data()), PUT_OK);
  put(headerBlock("K2W"));
  put(headerBlock("NEXT"));
  StationDynamic_skel* s = pass();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->getStationName(), "K2W");
  EXPECT_EQ(value("QF-K2W", "K2 Temperature in Celsius"), "23.500000");
}

// A sequence error time that is not above 0 is not stored, negative included.
TEST_F(K2Pass, SequenceErrorTimeNotAboveZeroIsNotStored) {
  build("", libraryForm);
  for (int32_t when : {0, -5}) {
    SCOPED_TRACE(when);
    put(counters("K2N", when, 0.0f, 0.0f));
    StationDynamic_skel* s = pass();
    EXPECT_EQ(value("QF-K2N", "K2EW Last Sequence Error Time"), "(none)") << dp(s);
  }
}

// A heartbeat goes out only once more than POLLDURATION seconds have passed
// since the last one. On a clock that only the ring client's 100 ms polls
// move, POLLDURATION 1 and an empty ring: turns begin at +0, +1.1, +2.2,
// +3.3 and +4.4 s (whole seconds 0 to 4) and beat at 2 and 4; the packet
// comes at 4.5 s.
class K2PassHeartbeats : public K2Pass {
 protected:
  static K2PassHeartbeats* self;
  static void onSleep(unsigned m) {
    testclock::ms += m;
    if (testclock::ms >= 4500 && self) {
      self->put(headerBlock("LATE"));
      self = nullptr;
    }
  }
  void TearDown() override {
    sleep_ew_set_hook(nullptr);
    testclock::on = false;
  }
};
K2PassHeartbeats* K2PassHeartbeats::self = nullptr;

TEST_F(K2PassHeartbeats, OnlyWhenMoreThanPollDurationHasPassed) {
  build();
  ring.heartbeats();
  testclock::base = std::time(nullptr);
  testclock::ms = 0;
  testclock::on = true;
  self = this;
  sleep_ew_set_hook(onSleep);
  StationDynamic_skel* s = pass();
  EXPECT_STREQ(s->getStationName(), "LATE");
  EXPECT_EQ(ring.heartbeats().size(), 3u) << "at the start, then at +2 and +4 s";
}

TEST_F(K2Pass, TerminateWhileWaitingEndsTheProcessAfterCleanup) {
  writeConfig("DEBUGMODE 1\nDEBUGLEVEL 1\n");
  ring.heartbeats();
  // Raised once the waiting pass has beaten at least three times (the
  // group's first, the pass's first, one more with POLLDURATION 1), so a
  // slow start under load cannot make the flag come first.
  std::size_t beats = 0;
  ChildResult r = runChild(
      [&] {
        alarm(30);  // a pass that missed the flag must not hang the test
        StationGroupEW g(&type[0], &version[0], &path[0]);
        g.gatherK2DP();
        std::printf("returned\n");
      },
      [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
        while (beats < 3 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          beats += ring.heartbeats().size();
        }
        tport_putflag(&ring.region, TERMINATE);
      });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(": Earthworm TERMINATE message received, exiting\n"), std::string::npos) << r.err;
  EXPECT_NE(allFiles(ring.dir.path).find("Earthworm TERMINATE message received, exiting"),
            std::string::npos);
  const std::vector<std::string> errors = ring.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" 1 exiting program\n"), std::string::npos) << errors[0];
  EXPECT_GE(beats, 3u);
}
