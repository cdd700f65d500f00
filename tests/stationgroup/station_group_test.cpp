// The station group once built: identity entries, operations, clean-up, and
// the Reftek polling pass against the simulated RTPD server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReftekMap.h"
#include "AgentInfo.h"
#include "Earthworm.h"
#include "ParameterHash.h"
#include "Reftek.h"
#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "rtp.h"
#include "sg_harness.h"

using namespace sgtest;

namespace {

// Keys of a message string in their order ("ID_MSG:"a":k=v;..." or
// "DP_MSG:a:NET-STA:n:k=v;...").
std::vector<std::string> messageKeys(const std::string &msg, int headerFields) {
  size_t pos = 0;
  for (int i = 0; i < headerFields; ++i) pos = msg.find(':', pos) + 1;
  std::vector<std::string> keys;
  while (pos < msg.size()) {
    size_t eq = msg.find('=', pos);
    size_t end = msg.find(';', eq);
    std::string k = msg.substr(pos, eq - pos);
    if (k.size() >= 2 && k.front() == '"') k = k.substr(1, k.size() - 2);
    keys.push_back(k);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return keys;
}

std::string take(char *text) {
  std::string s = text ? text : "(null)";
  std::free(text);
  return s;
}

class StationGroup : public ::testing::Test {
 protected:
  EwRing ring;
  TempDir dir{"grp"};
  RtpdSim sim;
  std::string agentType = "loggerscout", version = "1.0";
  std::string path;
  std::unique_ptr<StationGroupEW> group;

  void SetUp() override {
    rtp_set_retry_interval_ms(100);
    if (access(rtpdSimPath().c_str(), X_OK) != 0) GTEST_SKIP() << "rtpd-sim is not built";
  }

  // simUnits: the simulator's units; mapLines: the agent's unit map.
  void build(const std::string &extra, const std::string &simUnits = "",
             const std::string &mapLines = "", const std::vector<std::string> &simArgs = {}) {
    ASSERT_TRUE(sim.start(simUnits, simArgs)) << sim.error;
    spit(dir.file("units.map"), mapLines);
    path = dir.file("ag.d");
    spit(path, "RINGNAME TEST_RING\nMODULENAME MOD_LOGGERSCOUT\nAGENTNAME ag1\nREGION reg\n"
               "INSTALLATION inst\nDEBUGMODE 0\nSNCLFILE " + dir.file("units.map") +
               "\nRTPDADDR 127.0.0.1\nRTPDPORT " + std::to_string(sim.port) + "\n" + extra);
    group.reset(new StationGroupEW(&agentType[0], &version[0], &path[0]));
    // A silent unit then costs about six one-second reads, not minutes.
    group->getReftek()->setReadTimeout(1);
    group->getReftek()->setReconnectPause(10);
    group->getReftek()->closeConnection();  // the pass reopens with the short time-out
    // A flooded connection closed with unread bytes is reset, and its break
    // may never be read.
    if (std::find(simArgs.begin(), simArgs.end(), "--flood") == simArgs.end()) waitForLog("break");
    ring.heartbeats();
  }

  // One polling pass, given far longer than any pass here takes (the
  // slowest, over silent units, about 12 s); one that hangs fails the test.
  void pass() {
    HangGuard::call("the polling pass", [this] { group->gatherRefDP(); }, std::chrono::seconds(40));
  }

  // The simulator writes its log as events happen: wait for a line, at
  // most limit (a line that must not come is given a short quiet window).
  bool waitForLog(const std::string &text, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string log = sim.log();
      size_t n = 0;
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string dp(const char *key) {
    return take(group->getMessageDP(group->getStation(const_cast<char *>(key))));
  }
  std::vector<std::string> dpKeys(const char *key) { return messageKeys(dp(key), 4); }
  const char *value(const char *key, const char *param) {
    StationDynamic_skel *s = group->getStation(const_cast<char *>(key));
    return s ? s->Dynamic.getParameterValue(param) : nullptr;
  }
};

const std::vector<std::string> kOwnIdentity = {
    "name", "version", "type", "host", "installation", "region", "OS ProcessID",
    "Operating System Info", "Local Start Time of Agent"};

std::vector<std::string> withOwn(std::vector<std::string> added) {
  std::vector<std::string> all = kOwnIdentity;
  all.insert(all.end(), added.begin(), added.end());
  return all;
}

}  // namespace

TEST_F(StationGroup, IdentityEntriesInOrder) {
  build("ExcludeChannels LH\nMODULENAME MOD_TEST\n");
  std::string id = take(group->getAgentIDmessage());
  EXPECT_EQ(messageKeys(id, 2),
            withOwn({"EW Module Name", "Exclude Channels these chans", "EW Ring Name",
                     "ReftekMap SNCL file", "Reftek RTPD Address", "Reftek RTPD Port"}));
  // A repeated MODULENAME keeps its place with the later value; the port is
  // right-aligned in five places.
  EXPECT_NE(id.find("\"EW Module Name\"=\"MOD_TEST\""), std::string::npos) << id;
  char port[8];
  std::snprintf(port, sizeof port, "%5u", sim.port);
  EXPECT_NE(id.find(std::string("\"Reftek RTPD Port\"=\"") + port + "\""), std::string::npos) << id;
  EXPECT_NE(id.find("\"name\"=\"ag1\""), std::string::npos);
  EXPECT_NE(id.find("\"region\"=\"reg\""), std::string::npos);
  EXPECT_NE(id.find("\"installation\"=\"inst\""), std::string::npos);
  EXPECT_STREQ(group->getAgentName(), "ag1");
}

TEST_F(StationGroup, NoExcludeChannelsNoEntry) {
  build("");
  EXPECT_EQ(messageKeys(take(group->getAgentIDmessage()), 2),
            withOwn({"EW Module Name", "EW Ring Name", "ReftekMap SNCL file",
                     "Reftek RTPD Address", "Reftek RTPD Port"}));
}

TEST_F(StationGroup, OperationsAndDefaults) {
  build("DynamicEventChannel IOR:dyn\nStaticGetEventChannel IOR:get\nRTPDSOCKETDROP 1\n"
        "RTPDSOCKETDROP 0\nUSELOCATIONCODES 0\nGAPTOLERANCE 1.5s\nPOLLINTERVAL 0\n");
  struct {
    int index, value;
  } timeouts[] = {{0, 0}, {1, 250}, {2, 0}, {3, 0}, {4, -1}, {-1, -1}};
  for (auto t : timeouts) EXPECT_EQ(group->getTimeout(t.index), t.value) << t.index;
  EXPECT_STREQ(group->getEventChannelIIOP(0), "IOR:dyn");
  EXPECT_EQ(group->getEventChannelIIOP(1), nullptr);
  EXPECT_STREQ(group->getEventChannelIIOP(2), "IOR:get");
  EXPECT_EQ(group->getEventChannelIIOP(3), nullptr);
  EXPECT_EQ(group->getAgentUseNumericIPs(), 1);
  // Socket drop is only ever switched on; location codes whatever the value.
  EXPECT_TRUE(group->getDropSocket());
  EXPECT_TRUE(group->getUseLocationCodes());
  EXPECT_TRUE(group->getEarthworm()->getUseLocationCodes());
  EXPECT_DOUBLE_EQ(group->getGapTolerance(), 1.5);
  EXPECT_EQ(group->getUsageLevel(), -1);

  EXPECT_EQ(group->getNumberOfStations(), 0);
  group->startStationIteration();
  EXPECT_EQ(group->getNextStation(), nullptr);
  EXPECT_EQ(group->getStation(const_cast<char *>("XX-NONE")), nullptr);
  EXPECT_EQ(group->getMessageSP(const_cast<char *>("XX-NONE")), nullptr);
  group->sleepBetweenPoll();  // POLLINTERVAL 0: returns at once
}

TEST_F(StationGroup, CleanupPutsTheExitMessage) {
  build("");
  group->cleanup();
  std::vector<std::string> errors = ring.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" 1 exiting program\n"), std::string::npos) << errors[0];
}

TEST_F(StationGroup, PassOverAnsweringUnit) {
  build("USAGELEVEL 2\n", "9A3C ALPHA AK volts=12.8 mode=_ lat=S45:30.0\n",
        "9A3C x x ALPHA x AK\n");
  pass();
  EXPECT_EQ(dpKeys("AK-ALPHA"),
            (std::vector<std::string>{
                "Reftek, Secs Since Last Available", "Reftek Unit Number", "UsageLevel",
                "Reftek Time of Poll", "Reftek Input Volts", "Reftek Backup Volts",
                "Reftek Temperature Celsius", "Reftek Unit Status observed at",
                "Reftek Unavailable", "Reftek GPS Latitude", "Reftek GPS Longitude",
                "Reftek GPS Elevation in meters", "Reftek GPS Secs Since Last Lock",
                "Reftek GPS Satellites Used", "Reftek GPS Clock Status observed at",
                "Reftek GPS Status", "Reftek GPS Mode", "Reftek GPS On",
                "Reftek Acquisition Status observed at", "Reftek RAM Total Kb",
                "Reftek RAM Used Kb", "Reftek RAM Available Kb", "Reftek Acquisition Active",
                "Reftek Version Status observed at", "Reftek CPU Version",
                "Reftek Disk Status observed at", "Reftek Disk 1 Megs Total",
                "Reftek Disk 1 Megs Used", "Reftek Disk 1 Megs Available",
                "Reftek Disk Wrap Enabled"}));
  struct {
    const char *param, *value;
  } expected[] = {
      {"Reftek Unit Number", "9A3C"},
      {"UsageLevel", "2"},
      {"Reftek Input Volts", "12.800000"},
      {"Reftek GPS Latitude", "-45.500000"},
      {"Reftek GPS Mode", "D"},  // a blank mode
      {"Reftek GPS Status", "L"},
      {"Reftek Unavailable", "0"},
      {"Reftek, Secs Since Last Available", "0"},
      {"Reftek CPU Version", "2.9.1           "},  // all 16 characters
      {"Reftek RAM Total Kb", "4096"},
      {"Reftek Disk 1 Megs Used", "512"},
      {"Reftek Disk Wrap Enabled", "1"},
      {"Reftek Acquisition Active", "1"},
  };
  for (auto e : expected) EXPECT_STREQ(value("AK-ALPHA", e.param), e.value) << e.param;
  EXPECT_EQ(std::string(value("AK-ALPHA", "Reftek Time of Poll")).size(), 24u);
  EXPECT_EQ(group->getNumberOfStations(), 1);
  // The commands went out in this order, each once.
  std::string log = sim.log();
  size_t at = 0;
  for (const char *cmd : {"SSUS", "SSXC", "SSAQ", "SSVS", "SSDK"}) {
    size_t p = log.find(std::string("command 9A3C ") + cmd, at);
    ASSERT_NE(p, std::string::npos) << cmd << "\n" << log;
    at = p;
  }
  // Without RTPDSOCKETDROP the connection stays open after the pass.
  EXPECT_FALSE(waitForLog("break", 2, std::chrono::seconds(3))) << log;
}

// 00AB lies in the range that the command builder refuses, so it never
// answers; 9B00 is listed by the server but answers nothing. POLLDURATION 1
// makes the pass put a heartbeat before the second of the two slow units.
TEST_F(StationGroup, SilentUnitsAndHeartbeatsDuringLongPass) {
  build("POLLDURATION 1\n", "9B00 BRAVO AK answers=none\n",
        "00AB x x ALPHA x AK\n9B00 x x BRAVO x AK\n");
  pass();
  EXPECT_EQ(dpKeys("AK-ALPHA"),
            (std::vector<std::string>{"Reftek, Secs Since Last Available", "Reftek Unit Number",
                                      "Reftek Time of Poll", "Reftek Unavailable"}));
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Unit Number"), "  AB");
  EXPECT_STREQ(value("AK-BRAVO", "Reftek Unit Number"), "9B00");
  for (const char *sta : {"AK-ALPHA", "AK-BRAVO"}) {
    EXPECT_STREQ(value(sta, "Reftek Unavailable"), "1");
    EXPECT_STREQ(value(sta, "Reftek, Secs Since Last Available"), "0");
    EXPECT_EQ(value(sta, "UsageLevel"), nullptr);  // USAGELEVEL not configured
  }
  // Only the unit-status request went to the listed unit.
  std::string log = sim.log();
  EXPECT_NE(log.find("command 9B00 SSUS"), std::string::npos) << log;
  EXPECT_EQ(log.find("command 9B00 SSXC"), std::string::npos) << log;
  EXPECT_EQ(log.find("command 00AB"), std::string::npos) << log;
  EXPECT_EQ(ring.heartbeats().size(), 2u);
}

TEST_F(StationGroup, UnitAnsweringThenSilentKeepsEarlierValues) {
  build("RTPDSOCKETDROP 1\n", "9A3C ALPHA AK cpu=3.0\n", "9A3C x x ALPHA x AK\n");
  pass();
  std::string firstPoll = value("AK-ALPHA", "Reftek Time of Poll");
  std::string observed = value("AK-ALPHA", "Reftek Unit Status observed at");
  std::vector<std::string> keys = dpKeys("AK-ALPHA");
  EXPECT_TRUE(waitForLog("break", 2));  // dropped after the pass

  // The same server comes back with the unit silent.
  unsigned port = sim.port;
  sim.stop();
  ASSERT_TRUE(sim.start("9A3C ALPHA AK answers=none\n", {}, port)) << sim.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  pass();

  struct tm t1{}, t2{};
  std::string secondPoll = value("AK-ALPHA", "Reftek Time of Poll");
  ASSERT_NE(strptime(firstPoll.c_str(), "%a %b %d %H:%M:%S %Y", &t1), nullptr);
  ASSERT_NE(strptime(secondPoll.c_str(), "%a %b %d %H:%M:%S %Y", &t2), nullptr);
  t1.tm_isdst = t2.tm_isdst = -1;
  long gap = static_cast<long>(std::difftime(mktime(&t2), mktime(&t1)));
  EXPECT_GE(gap, 1);
  EXPECT_STREQ(value("AK-ALPHA", "Reftek, Secs Since Last Available"), std::to_string(gap).c_str());
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Unavailable"), "1");
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Unit Status observed at"), observed.c_str());
  EXPECT_STREQ(value("AK-ALPHA", "Reftek CPU Version"), "3.0             ");
  EXPECT_EQ(dpKeys("AK-ALPHA"), keys);  // nothing new, nothing lost
}

// Replies cut short: 50 bytes hold every field of the unit and version
// status but not of the GPS, acquisition and disk status; 40 bytes and the
// bare 14-byte header hold no unit status. Such a reply counts as none.
TEST_F(StationGroup, RepliesShorterThanTheirFieldsCountAsNone) {
  build("DEBUGMODE 2\nDEBUGLEVEL 1\nDEBUGLOGDIR " + dir.path + "\n",
        "9A3C ALPHA AK cut=50\n9D00 DELTA AK cut=40\n9E00 ECHO AK cut=14\n",
        "9A3C x x ALPHA x AK\n9D00 x x DELTA x AK\n9E00 x x ECHO x AK\n");
  pass();
  EXPECT_EQ(dpKeys("AK-ALPHA"),
            (std::vector<std::string>{
                "Reftek, Secs Since Last Available", "Reftek Unit Number", "Reftek Time of Poll",
                "Reftek Input Volts", "Reftek Backup Volts", "Reftek Temperature Celsius",
                "Reftek Unit Status observed at", "Reftek Unavailable",
                "Reftek Version Status observed at", "Reftek CPU Version"}));
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Input Volts"), "12.500000");
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Unavailable"), "0");
  for (const char *sta : {"AK-DELTA", "AK-ECHO"}) {
    EXPECT_EQ(dpKeys(sta), (std::vector<std::string>{"Reftek, Secs Since Last Available",
                                                     "Reftek Unit Number", "Reftek Time of Poll",
                                                     "Reftek Unavailable"}))
        << sta;
    EXPECT_STREQ(value(sta, "Reftek Unavailable"), "1") << sta;
  }
  std::string log = unstamp(slurp(dir.file("ag1.log")));
  for (const char *line : {"T: Reftek unit 9A3C: XC reply of 50 bytes is too short, ignored\n",
                           "T: Reftek unit 9A3C: AQ reply of 50 bytes is too short, ignored\n",
                           "T: Reftek unit 9A3C: DK reply of 50 bytes is too short, ignored\n",
                           "T: Reftek unit 9D00: US reply of 40 bytes is too short, ignored\n",
                           "T: Reftek unit 9E00: US reply of 14 bytes is too short, ignored\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  size_t refused = 0;
  for (size_t p = log.find("too short"); p != std::string::npos; p = log.find("too short", p + 1))
    ++refused;
  EXPECT_EQ(refused, 5u) << log;
  // Like a silent unit, a unit whose unit status is cut gets no further request.
  EXPECT_EQ(sim.log().find("command 9D00 SSXC"), std::string::npos) << sim.log();
}

TEST_F(StationGroup, EmptyMapStillBeatsAndDrops) {
  build("RTPDSOCKETDROP 1\n", "", "# no units\n");
  pass();
  EXPECT_EQ(group->getNumberOfStations(), 0);
  EXPECT_EQ(ring.heartbeats().size(), 1u);
  EXPECT_TRUE(waitForLog("break", 2)) << sim.log();
}

TEST_F(StationGroup, TwoUnitsShareAStation) {
  build("", "9A3C ALPHA AK volts=12.1\n9A3D ALPHA AK volts=13.2\n",
        "9A3D x x ALPHA x AK\n9A3C x x ALPHA x AK\n");
  pass();
  EXPECT_EQ(group->getNumberOfStations(), 1);
  // Units are polled in ascending order: 9A3C creates it, 9A3D writes last.
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Unit Number"), "9A3C");
  EXPECT_STREQ(value("AK-ALPHA", "Reftek Input Volts"), "13.200000");
}

// A server that completes the handshake and then streams heartbeats without
// end, answering nothing: each unit's request ends at its time limit, the
// pass goes on to the next unit, and every unit shows unavailable.
TEST_F(StationGroup, ServerStreamingHeartbeatsLeavesEveryUnitUnavailable) {
  build("", "9A3C ALPHA AK\n9B00 BRAVO AK\n", "9A3C x x ALPHA x AK\n9B00 x x BRAVO x AK\n",
        {"--flood", "nop"});
  pass();
  for (const char *sta : {"AK-ALPHA", "AK-BRAVO"}) {
    EXPECT_STREQ(value(sta, "Reftek Unavailable"), "1") << sta;
    EXPECT_EQ(value(sta, "Reftek Input Volts"), nullptr) << sta;
  }
  // The second unit's command may be lost with a connection that a read's
  // time-out cut inside a message; the first one went out.
  EXPECT_NE(sim.log().find("command 9A3C SSUS"), std::string::npos) << sim.log();
}

// POLLDURATION 0: a heartbeat goes into the ring only once the clock has
// moved on from the last one, not before every unit.
TEST_F(StationGroup, HeartbeatOnlyAfterPollDurationHasPassed) {
  build("POLLDURATION 0\n", "9A3C ALPHA AK\n9A3D BRAVO AK\n9A3E CHARL AK\n",
        "9A3C x x ALPHA x AK\n9A3D x x BRAVO x AK\n9A3E x x CHARL x AK\n");
  // Start just after the clock has turned: three answering units take far
  // less than a second.
  for (std::time_t t = std::time(nullptr); std::time(nullptr) == t;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::time_t start = std::time(nullptr);
  pass();
  const std::time_t seconds = std::time(nullptr) - start;
  EXPECT_STREQ(value("AK-CHARL", "Reftek Unavailable"), "0");
  // The pass's first heartbeat, and at most one for each second it took.
  const size_t beats = ring.heartbeats().size();
  EXPECT_GE(beats, 1u);
  EXPECT_LE(beats, 1u + static_cast<size_t>(seconds)) << "pass took " << seconds << " s";
}

// A unit map that cannot be read: one line on stderr naming the file and
// the reason, the same in the debug log at level 1, and the group is built
// all the same, with no unit to poll.
TEST_F(StationGroup, UnitMapThatCannotBeOpenedIsReported) {
  struct Case {
    std::string path, reason;
  } cases[] = {
      {dir.file("absent.map"), "No such file or directory"},
      {dir.path, "Is a directory"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path);
    sim.stop();
    testing::internal::CaptureStderr();
    build("SNCLFILE " + k.path + "\nDEBUGMODE 2\nDEBUGLEVEL 1\nDEBUGLOGDIR " + dir.path + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "Warning, could not open SNCLfile " + k.path + " for reading: " + k.reason + "\n";
    EXPECT_EQ(err, line);
    EXPECT_NE(unstamp(slurp(dir.file("ag1.log"))).find("T: " + line), std::string::npos);
    ASSERT_NE(group->getReftekMap(), nullptr);
    EXPECT_FALSE(group->getReftekMap()->isInitialized());
    pass();
    EXPECT_EQ(group->getNumberOfStations(), 0);
  }
}
