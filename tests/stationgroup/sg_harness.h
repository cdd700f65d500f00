#ifndef QF_TESTS_SG_HARNESS_H
#define QF_TESTS_SG_HARNESS_H

// Shared set-up of the station group tests: an Earthworm parameter directory
// with a ring of its own, child processes whose exit status and output are
// kept, and the simulated RTPD server.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "HangGuard.h"
#include "ReservedPort.h"
#include "ew_transport.h"

namespace sgtest {

std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &text);
// The lines of text, without their newlines.
std::vector<std::string> splitLines(const std::string &text);
// Lines with the debug log's time stamp replaced by "T: ".
std::string unstamp(const std::string &text);

// Every rig below registers its clean-up with HangGuard while it lives,
// so a call bounded by HangGuard that hangs leaves no segment, semaphore,
// folder or simulator behind.

// A temporary directory removed with everything in it.
struct TempDir {
  std::string path;
  int cleanupId = -1;
  explicit TempDir(const char *tag);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Earthworm tables in a temporary directory (EW_PARAMS, EW_INSTALLATION and
// EW_LOG point there) with TEST_RING on a fresh key; the ring is created here
// and removed at the end.
struct EwRing {
  TempDir dir{"ew"};
  long key = 0;
  SHM_INFO region{};
  int cleanupId = -1;
  EwRing();
  ~EwRing();
  EwRing(const EwRing &) = delete;
  EwRing &operator=(const EwRing &) = delete;
  // Heartbeat and error texts put into the ring since the last call.
  std::vector<std::string> heartbeats();
  std::vector<std::string> errors();
  SHM_INFO reader{};
  bool readerAttached = false;
  std::vector<std::string> drain(const char *typeName);
};

struct ChildResult {
  int status = -100;  // exit status, or -100 - signal
  std::string out, err;
};
// Runs f in a child process; f returning means status 0. whileRunning, when
// given, runs in this process once the child is started (say, to raise the
// ring's flag): no thread of ours exists while we fork, so the child cannot
// inherit a lock that a thread held. A child still running after 60 s is
// killed.
ChildResult runChild(const std::function<void()> &f,
                     const std::function<void()> &whileRunning = {});

// rtpd-sim on a free port of 127.0.0.1, stopped at the end.
struct RtpdSim {
  TempDir dir{"sim"};
  int pid = -1;
  unsigned port = 0;
  // Held while the simulator lives and between its runs, so that it can be
  // started again on its port; fixedPort 0 is this one.
  ReservedPort reserved;
  int cleanupId = HangGuard::addCleanup([this] { stop(); });
  // Why the last start failed: the simulator's status and standard error,
  // or that it wrote no port within its bound.
  std::string error;
  // units: the simulator's units file; false when the tool is not built.
  bool start(const std::string &units, const std::vector<std::string> &extra = {},
             unsigned fixedPort = 0);
  void stop();
  std::string log() const;
  RtpdSim() = default;
  RtpdSim(const RtpdSim &) = delete;
  RtpdSim &operator=(const RtpdSim &) = delete;
  ~RtpdSim() {
    HangGuard::dropCleanup(cleanupId);
    stop();
  }
};
std::string rtpdSimPath();

// A TCP server on 127.0.0.1 that closes every connection at once, so that an
// RTPD client's opening handshake fails without any name lookup. It runs in a
// process of its own: the tests fork, and a forked child must not inherit a
// thread's locks.
struct Closer {
  int pid = -1;
  int owner = -1;  // only the process that started it stops it
  unsigned port = 0;
  int cleanupId = -1;
  Closer();
  ~Closer();
  Closer(const Closer &) = delete;
  Closer &operator=(const Closer &) = delete;
};

}  // namespace sgtest

#endif
