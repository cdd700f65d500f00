/*
 * Tests DebugLog, which writes texts with a level. A text at level -1 goes to standard error bare
 * in every case shown here. A text at a positive level is written only when the level is no higher
 * than setLevel's, and it is prefixed by a local time stamp and ": ". Mode 1 writes to standard
 * error, mode 2 appends to <directory>/<agent name>.log, mode 3 prints two notices and switches to
 * mode 1, and other modes drop every leveled text. The output is set up on the first leveled write
 * once an agent name is known, and only once even when two threads write at the same moment. The
 * helpers capture standard error by pointing descriptor 2 at a temporary file.
 */
#include "DebugLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs f with the standard error stream sent to a file; returns what came.
std::string captureStderr(const std::function<void()> &f) {
  // mkstemp fills in the XXXXXX in place and returns an open descriptor. The filled-in path is
  // kept so the file can be read back and removed.
  char path[] = "/tmp/qf_dbgerr_XXXXXX";
  int fd = mkstemp(path);
  // Flushing before the swap sends earlier buffered output to the real stream. The flush after f()
  // puts f's output into the file before descriptor 2 is restored.
  std::fflush(stderr);
  // A copy of the original descriptor 2, used to put the stream back after f() runs.
  int saved = dup(2);
  dup2(fd, 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory made by mkdtemp and removed with everything in it when the object goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qf_dbgdir_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// "Wed Jun 30 21:49:08 1993: text"
const std::string kStamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ";

// getline drops each newline, and a trailing newline adds no empty last element.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

}  // namespace

// Each row gives the configured level and the texts expected, in write order: level 0 keeps only
// the -1 text, and level 3 keeps levels 1 to 3.
TEST(DebugLog, LevelsDecideWhatIsWritten) {
  struct Case {
    int level;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"operator"}},
      {1, {"loop", "operator"}},
      {3, {"loop", "startup", "heartbeat", "operator"}},
  };
  for (const Case &c : cases) {
    std::string err = captureStderr([&] {
      DebugLog log;
      log.setLevel(c.level);
      log.write("loop", 1);
      log.write("startup", 2);
      log.write("heartbeat", 3);
      log.write("operator", -1);
    });
    std::vector<std::string> got;
    for (const std::string &l : lines(err)) {
      // The -1 text is compared whole because it carries no stamp.
      if (l == "operator") {
        got.push_back(l);  // level -1: no time stamp
        continue;
      }
      ASSERT_TRUE(std::regex_match(l, std::regex(kStamp + "(loop|startup|heartbeat)"))) << l;
      // Takes the text after the last ": ", which is the end of the stamp since none of these
      // texts contains ": ".
      got.push_back(l.substr(l.rfind(": ") + 2));
    }
    EXPECT_EQ(got, c.written) << "level " << c.level;
  }
}

TEST(DebugLog, ModesOtherThanOneTwoThreeWriteOnlyOperatorTexts) {
  for (int mode : {0, 4, -1}) {
    std::string err = captureStderr([&] {
      DebugLog log;
      log.setMode(mode);
      log.write("hidden", 1);
      log.write("shown", -1);
    });
    EXPECT_EQ(err, "shown\n") << "mode " << mode;
  }
}

// The -1 write comes first and does not start the set-up. "first" then prints the two notices and
// switches to mode 1, giving 1 + 2 + 2 = 5 lines, and getMode() then reports 1.
TEST(DebugLog, SyslogModeFallsBackAfterTwoLines) {
  DebugLog log;
  log.setMode(3);
  std::string err = captureStderr([&] {
    log.write("op", -1);  // does not trigger the set-up
    log.write("first", 1);
    log.write("second", 1);
  });
  std::vector<std::string> l = lines(err);
  ASSERT_EQ(l.size(), 5u) << err;
  EXPECT_EQ(l[0], "op");
  EXPECT_EQ(l[1], "debugMsg(): Mode for syslog() not supported yet");
  EXPECT_EQ(l[2], "debugMsg(): Switching to STDERR");
  EXPECT_TRUE(std::regex_match(l[3], std::regex(kStamp + "first")));
  EXPECT_TRUE(std::regex_match(l[4], std::regex(kStamp + "second")));
  EXPECT_EQ(log.getMode(), 1);
}

// Two logs in turn write to the same directory. The file ends with both starts, so a later log
// appends rather than truncates. The level-4 text reaches neither the file nor standard error.
TEST(DebugLog, FileModeAppendsToAgentLog) {
  TempDir dir;
  for (int start = 0; start < 2; ++start) {
    std::string err = captureStderr([&] {
      DebugLog log;
      log.setMode(2);
      log.setDirectory(dir.path.c_str());
      log.setAgentName("ag1");
      log.write(start ? "second start" : "first start", 2);
      log.write("not written", 3 + 1);
      log.write("operator", -1);
    });
    EXPECT_EQ(err, "operator\n");
  }
  std::vector<std::string> l = lines(readFile(dir.path + "/ag1.log"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(kStamp + "first start")));
  EXPECT_TRUE(std::regex_match(l[1], std::regex(kStamp + "second start")));
}

// With no directory set, the file lands in the working directory, which is switched to the
// temporary one and restored afterwards.
TEST(DebugLog, FileModeWithoutDirectoryWritesInWorkingDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  {
    DebugLog log;
    log.setMode(2);
    log.setAgentName("ag1");
    log.write("here", 1);
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(std::regex_match(readFile(dir.path + "/ag1.log"), std::regex(kStamp + "here\n")));
}

// A failed open prints its notice pair once, switches to mode 1, and does not retry for "two".
TEST(DebugLog, UnwritableFileFallsBackOnceToStderr) {
  DebugLog log;
  log.setMode(2);
  log.setDirectory("/nonexistent/qf");
  log.setAgentName("ag1");
  std::string err = captureStderr([&] {
    log.write("one", 1);
    log.write("two", 1);
  });
  std::vector<std::string> l = lines(err);
  ASSERT_EQ(l.size(), 4u) << err;
  EXPECT_EQ(l[0], "debugMsg(): Could not open /nonexistent/qf/ag1.log agent log file for writing");
  EXPECT_EQ(l[1], "debugMsg(): Switching to STDERR");
  EXPECT_TRUE(std::regex_match(l[2], std::regex(kStamp + "one")));
  EXPECT_TRUE(std::regex_match(l[3], std::regex(kStamp + "two")));
  EXPECT_EQ(log.getMode(), 1);
}

// Before an agent name exists, a mode-2 write goes stamped to standard error and leaves the log
// not set up. The first write after setAgentName opens late.log and sends nothing to standard
// error.
TEST(DebugLog, FileModeBeforeTheAgentNameUsesStderrAndWaits) {
  TempDir dir;
  DebugLog log;
  log.setMode(2);
  log.setDirectory(dir.path.c_str());
  std::string err = captureStderr([&] { log.write("creation", 1); });
  EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "creation\n"))) << err;
  EXPECT_FALSE(log.isSetUp());
  log.setAgentName("late");
  err = captureStderr([&] { log.write("later", 1); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::regex_match(readFile(dir.path + "/late.log"), std::regex(kStamp + "later\n")));
}

// Each thread writes 2000 lines of 300 characters, so 4000 lines are expected. Every line must be
// one whole stamped text.
TEST(DebugLog, TwoThreadsWriteWholeLinesAndSetUpOnce) {
  TempDir dir;
  const int perThread = 2000;
  {
    DebugLog log;
    log.setMode(2);
    log.setDirectory(dir.path.c_str());
    log.setAgentName("threads");
    std::string a(300, 'a'), b(300, 'b');
    std::thread t1([&] { for (int i = 0; i < perThread; ++i) log.write(a.c_str(), 1); });
    std::thread t2([&] { for (int i = 0; i < perThread; ++i) log.write(b.c_str(), 1); });
    t1.join();
    t2.join();
  }
  std::vector<std::string> l = lines(readFile(dir.path + "/threads.log"));
  ASSERT_EQ(l.size(), 2u * perThread);
  std::regex whole(kStamp + "(a{300}|b{300})");
  for (const std::string &line : l) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// What the lock adds beyond whole lines: two threads whose first texts come
// together still set the output up once, so mode 3's two notices appear
// once per log.
TEST(DebugLog, FirstTextsOfTwoThreadsSetUpOnce) {
  // A fresh mode-3 log each round, so each round expects one notice pair plus two texts, which is
  // 4 lines.
  const int rounds = 300;
  std::string err = captureStderr([&] {
    for (int r = 0; r < rounds; ++r) {
      DebugLog log;
      log.setMode(3);
      std::atomic<int> ready{0};
      auto writer = [&](const char *text) {
        // Each writer counts itself in and spins until both have arrived, so the two first writes
        // start together.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        log.write(text, 1);
      };
      std::thread t1(writer, "one");
      std::thread t2(writer, "two");
      t1.join();
      t2.join();
    }
  });
  size_t notices = 0;
  for (size_t p = err.find("Mode for syslog() not supported yet"); p != std::string::npos;
       p = err.find("Mode for syslog() not supported yet", p + 1))
    ++notices;
  EXPECT_EQ(notices, static_cast<size_t>(rounds));
  EXPECT_EQ(lines(err).size(), 4u * rounds);
}

// The stamp is local time: under a zone 13 hours east of UTC (no daylight
// saving) it reads 13 hours ahead of the UTC clock.
TEST(DebugLog, StampIsLocalTime) {
  // The old TZ is saved so it can be restored, or unset if there was none.
  const char *old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // In POSIX TZ form "QFT-13" names a zone whose local time is UTC plus 13 hours, with no daylight
  // rule.
  setenv("TZ", "QFT-13", 1);
  tzset();
  // The write falls between before and after, so its stamp must match one of the two if a second
  // boundary passes in between.
  const time_t before = std::time(nullptr);
  std::string err = captureStderr([] {
    DebugLog log;
    log.write("zoned", 1);
  });
  const time_t after = std::time(nullptr);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // Formats t + 13 h as UTC in the stamp's layout. %e pads the day with a space, which matches "[
  // 123][0-9]".
  auto east13 = [](time_t t) {
    t += 13 * 3600;
    struct tm utc;
    gmtime_r(&t, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y: zoned\n", &utc);
    return std::string(buf);
  };
  EXPECT_TRUE(err == east13(before) || err == east13(after)) << err << " at " << east13(before);
}
