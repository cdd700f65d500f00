// Test environment: a private parameter directory (unique ring keys per
// test process), log directory and helpers to run code in child processes.
#ifndef EW_TEST_ENV_H
#define EW_TEST_ENV_H

#include <sys/types.h>

#include <functional>
#include <string>

class EwTestEnv {
 public:
  static const int kRings = 4;  // RING_A .. RING_D

  // `drop` names lines of the default tables to leave out (e.g. "TYPE_ERROR").
  explicit EwTestEnv(const std::string& drop = "");
  ~EwTestEnv();
  EwTestEnv(const EwTestEnv&) = delete;
  EwTestEnv& operator=(const EwTestEnv&) = delete;

  long key(int ring) const;         // key of RING_A + ring
  long flagKey() const { return key(kRings); }  // FLAG_RING of the tables
  void createRing(int ring, long bytes);  // `bytes`: the whole segment
  const std::string& dir() const { return dir_; }
  std::string readLog() const;      // every log file in the directory, concatenated

 private:
  std::string dir_;
  long base_;
};

// Rewrites the numeric fields of a host-order trace header (either layout)
// in the given byte order, as a host of that order would have written them.
void toByteOrder(void* header, bool bigEndian);

// Runs `body` in a child process; its return value is the exit status.
pid_t spawn(const std::function<int()>& body);
// Waits for the child and returns its exit status (-1 when it was killed).
int reap(pid_t pid);
// As reap, but kills the child after `seconds` and then returns -3.
int reapWithin(pid_t pid, int seconds);

#endif
