#ifndef QF_TESTS_COMMON_HANGGUARD_H
#define QF_TESTS_COMMON_HANGGUARD_H

// Bounds a call that may wait for ever (a pass or a read on a ring, a
// polling pass over a server). A hung test would run until ctest kills it,
// and a killed test leaves its rings, semaphores, folders and simulators
// behind, since the rigs clean up in their destructors. When the limit
// passes before the guard is dropped, it names the test and the wait on the
// standard error stream and ends the process with status 1; a copy of the
// process then runs the clean-ups that the rigs still alive registered,
// newest first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class HangGuard {
 public:
  // Long enough for a slow run under a sanitizer; a hang still fails in seconds.
  static constexpr std::chrono::seconds kLimit{20};

  explicit HangGuard(std::string what, std::chrono::milliseconds limit = kLimit);
  ~HangGuard();
  HangGuard(const HangGuard &) = delete;
  HangGuard &operator=(const HangGuard &) = delete;

  // f() under a guard; its result.
  template <class F>
  static auto call(std::string what, F &&f, std::chrono::milliseconds limit = kLimit) {
    HangGuard guard(std::move(what), limit);
    return f();
  }

  // A rig adds its clean-up when built and drops it when destroyed.
  static int addCleanup(std::function<void()> cleanup);
  static void dropCleanup(int id);

 private:
  void watch(std::chrono::milliseconds limit);

  std::string what_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

#endif
