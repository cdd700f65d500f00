// Rings shared with Earthworm programs: what another 64-bit Earthworm
// program lays into a segment is read through our functions, and what our
// functions write is where that program looks for it.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EwTestEnv.h"
#include "RawRing.h"
#include "ew.h"
#include "ew_ring_testing.h"

namespace {

const long kNbytes = 168;  // a message area of 128 bytes
const unsigned long kKeymax = 128;

struct Got {
  int rc;
  MSG_LOGO logo;
  long length;
  unsigned char seq;
  std::string text;
};

Got copyfrom(SHM_INFO* r, MSG_LOGO want, long max = 4096) {
  std::vector<char> buf(size_t(max) + 1, '#');
  Got g{};
  g.rc = tport_copyfrom(r, &want, 1, &g.logo, &g.length, buf.data(), max, &g.seq);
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

std::string body(size_t n, int i) {
  std::string s(n, char('a' + i));
  if (n > 1) s[0] = s[n - 1] = char('0' + i);  // ends that show a misplaced piece
  return s;
}

class LayoutTest : public ::testing::Test {
 protected:
  EwTestEnv env;
};

TEST_F(LayoutTest, RingLaidOutByAnotherProgramIsReadWhereItWraps) {
  struct Case {
    const char* what;
    unsigned long start;  // keyold: a stream index many laps in
    std::vector<size_t> sizes;
    unsigned long wrapAt;  // stream index whose header or body crosses the end
    bool headerWraps;
  } cases[] = {
      {"a body wraps", 610, {20, 30}, 610, false},
      {"a header wraps", 630, {12, 50}, 630, true},
      {"one message fills the area", 300, {104}, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tport_reset_process();
    RawRing raw = RawRing::create(env.key(0), kNbytes);
    raw.lay(0, 0, 0, 0, 0, std::string(kKeymax - RawRing::kMsgHead, '\xee'));  // stale bytes everywhere
    raw.lock();  // a writer holds the semaphore: readers do not need it
    unsigned long at = c.start;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      at = raw.lay(at, 20, static_cast<unsigned char>(90 + i), 51, static_cast<unsigned char>(250 + 3 * i),
                   body(c.sizes[i], int(i)));
    raw.put64(RawRing::kKeyold, long(c.start));
    raw.put64(RawRing::kKeyin, long(at));
    ASSERT_LE(at - c.start, kKeymax);
    unsigned long crossing = c.wrapAt % kKeymax + (c.headerWraps ? 0 : RawRing::kMsgHead);
    if (c.headerWraps)
      ASSERT_GT(crossing + RawRing::kMsgHead, kKeymax);
    else
      ASSERT_GT(crossing + c.sizes[0], kKeymax);

    SHM_INFO r;
    tport_attach(&r, env.key(0));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Got g = copyfrom(&r, MSG_LOGO{0, 0, 0});
      EXPECT_EQ(g.rc, GET_OK) << i;
      EXPECT_EQ(g.logo.type, 20);
      EXPECT_EQ(g.logo.mod, 90 + i);
      EXPECT_EQ(g.logo.instid, 51);
      EXPECT_EQ(g.seq, 250 + 3 * i);
      EXPECT_EQ(g.text, body(c.sizes[i], int(i)));
    }
    EXPECT_EQ(copyfrom(&r, MSG_LOGO{0, 0, 0}).rc, GET_NONE);
    // tport_getmsg keeps its own position, from the oldest message too.
    Got first = getmsg(&r, MSG_LOGO{20, 90, 0});
    EXPECT_EQ(first.rc, GET_OK);
    EXPECT_EQ(first.text, body(c.sizes[0], 0));
    tport_detach(&r);
    raw.unlock();
  }
}

TEST_F(LayoutTest, OurPutsAreLaidOutWhereAnotherProgramLooks) {
  SHM_INFO r;
  tport_create(&r, kNbytes, env.key(0));
  {
    RawRing raw = RawRing::open(env.key(0));
    EXPECT_EQ(raw.segmentSize(), kNbytes);  // the size given is the whole segment
    EXPECT_EQ(raw.segmentMode(), 0666);
    EXPECT_EQ(raw.semaphoreCount(), 1);
    EXPECT_EQ(raw.semaphoreValue(), 1);
    EXPECT_EQ(raw.semaphoreMode(), 0666);
    EXPECT_EQ(raw.get64(RawRing::kNbytes), kNbytes);
    EXPECT_EQ(raw.get64(RawRing::kKeymax), long(kKeymax));
    EXPECT_EQ(raw.get64(RawRing::kKeyin), 0);
    EXPECT_EQ(raw.get64(RawRing::kKeyold), 0);
    EXPECT_EQ(raw.get32(RawRing::kFlag), 0);
  }
  MSG_LOGO a{20, 90, 51}, b{3, 90, 51};
  struct Step {
    MSG_LOGO logo;
    size_t size;
    long keyold, keyin;
    std::vector<std::pair<int, unsigned char>> ring;  // (put number, seq) from the oldest
  } steps[] = {
      {a, 30, 0, 54, {{0, 0}}},
      {b, 30, 0, 108, {{0, 0}, {1, 0}}},
      {a, 20, 54, 152, {{1, 0}, {2, 1}}},          // header wraps; the oldest goes first
      {a, 40, 108, 216, {{2, 1}, {3, 2}}},
      {b, 60, 216, 300, {{4, 1}}},                 // body wraps; two make room
      {a, 104, 300, 428, {{5, 3}}},                // the largest message fills the area
  };
  RawRing raw = RawRing::open(env.key(0));
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    std::string text = body(s.size, int(i));
    MSG_LOGO logo = s.logo;
    ASSERT_EQ(tport_putmsg(&r, &logo, long(text.size()), &text[0]), PUT_OK);
    EXPECT_EQ(raw.get64(RawRing::kKeyold), s.keyold);
    EXPECT_EQ(raw.get64(RawRing::kKeyin), s.keyin);
    std::vector<RawMsg> got = raw.walk();
    ASSERT_EQ(got.size(), s.ring.size());
    for (size_t k = 0; k < got.size(); ++k) {
      int put = s.ring[k].first;
      EXPECT_EQ(got[k].body, body(steps[put].size, put));
      EXPECT_EQ(got[k].type, steps[put].logo.type);
      EXPECT_EQ(got[k].mod, 90);
      EXPECT_EQ(got[k].inst, 51);
      EXPECT_EQ(got[k].seq, s.ring[k].second);
    }
  }
  std::string over(105, 'o');
  EXPECT_EQ(tport_putmsg(&r, &a, long(over.size()), &over[0]), PUT_TOOBIG);
  EXPECT_EQ(PUT_TOOBIG, -2);
  EXPECT_EQ(raw.get64(RawRing::kKeyin), 428);
  tport_destroy(&r);
  EXPECT_EQ(raw.semaphoreValue(), -1);  // the set went with the ring
}

TEST_F(LayoutTest, SequenceNumbersAreEightBitsPerWritingProcess) {
  SHM_INFO r;
  tport_create(&r, 8192 + 40, env.key(0));
  MSG_LOGO a{20, 90, 51}, b{20, 91, 51};
  char x = 'x';
  for (int i = 0; i < 257; ++i) ASSERT_EQ(tport_putmsg(&r, &a, 1, &x), PUT_OK);
  ASSERT_EQ(tport_putmsg(&r, &b, 1, &x), PUT_OK);
  pid_t other = spawn([&] {
    tport_reset_process();  // a process of its own, not a copy of this one
    SHM_INFO w;
    tport_attach(&w, env.key(0));
    char y = 'y';
    return tport_putmsg(&w, &a, 1, &y) == PUT_OK ? 0 : 1;
  });
  ASSERT_EQ(reap(other), 0);
  ASSERT_EQ(tport_copyto(&r, &a, 1, &x, 77), PUT_OK);
  std::vector<RawMsg> got = RawRing::open(env.key(0)).walk();
  ASSERT_EQ(got.size(), 260u);
  EXPECT_EQ(got[255].seq, 255);
  EXPECT_EQ(got[256].seq, 0);   // wrapped
  EXPECT_EQ(got[257].seq, 0);   // another logo counts on its own
  EXPECT_EQ(got[258].seq, 0);   // another process too, with the same logo
  EXPECT_EQ(got[258].body, "y");
  EXPECT_EQ(got[259].seq, 77);  // tport_copyto puts the number it is given
  tport_destroy(&r);
}

// Near the end of their 64-bit range the writer folds both indexes into one
// lap, and a reader whose position is then beyond keyin finds its place.
TEST_F(LayoutTest, IndexesNearTheEndOfTheirRangeFoldBack) {
  struct Case {
    const char* what;
    unsigned long start;  // keyold, a little below 2^64
    std::string first, next;
    long keyold, keyin;  // after the next put
    size_t laid;
  } cases[] = {
      {"part full", 0UL - 60, "ten bytes!", "the next!!", 68, 136, 2},  // 68 modulo 128
      // Full: the folded indexes are equal and must stay a lap apart, so
      // the oldest message makes room.
      {"full", 0UL - 200, std::string(104, 'f'), std::string(50, 'n'), 184, 258, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tport_reset_process();
    RawRing raw = RawRing::create(env.key(0), kNbytes);
    unsigned long at = raw.lay(c.start, 20, 90, 51, 7, c.first);
    raw.put64(RawRing::kKeyold, long(c.start));
    raw.put64(RawRing::kKeyin, long(at));
    SHM_INFO r;
    tport_attach(&r, env.key(0));
    MSG_LOGO any{0, 0, 0};
    ASSERT_EQ(copyfrom(&r, any).text, c.first);
    ASSERT_EQ(getmsg(&r, any).text, c.first);

    MSG_LOGO a{20, 90, 51};
    std::string next = c.next;
    ASSERT_EQ(tport_copyto(&r, &a, long(next.size()), &next[0], 8), PUT_OK);
    EXPECT_EQ(raw.get64(RawRing::kKeyold), c.keyold);
    EXPECT_EQ(raw.get64(RawRing::kKeyin), c.keyin);
    std::vector<RawMsg> laid = raw.walk();
    ASSERT_EQ(laid.size(), c.laid);
    EXPECT_EQ(laid.back().body, c.next);
    Got g = copyfrom(&r, any);
    EXPECT_EQ(g.rc, GET_OK);
    EXPECT_EQ(g.text, c.next);
    EXPECT_EQ(getmsg(&r, any).text, c.next);
    EXPECT_EQ(copyfrom(&r, any).rc, GET_NONE);
    tport_detach(&r);
  }
}

// The header is writable by every local process. One that no writer leaves
// behind is not a ring: attaching refuses it, and a process attached before
// it was written never divides by, indexes with or walks past its values.
TEST_F(LayoutTest, ImpossibleHeaderIsNotARingBeforeOrAfterAttach) {
  const unsigned long kFull = kKeymax;  // two 64-byte messages fill the area
  enum Then {
    kGoesOn,      // a size field: readers and writers attached before go on
    kIndexes,     // an index: a writer attached before ends, a reader returns or ends
    kAttachOnly,  // refused at attach; written under attached processes it mixes the two above
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, long>> fields;
    Then then;
  } cases[] = {
      {"keymax 0", {{RawRing::kKeymax, 0}}, kGoesOn},
      {"keymax one short", {{RawRing::kKeymax, long(kKeymax) - 1}}, kGoesOn},
      {"keymax beyond the segment", {{RawRing::kKeymax, 1L << 20}}, kGoesOn},
      {"nbytes 0", {{RawRing::kNbytes, 0}}, kGoesOn},
      {"nbytes beyond the segment", {{RawRing::kNbytes, 1L << 20}}, kGoesOn},
      {"keyold beyond keyin", {{RawRing::kKeyold, long(kFull) + 1}}, kIndexes},
      {"keyin one more than the area past keyold", {{RawRing::kKeyin, long(kFull) + 1}}, kIndexes},
      {"keyin far beyond", {{RawRing::kKeyin, 1L << 62}}, kIndexes},
      // An empty ring whose header agrees with itself but leaves no room
      // for a single message byte.
      {"no room for a message byte",
       {{RawRing::kNbytes, RawRing::kHead + RawRing::kMsgHead},
        {RawRing::kKeymax, RawRing::kMsgHead},
        {RawRing::kKeyold, long(kFull)}},
       kAttachOnly},
  };
  enum Op { kCopyfrom, kOtherLogo, kGetmsg, kPut };
  const MSG_LOGO any{0, 0, 0}, none{99, 0, 0};
  auto fresh = [&] {
    RawRing raw = RawRing::create(env.key(0), kNbytes);
    unsigned long at = raw.lay(0, 20, 90, 51, 0, std::string(40, 'a'));
    at = raw.lay(at, 20, 90, 51, 1, std::string(40, 'b'));
    raw.put64(RawRing::kKeyin, long(at));
    return raw;
  };
  auto write = [](RawRing& raw, const Case& c) {
    for (const auto& f : c.fields) raw.put64(f.first, f.second);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawRing raw = fresh();
      write(raw, c);
      SHM_INFO r;
      EXPECT_EQ(tport_tryattach(&r, env.key(0)), -1);
      pid_t child = spawn([&] {
        SHM_INFO rr;
        tport_attach(&rr, env.key(0));
        return 0;
      });
      EXPECT_EQ(reapWithin(child, 20), 1);
    }
    if (c.then == kAttachOnly) continue;
    for (Op op : {kCopyfrom, kOtherLogo, kGetmsg, kPut}) {
      SCOPED_TRACE(op);
      RawRing raw = fresh();
      pid_t child = spawn([&] {
        tport_reset_process();
        SHM_INFO rr;
        tport_attach(&rr, env.key(0));
        if (copyfrom(&rr, any).rc != GET_OK || getmsg(&rr, any).rc != GET_OK) return 5;
        RawRing other = RawRing::open(env.key(0));
        write(other, c);
        bool asBefore = true;
        switch (op) {
          case kCopyfrom: asBefore = copyfrom(&rr, any).text == std::string(40, 'b'); break;
          case kOtherLogo: asBefore = copyfrom(&rr, none).rc == GET_NONE; break;
          case kGetmsg: asBefore = getmsg(&rr, any).text == std::string(40, 'b'); break;
          case kPut: {
            MSG_LOGO a{20, 90, 51};
            char x = 'x';
            asBefore = tport_putmsg(&rr, &a, 1, &x) == PUT_OK;
            break;
          }
        }
        return asBefore || c.then != kGoesOn ? 0 : 4;
      });
      int status = reapWithin(child, 20);
      if (c.then == kGoesOn)
        EXPECT_EQ(status, 0);  // the size checked at attach is the one used
      else if (op == kPut)
        EXPECT_EQ(status, 1);  // a writer ends as on a message without its start byte
      else
        EXPECT_TRUE(status == 0 || status == 1) << status;  // returned, or ended: never a signal or a hang
    }
  }
}

TEST_F(LayoutTest, OurWriterWaitsForTheSemaphoreAnotherProgramHolds) {
  SHM_INFO r;
  tport_create(&r, kNbytes, env.key(0));
  RawRing raw = RawRing::open(env.key(0));
  raw.lock();
  pid_t writer = spawn([&] {
    SHM_INFO w;
    tport_attach(&w, env.key(0));
    MSG_LOGO a{20, 90, 51};
    char t[] = "later";
    return tport_putmsg(&w, &a, 5, t) == PUT_OK ? 0 : 1;
  });
  int sid = semget(key_t(env.key(0)), 1, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (semctl(sid, 0, GETNCNT) < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(semctl(sid, 0, GETNCNT), 1);  // the writer waits on the ring's semaphore
  EXPECT_EQ(raw.get64(RawRing::kKeyin), 0);
  raw.unlock();
  EXPECT_EQ(reap(writer), 0);
  ASSERT_EQ(raw.walk().size(), 1u);
  EXPECT_EQ(raw.walk()[0].body, "later");
  EXPECT_EQ(raw.semaphoreValue(), 1);
  tport_destroy(&r);
}

}  // namespace
