#ifndef QF_TEST_CHILDPROCESS_H
#define QF_TEST_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One program started by a test, its standard output and error stream going
// to files. It dies with the test process and is stopped when the object goes.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // argv[0] is the program's path; env entries "NAME=value" are added. A
  // finished process may be followed by the next one. Throws when the
  // program cannot be run, so a test does not go on without it.
  void start(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath, const std::vector<std::string>& env = {});
  bool running();
  // The exit status (0-255; a signal gives 128 + its number), or none when
  // the process is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace time; reaps the process.
  void stop();
  void kill(int signal);
  pid_t pid() const { return pid_; }

private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

#endif
