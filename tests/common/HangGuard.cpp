#include "HangGuard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

HangGuard::HangGuard(std::string what, std::function<void()> teardown,
                     std::chrono::milliseconds limit)
    : what_(std::move(what)), teardown_(std::move(teardown)) {
  watcher_ = std::thread([this, limit] { watch(limit); });
}

HangGuard::~HangGuard() {
  {
    std::lock_guard<std::mutex> g(lock_);
    done_ = true;
  }
  cv_.notify_one();
  watcher_.join();
}

void HangGuard::watch(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  if (cv_.wait_for(g, limit, [this] { return done_; })) return;
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string line = std::string(test ? test->test_suite_name() : "?") + "." +
                     (test ? test->name() : "?") + ": " + what_ + " did not return within " +
                     std::to_string(limit.count()) + " ms; the test ends and its rings and folders go\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  // The rig is taken down by a copy of this process once this one has ended:
  // the hung thread may still use the ring (and end the process on a removed
  // semaphore) until then. The copy keeps our output open, so ctest waits.
  const pid_t self = getpid();
  if (fork() == 0) {
    while (getppid() == self) usleep(1000);
    if (teardown_) teardown_();
    _exit(0);
  }
  _exit(1);
}
