// The terminate flag as Earthworm keeps it: the ring header's flag for
// processes without a flag region, and the flag region under the FLAG_RING
// key (a private key of the test tables, never an installation's) with its
// pid list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "EwTestEnv.h"
#include "RawRing.h"
#include "ew.h"
#include "ew_ring_testing.h"

namespace {

const int kToDie = 40, kPids = 44, kPid0 = 48;

std::vector<int> pids(const RawRing& flag) {
  std::vector<int> out;
  for (int i = 0; i < flag.get32(kPids); ++i) out.push_back(flag.get32(kPid0 + 4 * i));
  return out;
}

template <typename Pred>
bool waitFor(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A module: attaches the ring as a fresh process and waits for a flag.
// Exit status 0 when the flag is its own pid, 1 for TERMINATE.
int module(long key) {
  tport_reset_process();
  SHM_INFO r;
  tport_attach(&r, key);
  int f;
  if (!waitFor([&] { return (f = tport_getflag(&r)) != 0; })) return 3;
  return f == int(getpid()) ? 0 : f == TERMINATE ? 1 : 2;
}

class FlagTest : public ::testing::Test {
 protected:
  EwTestEnv env;
  void SetUp() override { env.createRing(0, 4096); }
};

TEST_F(FlagTest, WithoutAFlagRegionTheRingHeaderCarriesTheFlag) {
  RawRing raw = RawRing::open(env.key(0));
  SHM_INFO r;
  tport_attach(&r, env.key(0));
  EXPECT_EQ(tport_getflag(&r), 0);
  tport_putflag(&r, TERMINATE);
  EXPECT_EQ(raw.get32(RawRing::kFlag), -999);
  // Written by another program, read in another process.
  for (int value : {0, 4242, TERMINATE}) {
    raw.put32(RawRing::kFlag, value);
    pid_t reader = spawn([&] {
      tport_reset_process();
      SHM_INFO rr;
      tport_attach(&rr, env.key(0));
      return tport_getflag(&rr) == value ? 0 : 1;
    });
    EXPECT_EQ(reap(reader), 0) << value;
  }
  EXPECT_EQ(tport_getflag(nullptr), 0);
  tport_detach(&r);
}

TEST_F(FlagTest, FlagRegionIsLaidOutAndEveryAttachRegistersThePid) {
  tport_createFlag();  // as the installation's start-up program does
  RawRing flag = RawRing::open(env.flagKey());
  EXPECT_EQ(flag.segmentSize(), 1072);
  EXPECT_EQ(flag.get64(RawRing::kNbytes), 1072);
  EXPECT_EQ(flag.get64(RawRing::kKeymax), 1032);
  EXPECT_EQ(flag.get32(kToDie), 0);
  EXPECT_EQ(flag.get32(kPids), 0);
  EXPECT_EQ(flag.semaphoreValue(), 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = spawn([&] {
    tport_reset_process();
    SHM_INFO a, b;
    tport_attach(&a, env.key(0));
    tport_attach(&b, env.key(0));
    char c;
    return read(fds[0], &c, 1) == 1 ? 0 : 1;
  });
  // Once for the flag region itself and once for each ring attached.
  EXPECT_TRUE(waitFor([&] { return flag.get32(kPids) == 3; }));
  EXPECT_EQ(pids(flag), std::vector<int>(3, int(child)));
  EXPECT_EQ(tport_newModule(int(child)), 1);
  EXPECT_EQ(tport_detachFromFlag(nullptr, int(child)), 0);
  EXPECT_EQ(flag.get32(kPids), 2);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(reap(child), 0);
  close(fds[0]);
  close(fds[1]);
  tport_destroyFlag();
  EXPECT_FALSE(tport_inuse(env.flagKey()));
}

TEST_F(FlagTest, StartupProgramStopsOneModuleByItsPidThenEveryModule) {
  tport_createFlag();
  RawRing flag = RawRing::open(env.flagKey());
  RawRing ring = RawRing::open(env.key(0));
  pid_t one = spawn([&] { return module(env.key(0)); });
  pid_t two = spawn([&] { return module(env.key(0)); });
  ASSERT_TRUE(waitFor([&] { return flag.get32(kPids) == 4; }));

  SHM_INFO r;
  tport_attach(&r, env.key(0));  // registers this process too
  tport_putflag(&r, int(one));
  EXPECT_EQ(reap(one), 0);  // it read its own pid
  EXPECT_EQ(flag.get32(kToDie), 1);
  EXPECT_EQ(flag.get32(kPid0), int(one));
  EXPECT_EQ(ring.get32(RawRing::kFlag), 0);  // registered: the header is not used
  EXPECT_EQ(tport_getflag(&r), 0);           // the others go on

  // A pid that is not registered goes to the ring header for old-style modules.
  tport_putflag(&r, 999999);
  EXPECT_EQ(ring.get32(RawRing::kFlag), 999999);
  EXPECT_EQ(tport_getflag(&r), 0);

  tport_putflag(&r, TERMINATE);
  EXPECT_EQ(reap(two), 1);
  EXPECT_EQ(flag.get32(kPid0), TERMINATE);
  EXPECT_EQ(flag.get32(kToDie), 2);
  EXPECT_EQ(ring.get32(RawRing::kFlag), TERMINATE);
  EXPECT_EQ(tport_getflag(&r), TERMINATE);
  tport_detach(&r);
  tport_destroyFlag();
}

// Registering and unregistering keeps the two parts of the pid list apart.
TEST_F(FlagTest, PidsComeAndGoWithoutCrossingBetweenToDieAndAlive) {
  struct Step {
    enum { kAdd, kRemove, kStop } op;
    int pid;
    int toDie;
    std::vector<int> list;  // pid[0 .. nPids) after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a to-die pid removed",
       {{Step::kAdd, 5001, 0, {5001}},
        {Step::kAdd, 5002, 0, {5001, 5002}},
        {Step::kStop, 5001, 1, {5001, 5002}},
        {Step::kRemove, 5001, 0, {5002}}}},
      {"an alive pid removed",
       {{Step::kAdd, 5001, 0, {5001}},
        {Step::kAdd, 5002, 0, {5001, 5002}},
        {Step::kStop, 5002, 1, {5002, 5001}},
        {Step::kRemove, 5001, 1, {5002}}}},
      {"the last to-die pid added again",
       {{Step::kAdd, 5001, 0, {5001}},
        {Step::kAdd, 5002, 0, {5001, 5002}},
        {Step::kAdd, 5003, 0, {5001, 5002, 5003}},
        {Step::kStop, 5001, 1, {5001, 5002, 5003}},
        {Step::kStop, 5003, 2, {5001, 5003, 5002}},
        {Step::kAdd, 5003, 2, {5001, 5003, 5002}},
        {Step::kAdd, 5001, 2, {5001, 5003, 5002}},
        {Step::kAdd, 5004, 2, {5001, 5003, 5002, 5004}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tport_createFlag();
    RawRing flag = RawRing::open(env.flagKey());
    SHM_INFO r;
    tport_create(&r, 4096, env.key(1));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.op == Step::kAdd) {
        EXPECT_EQ(tport_addToFlag(&r, s.pid), 0);
      } else if (s.op == Step::kRemove) {
        EXPECT_EQ(tport_detachFromFlag(&r, s.pid), 0);
      } else {
        tport_putflag(&r, s.pid);
      }
      EXPECT_EQ(flag.get32(kToDie), s.toDie);
      EXPECT_EQ(pids(flag), s.list);
    }
    tport_destroy(&r);
    tport_destroyFlag();
  }
}

// What another start-up program writes into the flag region is obeyed, and
// a registered module does not look at the ring header.
TEST_F(FlagTest, FlagRegionWrittenByAnotherProgramIsObeyed) {
  RawRing flag = RawRing::create(env.flagKey(), 1072);
  RawRing ring = RawRing::open(env.key(0));
  SHM_INFO r;
  tport_attach(&r, env.key(0));
  ASSERT_EQ(pids(flag), std::vector<int>(2, int(getpid())));
  ring.put32(RawRing::kFlag, TERMINATE);
  EXPECT_EQ(tport_getflag(&r), 0);

  flag.lock();  // as Earthworm does a flag operation
  flag.put32(kPid0 + 8, 7777);  // a third entry, then this pid moved to the to-die part
  flag.put32(kPids, 3);
  flag.put32(kToDie, 1);
  flag.unlock();
  EXPECT_EQ(tport_getflag(&r), int(getpid()));

  flag.put32(kPid0 + 4, flag.get32(kPid0));
  flag.put32(kPid0, TERMINATE);
  EXPECT_EQ(tport_getflag(&r), TERMINATE);
  tport_detach(&r);
  tport_remove(env.flagKey());
}

}  // namespace
