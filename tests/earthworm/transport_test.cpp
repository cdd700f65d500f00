// The shared-memory ring across real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "EwTestEnv.h"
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

Got getmsg(SHM_INFO* r, MSG_LOGO want) {
  char buf[4096];
  Got g{};
  g.rc = tport_getmsg(r, &want, 1, &g.logo, &g.length, buf, sizeof buf);
  if (g.rc != GET_NONE && g.rc != GET_TOOBIG) g.text.assign(buf, size_t(g.length));
  return g;
}

bool sameLogo(MSG_LOGO a, MSG_LOGO b) { return a.type == b.type && a.mod == b.mod && a.instid == b.instid; }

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

  // A request for one type sees only that type; the module byte filters too.
  Ring other(env.key(0));
  Got onlyHb = copyfrom(&other.r, MSG_LOGO{3, 0, 0});
  EXPECT_EQ(onlyHb.text, "123 45\n");
  EXPECT_EQ(copyfrom(&other.r, MSG_LOGO{3, 0, 0}).rc, GET_NONE);
  EXPECT_EQ(copyfrom(&other.r, MSG_LOGO{20, 91, 0}).length, 3000);
}

TEST_F(RingTest, ReadersKeepTheirOwnPositions) {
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

  // In one attachment, tport_getmsg and tport_copyfrom move separately, and
  // so do requests for different logos.
  Ring rd(env.key(0));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(getmsg(&rd.r, kAny).rc, GET_OK);
  EXPECT_EQ(getmsg(&rd.r, kAny).rc, GET_NONE);
  EXPECT_EQ(copyfrom(&rd.r, kAny).text, "m0");
  EXPECT_EQ(copyfrom(&rd.r, MSG_LOGO{20, 0, 0}).text, "m0");
  EXPECT_EQ(copyfrom(&rd.r, kAny).text, "m1");
  ASSERT_EQ(w.put(kA, "m5"), PUT_OK);
  EXPECT_EQ(getmsg(&rd.r, kAny).text, "m5");
}

TEST_F(RingTest, LappedReaderIsToldAndOtherLogosReportTheirMisses) {
  env.createRing(0, 512);  // holds about ten short messages
  Ring rd(env.key(0));
  Ring w(env.key(0));
  ASSERT_EQ(w.put(kA, "a0"), PUT_OK);
  ASSERT_EQ(w.put(kB, "b0"), PUT_OK);
  ASSERT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK);
  ASSERT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK);

  // Another process puts b1 and then enough of A to overwrite b1 and more.
  pid_t writer = spawn([&] {
    Ring ww(env.key(0));
    ww.put(kB, "b1");
    for (int i = 1; i <= 40; ++i) ww.put(kA, "a" + std::to_string(i));
    ww.put(kB, "b2");
    return 0;
  });
  ASSERT_EQ(reap(writer), 0);

  Got first = copyfrom(&rd.r, kAny);
  EXPECT_EQ(first.rc, GET_MISS_LAPPED);
  EXPECT_TRUE(sameLogo(first.logo, kA));  // the oldest message still in the ring
  int rc = GET_OK;
  Got g;
  while ((g = copyfrom(&rd.r, kAny)).rc != GET_NONE) {
    if (sameLogo(g.logo, kA)) {
      EXPECT_EQ(g.rc, GET_OK) << g.text;
    } else {
      rc = g.rc;
      EXPECT_EQ(g.text, "b2");
    }
  }
  EXPECT_EQ(rc, GET_MISS);  // b1 was lost to the lap already reported
  EXPECT_EQ(g.rc, GET_NONE);
}

TEST_F(RingTest, TooBigReportsTheLengthAndCopiesNothing) {
  env.createRing(0, 64 * 1024);
  Ring w(env.key(0));
  ASSERT_EQ(w.put(kA, std::string(100, 'z')), PUT_OK);
  ASSERT_EQ(w.put(kA, "small"), PUT_OK);
  Ring rd(env.key(0));
  std::vector<char> buf(64, '#');
  MSG_LOGO want = kAny, logo;
  long len = 0;
  EXPECT_EQ(tport_getmsg(&rd.r, &want, 1, &logo, &len, buf.data(), 50), GET_TOOBIG);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, '#'));
  // The reader moves past it rather than sticking on it.
  EXPECT_EQ(getmsg(&rd.r, kAny).text, "small");
  // A message that can never fit the ring is refused.
  EXPECT_EQ(w.put(kA, std::string(70 * 1024, 'q')), PUT_TOOBIG);
}

TEST_F(RingTest, LogosBeyondTheTrackingLimitAreDeliveredAsNotTracked) {
  env.createRing(0, 256 * 1024);
  Ring w(env.key(0));
  for (int i = 0; i <= NTRACK_GET; ++i)
    ASSERT_EQ(w.put(MSG_LOGO{static_cast<unsigned char>(1 + i / 200), static_cast<unsigned char>(i % 200), 51}, "x"),
              PUT_OK);
  Ring rd(env.key(0));
  for (int i = 0; i < NTRACK_GET; ++i) ASSERT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK) << i;
  Got last = copyfrom(&rd.r, kAny);
  EXPECT_EQ(last.rc, GET_NOTRACK);
  EXPECT_EQ(last.text, "x");
}

TEST_F(RingTest, TerminateFlagIsSeenByEveryProcess) {
  env.createRing(0, 4096);
  Ring rd(env.key(0));
  EXPECT_EQ(tport_getflag(&rd.r), 0);
  pid_t raiser = spawn([&] {
    Ring w(env.key(0));
    tport_putflag(&w.r, TERMINATE);
    return 0;
  });
  ASSERT_EQ(reap(raiser), 0);
  EXPECT_EQ(tport_getflag(&rd.r), TERMINATE);
  EXPECT_EQ(TERMINATE, -999);
}

int hookPipe = -1;
void holdLockForever() {
  char c = 1;
  if (write(hookPipe, &c, 1) != 1) _exit(9);
  for (;;) pause();
}

TEST_F(RingTest, WriterKilledInsidePutLeavesRingUsableAndLossReported) {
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
  ASSERT_EQ(read(fds[0], &c, 1), 1);  // the child now holds the lock mid-put
  kill(victim, SIGKILL);
  EXPECT_EQ(reap(victim), -1);
  close(fds[0]);
  close(fds[1]);

  EXPECT_EQ(copyfrom(&rd.r, kAny).rc, GET_NONE);  // nothing half-written is seen
  ASSERT_EQ(w.put(kA, "after"), PUT_OK);          // the lock is recovered
  Got g = copyfrom(&rd.r, kAny);
  EXPECT_EQ(g.rc, GET_MISS_SEQGAP);  // the lost message shows as a gap
  EXPECT_EQ(g.text, "after");
  ASSERT_EQ(w.put(kA, "next"), PUT_OK);
  EXPECT_EQ(copyfrom(&rd.r, kAny).rc, GET_OK);
}

// A reader racing a fast writer through a small ring gets only whole,
// uncorrupted messages, whatever else it is told.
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
    if (g.rc == GET_OK && delivered > 0 && i != last + 1) ++bad;  // a skip must be reported
    last = i;
    ++delivered;
  }
  EXPECT_EQ(reap(writer), 0);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(delivered, 0);
}

TEST_F(RingTest, AttachingAMissingRingEndsTheProcessWithOneLine) {
  SHM_INFO r;
  EXPECT_EXIT(tport_attach(&r, env.key(3)), ::testing::ExitedWithCode(255),
              "tport_attach: cannot attach ring key [0-9]+: no ring with that key");
  EXPECT_EQ(tport_tryattach(&r, env.key(3)), -1);
}

TEST_F(RingTest, CreateRefusesAnExistingKeyAndDestroyRemovesTheSegment) {
  SHM_INFO r;
  ASSERT_EQ(tport_create(&r, 1000, env.key(1)), 0);
  SHM_INFO again;
  EXPECT_EQ(tport_create(&again, 1000, env.key(1)), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(tport_destroy(&r), 0);
  EXPECT_EQ(tport_tryattach(&again, env.key(1)), -1);
}

}  // namespace
