#ifndef QF_TESTS_RINGSCOUT_HEARTBEATWATCH_H
#define QF_TESTS_RINGSCOUT_HEARTBEATWATCH_H

#include <chrono>

#include "ew_transport.h"

namespace rstest {

// A reader of a ring's heartbeats of its own, attached before a pass starts:
// waiting for the pass's first heartbeat tells that the pass has begun,
// without taking messages from the test's own reader (EwRing::heartbeats).
class HeartbeatWatch {
 public:
  explicit HeartbeatWatch(long key);  // heartbeats already there do not count
  ~HeartbeatWatch();
  HeartbeatWatch(const HeartbeatWatch &) = delete;
  HeartbeatWatch &operator=(const HeartbeatWatch &) = delete;

  // True once a heartbeat put after the construction has been seen.
  bool next(std::chrono::milliseconds limit);

 private:
  bool take();
  SHM_INFO reader_{};
  MSG_LOGO want_{};
};

}  // namespace rstest

#endif
