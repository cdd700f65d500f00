#ifndef QF_TESTS_RINGSCOUT_RING_FIXTURE_H
#define QF_TESTS_RINGSCOUT_RING_FIXTURE_H

// A station group over a private test ring, with trace messages put into it
// and latency passes ended on cue.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StationGroupEW.h"
#include "StationGroupProfile.h"
#include "sg_harness.h"

namespace rstest {

struct Trace {
  std::string net = "XX", sta = "STA1", chan = "HHZ";
  const char *loc = nullptr;  // set: TYPE_TRACEBUF2
  double start = 0, end = 0, rate = 100.0;
  long length = 64 + 400;
  const char *type = nullptr;  // message type name; default from loc
  int module = -1;             // module id; -1 for MOD_TEST
};

// The trace message's bytes, header in host byte order ("i4" on a
// little-endian host, "s4" on a big-endian one).
std::vector<char> traceBytes(const Trace &t);
// Puts it into the ring under its module.
void putTrace(SHM_INFO *region, const Trace &t);

double nowSeconds();

// The form of the library's latency pass with loggerscout's reader minus
// its RTPD requirement: no program runs it, the tests do.
const StationGroupProfile &libraryForm();

class RingGroup {
 public:
  sgtest::EwRing ring;
  sgtest::TempDir dir{"rs"};
  std::string agentType = "ringscout", version = "0.06", path;
  std::unique_ptr<StationGroupEW> group;

  // POLLDURATION 1 and no debug output unless extra says otherwise.
  void build(const StationGroupProfile &profile, const std::string &extra = "");
  void put(const Trace &t) { putTrace(&ring.region, t); }

  // One pass as it comes; one that does not return ends the test within
  // seconds, its ring and folders removed.
  void gather();
  // Runs one pass. With delayMs >= 0 a helper raises SIGALRM delayMs after
  // the pass first finds the ring empty and then puts one message of station
  // ZZ-END, which ends even a blocking pass without being applied. The
  // library's form ends by itself (-1).
  void pass(int delayMs = 300);
  // Runs one pass here and whenWaiting on another thread once the pass has
  // first found the ring empty.
  void passWhenWaiting(const std::function<void()> &whenWaiting);

  StationDynamic_skel *station(const char *key);
  const char *dyn(const char *key, const std::string &param);
  double data(const char *key, const std::string &param);
  std::string dp(const char *key);
};

}  // namespace rstest

#endif
