/*
 * Starts a program in a forked child with its standard streams sent to files, and keeps its exit
 * status once the child is reaped. start reports a failed exec back through a close-on-exec pipe.
 * reap is the one place that waits on the child and fills status_. running, wait, kill and stop
 * all go through it, so a status that is set means the process is gone and is not waited on again.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

void ChildProcess::start(const std::vector<std::string>& argv, const std::string& outPath,
                         const std::string& errPath, const std::vector<std::string>& env) {
  if (running()) throw std::logic_error("process still running");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child writes errno here when it cannot run the program; a
  // successful exec closes it empty.
  int report[2];
  // With O_CLOEXEC a successful execv closes the write end, so the parent's read below sees end of
  // file (n == 0); only a failing child writes an errno.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    close(report[0]);
    const auto fail = [&](int error) {
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    };
    // The child gets SIGKILL when the test process dies; the getppid check catches a parent that
    // died before prctl took hold.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) fail(ESRCH);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) fail(errno);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) fail(errno);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execv(args[0], args.data());
    fail(errno);
  }
  close(report[1]);
  status_.reset();
  int error = 0;
  ssize_t n;
  // Blocks until the child has either exec'd or written its error; EINTR is retried so a signal
  // does not pass as a successful start.
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    // The failed child has already called _exit(127), so a blocking reap returns at once and
    // leaves no zombie.
    reap(true);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(error));
  }
}

bool ChildProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  // A failing waitpid records -1 so the process counts as finished and is not waited on again.
  if (r < 0) {
    status_ = -1;
    return true;
  }
  // A child killed by SIGKILL (9) gives 128 + 9 = 137; a normal exit(1) gives 1.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::kill(int signal) {
  if (running()) ::kill(pid_, signal);
}

void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a process held still takes the TERM only once it runs
  if (!wait(std::chrono::milliseconds(3000))) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}
