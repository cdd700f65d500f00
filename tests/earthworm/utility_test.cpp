// Name tables, log, sleep, date text and trace-header byte order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EwTestEnv.h"
#include "ew.h"

namespace {

// Rewrites both tables with CRLF line ends.
void saveWithCrlf(const EwTestEnv& env) {
  for (const char* file : {"/earthworm_global.d", "/earthworm.d"}) {
    std::ifstream in(env.dir() + file);
    std::string text, line;
    while (std::getline(in, line)) text += line + "\r\n";
    in.close();
    std::ofstream(env.dir() + file) << text;
  }
  ew_params_reload();
}

// Tables saved with CRLF line ends read as LF ones: the carriage return
// ends the number of a line, and no line is reported.
TEST(ParamsTest, LookupsFindTheTablesAndFailOnUnknownNames) {
  // Runs every check twice, each pass with a fresh environment: once on the tables as EwTestEnv
  // writes them and once after converting them to CRLF.
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF line ends" : "LF line ends");
    EwTestEnv env;
    if (crlf) saveWithCrlf(env);
    // Capturing from here means the empty-stderr check below covers both the successful lookups
    // and the nullptr miss, so neither may print anything.
    testing::internal::CaptureStderr();
    // 77 matches none of the expected results, so each check on v shows that the call really wrote
    // it.
    unsigned char v = 77;
    EXPECT_EQ(GetType("TYPE_TRACEBUF", &v), 0);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(GetModId("MOD_TEST", &v), 0);
    EXPECT_EQ(v, 90);
    EXPECT_EQ(GetInst("INST_WILDCARD", &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(GetLocalInst(&v), 0);
    EXPECT_EQ(v, 51);
    EXPECT_EQ(GetKey("RING_B"), env.key(1));
    EXPECT_STREQ(GetModIdName(91), "MOD_OTHER");
    EXPECT_EQ(GetTypeName(200), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Reset so the final check shows that the three failing lookups that take a byte leave it
    // untouched.
    v = 77;
    EXPECT_NE(GetType("TYPE_NOPE", &v), 0);
    // GetModId must fail with exactly -1, while GetType and GetInst need only return nonzero.
    EXPECT_EQ(GetModId("MOD_NOPE", &v), -1);
    EXPECT_NE(GetInst("INST_NOPE", &v), 0);
    EXPECT_EQ(GetKey("NO_RING"), -1);
    EXPECT_EQ(GetKey(nullptr), -1);
    EXPECT_EQ(v, 77);  // a failed lookup leaves the byte alone
  }
}

TEST(ParamsTest, LocalFileOverridesGlobalAndBadLinesAreNamed) {
  EwTestEnv env;
  std::ofstream(env.dir() + "/earthworm.d", std::ios::app)
      << "Message TYPE_TRACEBUF 44 # moved\n"
      << "Module MOD_BIG 300\n"
      << "Ring\n"
      << "SomeOtherSetting 5\n";
  // The bad-line reports are expected in the stderr captured around the first lookup after this
  // reload.
  ew_params_reload();
  testing::internal::CaptureStderr();
  unsigned char v;
  EXPECT_EQ(GetType("TYPE_TRACEBUF", &v), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v, 44);
  // MOD_BIG stays unknown because its 300 does not fit the one-byte id; the line is reported
  // rather than stored truncated.
  EXPECT_EQ(GetModId("MOD_BIG", &v), -1);
  EXPECT_NE(err.find("earthworm.d:11: bad Module line"), std::string::npos) << err;
  EXPECT_NE(err.find("earthworm.d:12: bad Ring line"), std::string::npos) << err;
  // An unknown keyword such as SomeOtherSetting is skipped silently, not reported as a bad line.
  EXPECT_EQ(err.find("SomeOtherSetting"), std::string::npos) << err;
}

TEST(ParamsTest, MissingEnvironmentOrFileGivesOneLineAndLookupsFail) {
  EwTestEnv env;
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* line;
  } cases[] = {
      {"no EW_PARAMS", [] { unsetenv("EW_PARAMS"); }, "EW_PARAMS is not set"},
      {"no earthworm.d", [&] { std::filesystem::remove(env.dir() + "/earthworm.d"); },
       "earthworm.d: No such file"},
  };
  // Each case breaks one setting, reloads, and expects both lookups to fail with a single stderr
  // line.
  for (const Case& c : cases) {
    c.breakIt();
    ew_params_reload();
    testing::internal::CaptureStderr();
    unsigned char v;
    EXPECT_EQ(GetModId("MOD_TEST", &v), -1) << c.what;
    EXPECT_EQ(GetKey("RING_A"), -1) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
    // Exactly one newline: the problem is reported once even though two lookups run.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    // Only EW_PARAMS is restored here; the earthworm.d removed by the second case stays gone for
    // the checks below.
    setenv("EW_PARAMS", env.dir().c_str(), 1);
  }

  unsetenv("EW_INSTALLATION");
  testing::internal::CaptureStderr();
  unsigned char v;
  EXPECT_EQ(GetLocalInst(&v), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("EW_INSTALLATION is not set"), std::string::npos);
  setenv("EW_INSTALLATION", "INST_NOWHERE", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetLocalInst(&v), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("INST_NOWHERE"), std::string::npos);
}

// Gives the UTC date as YYYYMMDD, the form that log file names and banners carry.
std::string today() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char day[16];
  strftime(day, sizeof day, "%Y%m%d", &tm);
  return day;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  // The extra parentheses stop the first iterator from being parsed as a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kRule(55, '-');

TEST(LogitTest, LevelsDecideFileAndEcho) {
  EwTestEnv env;
  struct Case {
    int level;
    bool file;
    // Level 0 only echoes, level 1 writes the file and echoes, and level 2 only writes the file.
    // The "e" flag echoes to stderr, "o" to stdout, and "" never echoes.
    bool echo;
  } cases[] = {{0, false, true}, {1, true, true}, {2, true, false}};
  for (const Case& c : cases) {
    std::string n = std::to_string(c.level);
    std::string name = "/etc/mod" + n + ".conf";
    // 256 is the line buffer size, as the 32-byte case further down shows.
    logit_init(name.c_str(), 90, 256, c.level);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logit("e", "echoed %d\n", c.level);
    logit("o", "out %d\n", c.level);
    logit("", "quiet %d\n", c.level);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.echo ? "echoed " + n + "\n" : "") << c.level;
    EXPECT_EQ(out, c.echo ? "out " + n + "\n" : "") << c.level;

    // The file sits in the EW_LOG directory and is named after the config name without its
    // directory or suffix, then "_" and the UTC date.
    std::string path = env.dir() + "/mod" + n + "_" + today() + ".log";
    EXPECT_EQ(std::filesystem::exists(path), c.file) << path;
    if (c.file) {
      std::string banner = "\n" + kRule + "\nmod" + n + ": startup at UTC_" + today() + "_";
      std::string all = fileText(path);
      EXPECT_EQ(all.substr(0, banner.size()), banner) << all;
      std::string lines = "\n" + kRule + "\nechoed " + n + "\nout " + n + "\nquiet " + n + "\n";
      // std::min keeps substr in range when the file is shorter than expected, so a short file
      // gives a failed comparison instead of an out_of_range throw.
      EXPECT_EQ(all.substr(all.size() - std::min(all.size(), lines.size())), lines) << all;
    }
  }
}

// The stem starts after the last '/' or '\\'. "/x/y.z/w" gives "w", so a dot in a directory name
// does not count.
TEST(LogitTest, FileIsNamedAfterTheNameUpToItsFirstDot) {
  EwTestEnv env;
  struct Case {
    const char* name;
    std::string stem;
  } cases[] = {
      {"/etc/quillfen/ringscout.d", "ringscout"},
      {"k2.status.conf", "k2"},
      {"C:\\ew\\params\\accel.d", "accel"},
      {"plain", "plain"},
      {"/x/y.z/w", "w"},
  };
  std::string longName(60, 'n');
  for (const Case& c : cases) {
    logit_init(c.name, 90, 256, 2);
    EXPECT_TRUE(std::filesystem::exists(env.dir() + "/" + c.stem + "_" + today() + ".log")) << c.name;
  }
  // A 60-character name yields a 49-character stem.
  logit_init(longName.c_str(), 90, 256, 2);
  EXPECT_TRUE(std::filesystem::exists(env.dir() + "/" + std::string(49, 'n') + "_" + today() + ".log"));
}

TEST(LogitTest, PrefixesCountTowardTheBufferAndACutLineIsReported) {
  EwTestEnv env;
  logit_init("cut", 90, 32, 2);
  logit("t", "stamped\n");
  logit("d", "pid\n");
  logit("", "%s\n", std::string(500, 'x').c_str());
  // The "t" stamp takes 22 characters (8 date, "_UTC_", 8 time, a space). That leaves 32 - 22 - 2
  // = 8 'y's before the newline and NUL.
  logit("t", "%s\n", std::string(500, 'y').c_str());
  // The text is an argument, not the format, so its % signs are copied verbatim.
  logit("", "%s", "100%% literal %s\n");
  std::string log = fileText(env.dir() + "/cut_" + today() + ".log");
  // The first rule starts at offset 1 after the leading newline; searching from 2 finds the
  // closing rule, and the line reading starts just after it.
  std::istringstream lines(log.substr(log.find(kRule + "\n", 2) + kRule.size() + 1));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 7u) << log;
  const std::string stamp = "[0-9]{8}_UTC_[0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + "stamped"))) << got[0];
  // The "d" flag prefixes the process id in parentheses.
  EXPECT_EQ(got[1], "(" + std::to_string(getpid()) + ") pid");
  EXPECT_EQ(got[2], std::string(30, 'x'));  // 32-byte buffer: 30 characters, newline, NUL
  const std::string error = "logit(cut_): ERROR!!! Attempting to log too large of a message!!!";
  EXPECT_EQ(got[3], error);
  EXPECT_TRUE(std::regex_match(got[4], std::regex(stamp + "y{8}"))) << got[4];
  EXPECT_EQ(got[5], error);
  EXPECT_EQ(got[6], "100%% literal %s");
}

TEST(LogitTest, WithoutEwLogAFileLevelEndsTheProcess) {
  EwTestEnv env;
  unsetenv("EW_LOG");
  // EXPECT_EXIT runs the call in a child process; the stderr pattern must match the whole output,
  // which names the stem.
  EXPECT_EXIT(logit_init("/etc/ringscout.d", 90, 256, 1), ::testing::ExitedWithCode(255),
              "^Environment variable EW_LOG not defined; ringscout exiting.\n$");
  // Level 0 opens no file, so a missing EW_LOG is not fatal.
  logit_init("/etc/ringscout.d", 90, 256, 0);  // no file: nothing needed
  testing::internal::CaptureStderr();
  logit("e", "still echoed\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still echoed\n");
}

TEST(LogitTest, UnwritableDirectoryIsReportedOnceAndLinesStillEcho) {
  EwTestEnv env;
  setenv("EW_LOG", (env.dir() + "/missing").c_str(), 1);
  testing::internal::CaptureStderr();
  logit_init("nowhere", 90, 256, 1);
  logit("e", "one\n");
  logit("e", "two\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logit: cannot open " + env.dir() + "/missing/nowhere_"), std::string::npos) << err;
  // The second search starts just past the first match, so npos proves the open failure was
  // reported once, not once per line.
  EXPECT_EQ(err.find("cannot open", err.find("cannot open") + 1), std::string::npos) << err;
  EXPECT_NE(err.find("one\ntwo\n"), std::string::npos) << err;
}

// volatile sig_atomic_t makes the handler's increment visible to the test after the sleep.
volatile sig_atomic_t alarms = 0;
void onAlarm(int) { ++alarms; }

TEST(SleepTest, SignalsDoNotShortenTheSleep) {
  struct sigaction sa {};
  // sa_flags is zero because of the empty initializer.
  sa.sa_handler = onAlarm;  // no SA_RESTART: the signal interrupts the sleep
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval it {};
  // An alarm every 30 ms gives about eight interruptions during the 250 ms sleep; the test
  // requires at least two.
  it.it_value.tv_usec = 30000;
  it.it_interval.tv_usec = 30000;
  setitimer(ITIMER_REAL, &it, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  sleep_ew(250);
  auto slept = std::chrono::steady_clock::now() - t0;
  struct itimerval off {};
  // The timer is stopped before SIGALRM's default action, which ends the process, is restored; the
  // other order could let a pending alarm kill the test.
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_DFL);
  EXPECT_GE(alarms, 2);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 250);
}

// Examples: 1.996 rounds up to 2.00, and 59.999 carries into the minute. 253402300799 is the last
// second of year 9999. Out-of-range times and NaN give zeros of the same length.
TEST(DateTest, NearestHundredthInUtc) {
  struct Case {
    double t;
    const char* text;
  } cases[] = {
      {0.0, "1970/01/01 00:00:00.00"},
      {1.996, "1970/01/01 00:00:02.00"},
      {1.994, "1970/01/01 00:00:01.99"},
      {59.999, "1970/01/01 00:01:00.00"},
      {1000000000.25, "2001/09/09 01:46:40.25"},
      {-0.5, "1969/12/31 23:59:59.50"},
      {253402300799.0, "9999/12/31 23:59:59.00"},
      {1e20, "0000/00/00 00:00:00.00"},  // garbage packet times stay 22 characters
      {NAN, "0000/00/00 00:00:00.00"},
  };
  for (const Case& c : cases) {
    char buf[24];
    ASSERT_EQ(datestr23(c.t, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, c.text) << c.t;
  }
  char small[24];
  std::memset(small, '#', sizeof small);
  // 22 bytes cannot hold 22 characters plus the NUL, so the call fails and leaves the first byte
  // as it was.
  EXPECT_EQ(datestr23(1.0, small, 22), nullptr);
  EXPECT_EQ(small[0], '#');
}

// A header as a foreign host wrote it: numeric fields in the given order.
TRACE_HEADER foreignHeader(const char* datatype, bool bigEndian) {
  TRACE_HEADER h;
  // Zeroing first makes padding and unused fields definite, so the byte-wise memcmp below compares
  // meaningful bytes.
  std::memset(&h, 0, sizeof h);
  h.pinno = 7;
  h.nsamp = 100;
  h.starttime = 1000.5;
  h.endtime = 1001.49;
  h.samprate = 100.0;
  std::strcpy(h.datatype, datatype);
  toByteOrder(&h, bigEndian);
  return h;
}

TEST(TraceHeaderTest, ByteOrderFollowsTheDatatypeAndTouchesOnlyTheHeader) {
  struct Case {
    const char* datatype;
    bool big;
    int rc;
  } cases[] = {{"i4", false, 0}, {"i2", false, 0}, {"s4", true, 0}, {"s2", true, 0}};
  for (const Case& c : cases) {
    // The samples sit directly after the header, so a conversion that ran past the header would
    // change them.
    struct {
      TRACE_HEADER h;
      int32_t samples[2];
    } msg;
    msg.h = foreignHeader(c.datatype, c.big);
    msg.samples[0] = 0x01020304;
    msg.samples[1] = 0x05060708;
    EXPECT_EQ(WaveMsgMakeLocal(&msg.h), c.rc) << c.datatype;
    EXPECT_EQ(msg.h.pinno, 7) << c.datatype;
    EXPECT_EQ(msg.h.nsamp, 100);
    EXPECT_EQ(msg.h.starttime, 1000.5);
    EXPECT_EQ(msg.h.endtime, 1001.49);
    EXPECT_EQ(msg.h.samprate, 100.0);
    EXPECT_EQ(msg.samples[0], 0x01020304);  // samples are not converted
    EXPECT_EQ(msg.samples[1], 0x05060708);
  }
  // An unknown datatype leaves the header as it is; two characters and the
  // end of the text, nothing after them.
  for (const char* unknown : {"f4", "s4x", "i4x"}) {
    TRACE_HEADER odd = foreignHeader("s4", true);
    // Only three bytes are copied; the fourth stays zero from the memset, so the field reads as,
    // say, "s4x".
    std::memcpy(odd.datatype, unknown, 3);
    TRACE_HEADER copy = odd;
    EXPECT_EQ(WaveMsgMakeLocal(&odd), -1) << unknown;
    EXPECT_EQ(std::memcmp(&odd, &copy, sizeof odd), 0) << unknown;
  }

  TRACE2_HEADER h2;
  TRACE_HEADER h1 = foreignHeader("s4", true);
  // 32 bytes cover pinno, nsamp, starttime, endtime and samprate (4 + 4 + 8 + 8 + 8). The offset
  // checks below pin the layout that this copy and the shared datatype position rely on.
  std::memcpy(&h2, &h1, 32);
  std::memcpy(h2.datatype, "s4", 3);
  EXPECT_EQ(WaveMsg2MakeLocal(&h2), 0);
  EXPECT_EQ(h2.endtime, 1001.49);
  EXPECT_EQ(offsetof(TRACE2_HEADER, loc), 52u);
  EXPECT_EQ(offsetof(TRACE2_HEADER, datatype), 57u);
  EXPECT_EQ(offsetof(TRACE_HEADER, datatype), 57u);
  EXPECT_EQ(offsetof(TRACE_HEADER, chan), 48u);
}

}  // namespace
