/*
 * Builds the rigs that the station group tests share: file helpers, a temporary directory, an
 * Earthworm parameter directory with a ring on its own shared-memory key, a child-process runner
 * that captures output and exit status, the rtpd-sim launcher, and a TCP server that closes every
 * connection. Each rig registers its clean-up with HangGuard when it is built. Its destructor
 * drops that registration and then does the clean-up itself, so the work runs once on either path.
 * Extra processes are made by fork, and each of them is reaped or killed by the process that made
 * it.
 */
#include "sg_harness.h"

#include "ew_ring_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ew_params.h"

namespace sgtest {

// A file that cannot be opened gives an empty string, and RtpdSim::start's port polling reads that
// as "not written yet".
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// The group keeps the newline before each stamp: "a\nWed Jun 30 21:49:08 1993: x" becomes "a\nT:
// x".
std::string unstamp(const std::string &text) {
  static const std::regex stamp(
      "(^|\n)[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ");
  return std::regex_replace(text, stamp, "$1T: ");
}

namespace {

void removeTree(const std::string &path) {
  if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
}

}  // namespace

// mkdtemp needs a writable, NUL-ended buffer, so the template is copied into a vector.
TempDir::TempDir(const char *tag) {
  std::string t = std::string("/tmp/qf_sg_") + tag + "_XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  path = mkdtemp(buf.data());
  // The clean-up captures a copy of the path, not the object.
  cleanupId = HangGuard::addCleanup([p = path] { removeTree(p); });
}

TempDir::~TempDir() {
  HangGuard::dropCleanup(cleanupId);
  removeTree(path);
}

// Copies the global parameter file from the source tree, makes the ring on an unused key, and
// writes earthworm.d with TEST_RING and a FLAG_RING key derived from it. EW_PARAMS and EW_LOG then
// point at the directory.
EwRing::EwRing() {
  spit(dir.file("earthworm_global.d"), slurp(std::string(QF_SOURCE_DIR) + "/params/earthworm_global.d"));
  // A key nobody else uses: start from the process id and take the first free one.
  for (long k = 0x51460000L + (getpid() % 0xffff) * 16; ; ++k) {
    if (!tport_inuse(k)) {
      // The ring is 65536 bytes, and key is set only once a ring has been created.
      tport_create(&region, 65536, k);
      key = k;
      break;
    }
  }
  spit(dir.file("earthworm.d"),
       "Ring TEST_RING " + std::to_string(key) + "\nRing FLAG_RING " + std::to_string(key | 0x04000000L) +
           "\nModule MOD_WILDCARD 0\nModule MOD_LOGGERSCOUT 60\nModule MOD_TEST 90\n");
  setenv("EW_PARAMS", dir.path.c_str(), 1);
  setenv("EW_INSTALLATION", "INST_TEST", 1);
  setenv("EW_LOG", dir.path.c_str(), 1);
  // Reloaded after the environment is set, so the tables are read from this directory.
  ew_params_reload();
  tport_reset_process();  // a fresh agent: the key may be one this process used before
  // If a bounded call hangs, HangGuard can still remove the ring.
  cleanupId = HangGuard::addCleanup([this] { tport_destroy(&region); });
}

EwRing::~EwRing() {
  HangGuard::dropCleanup(cleanupId);
  if (readerAttached) tport_detach(&reader);
  tport_destroy(&region);
}

// The reader attaches on the first call and stays attached, so each later call returns only what
// arrived since. The loop stops at GET_NONE. A GET_TOOBIG message (over 4096 bytes) is dropped,
// while any other return code keeps the message.
std::vector<std::string> EwRing::drain(const char *typeName) {
  if (!readerAttached) {
    tport_attach(&reader, key);
    readerAttached = true;
  }
  unsigned char type = 0;
  GetType(typeName, &type);
  // Only the type is set. Installation and module are 0, and earthworm.d above names module 0
  // MOD_WILDCARD.
  MSG_LOGO want{type, 0, 0}, got{};
  std::vector<std::string> out;
  char msg[4096];
  long len = 0;
  int rc;
  while ((rc = tport_getmsg(&reader, &want, 1, &got, &len, msg, sizeof msg)) != GET_NONE) {
    if (rc != GET_TOOBIG) out.emplace_back(msg, static_cast<size_t>(len));
  }
  return out;
}

std::vector<std::string> EwRing::heartbeats() { return drain("TYPE_HEARTBEAT"); }
std::vector<std::string> EwRing::errors() { return drain("TYPE_ERROR"); }

ChildResult runChild(const std::function<void()> &f,
                     const std::function<void()> &whileRunning) {
  char outPath[] = "/tmp/qf_sg_out_XXXXXX";
  char errPath[] = "/tmp/qf_sg_err_XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the stdio flush, hence the explicit flushes above.
    _exit(0);
  }
  if (whileRunning) whileRunning();
  ChildResult r;
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms and sends SIGKILL once 60 s have passed.
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by SIGKILL (9) gives -109.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -100 - WTERMSIG(st);
  close(outFd);
  close(errFd);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

std::string rtpdSimPath() { return std::string(QF_BINARY_DIR) + "/tools/rtpd-sim/rtpd-sim"; }

// Returns true once the simulator has written its port. The port is taken from fixedPort, or else
// from the reservation when it holds one, so a restarted simulator comes back on the same port.
bool RtpdSim::start(const std::string &units, const std::vector<std::string> &extra,
                    unsigned fixedPort) {
  if (access(rtpdSimPath().c_str(), X_OK) != 0) {
    error = rtpdSimPath() + " is not built";
    return false;
  }
  spit(dir.file("units"), units);
  std::string portFile = dir.file("port");
  // Removes the port file of any earlier run, so an old port is never read.
  unlink(portFile.c_str());
  std::vector<std::string> args{rtpdSimPath(), "--units", dir.file("units"), "--port-file",
                                portFile,      "--log",   dir.file("log"),  "--timeout", "120"};
  if (!fixedPort && reserved.port() > 0) fixedPort = static_cast<unsigned>(reserved.port());
  if (fixedPort) {
    args.push_back("--port");
    args.push_back(std::to_string(fixedPort));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string errFile = dir.file("err");
  pid = fork();
  if (pid == 0) {
    // Only the child's standard error goes to the err file, which is quoted when start fails.
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    std::vector<char *> argv;
    // execv takes a char * array, and args is the child's own copy.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails, and reported as status 127.
    _exit(127);
  }
  // Only a simulator that fails waits this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string p = slurp(portFile);
    // The trailing newline shows the port number is written in full.
    if (!p.empty() && p.back() == '\n') {
      port = static_cast<unsigned>(std::stoul(p));
      return true;
    }
    int st = 0;
    // An early exit is reaped here: pid becomes -1, and a signal is reported as 128 plus its
    // number.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      error = "rtpd-sim ended with status " +
              std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) + ": " +
              slurp(errFile);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The simulator never wrote a port, so it is stopped before the error is set.
  stop();
  error = "rtpd-sim wrote no port within 60 s: " + slurp(errFile);
  return false;
}

// pid -1 after the wait makes a second stop do nothing.
void RtpdSim::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

std::string RtpdSim::log() const { return slurp(dir.file("log")); }

// The address is value-initialised with port 0, so bind takes a free port and getsockname reads it
// back. Failing to set up aborts the test run.
Closer::Closer() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  // The owner is recorded so that a forked test child holding a copy of this object never kills
  // the server.
  owner = getpid();
  pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  // Only the server process keeps the listening socket open.
  close(fd);
  cleanupId = HangGuard::addCleanup([this] {
    if (getpid() == owner) kill(pid, SIGKILL);
  });
}

Closer::~Closer() {
  HangGuard::dropCleanup(cleanupId);
  // The destructor stops and reaps the server only in the process that started it.
  if (pid > 0 && getpid() == owner) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace sgtest
