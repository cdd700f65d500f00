// The agent's ring client against real rings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Earthworm.h"
#include "EwTestEnv.h"
#include "ew_ring_testing.h"

namespace {

// Logo numbers the tests write under; readBack expects the client's own messages to carry kModTest
// and kInstTest, while the tests' own puts default to kModOther.
const unsigned char kTraceBuf = 20, kTraceBuf2 = 19, kK2 = 121, kHeartbeat = 3, kError = 2;
const unsigned char kModTest = 90, kModOther = 91, kInstTest = 51;

// Counts the polls of an empty ring instead of sleeping through them.
int sleeps = 0;
unsigned long long sleptMs = 0;
// Installed with sleep_ew_set_hook in place of the real sleep, so a wait costs nothing; the
// polling tests check sleptMs equals 100 times sleeps, and each case zeroes both first.
void countSleep(unsigned ms) {
  ++sleeps;
  sleptMs += ms;
}

// Fields of one trace message; a non-null loc makes putTrace use the TRACEBUF2 type and traceBytes
// fill the chan and loc fields. The default length is the header followed by zero data bytes up to
// 464, and length 64 gives a header-only message, as the lapping tests use.
struct Trace {
  const char* net = "XX";
  const char* sta = "STA1";
  const char* chan = "HHZ";
  const char* loc = nullptr;  // set: TRACEBUF2
  double start = 1000.0;
  double end = 1001.0;
  double rate = 100.0;
  const char* datatype = "i4";
  long length = 64 + 400;
};

// The bytes of a trace message with its header in the datatype's byte order.
std::vector<char> traceBytes(const Trace& t) {
  // The whole message starts zeroed, so the data after the header is all zero bytes.
  std::vector<char> m(size_t(t.length), 0);
  TRACE2_HEADER h;
  // Zeroing first makes the unset header fields and the ends of the short name fields NUL, so
  // every message built from the same Trace is identical.
  std::memset(&h, 0, sizeof h);
  // Fixed values; TraceHeaderFromAnotherProcessIsTakenInHostOrder expects pin 3 back.
  h.pinno = 3;
  h.nsamp = 100;
  h.starttime = t.start;
  h.endtime = t.end;
  h.samprate = t.rate;
  std::strncpy(h.sta, t.sta, sizeof h.sta - 1);
  std::strncpy(h.net, t.net, sizeof h.net - 1);
  // TRACE_HEADER has one wider chan field where TRACE2_HEADER has chan and loc, so without a
  // location the channel is written through that view. Copying 8 bytes leaves the field's last
  // byte as the memset's NUL.
  if (t.loc) {
    std::strncpy(h.chan, t.chan, sizeof h.chan - 1);
    std::strncpy(h.loc, t.loc, sizeof h.loc - 1);
  } else {
    std::strncpy(reinterpret_cast<TRACE_HEADER*>(&h)->chan, t.chan, 8);
  }
  // Three bytes take the two letters and their NUL, as "i4" or "s4".
  std::memcpy(h.datatype, t.datatype, 3);
  // A datatype starting with 's' (as "s4") has toByteOrder store the numeric fields big-endian,
  // and "i4" leaves them little-endian; the reader has to swap back by the datatype.
  toByteOrder(&h, t.datatype[0] == 's');
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

// Each test gets its own environment and a 64 KiB ring 0, and a writer attached to that ring as a
// second program would be.
class ClientTest : public ::testing::Test {
 protected:
  // The counters are global, so they are reset here before each test.
  void SetUp() override {
    sleeps = 0;
    sleptMs = 0;
    tport_attach(&writer, env.key(0));
  }
  void TearDown() override {
    // Dropping the hook first means later tests and TearDown sleep for real.
    sleep_ew_set_hook(nullptr);
    tport_detach(&writer);
  }

  EwTestEnv env;
  SHM_INFO writer{};
  // Members are built in declaration order, so the comma expression creates the ring after env
  // exists and before SetUp attaches the writer to it.
  bool created = (env.createRing(0, 64 * 1024), true);

  // The ASSERT returns only from put on failure; the calling test goes on.
  void put(unsigned char type, const std::vector<char>& bytes, unsigned char mod = kModOther) {
    MSG_LOGO logo{type, mod, kInstTest};
    ASSERT_EQ(tport_putmsg(&writer, &logo, long(bytes.size()), const_cast<char*>(bytes.data())), PUT_OK);
  }
  void putTrace(const Trace& t, unsigned char mod = kModOther) {
    put(t.loc ? kTraceBuf2 : kTraceBuf, traceBytes(t), mod);
  }
  // Next message of a type as another reader sees it.
  std::string readBack(unsigned char type) {
    // The writer's own attachment has its own read position, so it reads back what the client put
    // into the ring.
    MSG_LOGO want{type, 0, 0}, logo;
    char buf[4096];
    long len = 0;
    int rc = tport_getmsg(&writer, &want, 1, &logo, &len, buf, sizeof buf);
    // A failed get comes back as "<rc>" so a mismatch shows the code; a real message never starts
    // with '<' here, which the heartbeat test relies on.
    if (rc != GET_OK) return "<" + std::to_string(rc) + ">";
    EXPECT_EQ(logo.mod, kModTest);
    EXPECT_EQ(logo.instid, kInstTest);
    return std::string(buf, size_t(len));
  }
};

// Client of RING_A as module MOD_TEST, program "prog".
struct Client {
  Earthworm ew{"prog", "/etc/quillfen/prog.conf", "1.0"};
  // type goes to initEW: the tests pass 0 to read TRACEBUF messages and 2 to read K2 packets.
  Client(int type = 0, bool loc = false, int level = 1) {
    ew.setRing("RING_A");
    ew.setModule("MOD_TEST");
    ew.setLogging(level);
    ew.setUseLocationCodes(loc);
    ew.initEW(type);
  }
};

TEST(ClientStartTest, ConstructorEndsTheProcessWhenAReadingNameIsMissing) {
  // Each pass drops one table name from the environment, and the constructor alone must end the
  // process.
  for (const char* missing : {"TYPE_TRACEBUF", "TYPE_ERROR", "MOD_WILDCARD", "INST_WILDCARD"}) {
    EwTestEnv env(missing);
    EXPECT_EXIT(Earthworm("prog", "prog.conf", "1.0"), ::testing::ExitedWithCode(255),
                "^Fatal Error, TYPE_ 's and INST_'s could not be found in earthworm.d file\n$")
        << missing;
  }
}

// A status of 255 is exit(-1) seen by the parent; only the transport's own failure exits with 1.
TEST(ClientStartTest, InitEndsTheProcessWithStatusMinusOneAndSaysWhy) {
  struct Case {
    const char* drop;     // table line left out
    const char* ring;
    const char* module;
    int type;
    bool loc;
    bool noInstallation;
    const char* text;
    int status = 255;
  } cases[] = {
      {"", nullptr, "MOD_TEST", 0, false, false, "Fatal Error, Input Ring Name must be provided in config file"},
      {"", "RING_A", nullptr, 0, false, false, "Fatal Error, Module Name must be provided in config file"},
      {"", "RING_A", "MOD_NOPE", 0, false, false, "Fatal Error, Module Name not found in earthworm.d file"},
      {"", "RING_A", "MOD_TEST", 0, false, true, "Invalid Installation; exiting!"},
      {"TYPE_HEARTBEAT", "RING_A", "MOD_TEST", 0, false, false, "Could not get HEARTBEAT type; exiting!"},
      {"", "NO_RING", "MOD_TEST", 0, false, false, "Invalid RingName; exiting!"},
      // The transport's own report (on stdout) and status.
      {"", "RING_B", "MOD_TEST", 0, false, false, "ERROR: tport_attach: shmget \\(2; No such file or directory\\) Region: ", 1},
      {"TYPE_K2INFO_PACKET", "RING_A", "MOD_TEST", 2, false, false,
       "Fatal Error, could not find TYPE_K2INFO_PACKET message type in earthworm.d file"},
      {"TYPE_TRACEBUF2", "RING_A", "MOD_TEST", 0, true, false,
       "Fatal Error, could not find TYPE_TRACEBUF2 message type in earthworm.d file"},
  };
  for (const Case& c : cases) {
    EwTestEnv env(c.drop);
    // RING_A exists in every case, so only RING_B is missing, and shmget reports errno 2.
    env.createRing(0, 4096);  // RING_B is never created
    // Unset before EXPECT_EXIT forks, so the child starts without it.
    if (c.noInstallation) unsetenv("EW_INSTALLATION");
    EXPECT_EXIT(
        {
          dup2(2, 1);
          Earthworm ew("prog", "prog.conf", "1.0");
          ew.setRing(c.ring);
          ew.setModule(c.module);
          ew.setUseLocationCodes(c.loc);
          ew.initEW(c.type);
        },
        ::testing::ExitedWithCode(c.status), c.text)
        << c.text;
  }
}

// Level 2 is set first, so the warning for 3 can be shown to keep the earlier level and not a
// default.
TEST_F(ClientTest, LoggingLevelOutsideZeroToTwoWarnsAndKeepsTheLevel) {
  Earthworm ew("prog", "/etc/quillfen/prog.conf", "1.0");
  ew.setRing("RING_A");
  ew.setModule("MOD_TEST");
  ew.setLogging(2);
  testing::internal::CaptureStderr();
  ew.setLogging(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning, logging level must be 0, 1,or 2! Setting it to default value\n");
  ew.initEW(0);
  // Level 2 took effect: a log file named after the configuration file.
  std::string log = env.readLog();
  EXPECT_NE(log.find("prog: starting version 1.0.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("prog: Ring RING_A flushed.\n"), std::string::npos) << log;
  bool named = false;
  for (const auto& f : std::filesystem::directory_iterator(env.dir()))
    named = named || f.path().filename().string().rfind("prog_", 0) == 0;
  EXPECT_TRUE(named);

  // -1 is out of range too and warns the same way.
  Earthworm quiet("prog", "/etc/quillfen/quiet.conf", "1.0");
  testing::internal::CaptureStderr();
  quiet.setLogging(-1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning, logging level"), std::string::npos);
}

TEST_F(ClientTest, FlushLeavesWhatTheReadsReturnAndFlushBeforeInitDoesNothing) {
  Earthworm early("prog", "prog.conf", "1.0");
  // Nothing is logged either: the three "flushed" lines counted below come from initEW and the two
  // explicit flushes.
  early.ringFlush();  // not attached: no effect, no crash

  Trace first;
  first.sta = "FIRST";
  putTrace(first);
  Client c;  // flushes during initEW
  c.ew.ringFlush();
  Trace second;
  second.sta = "SECOND";
  putTrace(second);
  c.ew.ringFlush();
  sleep_ew_set_hook(countSleep);
  // Seeded with a value the call never returns, so the check shows that warn was written.
  int warn = 7;
  for (const char* sta : {"FIRST", "SECOND"}) {
    EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
    EXPECT_EQ(warn, 0);
    EXPECT_STREQ(c.ew.getStationName(), sta);
  }
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, -1);
  std::string log = env.readLog();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("prog: Ring RING_A flushed.\n", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 3u) << log;
}

// The number of polls is waitMs / 100 + 1: 99 ms gives 1, 250 ms gives 3, 60000 ms gives 601. A
// negative wait polls no times, and every time-out returns 0 with warn -1.
TEST_F(ClientTest, EmptyRingIsPolledEveryHundredMillisecondsUntilTheWaitIsOver) {
  Client c;
  sleep_ew_set_hook(countSleep);
  struct Case {
    int waitMs;
    int polls;
  } cases[] = {{0, 1}, {99, 1}, {100, 2}, {250, 3}, {60000, 601}, {-1, 0}};
  for (const Case& k : cases) {
    sleeps = 0;
    sleptMs = 0;
    int warn = 5;
    EXPECT_EQ(c.ew.getNextTraceBuf(&warn, k.waitMs), 0) << k.waitMs;
    EXPECT_EQ(warn, -1) << k.waitMs;
    EXPECT_EQ(sleeps, k.polls) << k.waitMs;
    EXPECT_EQ(sleptMs, 100ull * unsigned(k.polls)) << k.waitMs;
    sleeps = 0;
    EXPECT_EQ(c.ew.getNextK2InfoBuf(&warn, k.waitMs), nullptr);
    EXPECT_EQ(warn, -1);
    EXPECT_EQ(sleeps, k.polls);
  }
}

// With a step of 2^30 ms, INT_MAX (about 1.99 steps) takes 2 polls whose sum, 2^31 ms, no longer
// fits an int.
TEST_F(ClientTest, LongestWaitDoesNotOverflowTheWaitedTime) {
  EarthwormProfile coarse = EarthwormProfile::library();
  coarse.pollStepMs = 1 << 30;
  Earthworm ew("prog", "prog.conf", "1.0", coarse);
  ew.setRing("RING_A");
  ew.setModule("MOD_TEST");
  ew.initEW(0);
  sleep_ew_set_hook(countSleep);
  int warn = 0;
  EXPECT_EQ(ew.getNextTraceBuf(&warn, INT_MAX), 0);
  EXPECT_EQ(warn, -1);
  EXPECT_EQ(sleeps, 2);
}

TEST_F(ClientTest, TraceHeaderFromAnotherProcessIsTakenInHostOrder) {
  Client c;
  double now = double(time(nullptr));
  // The child attaches on its own and writes after the client has started waiting, first a
  // heartbeat, which the trace read has to pass over.
  pid_t feeder = spawn([&] {
    SHM_INFO w;
    tport_attach(&w, env.key(0));
    usleep(100 * 1000);  // the client is already waiting
    MSG_LOGO hb{kHeartbeat, kModOther, kInstTest};
    char beat[] = "1 2\n";
    tport_putmsg(&w, &hb, 4, beat);
    Trace t;
    t.net = "NETWORK8";
    t.sta = "STAT06";
    t.chan = "HHN";
    t.datatype = "s4";  // written big-endian
    t.start = now - 31.0;
    t.end = now - 30.0;
    t.rate = 40.0;
    std::vector<char> m = traceBytes(t);
    MSG_LOGO tl{kTraceBuf, kModOther, kInstTest};
    return tport_putmsg(&w, &tl, long(m.size()), m.data()) == PUT_OK ? 0 : 1;
  });
  int warn = 9;
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 5000), 0);
  // Reaping after the read makes sure the child's put succeeded (status 0).
  EXPECT_EQ(reap(feeder), 0);
  EXPECT_EQ(warn, 0);
  EXPECT_STREQ(c.ew.getNetworkCode(), "NETWORK8");
  EXPECT_STREQ(c.ew.getStationName(), "STAT06");
  EXPECT_STREQ(c.ew.getChannelName(), "HHN");
  EXPECT_EQ(c.ew.getLocationCode(), nullptr);
  EXPECT_EQ(c.ew.getPinNo(), 3);
  EXPECT_EQ(c.ew.getSampleRate(), 40.0);
  EXPECT_EQ(c.ew.getStartTime(), now - 31.0);
  EXPECT_EQ(c.ew.getEndTime(), now - 30.0);
  // The end time is 30 s before the child's start time, and a second or two can pass before the
  // read, so 30 to 32 s is expected.
  EXPECT_GE(c.ew.getDataLatency(), 30);
  EXPECT_LE(c.ew.getDataLatency(), 32);
  EXPECT_EQ(c.ew.getErrorMsg(), nullptr);

  // Both texts are newly allocated and must be freed here.
  char* start = c.ew.getTimeStringStart();
  char* end = c.ew.getTimeStringEnd();
  char expect[24];
  datestr23(now - 31.0, expect, sizeof expect);
  EXPECT_STREQ(start, expect);
  datestr23(now - 30.0, expect, sizeof expect);
  EXPECT_STREQ(end, expect);
  free(start);
  free(end);

  // A read that takes nothing leaves the last header in place.
  sleep_ew_set_hook(countSleep);
  // A time-out returns 0 with warn -1 and keeps the last header's fields.
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, -1);
  EXPECT_STREQ(c.ew.getStationName(), "STAT06");
}

// With location codes, initEW(2) still reads TRACEBUF2: the K2 packet and the plain TRACEBUF
// before the wanted message are passed over, and nothing is left after it.
TEST_F(ClientTest, LocationCodesReadTraceBuf2EvenWhenK2IsAsked) {
  Client c(2, true);
  sleep_ew_set_hook(countSleep);
  put(kK2, std::vector<char>(200, 'k'));
  putTrace(Trace{});
  Trace two;
  two.loc = "00";
  two.chan = "BHZ";
  putTrace(two);
  int warn = 3;
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, 0);
  EXPECT_STREQ(c.ew.getLocationCode(), "00");
  EXPECT_STREQ(c.ew.getChannelName(), "BHZ");
  EXPECT_EQ(c.ew.getEndTime(), 1001.0);
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, -1);
}

// The trace put first is passed over by the K2 reader.
TEST_F(ClientTest, K2ReaderReturnsThePacketBytes) {
  Client c(2);
  sleep_ew_set_hook(countSleep);
  putTrace(Trace{});
  std::vector<char> packet(300);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = char(i);
  put(kK2, packet);
  int warn = 3;
  char* got = c.ew.getNextK2InfoBuf(&warn, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(warn, 0);
  EXPECT_EQ(c.ew.getLastReturnSize(), 300);
  EXPECT_EQ(std::memcmp(got, packet.data(), packet.size()), 0);
  EXPECT_EQ(c.ew.getNextK2InfoBuf(&warn, 0), nullptr);
  EXPECT_EQ(warn, -1);
}

TEST_F(ClientTest, TerminateFlagEndsReadsBeforeAnyMessageIsRead) {
  Client c(0);
  putTrace(Trace{});
  // Raised after the trace was put, so the reads have to look at the flag before they take any
  // message.
  tport_putflag(&writer, TERMINATE);
  int warn = 4;
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 1000), -1);
  EXPECT_EQ(warn, 0);
  EXPECT_EQ(c.ew.getNextK2InfoBuf(&warn, 1000), nullptr);
  EXPECT_NE(warn, -1);  // told apart from a time-out
  // After a terminate, checkForTerminate returns false, while the next test shows it true on a
  // live ring.
  EXPECT_FALSE(c.ew.checkForTerminate());
  EXPECT_EQ(c.ew.getStationName()[0], '\0');  // nothing was taken
}

TEST_F(ClientTest, TerminateRaisedByAnotherProcessEndsAWait) {
  Client c(0);
  EXPECT_TRUE(c.ew.checkForTerminate());
  // The child raises the flag 150 ms in, so the 60 s wait has to end early with -1.
  pid_t raiser = spawn([&] {
    SHM_INFO w;
    tport_attach(&w, env.key(0));
    usleep(150 * 1000);
    tport_putflag(&w, TERMINATE);
    return 0;
  });
  int warn = 4;
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 60000), -1);
  EXPECT_EQ(reap(raiser), 0);
}

// tport_copyfrom reports the lap in the read that jumps over it; a logo
// whose messages went in the lap shows a sequence gap later. Both are
// warned and their messages skipped.
TEST_F(ClientTest, LappingIsWarnedOnceAndALaterGapIsWarnedToo) {
  // The writer is detached before the ring is remade smaller, so it is not left attached to the
  // removed segment.
  tport_detach(&writer);
  tport_reset_process();
  env.createRing(0, 2048);  // about 25 header-only traces
  tport_attach(&writer, env.key(0));
  Client c;
  sleep_ew_set_hook(countSleep);
  EXPECT_EQ(c.ew.getErrorMsg(), nullptr);
  Trace t;
  t.length = 64;
  int warn = 0;
  // One message under each logo, both read, so the client tracks both logos before the lap.
  putTrace(t, kModOther);
  putTrace(t, kModTest);
  ASSERT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  ASSERT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  ASSERT_EQ(warn, 0);

  putTrace(t, kModTest);  // lost in the lap below
  // Sixty header-only messages go around the roughly 25-message ring more than once, overwriting
  // the kModTest message put just before.
  for (int i = 0; i < 60; ++i) putTrace(t, kModOther);
  Trace last = t;
  last.sta = "LAST";
  putTrace(last, kModTest);
  Trace after = t;
  after.sta = "AFTER";
  putTrace(after, kModTest);

  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, 1);
  EXPECT_STREQ(c.ew.getErrorMsg(), "ew transport: GET_MISS_LAPPED: some messages were overwritten, ring lapping");
  std::string log = env.readLog();
  const std::string line = "prog: got a message GET_MISS_LAPPED for msg\n";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // The lap is logged once, not again for the later messages.
  EXPECT_EQ(log.find("GET_MISS_LAPPED", first + line.size()), std::string::npos) << log;

  std::string seen;
  while (c.ew.getNextTraceBuf(&warn, 0) == 0 && warn != -1) seen = c.ew.getStationName();
  EXPECT_EQ(seen, "AFTER");  // LAST came with the gap and was skipped
  EXPECT_STREQ(c.ew.getErrorMsg(), "ew transport: GET_MISS_SEQGAP: missed messages in ring");
  EXPECT_NE(env.readLog().find("prog: got a message GET_MISS_SEQGAP for msg\n"), std::string::npos);
}

// The transport does not advance a logo's sequence past a message too big
// for the buffer, so the next message of that logo comes as a gap: both are
// logged and skipped, and reading goes on.
TEST_F(ClientTest, TooBigMessageIsLoggedSkippedAndReadingGoesOn) {
  Client c;
  sleep_ew_set_hook(countSleep);
  Trace big;
  // 5000 bytes is more than the client's buffer takes, as the "too big 5000" log line shows.
  big.length = 5000;
  big.sta = "BIG";
  putTrace(big);
  Trace gap;
  gap.sta = "GAP";
  putTrace(gap);
  Trace next;
  next.sta = "NEXT";
  putTrace(next);
  int warn = 0;
  // One read passes over BIG and the gap it leaves at GAP and returns NEXT, with warn 1 for the
  // problems.
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, 1);
  EXPECT_STREQ(c.ew.getStationName(), "NEXT");
  EXPECT_STREQ(c.ew.getErrorMsg(), "ew transport: GET_MISS_SEQGAP: missed messages in ring");
  std::string log = env.readLog();
  EXPECT_NE(log.find("prog: got a message too big 5000 for msg\n"), std::string::npos) << log;
  EXPECT_NE(log.find("prog: got a message GET_MISS_SEQGAP for msg\n"), std::string::npos) << log;
  EXPECT_EQ(sleeps, 0);  // problems are not waited on

  // With nothing behind it, the oversized message leaves a time-out, but the error text now names
  // GET_TOOBIG.
  putTrace(big);
  EXPECT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_EQ(warn, -1);
  EXPECT_STREQ(c.ew.getErrorMsg(), "ew transport: GET_TOOBIG: buffer size was too small for a message");
}

// The other two problems: a logo past the tracking limit, and a sequence gap
// left by a writer that died inside a put. The message that comes with the
// problem is not taken; the read logs it, remembers it and takes the next.
TEST_F(ClientTest, UntrackedAndGapMessagesAreLoggedAndSkipped) {
  Trace t;
  t.length = 64;
  std::unique_ptr<Client> current;
  // Reads go through the current Client, which each case replaces.
  auto client = [&]() -> Earthworm& { return current->ew; };
  struct Case {
    const char* what;
    std::function<void()> provoke;  // leaves the problem message, then "NEXT"
    const char* line;
    const char* text;
  } cases[] = {
      {"untracked logo",
       [&] {
         // The requested logo takes one tracker; each logo read one more.
         std::vector<char> m = traceBytes(t);
         for (int i = 0; i < NTRACK_GET - 1; ++i) {
           // NTRACK_GET - 1 different logos, all sequence 0: the module runs 1 to 250 and the
           // installation rises every 250, so every pair differs and neither is 0.
           MSG_LOGO logo{kTraceBuf, static_cast<unsigned char>(1 + i % 250), static_cast<unsigned char>(1 + i / 250)};
           ASSERT_EQ(tport_copyto(&writer, &logo, long(m.size()), m.data(), 0), PUT_OK);
         }
         int warn = 0;
         // Reading each fills the client's trackers up to NTRACK_GET, counting the one the
         // requested logo takes.
         for (int i = 0; i < NTRACK_GET - 1; ++i) ASSERT_EQ(client().getNextTraceBuf(&warn, 0), 0);
         ASSERT_EQ(warn, 0);
         Trace extra = t;
         extra.sta = "EXTRA";
         MSG_LOGO other{kTraceBuf, kModOther, kInstTest + 10};
         m = traceBytes(extra);
         ASSERT_EQ(tport_putmsg(&writer, &other, long(m.size()), m.data()), PUT_OK);
         // NEXT under a logo already tracked, next in its sequence.
         Trace next = t;
         next.sta = "NEXT";
         m = traceBytes(next);
         MSG_LOGO tracked{kTraceBuf, 1, 1};
         // Sequence 1 follows the 0 already read under {kTraceBuf, 1, 1}, so NEXT comes with no
         // gap of its own.
         ASSERT_EQ(tport_copyto(&writer, &tracked, long(m.size()), m.data(), 1), PUT_OK);
       },
       "prog: got a message NTRACK_GET exceeded for msg\n",
       "ew transport: GET_NOTRACK: NTRACK_GET parameter was exceeded"},
      {"sequence gap",
       [&] {
         // A writer's numbers skip: messages it never put, with no lap.
         std::vector<char> m = traceBytes(t);
         MSG_LOGO logo{kTraceBuf, kModTest, kInstTest};
         // Numbers 5, then 9 and 10: 6 to 8 were never put, so 9 comes as a gap with no lap.
         ASSERT_EQ(tport_copyto(&writer, &logo, long(m.size()), m.data(), 5), PUT_OK);
         int warn = 0;
         ASSERT_EQ(client().getNextTraceBuf(&warn, 0), 0);
         Trace after = t;
         after.sta = "AFTER";
         m = traceBytes(after);
         ASSERT_EQ(tport_copyto(&writer, &logo, long(m.size()), m.data(), 9), PUT_OK);
         Trace next = t;
         next.sta = "NEXT";
         m = traceBytes(next);
         ASSERT_EQ(tport_copyto(&writer, &logo, long(m.size()), m.data(), 10), PUT_OK);
       },
       "prog: got a message GET_MISS_SEQGAP for msg\n",
       "ew transport: GET_MISS_SEQGAP: missed messages in ring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh ring each time: a new reader starts at the oldest message.
    current.reset();
    tport_detach(&writer);
    tport_reset_process();
    env.createRing(0, 256 * 1024);
    tport_attach(&writer, env.key(0));
    current.reset(new Client);
    sleep_ew_set_hook(countSleep);
    c.provoke();
    int warn = 0;
    EXPECT_EQ(client().getNextTraceBuf(&warn, 0), 0);
    EXPECT_EQ(warn, 1);
    EXPECT_STREQ(client().getStationName(), "NEXT");
    EXPECT_STREQ(client().getErrorMsg(), c.text);
    EXPECT_NE(env.readLog().find(c.line), std::string::npos) << env.readLog();
    // The hook is dropped so the next case's setup sleeps for real.
    sleep_ew_set_hook(nullptr);
  }
}

TEST_F(ClientTest, HeaderTextsAreCutToTheirFields) {
  Client c;
  sleep_ew_set_hook(countSleep);
  std::vector<char> m = traceBytes(Trace{});
  // Offset 32 is where sta starts; 25 bytes fill sta (7), net (9) and chan (9) with no NUL, and
  // the getters cut them to 6, 8 and 8 characters.
  std::memset(m.data() + 32, 'A', 25);  // sta, net, chan without a NUL
  put(kTraceBuf, m);
  int warn = 0;
  ASSERT_EQ(c.ew.getNextTraceBuf(&warn, 0), 0);
  EXPECT_STREQ(c.ew.getStationName(), "AAAAAA");
  EXPECT_STREQ(c.ew.getNetworkCode(), "AAAAAAAA");
  EXPECT_STREQ(c.ew.getChannelName(), "AAAAAAAA");
}

TEST(ClientRulesTest, LatencyIsCutTowardZero) {
  struct Case {
    long now;
    double end;
    int latency;
  } cases[] = {{1000, 999.5, 0}, {1000, 998.1, 1}, {1000, 1000.5, 0}, {1000, 1002.7, -2},
               {1000, NAN, 0},   {1000, -1e300, INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(Earthworm::latencySeconds(c.now, c.end), c.latency) << c.end;
}

TEST(ClientRulesTest, TimeTextsAreNewTwentyFourByteTexts) {
  EwTestEnv env;
  Earthworm ew("prog", "prog.conf", "1.0");
  struct Case {
    double t;
    const char* text;
  } cases[] = {{0.0, "1970/01/01 00:00:00.00"}, {1.996, "1970/01/01 00:00:02.00"}, {1.994, "1970/01/01 00:00:01.99"}};
  for (const Case& c : cases) {
    char* s = ew.convertDoubleTime2String(c.t);
    EXPECT_STREQ(s, c.text);
    free(s);
  }
}

TEST_F(ClientTest, HeartbeatAndExitMessagesGoIntoTheRingUnderOwnLogo) {
  Client c;
  long before = long(time(nullptr));
  c.ew.sendHeartBeat();
  std::string beat = readBack(kHeartbeat);
  long t = 0, pid = 0;
  // The heartbeat text is "<time> <pid>\n", with the pid of this process.
  ASSERT_EQ(sscanf(beat.c_str(), "%ld %ld", &t, &pid), 2) << beat;
  EXPECT_GE(t, before);
  EXPECT_EQ(pid, long(getpid()));
  EXPECT_EQ(beat, std::to_string(t) + " " + std::to_string(pid) + "\n");

  testing::internal::CaptureStderr();
  c.ew.finalizeEW();
  std::string err = testing::internal::GetCapturedStderr();
  std::string exitMsg = readBack(kError);
  // The exit message is a leading field, then " 1 exiting program\n".
  EXPECT_TRUE(exitMsg.size() > 2 && exitMsg.substr(exitMsg.find(' ')) == " 1 exiting program\n") << exitMsg;
  EXPECT_EQ(err, "prog: exiting program\nprog: exiting (finalizeEW() called)\n");

  // Still attached: later heartbeats still arrive.
  c.ew.sendHeartBeat();
  EXPECT_NE(readBack(kHeartbeat)[0], '<');
}

TEST_F(ClientTest, RefusedHeartbeatIsLoggedAndTheCallerCarriesOn) {
  // With no initEW there is no ring, so each heartbeat fails and each failure is reported on
  // stderr.
  Earthworm ew("prog", "prog.conf", "1.0");  // never attached: every put is refused
  logit_init("refused", 0, 256, 1);
  testing::internal::CaptureStderr();
  ew.sendHeartBeat();
  ew.sendHeartBeat();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog:  Error sending heartbeat.\nprog:  Error sending heartbeat.\n");
}

TEST_F(ClientTest, LogItToEWWritesTheTextAsData) {
  Client c(0, false, 2);
  // Format directives must come out as written, so the text is logged as data and not used as a
  // format.
  c.ew.logItToEW("50%s done %n %d\n");
  EXPECT_NE(env.readLog().find(" 50%s done %n %d\n"), std::string::npos) << env.readLog();
}

}  // namespace
