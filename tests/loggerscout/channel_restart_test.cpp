// Each of the four agents while its event service is killed and then started
// again on its old state (same folder and port). A push fails for certain
// only while the service is away: after the restart omniORB mostly connects
// anew even for the first push on the old connection. A failed identity
// push is printed and passed over, so the agent goes on without an exit
// report and its messages arrive again once the service is back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"
#include "K2PacketBuilder.h"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

size_t exceptionLines(const std::string& err) {
  return occurrences(err, "system exception TRANSIENT") +
         occurrences(err, "system exception COMM_FAILURE");
}

// ewring arguments that make the agent push its identity and a station; the
// count tells how many feeds came before.
using Feed = std::vector<std::string> (*)(AgentRig& rig, int count);

std::vector<std::string> k2Packet(AgentRig& rig, int) {
  const std::string file = rig.path("k2.bin");
  const K2PacketBuilder packet(3, "QF", "K2A");
  std::ofstream(file, std::ios::binary)
      .write(packet.data(), static_cast<std::streamsize>(packet.size()));
  return {"put", "LS_RING", "--type", "TYPE_K2INFO_PACKET", "--module", "MOD_LOGGERSCOUT",
          "--file", file};
}

// One-second packets ten seconds apart: from the second on, each is a gap.
std::vector<std::string> gappyTrace(AgentRig&, int count) {
  const double start = 1000000000.0 + 10 * count;
  return {"put-trace", "LS_RING", "--net", "QF", "--sta", "GAP", "--chan", "BHZ",
          "--start", std::to_string(start), "--end", std::to_string(start + 1), "--rate", "2",
          "--module", "MOD_LOGGERSCOUT"};
}

std::vector<std::string> recentTrace(AgentRig&, int) {
  return {"put-trace", "LS_RING", "--net", "QF", "--sta", "RS01", "--chan", "BHZ",
          "--start", "now-6", "--end", "now-5", "--rate", "100", "--module", "MOD_LOGGERSCOUT"};
}

struct Case {
  const char* program;
  std::string config;  // lines after the rig's own
  Feed feed;           // none: the agent pushes on its own
  // Identity messages to see before the service goes; a fed agent then
  // waits on its ring and pushes nothing by itself.
  size_t identities;
  // The push that fails while the service is away is a request's (the
  // request channel lives on a service of its own), not a loop turn's.
  bool byRequest;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

class ChannelRestart : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelRestart, FailedIdentityPushIsPassedOverAndMessagesArriveAgain) {
  const Case& c = GetParam();
  // Built first: the rigs' rings share a key, and the later rig's ring is
  // the one the agent attaches to.
  std::optional<AgentRig> requests;
  if (c.byRequest) requests.emplace();
  AgentRig rig;
  rig.startEventService();
  std::string channels;
  if (c.byRequest) {
    requests->startEventService();
    channels = "DynamicEventChannel " + rig.channel("DynamicEventChannel") +
               "\nStaticEventChannel " + rig.channel("StaticEventChannel") +
               "\nStaticGetEventChannel " + requests->channel("StaticGetEventChannel") + "\n";
  }
  if (!c.feed) rig.startSimulator({});  // no unit: each turn pushes the identity alone

  int fed = 0;
  // Feeds the agent, when it is fed, until done; each feed has half a
  // second to show.
  auto feedUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return AgentRig::waitUntil(
        [&] {
          if (done()) return true;
          if (c.feed) {
            std::vector<std::string> argv{AgentRig::program("ewring")};
            for (const std::string& a : c.feed(rig, fed++)) argv.push_back(a);
            ChildProcess ewring;
            ewring.start(argv, rig.path("ewring.out"), rig.path("ewring.err"), rig.env());
            ewring.wait(10s);
          }
          return AgentRig::waitUntil(done, 500ms);
        },
        limit);
  };
  auto tailShows = [&](size_t identities) {
    size_t ids = 0, stations = 0;
    for (const std::string& l : rig.tailLines()) {
      ids += isIdentityOf(l, "lstest");
      stations += !stationOf(l).empty();
    }
    return ids >= identities && (stations > 0 || !c.feed);
  };

  rig.startTail(1000, 180);
  rig.agent.start({AgentRig::program(c.program), rig.writeConfig(c.config + channels, !c.byRequest)},
                  rig.path("agent.out"), rig.path("agent.err"), rig.env());
  ASSERT_TRUE(feedUntil([&] { return tailShows(1); }, 60s)) << rig.agentErr();
  ASSERT_TRUE(AgentRig::waitUntil([&] { return tailShows(c.identities); }, 30s))
      << rig.agentErr();

  rig.tail.stop();
  rig.killEventService();
  if (c.byRequest) {
    ASSERT_EQ(requests->pushRequest("who are you"), 0);
  }
  ASSERT_TRUE(AgentRig::waitUntil([&] { return exceptionLines(rig.agentErr()) >= 1; }, 30s))
      << rig.agentErr();
  EXPECT_TRUE(rig.agent.running());

  rig.restartEventService();
  rig.startTail(1000, 180);
  feedUntil([&] { return tailShows(1) || !rig.agent.running(); }, 90s);
  ASSERT_TRUE(rig.agent.running()) << rig.agentErr();
  EXPECT_TRUE(tailShows(1)) << rig.agentErr();
  EXPECT_EQ(occurrences(rig.ringErrors(), "exiting program"), 0u);
  // The Earthworm log's exit line (echoed on the standard error stream).
  EXPECT_FALSE(contains(rig.earthwormLog() + rig.agentErr(), std::string(c.program) + ": exiting"));
}

INSTANTIATE_TEST_SUITE_P(
    FourAgents, ChannelRestart,
    ::testing::Values(
        // Its turns' identity pushes fail while the service is away.
        Case{"loggerscout", "", nullptr, 1, false},
        // Each packet or gap pushes the identity and its station; between
        // them the agent waits on its ring.
        Case{"accelscout", "POLLDURATION 2\n", k2Packet, 1, true},
        Case{"voidscout", "POLLDURATION 2\n", gappyTrace, 1, true},
        // The second turn's pass waits on the quiet ring.
        Case{"ringscout", "POLLDURATION 1\n", recentTrace, 2, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.program); });

}  // namespace
