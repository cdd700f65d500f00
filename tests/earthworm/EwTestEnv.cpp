/*
 * Builds a private Earthworm parameter and log directory for one test process, with ring keys
 * derived from the process id. On destruction it removes the rings, the directory and the loaded
 * tables again. The constructor writes both table files, points the EW_* variables at the
 * directory and reloads the parameters, so an EwTestEnv must exist before any code reads the
 * tables. The free helpers swap trace header fields into a chosen byte order and run or reap child
 * processes.
 */
#include "EwTestEnv.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ew.h"
#include "ew_ring_testing.h"

namespace {

const char* const kGlobal[] = {
    "Message TYPE_WILDCARD 0",       "Message TYPE_ERROR 2",
    "Message TYPE_HEARTBEAT 3",      "Message TYPE_TRACEBUF 20",
    "Message TYPE_TRACEBUF2 19",     "Message TYPE_K2INFO_PACKET 121",
    "Installation INST_WILDCARD 0",  "Installation INST_TEST 51",
};
const char* const kLocal[] = {
    "Module MOD_WILDCARD 0", "Module MOD_TEST 90", "Module MOD_OTHER 91", "Module MOD_EWRING 70",
};

}  // namespace

EwTestEnv::EwTestEnv(const std::string& drop) {
  char templ[] = "/tmp/ewtest.XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  // Keys from the pid: tests run in parallel processes and never share one.
  base_ = 0x40000000L | (static_cast<long>(getpid() & 0x3fffff) << 3);
  auto keep = [&](const std::string& line) {
    // An empty drop keeps every line. Otherwise the name must stand between spaces, so it matches
    // a whole word such as RING_B, not part of one.
    return drop.empty() || line.find(" " + drop + " ") == std::string::npos;
  };
  std::ofstream g(dir_ + "/earthworm_global.d");
  g << "# test tables\n";
  for (const char* l : kGlobal)
    if (keep(l)) g << l << "   # comment\n";
  std::ofstream e(dir_ + "/earthworm.d");
  for (const char* l : kLocal)
    if (keep(l)) e << l << "\n";
  for (int i = 0; i < kRings; ++i) {
    std::string line = "Ring RING_" + std::string(1, char('A' + i)) + " " + std::to_string(key(i));
    if (keep(line)) e << line << "\n";
  }
  // Never the default flag key of an installation.
  e << "Ring FLAG_RING " << flagKey() << "\n";
  // Closing flushes both files before ew_params_reload reads them.
  g.close();
  e.close();
  setenv("EW_PARAMS", dir_.c_str(), 1);
  setenv("EW_INSTALLATION", "INST_TEST", 1);
  setenv("EW_LOG", dir_.c_str(), 1);
  ew_params_reload();
  tport_reset_process();  // keys of an earlier test in this process are used again
}

EwTestEnv::~EwTestEnv() {
  tport_reset_process();
  // The loop runs up to kRings inclusive so that the flag ring's key is removed too.
  for (int i = 0; i <= kRings; ++i) tport_remove(key(i));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  ew_params_reload();
}

long EwTestEnv::key(int ring) const { return base_ + ring; }

void EwTestEnv::createRing(int ring, long bytes) {
  SHM_INFO r;
  tport_create(&r, bytes, key(ring));
  tport_detach(&r);
}

std::string EwTestEnv::readLog() const {
  std::string all;
  // Directory order is unspecified, so with several log files the order of their texts in the
  // result is unspecified too.
  for (const auto& f : std::filesystem::directory_iterator(dir_)) {
    if (f.path().extension() != ".log") continue;
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

void toByteOrder(void* header, bool bigEndian) {
  const uint16_t probe = 1;
  bool hostLittle = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  // Nothing changes when the host already uses the requested order. Otherwise each field is
  // reversed, so a 4-byte 1 stored as 01 00 00 00 becomes 00 00 00 01.
  if (hostLittle != bigEndian) return;
  unsigned char* h = static_cast<unsigned char*>(header);
  const int offsets[] = {0, 4, 8, 16, 24}, widths[] = {4, 4, 8, 8, 8};
  for (int f = 0; f < 5; ++f) std::reverse(h + offsets[f], h + offsets[f] + widths[f]);
}

pid_t spawn(const std::function<int()>& body) {
  // Flushing first keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  // _exit skips static destructors and atexit handlers, so the child does not run the parent's
  // clean-up code, such as the environment destructor that removes rings.
  if (pid == 0) _exit(body());
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int reapWithin(pid_t pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got == -1) return -2;
    // Polls every 5 ms. On timeout the child is killed and reaped so no zombie remains, and -3 is
    // returned.
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
