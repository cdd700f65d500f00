// loggerscout end to end: real omniEvents, a private ring, the RTPD
// simulator, the agent and a tail on the dynamic channel.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"
#include "StationMap.h"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The exception printer's lines for a channel service that went away.
size_t exceptionLines(const std::string& err) {
  return occurrences(err, "system exception TRANSIENT") + occurrences(err, "system exception COMM_FAILURE");
}

}  // namespace

// ---------------------------------------------------------------- usage

TEST(LoggerscoutUsage, WithoutConfigurationPathPrintsUsageAndEnds) {
  AgentRig rig;
  const std::string prog = AgentRig::program("loggerscout");
  const std::string orbConf = std::string(QF_SOURCE_DIR) + "/config/orb.conf";
  const std::string usage = prog + " Please provide loggerscout.d filename  on command line\n" +
                            prog + " Version 0.08\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // whole standard error stream, or a part of it when partial
    bool partial;
  } cases[] = {
      {{}, usage, false},
      {{"-ORBconfig", orbConf}, usage, false},
      {{"-ORBconfig"}, "-ORBconfig", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args.back());
    rig.startAgent(c.args);
    EXPECT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
    if (c.partial)
      EXPECT_TRUE(contains(rig.agentErr(), c.err)) << rig.agentErr();
    else
      EXPECT_EQ(rig.agentErr(), c.err);
    EXPECT_EQ(rig.agentOut(), "");
  }
  EXPECT_TRUE(rig.ringMessages().empty());
}

// The option and its file go before the configuration path is looked for:
// the path after them is read (its channels are missing, so start-up ends
// at the first resolve), not "-ORBconfig".
TEST(LoggerscoutUsage, ConfigOptionBeforeThePathIsTakenOut) {
  AgentRig rig;
  rig.startSimulator({{"9A3C", "QF01", ""}});
  const std::string orbConf = std::string(QF_SOURCE_DIR) + "/config/orb.conf";
  rig.startAgent({"-ORBconfig", orbConf, rig.writeConfig("", /*channels=*/false)});
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  const std::string err = rig.agentErr();
  EXPECT_TRUE(contains(
      err, AgentRig::program("loggerscout") + ": can't resolve `DynAgentEventService', check orb.config file!\n"))
      << err;
  EXPECT_FALSE(contains(err, "Could not open init file")) << err;
}

// ---------------------------------------------------------------- start-up failures

TEST(LoggerscoutStartup, UnresolvableServiceIsNamedAndEndsWithStatusOne) {
  const std::string prog = AgentRig::program("loggerscout");
  struct Case {
    const char* name;
    std::string channels;  // channel lines of the configuration
    std::string line;      // the one line myResolve writes
  } cases[] = {
      {"unknown", "", prog + ": can't resolve `DynAgentEventService', check orb.config file!\n"},
      {"nil", "DynamicEventChannel IOR:00000000000000010000000000000000\n",
       prog + ": `DynAgentEventService' is a nil object reference\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.startSimulator({{"9A3C", "QF01", ""}});
    rig.startAgent({rig.writeConfig(c.channels, /*channels=*/false)});
    ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
    const std::string err = rig.agentErr();
    EXPECT_TRUE(contains(err, c.line)) << err;
    EXPECT_FALSE(contains(err, "CaRequestEventService")) << "only the first service is tried";
    EXPECT_FALSE(contains(rig.ringErrors(), "exiting program"));
  }
}

TEST(LoggerscoutStartup, ObjectThatIsNoEventChannelEndsWithoutCleanup) {
  AgentRig rig;
  rig.startEventService();
  rig.startSimulator({{"9A3C", "QF01", ""}});
  const std::string config = rig.writeConfig(
      "DynamicEventChannel " + rig.channel("DynamicEventChannel") + "\nStaticEventChannel " +
          rig.factory() + "\nStaticGetEventChannel " + rig.channel("StaticGetEventChannel") + "\n",
      /*channels=*/false);
  rig.startAgent({config});
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  EXPECT_TRUE(contains(rig.agentErr(),
                       "\n: object passed to WaitForEventChannel() is not an EventChannel object \n"))
      << rig.agentErr();
  EXPECT_FALSE(contains(rig.ringErrors(), "exiting program"));
}

TEST(LoggerscoutStartup, WaitsSilentlyForTheEventServiceThenCarriesOn) {
  AgentRig rig;
  rig.startEventService();
  rig.killEventService();  // its channels come back with the restart
  rig.startSimulator({{"9A3C", "QF01", ""}});
  rig.startAgent({rig.writeConfig("DEBUGLEVEL 2\n")});
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(rig.agentErr(), "loggerscout: Version 0.08 by Brackwood"); }, 20s));
  std::this_thread::sleep_for(2500ms);  // at least one more attempt
  ASSERT_TRUE(rig.agent.running());
  // Nothing is written while waiting: the version line is still the last.
  const std::string waiting = rig.agentErr();
  EXPECT_EQ(waiting.substr(waiting.find("Version 0.08 by Brackwood")),
            "Version 0.08 by Brackwood\n");

  rig.restartEventService();
  // The agent may push its first turn before the tail is there; every
  // turn begins with the identity.
  rig.startTail(1000, 120);
  EXPECT_TRUE(AgentRig::waitUntil(
      [&] {
        for (const std::string& line : rig.tailLines())
          if (isIdentityOf(line, "lstest")) return true;
        return false;
      },
      60s))
      << rig.agentErr();
  EXPECT_TRUE(rig.agent.running());
}

// ---------------------------------------------------------------- a normal run

TEST(LoggerscoutRun, PushesIdentityThenEveryStationInMapOrder) {
  AgentRig rig;
  rig.startEventService();
  // Healthy, silent and an odd GPS (southern, blank mode, no lock).
  const std::vector<AgentRig::Unit> units = {
      {"9A3C", "QF01", "volts=12.6 temp=21.5 disk1=2048/512/1536 cpu=2.9.1"},
      {"9A3D", "QF02", "answers=none"},
      {"9A3E", "ZZ9", "lat=S12:30.0 mode=_ lock=_ sats=0 volts=11.9"},
  };
  rig.startSimulator(units);
  const size_t turn = 1 + units.size();
  rig.startTail(static_cast<int>(2 * turn), 60);
  rig.startAgent({rig.writeConfig("DEBUGLEVEL 2\nUSAGELEVEL 4\n")});
  ASSERT_EQ(rig.tail.wait(70s), 0) << rig.agentErr();

  // The station map's order, from the keys the pass makes in unit order.
  StationMap map;
  int dummy[3];
  for (size_t i = 0; i < units.size(); ++i)
    map.insert(("QF-" + units[i].site).c_str(),
               reinterpret_cast<StationDynamic_skel*>(&dummy[i]));
  std::vector<std::string> order;
  map.startIteration();
  for (const char* key; map.next(&key);) order.push_back(key);

  const std::vector<std::string> lines = rig.tailLines();
  ASSERT_EQ(lines.size(), 2 * turn);
  for (size_t t = 0; t < 2; ++t) {
    EXPECT_TRUE(isIdentityOf(lines[t * turn], "lstest")) << lines[t * turn];
    for (size_t i = 0; i < units.size(); ++i)
      EXPECT_EQ(stationOf(lines[t * turn + 1 + i]), order[i]) << lines[t * turn + 1 + i];
  }

  auto messageOf = [&](const std::string& site) {
    for (size_t i = 1; i < turn; ++i)
      if (stationOf(lines[i]) == "QF-" + site) return lines[i];
    return std::string();
  };
  struct Expect {
    const char* site;
    const char* key;
    const char* value;
  } expects[] = {
      {"QF01", "Reftek Unit Number", "9A3C"},
      {"QF01", "Reftek Unavailable", "0"},
      {"QF01", "Reftek Input Volts", "12.600000"},
      {"QF01", "Reftek Temperature Celsius", "21.500000"},
      {"QF01", "Reftek Disk 1 Megs Total", "2048"},
      {"QF01", "Reftek Disk 1 Megs Used", "512"},
      {"QF01", "Reftek GPS Mode", "A"},
      {"QF01", "UsageLevel", "4"},
      {"QF02", "Reftek Unavailable", "1"},
      {"QF02", "Reftek, Secs Since Last Available", "0"},
      {"QF02", "Reftek Input Volts", ""},
      {"ZZ9", "Reftek GPS Mode", "D"},
      {"ZZ9", "Reftek GPS Satellites Used", "0"},
      {"ZZ9", "Reftek Input Volts", "11.900000"},
  };
  for (const Expect& e : expects)
    EXPECT_EQ(valueOf(messageOf(e.site), e.key), e.value) << e.site << " " << e.key;
  EXPECT_EQ(valueOf(messageOf("ZZ9"), "Reftek GPS Latitude").substr(0, 1), "-");
  EXPECT_EQ(valueOf(messageOf("QF01"), "Reftek CPU Version").substr(0, 5), "2.9.1");

  // Loop lines of the first turn, and the start-up lines in order.
  const std::string err = rig.agentErr();
  const char* startup[] = {"loggerscout: Version 0.08 by Brackwood",
                           "CA Dyn Push Agent has been created!",
                           "CA Dyn Push Agent has been connected!",
                           "CA Stat Push Agent has been created!",
                           "CA Stat Push Agent has been connected!",
                           "Starting SP threads",
                           "Starting DP thread",
                           "PushAgent_Dynamic_impl::run() Cycle 0",
                           "PushAgent_Dynamic_impl::run() Id Message: ID_MSG:",
                           "DP message='DP_MSG:lstest:",
                           "Sleeping in between gatherDP() for 1 secs",
                           "PushAgent_Dynamic_impl::run() Cycle 1"};
  size_t at = 0;
  for (const char* line : startup) {
    const size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    at = found;
  }

  unsigned heartbeats = 0;
  for (const auto& m : rig.ringMessages())
    if (m.type == rig.ringType("TYPE_HEARTBEAT") && m.module == 60) ++heartbeats;
  EXPECT_GE(heartbeats, 2u) << "one when built, one per pass";
}

// ---------------------------------------------------------------- requests

TEST(LoggerscoutRequests, EachStringRequestPushesOneIdentity) {
  AgentRig rig;
  rig.startEventService();
  rig.startSimulator({{"9A3C", "QF01", ""}});
  rig.startTail(100, 90);
  rig.startAgent({rig.writeConfig("POLLINTERVAL 3600\n")});
  // The first turn: identity and the one station, then a long sleep.
  ASSERT_TRUE(AgentRig::waitUntil([&] { return rig.tailLines().size() == 2; }, 30s))
      << rig.agentErr();
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(rig.agentErr(), "Sleeping in between gatherDP()"); }, 10s));

  const std::string longText(2000, 'x');
  struct Case {
    std::string text;
    bool asLong;
    std::string logged;  // what follows "got message: " on the debug line
  } cases[] = {
      {"send your identity", false, "send your identity"},
      {"", false, ""},
      {longText, false, std::string(976, 'x')},
      // Its own line ends and escape codes stay inside the one line.
      {"one\nT: two\x1b[2J", false, "one\\nT: two\\x1b[2J"},
      {"42", true, ""},
  };
  size_t pushed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asLong ? "a long" : c.text.substr(0, 20));
    const size_t before = occurrences(rig.agentErr(), "sendInfo() got message: ");
    ASSERT_EQ(rig.pushRequest(c.text, c.asLong), 0);
    if (c.asLong) {
      ASSERT_TRUE(AgentRig::waitUntil(
          [&] {
            return contains(rig.agentErr(),
                            "PROTOCOL ERROR: SP CONSUMER received a non string message!\n");
          },
          10s));
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(rig.tailLines().size(), pushed) << "nothing pushed";
      EXPECT_EQ(occurrences(rig.agentErr(), "sendInfo() got message: "), before);
      continue;
    }
    ++pushed;
    ASSERT_TRUE(AgentRig::waitUntil([&] { return rig.tailLines().size() == pushed; }, 10s));
    EXPECT_TRUE(isIdentityOf(rig.tailLines().back(), "lstest"));
    const std::string err = rig.agentErr();
    EXPECT_TRUE(contains(err, "PushAgent_Static_impl::sendInfo() got message: " + c.logged + "\n"))
        << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    EXPECT_EQ(occurrences(err, "sendInfo() got message: "), before + 1);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.tailLines().size(), pushed) << "one identity per request";
  EXPECT_TRUE(rig.agent.running());
}

// ---------------------------------------------------------------- failure while running

TEST(LoggerscoutRun, EventServiceKilledEndsTheAgentWithStatusOne) {
  AgentRig rig;
  rig.startEventService();
  rig.startSimulator({{"9A3C", "QF01", ""}});
  rig.startTail(2, 30);
  rig.startAgent({rig.writeConfig()});
  ASSERT_EQ(rig.tail.wait(40s), 0) << rig.agentErr();
  rig.killEventService();
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  EXPECT_GE(exceptionLines(rig.agentErr()), 1u) << rig.agentErr();
  // Only the failed station push ends the program and reports the exit.
  EXPECT_EQ(occurrences(rig.ringErrors(), "exiting program"), 1u);
}

TEST(LoggerscoutRun, FailedIdentityPushesGoOnWithoutAnExitReport) {
  AgentRig rig;
  rig.startEventService();
  rig.startSimulator({});  // no station: each turn pushes only the identity
  rig.startTail(2, 30);
  rig.startAgent({rig.writeConfig()});
  ASSERT_EQ(rig.tail.wait(40s), 0) << rig.agentErr();
  rig.killEventService();
  // Every turn's identity push fails and is printed; the program goes on.
  ASSERT_TRUE(AgentRig::waitUntil([&] { return exceptionLines(rig.agentErr()) >= 2; }, 20s))
      << rig.agentErr();
  EXPECT_TRUE(rig.agent.running());
  EXPECT_EQ(occurrences(rig.ringErrors(), "exiting program"), 0u);
  EXPECT_FALSE(contains(rig.earthwormLog() + rig.agentErr(), "loggerscout: exiting"));
}
