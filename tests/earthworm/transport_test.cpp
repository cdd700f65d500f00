// The ring's reading and writing rules across real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EwTestEnv.h"
#include "RawRing.h"
#include "ew.h"
#include "ew_ring_testing.h"

namespace {

const MSG_LOGO kAny{0, 0, 0};
const MSG_LOGO kA{20, 90, 51};
const MSG_LOGO kB{20, 91, 51};
const MSG_LOGO kHb{3, 90, 51};

struct Ring {
  SHM_INFO r;
  explicit Ring(long key) { tport_attach(&r, key); }
  ~Ring() { tport_detach(&r); }
  int put(MSG_LOGO logo, const std::string& text) {
    return tport_putmsg(&r, &logo, long(text.size()), const_cast<char*>(text.data()));
  }
};

struct Got {
  int rc;
  MSG_LOGO logo;
  long length;
  std::string text;
};

Got copyfrom(SHM_INFO* r, MSG_LOGO want, long max = 4096) {
  std::vector<char> buf(size_t(max) + 1, '#');
  Got g{};
  unsigned char seq;
  g.rc = tport_copyfrom(r, &want, 1, &g.logo, &g.length, buf.data(), max, &seq);
  if (g.rc != GET_NONE && g.rc != GET_TOOBIG) g.text.assign(buf.data(), size_t(g.length));
  return g;
}

Got getmsg(SHM_INFO* r, MSG_LOGO want, long max = 4096) {
  std::vector<char> buf(size_t(max) + 1, '#');
  Got g{};
  g.rc = tport_getmsg(r, &want, 1, &g.logo, &g.length, buf.data(), max);
  if (g.rc != GET_NONE && g.rc != GET_TOOBIG) g.text.assign(buf.data(), size_t(g.length));
  return g;
}

using Reader = Got (*)(SHM_INFO*, MSG_LOGO, long);

bool sameLogo(MSG_LOGO a, MSG_LOGO b) { return a.type == b.type && a.mod == b.mod && a.instid == b.instid; }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RingTest : public ::testing::Test {
 protected:
  EwTestEnv env;
};

TEST_F(RingTest, MessagePutInOneProcessIsReadInAnotherWithItsLogo) {
  env.createRing(0, 64 * 1024);
  pid_t writer = spawn([&] {
    Ring w(env.key(0));
    bool ok = w.put(kA, "first") == PUT_OK && w.put(kHb, "123 45\n") == PUT_OK &&
              w.put(kB, std::string(3000, 'x')) == PUT_OK;
    return ok ? 0 : 1;
  });
  ASSERT_EQ(reap(writer), 0);

  // A request for one type sees only that type; the module byte filters too.
  pid_t other = spawn([&] {
    Ring rd(env.key(0));
    if (copyfrom(&rd.r, MSG_LOGO{3, 0, 0}).text != "123 45\n") return 1;
    if (copyfrom(&rd.r, MSG_LOGO{3, 0, 0}).rc != GET_NONE) return 2;
    return copyfrom(&rd.r, MSG_LOGO{20, 91, 0}).length == 3000 ? 0 : 3;
  });
  EXPECT_EQ(reap(other), 0);

  Ring rd(env.key(0));
  Got a = copyfrom(&rd.r, kAny);
  EXPECT_EQ(a.rc, GET_OK);
  EXPECT_TRUE(sameLogo(a.logo, kA));
  EXPECT_EQ(a.text, "first");
  Got hb = copyfrom(&rd.r, kAny);
  EXPECT_EQ(hb.text, "123 45\n");
  EXPECT_TRUE(sameLogo(hb.logo, kHb));
  Got b = copyfrom(&rd.r, kAny);
  EXPECT_EQ(b.rc, GET_OK);
  EXPECT_EQ(b.length, 3000);
  EXPECT_EQ(copyfrom(&rd.r, kAny).rc, GET_NONE);
}

TEST_F(RingTest, PositionsBelongToTheProcessAndTheFunction) {
  env.createRing(0, 64 * 1024);
  Ring w(env.key(0));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(w.put(kA, "m" + std::to_string(i)), PUT_OK);

  // Two reading processes each see every message.
  auto readAll = [&] {
    Ring rd(env.key(0));
    for (int i = 0; i < 5; ++i)
      if (copyfrom(&rd.r, kAny).text != "m" + std::to_string(i)) return 1;
    return copyfrom(&rd.r, kAny).rc == GET_NONE ? 0 : 2;
  };
  pid_t r1 = spawn(readAll), r2 = spawn(readAll);
  EXPECT_EQ(reap(r1), 0);
  EXPECT_EQ(reap(r2), 0);

  // In one process tport_getmsg and tport_copyfrom move separately; two
  // handles, and requests whose logos match the same messages, share one
  // position.
  Ring rd(env.key(0)), rd2(env.key(0));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(getmsg(&rd.r, kAny).rc, GET_OK);
  EXPECT_EQ(getmsg(&rd2.r, kAny).rc, GET_NONE);
  EXPECT_EQ(copyfrom(&rd.r, kAny).text, "m0");
  EXPECT_EQ(copyfrom(&rd2.r, MSG_LOGO{20, 0, 0}).text, "m1");
  EXPECT_EQ(copyfrom(&rd.r, kAny).text, "m2");
  ASSERT_EQ(w.put(kA, "m5"), PUT_OK);
  EXPECT_EQ(getmsg(&rd.r, kAny).text, "m5");

  // tport_flush moves tport_getmsg's position only.
  ASSERT_EQ(w.put(kA, "m6"), PUT_OK);
  MSG_LOGO want = kAny, logo;
  EXPECT_EQ(tport_flush(&rd.r, &want, 1, &logo), GET_NONE);
  EXPECT_EQ(getmsg(&rd.r, kAny).rc, GET_NONE);
  EXPECT_EQ(copyfrom(&rd.r, kAny).text, "m3");
}

// A writer overwrites what a reader has not read: tport_copyfrom says the
// reader was lapped, tport_getmsg only that it missed messages; a logo whose
// messages went in the same lap shows a gap later.
TEST_F(RingTest, LappedReaderIsToldAndOtherLogosShowTheirGaps) {
  struct Case {
    const char* what;
    Reader read;
    int first, later;
  } cases[] = {
      {"copyfrom", copyfrom, GET_MISS_LAPPED, GET_MISS_SEQGAP},
      {"getmsg", getmsg, GET_MISS, GET_MISS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tport_reset_process();
    env.createRing(0, 512);  // holds about sixteen short messages
    Ring w(env.key(0));
    Ring rd(env.key(0));
    ASSERT_EQ(w.put(kA, "a0"), PUT_OK);
    ASSERT_EQ(w.put(kB, "b0"), PUT_OK);
    ASSERT_EQ(c.read(&rd.r, kAny, 4096).rc, GET_OK);
    ASSERT_EQ(c.read(&rd.r, kAny, 4096).rc, GET_OK);

    ASSERT_EQ(w.put(kB, "b1"), PUT_OK);
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(w.put(kA, "a" + std::to_string(i)), PUT_OK);
    ASSERT_EQ(w.put(kB, "b2"), PUT_OK);

    Got first = c.read(&rd.r, kAny, 4096);
    EXPECT_EQ(first.rc, c.first);
    EXPECT_TRUE(sameLogo(first.logo, kA));
    // The oldest message still in the ring: the reader jumped to keyold.
    std::vector<RawMsg> raw = RawRing::open(env.key(0)).walk();
    EXPECT_EQ(first.text, raw.front().body);
    Got g;
    int bRc = GET_NONE;
    while ((g = c.read(&rd.r, kAny, 4096)).rc != GET_NONE) {
      if (sameLogo(g.logo, kA)) {
        EXPECT_EQ(g.rc, GET_OK) << g.text;
      } else {
        bRc = g.rc;
        EXPECT_EQ(g.text, "b2");
      }
    }
    EXPECT_EQ(bRc, c.later);  // b1 went in the lap
    tport_remove(env.key(0));
  }
}

// A reader whose position lies beyond keyin of a ring made again under the
// key starts at the new ring's oldest message, and that call was lapped.
TEST_F(RingTest, ReaderOfARingMadeAgainStartsAtItsOldestMessageLapped) {
  env.createRing(0, 4096);
  {
    Ring w(env.key(0));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(w.put(kA, "m" + std::to_string(i)), PUT_OK);
    Ring rd(env.key(0));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK);
  }
  env.createRing(0, 4096);
  Ring again(env.key(0));
  MSG_LOGO a = kA;
  char text[] = "new";
  ASSERT_EQ(tport_copyto(&again.r, &a, 3, text, 0), PUT_OK);  // a fresh writer counts from 0
  Got g = copyfrom(&again.r, kAny);
  EXPECT_EQ(g.rc, GET_MISS_LAPPED);
  EXPECT_EQ(g.text, "new");
  EXPECT_EQ(copyfrom(&again.r, kAny).rc, GET_NONE);
}

// A message longer than the buffer is skipped and its logo's sequence is
// not advanced, so the next message of that logo reports a miss.
TEST_F(RingTest, TooBigReportsTheLengthCopiesNothingAndTheNextMessageIsAMiss) {
  struct Case {
    const char* what;
    Reader read;
    int next;
  } cases[] = {
      {"copyfrom", copyfrom, GET_MISS_SEQGAP},
      {"getmsg", getmsg, GET_MISS},
  };
  env.createRing(0, 64 * 1024);
  Ring w(env.key(0));
  ASSERT_EQ(w.put(kA, std::string(100, 'z')), PUT_OK);
  ASSERT_EQ(w.put(kA, "small"), PUT_OK);
  ASSERT_EQ(w.put(kA, "then"), PUT_OK);
  ASSERT_EQ(w.put(kA, std::string(50, 'e')), PUT_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ring rd(env.key(0));
    Got big = c.read(&rd.r, kAny, 50);
    EXPECT_EQ(big.rc, GET_TOOBIG);
    EXPECT_EQ(big.length, 100);
    EXPECT_TRUE(sameLogo(big.logo, kA));
    Got small = c.read(&rd.r, kAny, 50);
    EXPECT_EQ(small.rc, c.next);
    EXPECT_EQ(small.text, "small");
    EXPECT_EQ(c.read(&rd.r, kAny, 50).rc, GET_OK);
    Got exact = c.read(&rd.r, kAny, 50);  // exactly the buffer's size fits
    EXPECT_EQ(exact.rc, GET_OK);
    EXPECT_EQ(exact.text, std::string(50, 'e'));
  }
  // Nothing is written into a buffer too small for the message.
  tport_reset_process();
  Ring rd(env.key(0));
  std::vector<char> buf(64, '#');
  MSG_LOGO want = kAny, logo;
  long len = 0;
  EXPECT_EQ(tport_getmsg(&rd.r, &want, 1, &logo, &len, buf.data(), 50), GET_TOOBIG);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, '#'));
  // Without a buffer tport_getmsg only moves past messages.
  EXPECT_EQ(tport_getmsg(&rd.r, &want, 1, &logo, &len, nullptr, 0), GET_MISS);
  EXPECT_EQ(len, 5);
}

TEST_F(RingTest, TrackingTablesHaveEarthwormsLimits) {
  env.createRing(0, 256 * 1024);
  Ring w(env.key(0));
  // Readers: NTRACK_GET trackers per function, the requested logo's among them.
  char x = 'x';
  for (int i = 0; i < NTRACK_GET; ++i) {
    MSG_LOGO logo{static_cast<unsigned char>(1 + i / 200), static_cast<unsigned char>(i % 200), 51};
    ASSERT_EQ(tport_copyto(&w.r, &logo, 1, &x, 0), PUT_OK);
  }
  Ring rd(env.key(0));
  for (int i = 0; i < NTRACK_GET - 1; ++i) ASSERT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK) << i;
  Got last = copyfrom(&rd.r, kAny);
  EXPECT_EQ(last.rc, GET_NOTRACK);
  EXPECT_EQ(last.text, "x");
  EXPECT_EQ(NTRACK_GET, 500);
  // A full table takes no tracker for a new request either: its position
  // is not kept, and the same message comes again.
  MSG_LOGO other{30, 1, 51};
  ASSERT_EQ(tport_copyto(&w.r, &other, 1, &x, 0), PUT_OK);
  for (int i = 0; i < 2; ++i) {
    Got again = copyfrom(&rd.r, MSG_LOGO{30, 0, 0});
    EXPECT_EQ(again.rc, GET_NOTRACK) << i;
    EXPECT_TRUE(sameLogo(again.logo, other)) << i;
  }

  // Writers: NTRACK_PUT (ring, logo) pairs per process; one more is refused
  // and the ring stays usable.
  pid_t putter = spawn([&] {
    Ring ww(env.key(0));
    for (int i = 0; i < NTRACK_PUT; ++i)
      if (ww.put(MSG_LOGO{9, static_cast<unsigned char>(i), 51}, "p") != PUT_OK) return 1;
    if (ww.put(MSG_LOGO{10, 0, 51}, "refused") != PUT_NOTRACK) return 2;
    if (RawRing::open(env.key(0)).semaphoreValue() != 1) return 3;  // a put would wait for good
    return ww.put(MSG_LOGO{9, 0, 51}, "known") == PUT_OK ? 0 : 4;
  });
  EXPECT_EQ(reap(putter), 0);
}

int hookPipe = -1;
void holdLockForever() {
  char c = 1;
  if (write(hookPipe, &c, 1) != 1) _exit(9);
  for (;;) pause();
}

// Our writers take the semaphore with SEM_UNDO: a writer killed inside a
// put gives it back, and nothing half written is published.
TEST_F(RingTest, WriterKilledInsidePutLeavesRingUsable) {
  env.createRing(0, 4096);
  Ring rd(env.key(0));
  Ring w(env.key(0));
  ASSERT_EQ(w.put(kA, "before"), PUT_OK);
  ASSERT_EQ(copyfrom(&rd.r, kAny).text, "before");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  hookPipe = fds[1];
  pid_t victim = spawn([&] {
    Ring ww(env.key(0));
    tport_set_put_hook(holdLockForever);
    ww.put(kA, "half-written");
    return 0;
  });
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);  // the child now holds the semaphore mid-put
  EXPECT_EQ(RawRing::open(env.key(0)).semaphoreValue(), 0);
  kill(victim, SIGKILL);
  EXPECT_EQ(reap(victim), -1);
  close(fds[0]);
  close(fds[1]);

  ASSERT_EQ(RawRing::open(env.key(0)).semaphoreValue(), 1);  // else the next put would wait for good
  EXPECT_EQ(copyfrom(&rd.r, kAny).rc, GET_NONE);  // nothing half-written is seen
  ASSERT_EQ(w.put(kA, "after"), PUT_OK);
  Got g = copyfrom(&rd.r, kAny);
  EXPECT_EQ(g.rc, GET_OK);
  EXPECT_EQ(g.text, "after");
}

// A reader racing a fast writer through a small ring gets only whole,
// uncorrupted messages, and skips are reported.
TEST_F(RingTest, ConcurrentReaderNeverSeesATornMessage) {
  env.createRing(0, 8192);
  const int kMessages = 20000;
  pid_t writer = spawn([&] {
    Ring w(env.key(0));
    for (int i = 0; i < kMessages; ++i) {
      std::string body(size_t(8 + i % 300), char('a' + i % 26));
      std::string text = std::to_string(i) + ":" + body;
      if (w.put(kA, text) != PUT_OK) return 1;
    }
    return 0;
  });
  Ring rd(env.key(0));
  int last = -1, delivered = 0, bad = 0;
  for (;;) {
    Got g = copyfrom(&rd.r, kAny);
    if (g.rc == GET_NONE) {
      if (last == kMessages - 1) break;
      usleep(50);
      continue;
    }
    size_t colon = g.text.find(':');
    int i = std::stoi(g.text.substr(0, colon));
    std::string body = g.text.substr(colon + 1);
    if (i <= last || body != std::string(size_t(8 + i % 300), char('a' + i % 26))) ++bad;
    // Sequence numbers have 8 bits: only a skip of a multiple of 256
    // messages can pass unreported.
    if (g.rc == GET_OK && delivered > 0 && (i - last - 1) % 256 != 0) ++bad;
    last = i;
    ++delivered;
  }
  EXPECT_EQ(reap(writer), 0);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(delivered, 0);
}

// A ring that cannot be attached ends the process with status 1 and the
// failing call on stdout, as Earthworm's transport does.
TEST_F(RingTest, AttachingARingThatIsNotThereEndsTheProcess) {
  RawRing noSemaphore = RawRing::create(env.key(2), 1000, false);
  struct Case {
    long key;
    std::string line;
  } cases[] = {
      {env.key(3), "ERROR: tport_attach: shmget (2; No such file or directory) Region: " +
                       std::to_string(env.key(3)) + "\n"},
      {env.key(2), "ERROR: tport_attach: semget (2; No such file or directory) Region: " +
                       std::to_string(env.key(2)) + "\n"},
  };
  for (const Case& c : cases) {
    std::string out = env.dir() + "/attach.out";
    pid_t child = spawn([&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      SHM_INFO r;
      tport_attach(&r, c.key);
      return 0;
    });
    EXPECT_EQ(reap(child), 1);
    EXPECT_EQ(slurp(out), c.line);
    SHM_INFO r;
    EXPECT_EQ(tport_tryattach(&r, c.key), -1);
  }
}

TEST_F(RingTest, CreateReplacesWhatIsUnderTheKeyAndDestroyRemovesBoth) {
  RawRing old = RawRing::create(env.key(1), 200);
  old.lay(0, 20, 90, 51, 0, "stale");
  old.put64(RawRing::kKeyin, 29);
  SHM_INFO r;
  tport_create(&r, 1000, env.key(1));  // a larger one, too
  RawRing fresh = RawRing::open(env.key(1));
  EXPECT_EQ(fresh.segmentSize(), 1000);
  EXPECT_EQ(fresh.get64(RawRing::kKeyin), 0);
  EXPECT_EQ(fresh.semaphoreValue(), 1);
  EXPECT_EQ(old.get64(RawRing::kKeyin), 29);  // an attached process keeps the old memory
  EXPECT_TRUE(tport_inuse(env.key(1)));
  tport_destroy(&r);
  EXPECT_FALSE(tport_inuse(env.key(1)));
  EXPECT_EQ(tport_tryattach(&r, env.key(1)), -1);
}

}  // namespace
