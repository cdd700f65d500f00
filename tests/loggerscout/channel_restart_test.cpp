// Each of the four agents while its event service is killed and then started
// again on its old state (same folder and port). A push made while the
// service is away fails; a failed identity push is printed and passed over,
// so the agent goes on without an exit report and its messages arrive again
// once the service is back. The first push after the restart goes over the
// connection the dead service left and fails there; the agent tries it once
// more on a fresh connection, so nothing is lost or printed.
#include <gtest/gtest.h>
#include <signal.h>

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

// True once process pid is stopped by a signal: its threads run no more.
bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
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

// Feeds an agent, when it is fed, until done; each feed has `step` to show.
struct Feeder {
  AgentRig& rig;
  Feed feed;
  std::chrono::milliseconds step;
  int fed = 0;

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return AgentRig::waitUntil(
        [&] {
          if (done()) return true;
          if (feed) {
            std::vector<std::string> argv{AgentRig::program("ewring")};
            for (const std::string& a : feed(rig, fed++)) argv.push_back(a);
            ChildProcess ewring;
            ewring.start(argv, rig.path("ewring.out"), rig.path("ewring.err"), rig.env());
            ewring.wait(10s);
          }
          return AgentRig::waitUntil(done, step);
        },
        limit);
  }
};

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

  Feeder feeder{rig, c.feed, 500ms};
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
  ASSERT_TRUE(feeder.until([&] { return tailShows(1); }, 60s)) << rig.agentErr();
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
  feeder.until([&] { return tailShows(1) || !rig.agent.running(); }, 90s);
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

// The service killed and started again while no push is under way, so the
// first push after it goes over the connection the dead service left: the
// agent tries it once more and goes on, and no message is lost.
enum class Phase {
  Sleeping,  // between two turns (POLLINTERVAL)
  Pass,      // in a turn's pass, its identity pushed, its stations not yet
  Waiting,   // waiting on its ring for what it reports
  Request,   // waiting on its ring; the first push after is a request's
};

struct WarmCase {
  const char* program;
  Phase phase;
  std::string config;
  std::vector<AgentRig::Unit> units;  // loggerscout's
  Feed feed;                          // what makes it report a station
};

std::string warmCaseName(const ::testing::TestParamInfo<WarmCase>& info);
void PrintTo(const WarmCase& c, std::ostream* os) {
  *os << warmCaseName(::testing::TestParamInfo<WarmCase>(c, 0));
}

// Lines of a polling loop's debug log that tell where the loop stands.
struct LoopMarks {
  size_t cycles, pushes, sleeps;
  bool operator==(const LoopMarks& o) const {
    return cycles == o.cycles && pushes == o.pushes && sleeps == o.sleeps;
  }
};

LoopMarks loopMarks(const std::string& err) {
  return {occurrences(err, "PushAgent_Dynamic_impl::run() Cycle "),
          occurrences(err, "DP message='"), occurrences(err, "Sleeping in between gatherDP()")};
}

class WarmRestart : public ::testing::TestWithParam<WarmCase> {};

TEST_P(WarmRestart, FirstPushAfterTheRestartArrives) {
  const WarmCase& c = GetParam();
  AgentRig rig;
  rig.startEventService();
  rig.startSimulator(c.units);
  Feeder feeder{rig, c.feed, 1s};
  size_t ids = 0, stations = 0;
  auto seen = [&] {
    ids = stations = 0;
    for (const std::string& l : rig.tailLines()) {
      ids += isIdentityOf(l, "lstest");
      stations += !stationOf(l).empty();
    }
    return true;
  };
  auto marks = [&] { return loopMarks(rig.agentErr()); };

  rig.startTail(1000, 240);
  rig.agent.start({AgentRig::program(c.program), rig.writeConfig(c.config)},
                  rig.path("agent.out"), rig.path("agent.err"), rig.env());
  // A station has been pushed, and the agent is in the phase.
  auto inPhase = [&] {
    seen();
    const LoopMarks m = marks();
    if (ids == 0 || stations == 0) return false;
    if (c.phase == Phase::Sleeping) return m.sleeps >= 1 && m.sleeps == m.cycles;
    if (c.phase == Phase::Pass)
      return m.sleeps >= 1 && m.cycles == m.sleeps + 1 && ids >= m.cycles;
    return true;
  };
  // Fed only until its first station is out: ringscout's pass ends on the
  // first data after POLLDURATION, so a later feed could end the pass it
  // should stay in.
  ASSERT_TRUE(feeder.until([&] { return seen() && ids > 0 && stations > 0; }, 90s))
      << rig.agentErr();
  // A phase that the clock ends (a sleep, a pass over silent units) could
  // end while the service is away on a busy host, so the agent is held
  // still there (SIGSTOP) until the service is back. It is looked at again
  // once stopped, as it may have left the phase just before; then it goes
  // on and is held at its next chance. The other phases end only on data.
  const bool timed = c.phase == Phase::Sleeping || (c.phase == Phase::Pass && !c.feed);
  bool held = false;
  for (int chance = 0; chance < 20 && !held; ++chance) {
    ASSERT_TRUE(AgentRig::waitUntil(inPhase, 90s)) << rig.agentErr();
    if (!timed) break;
    rig.agent.kill(SIGSTOP);
    ASSERT_TRUE(AgentRig::waitUntil([&] { return isStopped(rig.agent.pid()); }, 30s));
    held = inPhase();
    if (!held) rig.agent.kill(SIGCONT);
  }
  ASSERT_TRUE(held || !timed) << "the agent never stood still in the phase\n" << rig.agentErr();

  const LoopMarks before = marks();
  rig.tail.stop();
  rig.killEventService();
  rig.restartEventService();
  rig.startTail(1000, 240);
  // Nothing was pushed while the service was away or the tail not there.
  ASSERT_TRUE(marks() == before) << rig.agentErr();
  ASSERT_EQ(exceptionLines(rig.agentErr()), 0u) << rig.agentErr();
  if (held) rig.agent.kill(SIGCONT);

  switch (c.phase) {
    case Phase::Sleeping:
    case Phase::Pass:
      // The turn under way ends, its pushes made.
      feeder.until([&] { return marks().sleeps > before.sleeps || !rig.agent.running(); }, 90s);
      break;
    case Phase::Waiting:
      feeder.until([&] { return seen() && ids > 0 && stations > 0; }, 30s);
      break;
    case Phase::Request:
      ASSERT_EQ(rig.pushRequest("who are you"), 0);
      AgentRig::waitUntil([&] { return seen() && ids > 0; }, 30s);
      break;
  }
  // What was pushed arrives; a pass ends with the stations, and the
  // identity comes with the next turn.
  const size_t wantIds = c.phase != Phase::Pass, wantStations = c.phase != Phase::Request;
  EXPECT_TRUE(AgentRig::waitUntil(
      [&] { return seen() && ids >= wantIds && stations >= wantStations; }, 10s))
      << ids << " identities, " << stations << " stations\n" << rig.agentErr();
  ASSERT_TRUE(rig.agent.running()) << rig.agentErr();
  EXPECT_EQ(exceptionLines(rig.agentErr()), 0u) << rig.agentErr();
  EXPECT_EQ(occurrences(rig.ringErrors(), "exiting program"), 0u);
}

std::string warmCaseName(const ::testing::TestParamInfo<WarmCase>& info) {
  static const char* const phases[] = {"Sleeping", "Pass", "Waiting", "Request"};
  return std::string(info.param.program) + "_" + phases[static_cast<int>(info.param.phase)];
}

const std::vector<AgentRig::Unit> kSilentUnits = {{"9B00", "QF01", "answers=none"},
                                                  {"9B01", "QF02", "answers=none"}};

INSTANTIATE_TEST_SUITE_P(
    FourAgents, WarmRestart,
    ::testing::Values(
        // The first push after is the next turn's identity.
        WarmCase{"loggerscout", Phase::Sleeping, "POLLINTERVAL 10\n", {{"9A3C", "QF01", ""}},
                 nullptr},
        // Each silent unit holds the pass five seconds or more; the first
        // push after is a station's.
        WarmCase{"loggerscout", Phase::Pass, "", kSilentUnits, nullptr},
        WarmCase{"accelscout", Phase::Waiting, "POLLDURATION 2\n", {}, k2Packet},
        WarmCase{"accelscout", Phase::Request, "POLLDURATION 2\n", {}, k2Packet},
        WarmCase{"voidscout", Phase::Waiting, "POLLDURATION 2\n", {}, gappyTrace},
        WarmCase{"ringscout", Phase::Sleeping, "POLLDURATION 1\nPOLLINTERVAL 10\n", {},
                 recentTrace},
        // Its pass ends on the first data after POLLDURATION, so unfed it
        // stays in the pass.
        WarmCase{"ringscout", Phase::Pass, "POLLDURATION 1\n", {}, recentTrace}),
    warmCaseName);

}  // namespace
