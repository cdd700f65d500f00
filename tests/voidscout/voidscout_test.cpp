// voidscout end to end: real omniEvents, a private ring fed by ewring, the
// agent with a clock the test can move a day ahead, and a tail on the
// dynamic channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"
#include "StationMap.h"
#include "ew_params.h"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One voidscout run on an AgentRig: its configuration, a clock file, the
// agent started with the clock shift preloaded.
struct Voidscout {
  AgentRig rig;

  Voidscout() {
    std::ofstream(rig.path("params/earthworm.d"), std::ios::app)
        << "Module MOD_VOIDSCOUT 62\nModule MOD_EWRING 70\n";
    ew_params_reload();
    shiftClock(0);
  }

  // Written aside and renamed, so the agent never reads a half-written file.
  void shiftClock(long seconds) {
    std::ofstream(rig.path("clock.new")) << seconds << "\n";
    std::rename(rig.path("clock.new").c_str(), rig.path("clock").c_str());
  }

  std::string writeConfig(const std::string& extra = "") {
    std::string c =
        "AgentName vstest\nRegion testregion\nInstallation INST_QUILLFEN\n"
        "ModuleName MOD_VOIDSCOUT\nRingName LS_RING\nPOLLDURATION 2\n"
        "DEBUGMODE 1\nDEBUGLEVEL 2\nLOGGINGLEVEL 2\n";
    for (const char* k : {"DynamicEventChannel", "StaticEventChannel", "StaticGetEventChannel"})
      c += std::string(k) + " " + rig.channel(k) + "\n";
    c += extra;
    std::ofstream(rig.path("voidscout.d")) << c;
    return rig.path("voidscout.d");
  }

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{AgentRig::program("voidscout")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = rig.env();
    env.push_back(std::string("LD_PRELOAD=") + QF_CLOCK_SHIFT_LIB);
    env.push_back("QF_CLOCK_SHIFT_FILE=" + rig.path("clock"));
    // The preloaded clock comes before the sanitizer runtime; keep the rest
    // of the sanitizer options.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    rig.agent.start(argv, rig.path("agent.out"), rig.path("agent.err"), env);
  }

  void startRunning(const std::string& extra = "") {
    start({writeConfig(extra)});
    ASSERT_TRUE(AgentRig::waitUntil([&] { return contains(rig.agentErr(), "Starting DP thread"); },
                                    30s))
        << rig.agentErr();
  }

  int ewring(const std::vector<std::string>& args) {
    std::vector<std::string> argv{AgentRig::program("ewring")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p;
    p.start(argv, rig.path("ewring.out"), rig.path("ewring.err"), rig.env());
    auto status = p.wait(20s);
    return status ? *status : -1;
  }

  // Packets of one channel from epoch second `start`, each one second long
  // at 2 samples per second; `count` of them follow without a gap.
  void putTrace(const std::string& sta, double start, int count,
                const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"put-trace", "LS_RING", "--net", "QF", "--sta", sta,
                                  "--chan", "BHZ", "--start", std::to_string(start), "--end",
                                  std::to_string(start + 1), "--rate", "2", "--count",
                                  std::to_string(count)};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_EQ(0, ewring(args)) << AgentRig::read(rig.path("ewring.err"));
  }

};

const double T = 1000000000.0;

}  // namespace

TEST(VoidscoutUsage, WithoutConfigurationPathWritesTheOneUsageLine) {
  Voidscout v;
  v.start({});
  EXPECT_EQ(v.rig.agent.wait(60s), 1) << v.rig.agentErr();
  EXPECT_EQ(v.rig.agentErr(),
            AgentRig::program("voidscout") + " Please provide voidscout.d filename  on command line\n");
  EXPECT_EQ(v.rig.agentOut(), "");
  EXPECT_TRUE(v.rig.ringMessages().empty());
}

TEST(VoidscoutRun, GapsAndDayLappingsPushIdentityThenTheGappyStations) {
  Voidscout v;
  v.rig.startEventService();
  v.rig.startTail(10, 90);
  // Keywords voidscout does not read are passed over without a word.
  v.startRunning("USELOCATIONCODES 1\nRTPDADDR 127.0.0.1\nNAQSDELAY 999\n");
  EXPECT_TRUE(contains(v.rig.agentErr(), "voidscout: Version 0.12a by Brackwood"));

  // Nothing is pushed before a gap or the end of a day.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(v.rig.tailLines().empty());

  // A day ends with no gap seen: the identity alone.
  v.shiftClock(86400);
  ASSERT_TRUE(v.rig.tailHas(1, 20s)) << v.rig.agentErr();
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] {
        return contains(v.rig.agentErr(),
                        "VOIDMARK DAY LAPPING: cycle 1, reset day counters, send out all Gap Messages\n");
      },
      10s));

  // Trace data with location codes is not read; a contiguous channel stays
  // quiet; each gap pushes the identity and its station.
  v.putTrace("LOC", T, 2, {"--type", "TYPE_TRACEBUF2", "--loc", "00"});
  v.putTrace("LOC", T + 10, 1, {"--type", "TYPE_TRACEBUF2", "--loc", "00"});
  v.putTrace("OK", T, 3);
  v.putTrace("GAP", T, 2);
  v.putTrace("GAP", T + 10, 1);
  v.putTrace("GAP2", T, 2);
  v.putTrace("GAP2", T + 4, 1);
  ASSERT_TRUE(v.rig.tailHas(5, 20s)) << v.rig.agentErr();

  // The next day: the identity, then every station that has had a gap, in
  // the station table's order, and not QF-OK. A gap after the day lapping
  // shows where its pushes end.
  v.shiftClock(2 * 86400);
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(v.rig.agentErr(), "VOIDMARK DAY LAPPING: cycle 2,"); }, 20s))
      << v.rig.agentErr();
  v.putTrace("GAP", T + 20, 1);
  ASSERT_EQ(v.rig.tail.wait(30s), 0) << v.rig.agentErr();
  const std::vector<std::string> lines = v.rig.tailLines();
  ASSERT_EQ(lines.size(), 10u);
  for (const std::string& l : lines) EXPECT_NE(stationOf(l), "QF-OK") << l;
  for (size_t i : {0, 1, 3, 5, 8}) EXPECT_TRUE(isIdentityOf(lines[i], "vstest")) << lines[i];
  EXPECT_EQ(stationOf(lines[9]), "QF-GAP") << lines[9];
  EXPECT_EQ(valueOf(lines[9], "Voidmark Day Gap (secs) for Chan BHZ"), "9") << lines[9];
  EXPECT_EQ(stationOf(lines[2]), "QF-GAP") << lines[2];
  EXPECT_EQ(stationOf(lines[4]), "QF-GAP2") << lines[4];
  // The group's table order of the gappy ones, stations entered as first read.
  StationMap map;
  int dummy[3];
  const char* keys[] = {"QF-OK", "QF-GAP", "QF-GAP2"};
  for (int i = 0; i < 3; ++i) map.insert(keys[i], reinterpret_cast<StationDynamic_skel*>(&dummy[i]));
  std::vector<std::string> order;
  map.startIteration();
  for (const char* key; map.next(&key);)
    if (std::string(key) != "QF-OK") order.push_back(key);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(stationOf(lines[6]), order[0]) << lines[6];
  EXPECT_EQ(stationOf(lines[7]), order[1]) << lines[7];

  EXPECT_EQ(valueOf(lines[2], "Voidmark Size (secs) for Chan BHZ"), "7.500000");
  EXPECT_EQ(valueOf(lines[2], "Voidmark Day Gap (secs) for Chan BHZ"), "7");
  EXPECT_EQ(valueOf(lines[2], "Latest Voidmark Observed on Chan"), "BHZ");
  EXPECT_EQ(valueOf(lines[2], "Voidmark Start Time for Chan BHZ"), "2001/09/09 01:46:42.50");
  for (size_t i : {6, 7}) {
    const bool gap = stationOf(lines[i]) == "QF-GAP";
    EXPECT_EQ(valueOf(lines[i], "Voidmark Day Gap (secs) for Chan BHZ"), "0") << lines[i];
    EXPECT_EQ(valueOf(lines[i], "Voidmark Total (secs) for Chan BHZ"), gap ? "7" : "1") << lines[i];
    EXPECT_EQ(valueOf(lines[i], "Voidmark Size (secs) for Chan BHZ"), gap ? "7.500000" : "1.500000");
  }

  const std::string err = v.rig.agentErr();
  EXPECT_TRUE(contains(err, "VOIDMARK DAY LAPPING: cycle 2, reset day counters")) << err;
  EXPECT_TRUE(contains(err, "GAP found QF-GAP-BHZ of 7.500000 s, starts at 2001/09/09 01:46:42.50"));
  EXPECT_FALSE(contains(err, "DP message=")) << err;
  EXPECT_FALSE(contains(err, "Id Message:")) << err;
  EXPECT_FALSE(contains(err, "Warning")) << err;
  EXPECT_FALSE(contains(err, "QF-LOC")) << err;
  EXPECT_EQ(v.rig.agentOut(), "");
  EXPECT_TRUE(contains(v.rig.earthwormLog(), "voidscout: DEBUG sent hrtbt"));
  EXPECT_TRUE(v.rig.agent.running());
}

TEST(VoidscoutRun, RequestPushesTheIdentityAndTheTerminateFlagEndsWithStatusOne) {
  Voidscout v;
  v.rig.startEventService();
  v.rig.startTail(1, 30);
  v.startRunning();
  ASSERT_EQ(0, v.rig.pushRequest("who is there"));
  ASSERT_EQ(v.rig.tail.wait(30s), 0) << v.rig.agentErr();
  EXPECT_TRUE(isIdentityOf(v.rig.tailLines().at(0), "vstest")) << v.rig.tailLines().at(0);
  EXPECT_TRUE(contains(v.rig.agentErr(), "PushAgent_Static_impl::sendInfo() got message: who is there\n"));

  ASSERT_EQ(0, v.ewring({"terminate", "LS_RING"}));
  EXPECT_EQ(v.rig.agent.wait(60s), 1) << v.rig.agentErr();
  EXPECT_TRUE(contains(v.rig.agentErr(), "Earthworm TERMINATE message received, exiting\n"));
  EXPECT_EQ(occurrences(v.rig.ringErrors(), "exiting program"), 1u);
}

TEST(VoidscoutRun, FailedStationPushEndsWithStatusOne) {
  Voidscout v;
  v.rig.startEventService();
  v.startRunning();
  v.rig.killEventService();
  v.putTrace("GAP", T, 2);
  v.putTrace("GAP", T + 10, 1);
  EXPECT_EQ(v.rig.agent.wait(60s), 1) << v.rig.agentErr();
  // The identity push fails first and the loop goes on; the station push
  // then ends it, and only that failure puts "exiting program".
  EXPECT_EQ(occurrences(v.rig.ringErrors(), "exiting program"), 1u);
}
