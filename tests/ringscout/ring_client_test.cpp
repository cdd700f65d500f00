// ringscout's form of the ring client against real rings.

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Earthworm.h"
#include "EwTestEnv.h"
#include "HangGuard.h"
#include "ring_fixture.h"

using rstest::Trace;

namespace {

// Every logo these tests put carries kModOther and kInstTest, so the messages come from a writer
// other than the client under test.
const unsigned char kTraceBuf = 20, kTraceBuf2 = 19, kHeartbeat = 3, kError = 2;
const unsigned char kModOther = 91, kInstTest = 51;

// Shared between the fixture and pollHook: SetUp zeroes the counts and points hookRing at the
// writer's attachment, and TearDown unhooks the sleep before clearing it.
SHM_INFO *hookRing = nullptr;
int polls = 0;
unsigned long long polledMs = 0;
int putAtPoll = 0;
// Counts the polls of an empty ring; puts one trace message at a given poll.
void pollHook(unsigned ms) {
  ++polls;
  polledMs += ms;
  // Polls count from 1, so the default putAtPoll of 0 never matches and nothing is put; with 3,
  // the message arrives on the third empty poll.
  if (polls == putAtPoll && hookRing) {
    Trace t;
    t.sta = "LATE";
    std::vector<char> m = rstest::traceBytes(t);
    MSG_LOGO logo{kTraceBuf, kModOther, kInstTest};
    tport_putmsg(hookRing, &logo, long(m.size()), m.data());
  }
}

// Each case gets fresh rings: ring 0 (64 KiB) serves RING_A, and ring 1 (8 KiB) is small enough to
// be lapped through RING_B.
class RingscoutClient : public ::testing::Test {
 protected:
  EwTestEnv env;
  SHM_INFO writer{};
  std::unique_ptr<Earthworm> ew;
  int cleanupId = -1;

  // The rings must exist before the writer attaches to ring 0.
  void SetUp() override {
    env.createRing(0, 64 * 1024);
    env.createRing(1, 8 * 1024);
    tport_attach(&writer, env.key(0));
    polls = 0;
    polledMs = 0;
    putAtPoll = 0;
    hookRing = &writer;
    // Not the environment's destructor: a hung read may hold the
    // transport's process lock that it takes.
    cleanupId = HangGuard::addCleanup([this] {
      for (int i = 0; i <= EwTestEnv::kRings; ++i) tport_remove(env.key(i));
      std::error_code ec;
      std::filesystem::remove_all(env.dir(), ec);
    });
  }
  void TearDown() override {
    HangGuard::dropCleanup(cleanupId);
    sleep_ew_set_hook(nullptr);
    hookRing = nullptr;
    // The client is dropped before the writer detaches, so the test's own attachment is the last
    // one released.
    ew.reset();
    tport_detach(&writer);
  }
  // setRing and setModule must come before initEW, which attaches to the ring, flushes it and
  // writes the start lines to the log.
  void start(const char *ring = "RING_A") {
    ew.reset(new Earthworm("ringscout", "ringscout.d", "0.06", EarthwormProfile::ringscout()));
    ew->setRing(ring);
    ew->setModule("MOD_TEST");
    ew->setLogging(1);
    ew->initEW(1);
  }
  // One blocking read; one that does not return ends the test within
  // seconds, its rings and folder removed.
  int next() {
    return HangGuard::call("getNextTraceBuf", [this] { return ew->getNextTraceBuf(); });
  }
  void put(unsigned char type, const Trace &t, SHM_INFO *region = nullptr) {
    std::vector<char> m = rstest::traceBytes(t);
    MSG_LOGO logo{type, kModOther, kInstTest};
    ASSERT_EQ(tport_putmsg(region ? region : &writer, &logo, long(m.size()), m.data()), PUT_OK);
  }
  // Reads through the writer's own attachment, so each call consumes what it returns; a call
  // before an action leaves only the messages put after it, and a message over 4096 bytes ends the
  // loop early.
  std::vector<std::string> taken(unsigned char type) {
    MSG_LOGO want{type, 0, 0}, logo;
    char buf[4096];
    long len = 0;
    std::vector<std::string> out;
    while (tport_getmsg(&writer, &want, 1, &logo, &len, buf, sizeof buf) == GET_OK)
      out.emplace_back(buf, size_t(len));
    return out;
  }
  // A size of 0 makes shmget look up the existing segment, and IPC_STAT reports how many
  // attachments it currently has.
  int attachments(int ring) {
    shmid_ds ds{};
    shmctl(shmget(key_t(env.key(ring)), 0, 0), IPC_STAT, &ds);
    return int(ds.shm_nattch);
  }
};

// Each loop pass removes one name from the environment's file; construction alone must exit with
// code 255.
TEST(RingscoutClientStart, OnlyTheReadingLogoIsCheckedAtConstruction) {
  for (const char *missing : {"TYPE_TRACEBUF", "MOD_WILDCARD", "INST_WILDCARD"}) {
    EwTestEnv env(missing);
    EXPECT_EXIT(Earthworm("ringscout", "", "", EarthwormProfile::ringscout()),
                ::testing::ExitedWithCode(255),
                "^Fatal Error, TYPE_ 's and INST_'s could not be found in earthworm.d file\n$")
        << missing;
  }
  // TYPE_ERROR is first missed when the ring client starts.
  EwTestEnv env("TYPE_ERROR");
  env.createRing(0, 8 * 1024);
  EXPECT_EXIT(
      {
        Earthworm ew("ringscout", "", "", EarthwormProfile::ringscout());
        ew.setRing("RING_A");
        ew.setModule("MOD_TEST");
        ew.initEW(1);
      },
      ::testing::ExitedWithCode(255), "Could not get ERROR type; exiting!");
}

TEST_F(RingscoutClient, StartsItsLogUnderTheProgramAndEmptiesTheRing) {
  Trace old;
  old.sta = "OLD";
  put(kTraceBuf, old);
  put(kTraceBuf, old);
  start();
  bool named = false;
  for (const auto &f : std::filesystem::directory_iterator(env.dir()))
    named = named || f.path().filename().string().rfind("ringscout_", 0) == 0;
  EXPECT_TRUE(named);
  const std::string log = env.readLog();
  EXPECT_NE(log.find("ringscout: starting.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ringscout: Ring RING_A flushed.\n"), std::string::npos) << log;

  // The read waits without limit, polling every 200 ms, and takes the
  // message put after the flush.
  sleep_ew_set_hook(pollHook);
  // Polls 1 and 2 find the ring empty and ask for 200 ms each; the third puts the message, so the
  // read sees 3 polls and 600 ms in total.
  putAtPoll = 3;
  EXPECT_EQ(next(), 0);
  EXPECT_STREQ(ew->getStationName(), "LATE");
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(polledMs, 600u);
}

TEST_F(RingscoutClient, TakesOnlyTraceBufAndNeverWarns) {
  start();
  Trace two;
  two.sta = "TWO";
  two.loc = "00";
  put(kTraceBuf2, two);
  Trace big;
  big.sta = "BIG";
  big.length = 5000;
  put(kTraceBuf, big);
  Trace ok;
  ok.sta = "OK";
  put(kTraceBuf, ok);
  EXPECT_EQ(next(), 0);
  EXPECT_STREQ(ew->getStationName(), "OK");
  EXPECT_EQ(ew->getErrorMsg(), nullptr);
  EXPECT_NE(env.readLog().find("ringscout: got a message too big 5000 for msg\n"), std::string::npos);
}

// Forty messages go into the 8 KiB ring, so the reader falls behind by more than the ring holds.
TEST_F(RingscoutClient, LappedReaderTakesTheOldestMessageLeft) {
  start("RING_B");
  SHM_INFO small{};
  tport_attach(&small, env.key(1));
  Trace first;
  first.sta = "S0";
  put(kTraceBuf, first, &small);
  EXPECT_EQ(next(), 0);
  EXPECT_STREQ(ew->getStationName(), "S0");
  for (int i = 1; i < 40; ++i) {
    Trace t;
    t.sta = "S" + std::to_string(i);
    put(kTraceBuf, t, &small);
  }
  tport_detach(&small);
  // The overwritten messages show as a miss, and the message is taken.
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(ew->getMsgReturnCode(), GET_MISS);
  // Worked: (8192 - 40) / 488 = 8152 / 488 = 16 under integer division, so the oldest survivor is
  // "S" + (40 - 16) = "S24".
  std::string oldest = "S" + std::to_string(40 - (8 * 1024 - 40) / (24 + 64 + 400));
  EXPECT_EQ(ew->getStationName(), oldest);
  EXPECT_EQ(ew->getErrorMsg(), nullptr);
}

TEST_F(RingscoutClient, TerminateFlagEndsABlockingRead) {
  start();
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tport_putflag(&writer, TERMINATE);
  });
  // The flag raised after 300 ms makes the blocking read give up with -1 instead of waiting on.
  EXPECT_EQ(next(), -1);
  raise.join();
}

TEST_F(RingscoutClient, FinalizeDetachesAndTheRingIsNotUsedAgain) {
  start();
  const int before = attachments(0);
  taken(kHeartbeat);
  testing::internal::CaptureStderr();
  ew->finalizeEW();
  ew->finalizeEW();  // a second clean-up puts nothing
  ew->sendHeartBeat();
  // Exactly these two lines show that the second finalizeEW and the heartbeat write nothing more
  // to the error stream.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ringscout: exiting program\nringscout: exiting \n");
  EXPECT_EQ(attachments(0), before - 1);
  std::vector<std::string> errors = taken(kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" 1 exiting program\n"), std::string::npos);
  EXPECT_TRUE(taken(kHeartbeat).empty());
  Trace t;
  put(kTraceBuf, t);
  // Once finalized, the read returns -1 even though a message is waiting.
  EXPECT_EQ(next(), -1);
}

}  // namespace
