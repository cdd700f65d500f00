// The agents against an event channel of this test's own: failures while
// the agent wires itself to the channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentRig.h"
#include "FakeEventChannel.h"

using namespace std::chrono_literals;

namespace {

// All three channel keywords name the fake channel; the agents listen on
// 127.0.0.1 only.
std::string channelLines(const FakeEventChannel& channel) {
  std::string lines;
  for (const char* k : {"DynamicEventChannel", "StaticEventChannel", "StaticGetEventChannel"})
    lines += std::string(k) + " " + channel.reference() + "\n";
  return lines;
}
const std::vector<std::string> kLocalOnly = {"-ORBendPoint", "giop:tcp:127.0.0.1:"};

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
    std::vector<std::string> args = {
        rig.writeConfig(channelLines(channel) + "LOGGINGLEVEL 1\n", /*channels=*/false)};
    args.insert(args.end(), kLocalOnly.begin(), kLocalOnly.end());
    rig.startAgent(args);
    ASSERT_EQ(rig.agent.wait(30s), 1) << rig.agentErr();
    const std::string err = rig.agentErr();
    const size_t cleanup = err.find("exiting program");
    const size_t report = err.find(c.report);
    ASSERT_NE(cleanup, std::string::npos) << err;
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_LT(cleanup, report) << err;
    EXPECT_NE(rig.ringErrors().find("exiting program"), std::string::npos);
  }
}
