// The agents against an event channel of this test's own: failures while
// the agent wires itself to the channels, and the address its request
// consumer publishes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"
#include "FakeEventChannel.h"
#include "ListeningOn.h"

using namespace std::chrono_literals;

namespace {

// All three channel keywords name the fake channel.
std::string channelLines(const FakeEventChannel& channel) {
  std::string lines;
  for (const char* k : {"DynamicEventChannel", "StaticEventChannel", "StaticGetEventChannel"})
    lines += std::string(k) + " " + channel.reference() + "\n";
  return lines;
}

// loggerscout with one unit on the fake channel.
void startOn(AgentRig& rig, const FakeEventChannel& channel) {
  rig.startSimulator({{"9A3C", "QF01", ""}});
  rig.startAgent({rig.writeConfig(channelLines(channel), /*channels=*/false)});
}

}  // namespace

// Every failure from the suppliers' connection on: the clean-up puts
// "exiting program" into the ring (its Earthworm log line is echoed on the
// standard error stream) before the failure is reported; status 1.
TEST(LoggerscoutWiring, FailuresRunTheCleanUpBeforeTheReport) {
  using Cue = FakeEventChannel::Cue;
  struct Case {
    const char* what;
    Cue cue;
    const char* report;
  } cases[] = {
      {"system exception while connecting", Cue::RaiseOnConnect,
       "system exception NO_RESOURCES"},
      {"nil supplier administration", Cue::NilSupplierAdmin, "is a nil object reference"},
      {"nil proxy push consumer", Cue::NilProxyPushConsumer, "is a nil object reference"},
      {"nil proxy push supplier", Cue::NilProxyPushSupplier, "is a nil object reference"},
      {"Disconnected from a push", Cue::DisconnectedOnPush,
       "user exception Disconnected (IDL:omg.org/CosEventComm/Disconnected:1.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEventChannel channel(c.cue);
    AgentRig rig;
    rig.startSimulator({{"9A3C", "QF01", ""}});
    rig.startAgent(
        {rig.writeConfig(channelLines(channel) + "LOGGINGLEVEL 1\n", /*channels=*/false)});
    ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
    const std::string err = rig.agentErr();
    const size_t cleanup = err.find("exiting program");
    const size_t report = err.find(c.report);
    ASSERT_NE(cleanup, std::string::npos) << err;
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_LT(cleanup, report) << err;
    EXPECT_NE(rig.ringErrors().find("exiting program"), std::string::npos);
  }
}

// A push that fails on its connection (COMM_FAILURE) is tried once more,
// and only once: a channel that takes the second try loses nothing, and one
// that keeps failing fails the push as before. A service that refuses the
// connection (TRANSIENT) gets exactly one try per push.
TEST(AgentWiring, FailedPushIsTriedOnceMore) {
  using Cue = FakeEventChannel::Cue;
  {
    SCOPED_TRACE("the first push fails, its second try passes");
    FakeEventChannel channel(Cue::CommFailureOnFirstPush);
    AgentRig rig;
    startOn(rig, channel);
    // The identity twice, then the station.
    ASSERT_TRUE(AgentRig::waitUntil([&] { return channel.pushes() >= 3; }, 30s)) << rig.agentErr();
    EXPECT_TRUE(rig.agent.running());
    EXPECT_EQ(occurrences(rig.agentErr(), "COMM_FAILURE"), 0u) << rig.agentErr();
    rig.agent.stop();
  }
  struct Case {
    const char* what;
    Cue cue;
    const char* report;
    int pushes;  // the identity's and the station's, each with its tries
  } cases[] = {
      {"every push fails on its connection", Cue::CommFailureOnPush,
       "system exception COMM_FAILURE", 4},
      {"every push is refused", Cue::TransientOnPush, "system exception TRANSIENT", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEventChannel channel(c.cue);
    AgentRig rig;
    startOn(rig, channel);
    // The identity's failure is passed over, the station's ends the program.
    ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
    EXPECT_EQ(channel.pushes(), c.pushes);
    EXPECT_EQ(occurrences(rig.agentErr(), c.report), 2u) << rig.agentErr();
    EXPECT_EQ(occurrences(rig.ringErrors(), "exiting program"), 1u);
  }
}

// USENUMERICIPS chooses the address the request consumer publishes in
// loggerscout, accelscout and voidscout, over what the ORB's configuration
// file says; ringscout leaves the file's choice standing.
TEST(AgentWiring, UseNumericIPsChoosesThePublishedAddress) {
  struct Case {
    const char* program;
    const char* numeric;
    bool fileSaysName;  // an ORB configuration file with ooc.boa.numeric=false
    bool published;     // 127.0.0.1 rather than a host name
  } cases[] = {
      {"loggerscout", "USENUMERICIPS 1\n", true, true},
      {"loggerscout", "USENUMERICIPS 0\n", false, false},
      {"accelscout", "USENUMERICIPS 0\n", false, false},
      {"voidscout", "USENUMERICIPS 0\n", false, false},
      {"ringscout", "USENUMERICIPS 1\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.numeric);
    FakeEventChannel channel(FakeEventChannel::Cue::None);
    AgentRig rig;
    rig.startSimulator({{"9A3C", "QF01", ""}});
    std::vector<std::string> argv = {AgentRig::program(c.program)};
    if (c.fileSaysName) {
      const std::string orbConf = rig.path("orb.conf");
      std::ofstream(orbConf) << "ooc.boa.numeric=false\n";
      argv.insert(argv.end(), {"-ORBconfig", orbConf});
    }
    argv.push_back(rig.writeConfig(channelLines(channel) + c.numeric, /*channels=*/false));
    rig.agent.start(argv, rig.path("agent.out"), rig.path("agent.err"), rig.env());
    ASSERT_TRUE(AgentRig::waitUntil([&] { return !channel.requestConsumer().empty(); }, 30s))
        << rig.agentErr();
    const std::string host = FakeEventChannel::hostOf(channel.requestConsumer());
    ASSERT_FALSE(host.empty()) << channel.requestConsumer();
    EXPECT_EQ(host == "127.0.0.1", c.published) << host;
    rig.agent.stop();
  }
}

// The rig's agents serve their request consumer on 127.0.0.1 alone: on a
// host whose only interface is loopback omniORB would otherwise warn, and
// the agents' warnings are what the tests look for.
TEST(AgentWiring, RigAgentsListenOnLoopbackOnly) {
  for (const char* program : {"loggerscout", "accelscout", "voidscout", "ringscout"}) {
    SCOPED_TRACE(program);
    FakeEventChannel channel(FakeEventChannel::Cue::None);
    AgentRig rig;
    rig.startSimulator({{"9A3C", "QF01", ""}});
    rig.agent.start({AgentRig::program(program),
                     rig.writeConfig(channelLines(channel), /*channels=*/false)},
                    rig.path("agent.out"), rig.path("agent.err"), rig.env());
    ASSERT_TRUE(AgentRig::waitUntil([&] { return !channel.requestConsumer().empty(); }, 30s))
        << rig.agentErr();
    const std::set<std::string> local = listeningOn(rig.agent.pid());
    EXPECT_FALSE(local.empty());
    for (const std::string& l : local) EXPECT_EQ(l.rfind("127.0.0.1:", 0), 0u) << l;
    rig.agent.stop();
  }
}
