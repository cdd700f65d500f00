// The ewring tool as scripts use it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EwTestEnv.h"
#include "RawRing.h"
#include "ew.h"
#include "ew_ring_testing.h"

namespace {

// Exit status (-1 when the tool did not exit normally or could not be started) and the captured
// output.
struct ToolRun {
  int status;
  std::string out;
};

// streams: the shell redirections that choose what is read ("2>&1": both).
ToolRun ewring(const std::string& args, const std::string& streams = "2>&1") {
  // args pass through the shell unquoted, so the tests quote what the shell must not touch, as in
  // 'x\\y'.
  std::string cmd = std::string(QF_BINARY_DIR) + "/tools/ewring/ewring " + args + " " + streams;
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  int st = pclose(p);
  // A tool ended by a signal counts as -1, like a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(EwringTest, CreatePutTailFlagDestroy) {
  EwTestEnv env;
  // --size counts KiB: the size-8 ring below is 8 * 1024 bytes.
  EXPECT_EQ(ewring("create RING_A --size 16").status, 0);
  ToolRun again = ewring("create RING_A");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("ring RING_A (key"), std::string::npos);
  EXPECT_NE(again.out.find("already exists (--replace replaces it)"), std::string::npos);

  // The shell passes x\y, three bytes; tail prints the backslash doubled.
  EXPECT_EQ(ewring("put RING_A --type TYPE_HEARTBEAT --module MOD_TEST --text 'x\\y'").status, 0);
  // Two traces 1 s apart at 100 Hz: 101 samples of 4 bytes after the 64-byte header make 468
  // bytes, and --step 5 starts the second 5 s after the first ends (1001 + 5 = 1006). With no
  // --module the tool writes as MOD_EWRING.
  EXPECT_EQ(ewring("put-trace RING_A --net XX --sta ABC --chan HHZ --start 1000 --end 1001 --rate 100 "
                   "--datatype s4 --count 2 --step 5").status,
            0);
  // 1 s at 20 Hz is 21 samples, 64 + 84 = 148 bytes.
  EXPECT_EQ(ewring("put-trace RING_A --net XX --sta ABC --chan HHZ --loc 00 --type TYPE_TRACEBUF2 "
                   "--start now-5 --end now-4 --rate 20 --module MOD_OTHER").status,
            0);
  ToolRun tail = ewring("tail RING_A --count 4 --timeout 5");
  EXPECT_EQ(tail.status, 0);
  std::string expect =
      "TYPE_HEARTBEAT MOD_TEST INST_TEST 3 x\\\\y\n"
      "TYPE_TRACEBUF MOD_EWRING INST_TEST 468 XX.ABC.HHZ start=1000.000 end=1001.000 rate=100 nsamp=101 datatype=s4\n"
      "TYPE_TRACEBUF MOD_EWRING INST_TEST 468 XX.ABC.HHZ start=1006.000 end=1007.000 rate=100 nsamp=101 datatype=s4\n";
  EXPECT_EQ(tail.out.substr(0, expect.size()), expect) << tail.out;
  EXPECT_NE(tail.out.find("TYPE_TRACEBUF2 MOD_OTHER INST_TEST 148 XX.ABC.HHZ.00 start="), std::string::npos)
      << tail.out;

  // Only one heartbeat is in the ring, so asking for 2 times out with status 3.
  ToolRun onlyBeats = ewring("tail RING_A --type TYPE_HEARTBEAT --count 2 --timeout 0.2");
  EXPECT_EQ(onlyBeats.status, 3);
  EXPECT_NE(onlyBeats.out.find("timed out after 1 of 2 messages"), std::string::npos) << onlyBeats.out;

  EXPECT_EQ(ewring("flag RING_A").out, "0\n");
  EXPECT_EQ(ewring("terminate RING_A").status, 0);
  // Terminate sets the ring's flag to -999, and flag prints it; after destroy, flag fails.
  EXPECT_EQ(ewring("flag RING_A").out, "-999\n");
  EXPECT_EQ(ewring("destroy RING_A").status, 0);
  EXPECT_EQ(ewring("flag RING_A").status, 1);
}

TEST(EwringTest, PutFileCarriesItsBytesUnchanged) {
  EwTestEnv env;
  ASSERT_EQ(ewring("create RING_A --size 16").status, 0);
  const std::string file = env.dir() + "/packet.bin";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The bytes include a NUL and 0xff; tail shows bytes like these as \xNN and the length as 5.
  fwrite("K2\0\x01\xff", 1, 5, f);
  fclose(f);
  EXPECT_EQ(ewring("put RING_A --type TYPE_K2INFO_PACKET --module MOD_TEST --file " + file).status, 0);
  EXPECT_EQ(ewring("tail RING_A --count 1 --timeout 5").out,
            "TYPE_K2INFO_PACKET MOD_TEST INST_TEST 5 K2\\x00\\x01\\xff\n");
  EXPECT_EQ(ewring("destroy RING_A").status, 0);
}

// A ring another Earthworm program made and writes: the tool reads it,
// continues that program's sequence, raises its flag, and replaces it only
// when told to.
TEST(EwringTest, WorksOnARingAnotherProgramMade) {
  EwTestEnv env;
  // A 40-byte header and a 4096-byte message area, with one heartbeat at sequence 41 under the
  // numbers of TYPE_HEARTBEAT, MOD_TEST and INST_TEST.
  RawRing raw = RawRing::create(env.key(0), 40 + 4096);
  unsigned long at = raw.lay(0, 3, 90, 51, 41, "1000 77\n");
  // Moving keyin past the message is what makes readers see it.
  raw.put64(RawRing::kKeyin, long(at));

  ToolRun tail = ewring("tail RING_A --count 1 --timeout 5");
  EXPECT_EQ(tail.out, "TYPE_HEARTBEAT MOD_TEST INST_TEST 8 1000 77\\n\n");
  EXPECT_EQ(ewring("put RING_A --type TYPE_HEARTBEAT --module MOD_TEST --text again").status, 0);
  EXPECT_EQ(ewring("put RING_A --type TYPE_HEARTBEAT --module MOD_TEST --text more").status, 0);
  std::vector<RawMsg> msgs = raw.walk();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].body, "again");
  EXPECT_EQ(msgs[1].seq, 42);  // one writer's unbroken sequence to a reader
  EXPECT_EQ(msgs[2].seq, 43);
  // Back at 1, so the tool released the semaphore after each put.
  EXPECT_EQ(raw.semaphoreValue(), 1);

  EXPECT_EQ(ewring("terminate RING_A").status, 0);
  EXPECT_EQ(raw.get32(RawRing::kFlag), -999);
  EXPECT_EQ(ewring("flag RING_A").out, "-999\n");

  // Without --replace the existing ring is kept, and the message count shows it untouched.
  EXPECT_EQ(ewring("create RING_A --size 8").status, 1);
  EXPECT_EQ(raw.walk().size(), 3u);  // refused: the ring is still there
  EXPECT_EQ(ewring("create RING_A --size 8 --replace").status, 0);
  RawRing fresh = RawRing::open(env.key(0));
  EXPECT_EQ(fresh.segmentSize(), 8 * 1024);
  EXPECT_EQ(fresh.get64(RawRing::kKeyin), 0);
  EXPECT_EQ(ewring("destroy RING_A --force").status, 0);  // the other program still has it mapped
  EXPECT_FALSE(tport_inuse(env.key(0)));
}

// With a flag region, the tool leaves no registration of its own behind.
TEST(EwringTest, LeavesTheFlagRegionAsItFoundIt) {
  EwTestEnv env;
  env.createRing(0, 4096);
  // Offsets as the comments here use them: 40 tells everyone to stop, and 44 and 48 hold a
  // registered module that puts and tails must not disturb.
  RawRing flag = RawRing::create(env.flagKey(), 1072);
  flag.put32(44, 1);
  flag.put32(48, 4242);  // a module registered before
  EXPECT_EQ(ewring("put RING_A --type TYPE_HEARTBEAT --module MOD_TEST --text x").status, 0);
  EXPECT_EQ(ewring("tail RING_A --count 1 --timeout 5").status, 0);
  EXPECT_EQ(flag.get32(44), 1);
  EXPECT_EQ(flag.get32(48), 4242);
  EXPECT_EQ(ewring("terminate RING_A").status, 0);
  EXPECT_EQ(flag.get32(40), 1);       // everyone is to stop
  // After terminate, 48 holds -999 and the registered 4242 is found at 52.
  EXPECT_EQ(flag.get32(48), -999);
  EXPECT_EQ(flag.get32(52), 4242);
  tport_remove(env.flagKey());
}

// A ring that processes are attached to (an installation's, say) is only
// destroyed when asked for by --force.
TEST(EwringTest, DestroyRefusesARingInUseUnlessForced) {
  EwTestEnv env;
  ASSERT_EQ(ewring("create RING_A --size 8").status, 0);
  {
    // Mapping the segment counts as one attachment until the end of this block.
    RawRing user = RawRing::open(env.key(0));  // an attached process
    ToolRun refused = ewring("destroy RING_A");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "ewring: ring RING_A is in use (1 attached); not destroyed without --force\n");
    EXPECT_TRUE(tport_inuse(env.key(0)));
    EXPECT_EQ(ewring("destroy RING_A --force").status, 0);
    EXPECT_FALSE(tport_inuse(env.key(0)));
  }
  ASSERT_EQ(ewring("create RING_A --size 8").status, 0);
  // The RawRing above was unmapped at the block's end, so no --force is needed.
  EXPECT_EQ(ewring("destroy RING_A").status, 0);  // nobody attached
  EXPECT_FALSE(tport_inuse(env.key(0)));
}

// Lowered, the terminate flag no longer stops a module started on the ring,
// with the installation's flag region and without one.
TEST(EwringTest, ClearFlagLowersTerminateForModulesStartedAfter) {
  for (bool region : {true, false}) {
    SCOPED_TRACE(region ? "flag region" : "ring header only");
    EwTestEnv env;
    env.createRing(0, 4096);
    RawRing ring = RawRing::open(env.key(0));
    if (region) {
      // The region lives only within the if; the ring keeps it by key.
      RawRing flag = RawRing::create(env.flagKey(), 1072);
      flag.put32(44, 1);
      flag.put32(48, 4242);  // a module registered before
    }
    ASSERT_EQ(ewring("terminate RING_A").status, 0);
    ASSERT_EQ(ewring("flag RING_A").out, "-999\n");
    EXPECT_EQ(ewring("clear-flag RING_A").status, 0);
    EXPECT_EQ(ewring("flag RING_A").out, "0\n");
    EXPECT_EQ(ring.get32(RawRing::kFlag), 0);
    if (region) {
      RawRing flag = RawRing::open(env.flagKey());
      EXPECT_EQ(flag.get32(40), 0);  // nobody to stop
      EXPECT_EQ(flag.get32(44), 1);  // the module is still registered
      EXPECT_EQ(flag.get32(48), 4242);
    }
    // A module started after the flag was lowered must see 0; reapWithin bounds the wait in case
    // it hangs.
    pid_t module = spawn([&] {
      tport_reset_process();
      SHM_INFO r;
      tport_attach(&r, env.key(0));
      return tport_getflag(&r) == 0 ? 0 : 1;
    });
    EXPECT_EQ(reapWithin(module, 20), 0);
  }
}

TEST(EwringTest, BadInputGivesOneLineAndFailure) {
  EwTestEnv env;
  ASSERT_EQ(ewring("create RING_A").status, 0);
  const std::string put = "put RING_A --type TYPE_HEARTBEAT --module MOD_TEST ";
  const std::string trace = "put-trace RING_A --net XX --sta A --chan HHZ ";
  // Each pair is arguments and text the output must contain; every failure is one line, status 1.
  const std::string cases[][2] = {
      {"flag NO_RING", "ewring: unknown ring NO_RING (not in the $EW_PARAMS tables)\n"},
      {"flag RING_B", "does not exist"},
      {"put RING_A --type TYPE_NOPE --module MOD_TEST --text x", "ewring: unknown message type TYPE_NOPE\n"},
      {"put RING_A --type TYPE_HEARTBEAT --module MOD_NOPE --text x", "ewring: unknown module MOD_NOPE\n"},
      {put, "ewring: missing --text\n"},
      {put + "--file /nonexistent/x", "cannot read /nonexistent/x"},
      // A directory opens but cannot be read.
      {put + "--file " + env.dir(), "cannot read " + env.dir()},
      {put + "--text x --file /dev/null", "not both"},
      {"put-trace RING_A --net XX --sta TOOLONG7 --chan HHZ --start 1 --end 2 --rate 1", "station TOOLONG7 is too long"},
      {trace + "--loc 00 --start 1 --end 2 --rate 1", "--loc needs"},
      {trace + "--start later --end 2 --rate 1", "bad start: later"},
      {trace + "--start 1 --end 2 --rate 1 --datatype f4", "bad datatype f4"},
      {trace + "--start 0 --end 1000000 --rate 1", "too many samples in one packet: 1000001"},
      // Sample counts past the integer range, and past the double range.
      {trace + "--start 0 --end 1e15 --rate 1e10", "too many samples in one packet"},
      {trace + "--start 0 --end 1e300 --rate 1e300", "too many samples in one packet"},
      {"tail RING_A --bogus 1", "unknown option --bogus"},
  };
  for (auto& c : cases) {
    ToolRun r = ewring(c[0]);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_NE(r.out.find(c[1]), std::string::npos) << c[0] << ": " << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << c[0] << ": one line, not " << r.out;
  }
  // An unknown command adds the usage after its line, so it is checked apart from the one-line
  // cases.
  ToolRun unknown = ewring("frobnicate RING_A");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out.find("ewring: unknown command frobnicate\nusage: "), 0u) << unknown.out;
  // A zero time-out on an empty ring prints nothing.
  EXPECT_EQ(ewring("tail RING_A --timeout 0").out, "");  // nothing was put
  EXPECT_EQ(ewring("destroy RING_A").status, 0);
}

// Asked for, the usage is the answer: standard output, status 0. Missing
// arguments are an error: standard error, status 1.
TEST(EwringTest, HelpOnStandardOutputAndMissingArgumentsOnStandardError) {
  struct Case {
    const char* args;
    int status;
    const char* first;  // the line before the usage on stderr; none for help
  } cases[] = {
      {"--help", 0, nullptr},
      {"-h", 0, nullptr},
      {"", 1, "ewring: missing the command\n"},
      {"create", 1, "ewring: missing RING after create\n"},
      {"tail", 1, "ewring: missing RING after tail\n"},
      {"frob", 1, "ewring: unknown command frob\n"},
  };
  for (const Case& c : cases) {
    // The order of redirections matters: "2>&1 >/dev/null" sends stderr into the pipe and discards
    // stdout, so each run captures one stream.
    ToolRun out = ewring(c.args, "2>/dev/null");
    ToolRun err = ewring(c.args, "2>&1 >/dev/null");
    EXPECT_EQ(out.status, c.status) << c.args;
    const std::string& usage = c.first ? err.out : out.out;
    const std::string& other = c.first ? out.out : err.out;
    const std::string first = c.first ? c.first : "";
    EXPECT_EQ(usage.substr(0, first.size()), first) << c.args << ": " << usage;
    EXPECT_EQ(usage.find("usage: ewring create RING"), first.size()) << c.args << ": " << usage;
    EXPECT_NE(usage.find("ewring tail RING"), std::string::npos) << c.args;
    EXPECT_EQ(other, "") << c.args;
  }
}

}  // namespace
