#include "HangGuard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

// Built on first use, so that a rig built before main finds it.
struct Cleanups {
  std::mutex lock;
  std::vector<std::pair<int, std::function<void()>>> list;
  int nextId = 0;
};

Cleanups &cleanups() {
  static Cleanups registry;
  return registry;
}

}  // namespace

int HangGuard::addCleanup(std::function<void()> cleanup) {
  Cleanups &r = cleanups();
  std::lock_guard<std::mutex> hold(r.lock);
  r.list.emplace_back(++r.nextId, std::move(cleanup));
  return r.nextId;
}

void HangGuard::dropCleanup(int id) {
  Cleanups &r = cleanups();
  std::lock_guard<std::mutex> hold(r.lock);
  for (auto it = r.list.begin(); it != r.list.end(); ++it)
    if (it->first == id) {
      r.list.erase(it);
      return;
    }
}

HangGuard::HangGuard(std::string what, std::chrono::milliseconds limit) : what_(std::move(what)) {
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
                     std::to_string(limit.count()) + " ms; the test ends and its rigs are taken down\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  std::vector<std::function<void()>> pending;
  {
    Cleanups &r = cleanups();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto it = r.list.rbegin(); it != r.list.rend(); ++it) pending.push_back(it->second);
  }
  // The rigs are taken down by a copy of this process once this one has
  // ended: the hung thread may still use a ring (and end the process on a
  // removed semaphore) until then. The copy keeps our output open, so ctest
  // waits for it.
  const pid_t self = getpid();
  if (fork() == 0) {
    while (getppid() == self) usleep(1000);
    for (auto &cleanup : pending) cleanup();
    _exit(0);
  }
  _exit(1);
}
