#ifndef QF_TESTS_COMMON_HANGGUARD_H
#define QF_TESTS_COMMON_HANGGUARD_H

// Bounds a call that waits on a ring. A hung test would run until ctest
// kills it, and a killed test leaves its ring, semaphore and folders behind,
// since the rigs clean up in their destructors. When the limit passes before
// the guard is dropped, it names the test and the wait on the standard error
// stream and ends the process with status 1; a copy of the process then runs
// the teardown it was given (the rig's destructors, called directly).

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

  HangGuard(std::string what, std::function<void()> teardown,
            std::chrono::milliseconds limit = kLimit);
  ~HangGuard();
  HangGuard(const HangGuard &) = delete;
  HangGuard &operator=(const HangGuard &) = delete;

  // f() under a guard; its result.
  template <class F>
  static auto call(std::string what, std::function<void()> teardown, F &&f) {
    HangGuard guard(std::move(what), std::move(teardown));
    return f();
  }

 private:
  void watch(std::chrono::milliseconds limit);

  std::string what_;
  std::function<void()> teardown_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

#endif
