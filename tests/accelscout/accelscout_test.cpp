// accelscout end to end: real omniEvents, a private ring fed with K2 status
// packets through ewring, the agent and a tail on the dynamic channel.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"
#include "K2PacketBuilder.h"
#include "ew_params.h"

using namespace std::chrono_literals;

namespace {

// The ring the rig makes for every test (its own key).
const char* const kRing = "LS_RING";

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One accelscout run on top of the shared agent rig.
class AccelRun {
public:
  // Appends the two module names to the rig's earthworm.d and reloads the parameters, so that
  // MOD_ACCELSCOUT in the configuration and MOD_K2EW in each ewring put can be looked up.
  AccelRun() {
    // Our own module names next to the rig's.
    std::ofstream(rig.path("params/earthworm.d"), std::ios::app)
        << "Module MOD_ACCELSCOUT 61\nModule MOD_K2EW 71\n";
    ew_params_reload();
  }

  // Members are built before the constructor body runs, so rig.path is usable there even though
  // rig is declared below it.
  AgentRig rig;

  // Rewrites the same accelscout.d on each call: the fixed keywords, then the three channel lines
  // unless channels is false, then extra. Returns the file's path for the agent's command line.
  std::string config(const std::string& extra = "", bool channels = true) {
    std::string c = "AgentName accel1\nRegion testregion\nInstallation INST_QUILLFEN\n"
                    "RingName " + std::string(kRing) + "\nModuleName MOD_ACCELSCOUT\n"
                    "POLLDURATION 2\nDEBUGMODE 1\nDEBUGLEVEL 2\nLOGGINGLEVEL 1\n";
    if (channels)
      for (const char* k : {"DynamicEventChannel", "StaticEventChannel", "StaticGetEventChannel"})
        c += std::string(k) + " " + rig.channel(k) + "\n";
    const std::string file = rig.path("accelscout.d");
    std::ofstream(file) << c << extra;
    return file;
  }

  // argv[0] is the accelscout program path, followed by args; the agent's standard output and
  // error go to agent.out and agent.err in the rig directory.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{AgentRig::program("accelscout")};
    argv.insert(argv.end(), args.begin(), args.end());
    rig.agent.start(argv, rig.path("agent.out"), rig.path("agent.err"), rig.env());
  }

  // Puts a packet into the ring as k2ew would, through ewring.
  void put(const K2PacketBuilder& b) {
    // packets_ numbers the files packet-0.bin, packet-1.bin and so on, so each packet has a file
    // of its own.
    const std::string file = rig.path("packet-" + std::to_string(packets_++) + ".bin");
    std::ofstream(file, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    ewring({"put", kRing, "--type", "TYPE_K2INFO_PACKET", "--module", "MOD_K2EW", "--file", file});
  }

  void terminate() { ewring({"terminate", kRing}); }

private:
  // Runs ewring with args and waits up to 10 s. A non-zero exit fails the test, but ASSERT_EQ in
  // this helper returns only from the helper, so the calling test goes on.
  void ewring(const std::vector<std::string>& args) {
    ChildProcess p;
    std::vector<std::string> argv{AgentRig::program("ewring")};
    argv.insert(argv.end(), args.begin(), args.end());
    p.start(argv, rig.path("ewring.out"), rig.path("ewring.err"), rig.env());
    ASSERT_EQ(p.wait(10s), 0) << AgentRig::read(rig.path("ewring.err"));
  }

  int packets_ = 0;
};

// A lock age of 3600 s is what the normal run checks as "1.0" in K2 Hours Since Last GPS Lock.
K2PacketBuilder headerBlock(const char* sta) { return sampleHeaderBlock(sta, 3600); }
// The drive B status word 0x2003 is what the normal run checks as 3145728 kB free on drive B.
K2PacketBuilder statusBlock(const char* sta) { return sampleStatus(sta, 0x2003); }

}  // namespace

// ---------------------------------------------------------------- start-up

TEST(AccelscoutStartup, WithoutConfigurationPathOnlyTheUsageLine) {
  // Without a configuration path the agent prints only the usage line on standard error, exits 1,
  // and leaves nothing on standard output or the ring.
  AccelRun run;
  run.start({});
  EXPECT_EQ(run.rig.agent.wait(60s), 1) << run.rig.agentErr();
  const std::string prog = AgentRig::program("accelscout");
  EXPECT_EQ(run.rig.agentErr(), prog + " Please provide accelscout.d filename  on command line\n");
  EXPECT_EQ(run.rig.agentOut(), "");
  EXPECT_TRUE(run.rig.ringMessages().empty());
}

TEST(AccelscoutStartup, FailuresShowTheirProgressLineFirst) {
  // One run serves every case: each case rewrites accelscout.d and starts the agent again.
  AccelRun run;
  run.rig.startEventService();
  struct Case {
    const char* what;
    std::string extra;
    bool channels;
    std::string outEnd;  // end of the standard output
    std::string err;     // part of the standard error stream
  } cases[] = {
      {"no channel given", "", false, "Resolving EC DynAgentEventService\n",
       ": can't resolve `DynAgentEventService', check orb.config file!\n"},
      {"static reference names no channel",
       "DynamicEventChannel " + run.rig.channel("DynamicEventChannel") + "\nStaticEventChannel " +
           run.rig.factory() + "\nStaticGetEventChannel " + run.rig.channel("StaticGetEventChannel") + "\n",
       false, "Resolved All 3 needed Event Channels\nEvent Channel has appeared!\n",
       "\n: object passed to WaitForEventChannel() is not an EventChannel object \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run.start({run.config(c.extra, c.channels)});
    ASSERT_EQ(run.rig.agent.wait(60s), 1) << run.rig.agentErr();
    const std::string out = run.rig.agentOut();
    // Keeps out.size() - c.outEnd.size() from wrapping below zero, which would make substr throw.
    ASSERT_GE(out.size(), c.outEnd.size());
    // outEnd is the last progress line or lines printed before the failure, so the test checks
    // where start-up stopped.
    EXPECT_EQ(out.substr(out.size() - c.outEnd.size()), c.outEnd) << out;
    EXPECT_TRUE(contains(run.rig.agentErr(), c.err)) << run.rig.agentErr();
  }
  // A failed start-up reports nothing to the ring's error messages.
  EXPECT_FALSE(contains(run.rig.ringErrors(), "exiting program"));
}

TEST(AccelscoutStartup, WaitsAloudForTheEventService) {
  AccelRun run;
  run.rig.startEventService();
  // Starting and then killing the service leaves channel references that cannot be reached yet, so
  // the agent keeps retrying and reporting on standard error.
  run.rig.killEventService();
  run.start({run.config()});
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return occurrences(run.rig.agentErr(), "Event Chan's not there yet \n") >= 2; }, 30s))
      << run.rig.agentErr();
  EXPECT_FALSE(contains(run.rig.agentOut(), "Event Channel has appeared!"));

  run.rig.restartEventService();
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(run.rig.agentOut(), "Get SP push consumer\n"); }, 30s))
      << run.rig.agentOut();
  // Once the service is back, "Event Channel has appeared!" is expected once for each of the three
  // channels.
  EXPECT_EQ(occurrences(run.rig.agentOut(), "Event Channel has appeared!\n"), 3u);
  run.terminate();
  EXPECT_EQ(run.rig.agent.wait(60s), 1) << run.rig.agentErr();
}

// ---------------------------------------------------------------- a normal run

TEST(AccelscoutRun, PushesAfterEveryPacketThatIsNoStatusPacket) {
  AccelRun run;
  run.rig.startEventService();
  // 7 matches the seven lines counted at the end: three identity-and-data pairs, then the identity
  // that the request pushes.
  run.rig.startTail(7, 90);
  // Read from the oldest packet on, so they can wait in the ring.
  run.put(statusBlock("K2A"));                           // waits in its station
  run.put(headerBlock("K2B"));                           // pushes B
  run.put(K2PacketBuilder(3, "QF", "K2A"));              // pushes A with its status values
  run.put(K2PacketBuilder(5, "QF", "K2C"));              // no station, nothing pushed
  run.put(K2PacketBuilder(4, "QF", "K2D", !hostIsBigEndian()));  // pushes D
  const std::string config = run.config(
      "USAGELEVEL 4\nRTPDADDR 127.0.0.1\nUSELOCATIONCODES 1\nNAQSDELAY 999\nNAQSSENDBUFFERFLAG 5\n");
  run.start({config});
  // Six lines are three stations (K2B, K2A, K2D), each with an identity line followed by a DP
  // line.
  ASSERT_TRUE(run.rig.tailHas(6, 60s)) << run.rig.agentErr();
  // Waits a little longer so that any extra push would show up before the exact count of six is
  // checked.
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> lines = run.rig.tailLines();
  ASSERT_EQ(lines.size(), 6u) << "only what the packets asked for";
  const char* stations[] = {"QF-K2B", "QF-K2A", "QF-K2D"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(isIdentityOf(lines[2 * i], "accel1")) << lines[2 * i];
    EXPECT_EQ(lines[2 * i + 1].rfind(std::string("DP_MSG:accel1:") + stations[i] + ":", 0), 0u)
        << lines[2 * i + 1];
  }
  // lines[1] is K2B's header block: -125 and 235 in the body give 12.5 V and 23.5 degrees; sent
  // 1000000000 gives 2001/09/09 01:46:40.
  EXPECT_EQ(valueOf(lines[1], "K2 Temperature in Celsius"), "23.500000");
  EXPECT_EQ(valueOf(lines[1], "K2 External Battery Voltage"), "12.500000");
  EXPECT_EQ(valueOf(lines[1], "K2 Hours Since Last GPS Lock").substr(0, 3), "1.0");
  EXPECT_EQ(valueOf(lines[1], "K2 Time of Status Report"), "2001/09/09 01:46:40.00");
  // K2A's type 3 packet carries no values of its own. It pushes the status values that waited in
  // the station, three of them plus UsageLevel, four in all.
  EXPECT_EQ(lines[3].rfind("DP_MSG:accel1:QF-K2A:4:UsageLevel=4;", 0), 0u) << lines[3];
  EXPECT_EQ(valueOf(lines[3], "K2 Internal Battery Voltage"), "13.000000");
  EXPECT_EQ(valueOf(lines[3], "K2 Disk Drive A Free Space Kb"), "5120.000000");
  EXPECT_EQ(valueOf(lines[3], "K2 Disk Drive B Free Space Kb"), "3145728.000000");
  // K2D's type 4 packet, in the other byte order, still gives a station, but with UsageLevel
  // alone.
  EXPECT_EQ(lines[5], "DP_MSG:accel1:QF-K2D:1:UsageLevel=4;");
  // Identity entries in the order of the file's RINGNAME and MODULENAME.
  EXPECT_LT(lines[0].find("\"EW Ring Name\"=\"LS_RING\""), lines[0].find("\"EW Module Name\""));
  // The configuration names RTPDADDR and NAQS keywords, yet the identity carries no Reftek
  // entries.
  EXPECT_FALSE(contains(lines[0], "Reftek")) << lines[0];

  // A request pushes the identity once.
  EXPECT_EQ(run.rig.pushRequest("status please"), 0);
  // The tail exits 0 once it has the seventh line.
  EXPECT_EQ(run.rig.tail.wait(60s), 0) << run.rig.read(run.rig.path("tail.err"));
  lines = run.rig.tailLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(isIdentityOf(lines[6], "accel1")) << lines[6];

  // The terminate flag ends the program with status 1 after the clean-up.
  run.terminate();
  EXPECT_EQ(run.rig.agent.wait(60s), 1) << run.rig.agentErr();
  // The ring's error message carries the exit status 1.
  EXPECT_TRUE(contains(run.rig.ringErrors(), " 1 exiting program\n")) << run.rig.ringErrors();

  const std::string prog = AgentRig::program("accelscout");
  const std::string dyn = run.rig.channel("DynamicEventChannel");
  const std::string stat = run.rig.channel("StaticEventChannel");
  const std::string req = run.rig.channel("StaticGetEventChannel");
  EXPECT_EQ(run.rig.agentOut(),
            "Starting Agent: Creating StationGroupEW Object \n"
            "ringscout: providing Dynamic IIOP from sg object  " + dyn + "\n"
            "ringscout: providing Static IIOP from sg object  " + stat + "\n"
            "ringscout: providing Static Get IIOP from sg object  " + req + "\n"
            "Resolving EC DynAgentEventService\n"
            "Resolving EC CaRequestEventService\n"
            "Resolving EC StatAgentEventService\n"
            "Resolved All 3 needed Event Channels\n"
            "Event Channel has appeared!\n"
            "Event Channel has appeared!\n"
            "Event Channel has appeared!\n"
            "Attached to all 3 needed Event Channels\n"
            "Get supplier admin\n"
            "Get SP push consumer\n");
  const std::string err = run.rig.agentErr();
  EXPECT_TRUE(contains(err, ": accelscout: Version 0.03 by Brackwood\n")) << err;
  EXPECT_TRUE(contains(err, ": PushAgent_Static_impl::sendInfo() got message: status please\n"));
  // Each of the three station pushes is logged once.
  EXPECT_EQ(occurrences(err, ": DP message='DP_MSG:accel1:"), 3u);
  // Unlike ringscout, whose profile sets logsIdentity, accelscout does not log its identity.
  EXPECT_FALSE(contains(err, "Id Message")) << "accelscout does not log its identity";
  EXPECT_TRUE(contains(err, ": Earthworm TERMINATE message received, exiting\n"));
  EXPECT_FALSE(contains(err, "Warning")) << "other programs' keywords pass silently";

  const std::string log = run.rig.earthwormLog();
  EXPECT_TRUE(contains(log, "accelscout: DEBUG sent hrtbt\n")) << log;
  EXPECT_TRUE(contains(log, "Earthworm TERMINATE message received, exiting\n")) << log;
}

TEST(AccelscoutRun, NothingIsPushedUntilAPacketAsksForIt) {
  AccelRun run;
  run.rig.startEventService();
  // Asks for two lines, though nothing should ever reach the tail in this test.
  run.rig.startTail(2, 60);
  run.put(statusBlock("K2A"));
  run.start({run.config()});
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(run.rig.agentErr(), "Starting DP thread"); }, 30s));
  // A pass and a heartbeat on an idle ring.
  EXPECT_TRUE(AgentRig::waitUntil(
      [&] { return occurrences(run.rig.earthwormLog(), "accelscout: DEBUG sent hrtbt\n") >= 2; },
      60s))
      << run.rig.earthwormLog();
  // Two heartbeats have passed with only a status packet in the ring, and a status packet alone
  // pushes nothing.
  EXPECT_TRUE(run.rig.tailLines().empty());

  // The identity push fails and is passed over; the failed station push then
  // ends the program with status 1 after the clean-up.
  run.rig.killEventService();
  run.put(headerBlock("K2B"));
  EXPECT_EQ(run.rig.agent.wait(60s), 1) << run.rig.agentErr();
  // Exactly one "exiting program" shows that the clean-up ran once.
  EXPECT_EQ(occurrences(run.rig.ringErrors(), "exiting program"), 1u);
}
