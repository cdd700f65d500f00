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
                     std::to_string(limit.count()) + " ms; test ended, its rings and folders removed\n";
  // The waiting thread goes on meanwhile; nothing here may wait on it.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  if (teardown_) teardown_();
  _exit(1);
}
