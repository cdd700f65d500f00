// ringscout end to end: real omniEvents, a private ring fed by ewring, the
// agent and a tail on the dynamic channel.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AgentMessages.h"
#include "AgentRig.h"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}



// Puts a trace message of QF-RS01 BHZ (ended a second ago) into the rig's
// ring through ewring every 300 ms while it lives.
class Feeder {
public:
  explicit Feeder(AgentRig& rig) : thread_([this, &rig] {
      while (!stop_) {
        ChildProcess p;
        p.start({AgentRig::program("ewring"), "put-trace", "LS_RING", "--net", "QF", "--sta",
                 "RS01", "--chan", "BHZ", "--start", "now-6", "--end", "now-5", "--rate", "100",
                 "--module", "MOD_LOGGERSCOUT"},
                rig.path("feed.out"), rig.path("feed.err"), rig.env());
        p.wait(10s);
        std::this_thread::sleep_for(300ms);
      }
    }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<AgentRig::RingMessage> errorsAndBeats(AgentRig& rig) {
  std::vector<AgentRig::RingMessage> out;
  for (const auto& m : rig.ringMessages())
    if (m.type == rig.ringType("TYPE_ERROR") || m.type == rig.ringType("TYPE_HEARTBEAT"))
      out.push_back(m);
  return out;
}

// A put that failed, or was cut short, would leave the agent waiting on the
// ring: it fails here instead, with what ewring said.
void putOneTrace(AgentRig& rig) {
  ChildProcess p;
  p.start({AgentRig::program("ewring"), "put-trace", "LS_RING", "--net", "QF", "--sta", "RS01",
           "--chan", "BHZ", "--start", "now-6", "--end", "now-5", "--rate", "100", "--module",
           "MOD_LOGGERSCOUT"},
          rig.path("put.out"), rig.path("put.err"), rig.env());
  ASSERT_EQ(p.wait(60s), 0) << AgentRig::read(rig.path("put.err"));
}

size_t exceptionLines(const std::string& err) {
  return occurrences(err, "system exception TRANSIENT") + occurrences(err, "system exception COMM_FAILURE");
}

std::string startRingscout(AgentRig& rig, const std::string& extra) {
  // The rig's configuration carries loggerscout's RTPD lines: ringscout
  // passes over them without a word.
  const std::string config = rig.writeConfig("POLLDURATION 1\nPOLLINTERVAL 1\n" + extra);
  rig.agent.start({AgentRig::program("ringscout"), config}, rig.path("agent.out"),
                  rig.path("agent.err"), rig.env());
  return config;
}

}  // namespace

TEST(RingscoutUsage, WithoutConfigurationPathOneLineAndStatusOne) {
  AgentRig rig;
  const std::string prog = AgentRig::program("ringscout");
  rig.agent.start({prog}, rig.path("agent.out"), rig.path("agent.err"), rig.env());
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  EXPECT_EQ(rig.agentErr(), prog + " Please provide ringscout.d filename  on command line\n");
  EXPECT_TRUE(rig.ringMessages().empty());
}

TEST(RingscoutRun, PushesLatencyMessagesUntilTheRingSaysTerminate) {
  AgentRig rig;
  rig.startEventService();
  rig.startTail(100, 90);
  Feeder feed(rig);
  startRingscout(rig, "DEBUGLEVEL 2\n");

  std::string dp;
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] {
        for (const std::string& l : rig.tailLines())
          if (l.rfind("DP_MSG:lstest:QF-RS01:", 0) == 0) dp = l;
        return !dp.empty();
      },
      40s))
      << rig.agentErr();
  EXPECT_EQ(valueOf(dp, "Secs Duration of this EW Poll"), "1");
  EXPECT_EQ(valueOf(dp, "Last Packet Sample Rate for Chan BHZ"), "100.000000");
  EXPECT_GE(std::stoi(valueOf(dp, "Secs of Latency for Chan BHZ")), 4);
  EXPECT_EQ(valueOf(dp, "Secs Since Last Packet of Chan BHZ"), "0");
  EXPECT_TRUE(std::regex_match(valueOf(dp, "Last Packet Start Time for Chan BHZ"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d)")));
  const std::vector<std::string> lines = rig.tailLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("ID_MSG:\"lstest\":", 0), 0u) << lines.front();
  EXPECT_TRUE(contains(lines.front(), "\"type\"=\"ringscout\""));
  EXPECT_TRUE(contains(lines.front(), "\"version\"=\"0.06\""));
  EXPECT_TRUE(contains(lines.front(), "\"EW Module Name\"=\"MOD_LOGGERSCOUT\";\"EW Ring Name\"=\"LS_RING\"")) << lines.front();
  const std::string err = rig.agentErr();
  EXPECT_TRUE(contains(err, "ringscout: Version 0.06 by Brackwood")) << err;
  EXPECT_FALSE(contains(err, "Warning")) << err;

  ChildProcess terminate;
  terminate.start({AgentRig::program("ewring"), "terminate", "LS_RING"}, rig.path("term.out"),
                  rig.path("term.err"), rig.env());
  ASSERT_EQ(terminate.wait(60s), 0) << rig.read(rig.path("term.err"));
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  EXPECT_EQ(occurrences(rig.agentErr(), "Earthworm TERMINATE message received, exiting\n"), 1u);
  size_t exits = 0;
  for (const auto& m : errorsAndBeats(rig)) exits += contains(m.text, " 1 exiting program\n");
  EXPECT_EQ(exits, 1u);
}

TEST(RingscoutRun, FailedIdentityPushEndsTheProgramWithStatusOne) {
  AgentRig rig;
  rig.startEventService();
  rig.startTail(100, 90);
  Feeder feed(rig);
  startRingscout(rig, "POLLINTERVAL 4\n");
  // Kill the service while the loop sleeps: the next turn's identity push
  // is the one that fails.
  ASSERT_TRUE(AgentRig::waitUntil(
      [&] { return contains(rig.agentErr(), "Sleeping in between gatherDP()"); }, 40s))
      << rig.agentErr();
  rig.killEventService();
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();

  const std::string err = rig.agentErr();
  EXPECT_EQ(occurrences(err, "PushAgent_Dynamic_impl::run() Cycle"), 2u) << err;
  // The second turn stops at its identity: no station message, no sleep.
  const std::string second = err.substr(err.find("run() Cycle 1"));
  EXPECT_FALSE(contains(second, "DP message=")) << second;
  EXPECT_FALSE(contains(second, "Sleeping in between")) << second;
  // One exit message, and no pass (no heartbeat) after it: the ring was let go.
  const std::vector<AgentRig::RingMessage> ring = errorsAndBeats(rig);
  ASSERT_FALSE(ring.empty());
  EXPECT_TRUE(contains(ring.back().text, " 1 exiting program\n")) << ring.back().text;
  size_t exits = 0;
  for (const auto& m : ring) exits += contains(m.text, "exiting program");
  EXPECT_EQ(exits, 1u);
  EXPECT_TRUE(contains(AgentRig::read(rig.path("agent.err")), "ringscout: exiting \n")) << err;
}

// The request channel on a service of its own, so that a request still
// arrives once the dynamic channel's service is gone.
TEST(RingscoutRun, RequestsFailedPushIsPassedOverAndTheLoopGoesOn) {
  // Only its event service is used. Built first: the rigs' rings share a
  // key, and the later rig's ring is the one the agent attaches to.
  AgentRig requests;
  AgentRig rig;
  rig.startEventService();
  requests.startEventService();
  rig.startTail(100, 90);
  const std::string channels =
      "DynamicEventChannel " + rig.channel("DynamicEventChannel") + "\nStaticEventChannel " +
      rig.channel("StaticEventChannel") + "\nStaticGetEventChannel " +
      requests.channel("StaticGetEventChannel") + "\n";
  const std::string config = rig.writeConfig("POLLDURATION 1\nPOLLINTERVAL 1\n" + channels, false);
  rig.agent.start({AgentRig::program("ringscout"), config}, rig.path("agent.out"),
                  rig.path("agent.err"), rig.env());
  // The first turn's identity; the pass then waits on the quiet ring.
  ASSERT_TRUE(AgentRig::waitUntil([&] { return rig.tailLines().size() == 1; }, 40s))
      << rig.agentErr();
  rig.killEventService();
  ASSERT_EQ(requests.pushRequest("who are you"), 0);
  ASSERT_TRUE(AgentRig::waitUntil([&] { return exceptionLines(rig.agentErr()) >= 1; }, 20s))
      << rig.agentErr();

  // No clean-up: the pass still owns the ring, and no exit is reported.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(rig.agent.running());
  for (const auto& m : errorsAndBeats(rig)) EXPECT_FALSE(contains(m.text, "exiting program"));

  // The next message ends the pass; the loop's next turn then fails to push
  // its identity, cleans up and ends.
  ASSERT_NO_FATAL_FAILURE(putOneTrace(rig));
  ASSERT_EQ(rig.agent.wait(60s), 1) << rig.agentErr();
  const std::vector<AgentRig::RingMessage> ring = errorsAndBeats(rig);
  ASSERT_FALSE(ring.empty());
  EXPECT_TRUE(contains(ring.back().text, " 1 exiting program\n")) << ring.back().text;
  size_t exits = 0;
  for (const auto& m : ring) exits += contains(m.text, "exiting program");
  EXPECT_EQ(exits, 1u);
  EXPECT_EQ(occurrences(rig.agentErr(), "PushAgent_Dynamic_impl::run() Cycle"), 2u);
}
