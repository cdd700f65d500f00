/*
 * Gives a test its own transport reader of a ring's heartbeats. The constructor drains heartbeats
 * already present, and next() then polls every 10 ms for a new one until the limit passes. The
 * reader detaches on destruction.
 */
#include "HeartbeatWatch.h"

#include <thread>

#include "ew_params.h"

namespace rstest {

HeartbeatWatch::HeartbeatWatch(long key) {
  tport_attach(&reader_, key);
  GetType("TYPE_HEARTBEAT", &want_.type);
  while (take()) {
  }
}

HeartbeatWatch::~HeartbeatWatch() { tport_detach(&reader_); }

bool HeartbeatWatch::take() {
  MSG_LOGO got{};
  char msg[256];
  long length = 0;
  return tport_getmsg(&reader_, &want_, 1, &got, &length, msg, sizeof msg) != GET_NONE;
}

bool HeartbeatWatch::next(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!take()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rstest
