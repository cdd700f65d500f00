#include "AgentRig.h"

#include "Child.h"
#include "EventService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ew_params.h"
#include "ew_ring_testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kRingName = "LS_RING";

void writeFile(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
}

// How long a tool may take to come up or to do its one call: only a tool
// that fails waits this long.
constexpr std::chrono::milliseconds kStartLimit = 60s;

// Why a process that should be up is not: still coming up at the bound,
// or ended; then what it wrote on its standard error stream.
std::string notUp(ChildProcess& p, const std::string& errFile) {
  const std::string why =
      p.running() ? "within " + std::to_string(kStartLimit.count()) + " ms"
                  : "(it ended with status " + std::to_string(p.wait(0ms).value_or(-1)) + ")";
  return why + ": " + AgentRig::read(errFile);
}

// The event-service tool bounds each of its own waits (90 s) and says why
// it failed; this only catches a tool that hangs.
constexpr int kEventServiceMs = 150000;

}  // namespace

AgentRig::AgentRig() {
  if (eventPort() < 0) throw std::runtime_error("no port for the event service");
  char tmpl[] = "/tmp/qf-loggerscout-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(path("params"));
  fs::create_directories(path("log"));
  fs::copy_file(std::string(QF_SOURCE_DIR) + "/params/earthworm_global.d",
                path("params/earthworm_global.d"));
  // A ring key of our own: the pid keeps tests that run at once apart.
  ringKey_ = 0x51000000L + getpid();
  writeFile(path("params/earthworm.d"),
            "Ring " + std::string(kRingName) + " " + std::to_string(ringKey_) +
                "\nRing FLAG_RING " + std::to_string(0x53000000L + getpid()) +
                "\nModule MOD_WILDCARD 0\nModule MOD_LOGGERSCOUT 60\n");
  tport_reset_process();  // a rig made earlier in this process used the same key
  tport_create(&ring_, 1 << 20, ringKey_);  // replaces one left by a test that was killed
  ringMade_ = true;
  setenv("EW_PARAMS", path("params").c_str(), 1);
  setenv("EW_INSTALLATION", "INST_QUILLFEN", 1);
  ew_params_reload();
}

AgentRig::~AgentRig() {
  agent.stop();
  tail.stop();
  sim_.stop();
  if (eventServiceStarted_) {
    const Child::Result stop = Child::run({program("event-service"), "stop", path("es")}, kEventServiceMs);
    const std::string wrong = stop.status != 0 ? stop.report() : EventService::check(path("es"), false);
    // Not stopped, it is a finding; its watchdog ends it with this process,
    // and the folder is kept for it.
    if (!wrong.empty()) {
      ADD_FAILURE() << "event-service stop " << wrong;
      if (ringMade_) tport_destroy(&ring_);
      return;
    }
  }
  if (ringMade_) tport_destroy(&ring_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string AgentRig::program(const std::string& name) {
  const std::string bin = QF_BINARY_DIR;
  for (const std::string& p : {bin + "/bin/" + name, bin + "/" + name + "/" + name,
                               bin + "/tools/" + name + "/" + name}) {
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error("program not built: " + name);
}

std::vector<std::string> AgentRig::env() const {
  // omniORB reads its parameters from the environment too. Without an
  // endpoint an agent's ORB listens on every interface, and on a host whose
  // only interface is loopback omniORB warns about that on the agent's
  // standard error, where the tests look for the agent's own warnings.
  return {"EW_PARAMS=" + path("params"), "EW_INSTALLATION=INST_QUILLFEN", "EW_LOG=" + path("log"),
          "ORBendPoint=giop:tcp:127.0.0.1:"};
}

std::string AgentRig::channel(const std::string& keyword) const {
  const std::string base = "corbaloc::127.0.0.1:" + std::to_string(eventPort()) + "/";
  if (keyword == "DynamicEventChannel") return base + "DynChan";
  if (keyword == "StaticEventChannel") return base + "StatChan";
  if (keyword == "StaticGetEventChannel") return base + "ReqChan";
  throw std::invalid_argument(keyword);
}

std::string AgentRig::factory() const {
  return "corbaloc::127.0.0.1:" + std::to_string(eventPort()) + "/omniEvents";
}

void AgentRig::startEventService() {
  eventServiceStarted_ = true;
  const Child::Result r = Child::run({program("event-service"), "start", path("es"),
                                      std::to_string(eventPort()), "--owner", std::to_string(getpid())},
                                     kEventServiceMs);
  const std::string wrong = r.status != 0 ? r.report() : EventService::check(path("es"), true);
  if (!wrong.empty()) throw std::runtime_error("event service did not start: " + wrong);
}

void AgentRig::killEventService() {
  const pid_t pid = EventService::serviceIn(path("es"));
  if (pid <= 1 || ::kill(pid, SIGKILL) != 0)
    throw std::runtime_error("no event service to kill in " + path("es"));
  // Gone for good: one on its way out may still hold its listening socket
  // after its command line is empty.
  if (!waitUntil([&] { return ::kill(pid, 0) != 0; }, 20s))
    throw std::runtime_error("the event service outlived its KILL");
}

void AgentRig::restartEventService() {
  const Child::Result r = Child::run(
      {program("event-service"), "restart", path("es"), "--owner", std::to_string(getpid())},
      kEventServiceMs);
  const std::string wrong = r.status != 0 ? r.report() : EventService::check(path("es"), true);
  if (!wrong.empty()) throw std::runtime_error("event service did not restart: " + wrong);
}

std::string AgentRig::writeConfig(const std::string& extra, bool channels) {
  std::ostringstream c;
  c << "AgentName lstest\nRegion testregion\nInstallation INST_QUILLFEN\n"
    << "ModuleName MOD_LOGGERSCOUT\nRingName " << kRingName << "\n";
  if (channels) {
    for (const char* k : {"DynamicEventChannel", "StaticEventChannel", "StaticGetEventChannel"})
      c << k << " " << channel(k) << "\n";
  }
  c << "RTPDADDR 127.0.0.1\nRTPDPORT " << simPort_ << "\nSNCLFILE " << path("units.map") << "\n"
    << "POLLINTERVAL 1\nDEBUGMODE 1\nDEBUGLEVEL 1\n"
    << extra;
  const std::string file = path("loggerscout.d");
  writeFile(file, c.str());
  return file;
}

void AgentRig::startAgent(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("loggerscout")};
  argv.insert(argv.end(), args.begin(), args.end());
  agent.start(argv, path("agent.out"), path("agent.err"), env());
}

void AgentRig::startTail(int count, int timeoutSeconds) {
  // An earlier tail's output must not pass for this one's.
  writeFile(path("tail.out"), "");
  writeFile(path("tail.err"), "");
  tail.start({program("channel-tail"), channel("DynamicEventChannel"), "--count",
              std::to_string(count), "--timeout", std::to_string(timeoutSeconds)},
             path("tail.out"), path("tail.err"));
  const bool connected = waitUntil(
      [&] { return read(path("tail.err")).find("connected") != std::string::npos || !tail.running(); },
      kStartLimit);
  if (!connected || !tail.running())
    throw std::runtime_error("channel-tail did not connect " + notUp(tail, path("tail.err")));
}

std::vector<std::string> AgentRig::tailLines() const {
  std::vector<std::string> lines;
  std::istringstream in(read(path("tail.out")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool AgentRig::tailHas(size_t n, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return tailLines().size() >= n; }, limit);
}

std::string AgentRig::ringErrors() {
  std::string all;
  for (const auto& m : ringMessages())
    if (m.type == ringType("TYPE_ERROR")) all += m.text;
  return all;
}

std::string AgentRig::earthwormLog() const {
  std::string all;
  for (const auto& f : fs::directory_iterator(path("log"))) all += read(f.path().string());
  return all;
}

int AgentRig::pushRequest(const std::string& text, bool asLong) {
  std::vector<std::string> argv{program("channel-push"), channel("StaticGetEventChannel")};
  if (asLong) argv.push_back("--long");
  argv.push_back(text);
  return Child::run(argv, static_cast<int>(kStartLimit.count())).status;
}

const std::vector<AgentRig::RingMessage>& AgentRig::ringMessages() {
  MSG_LOGO any{0, 0, 0};
  MSG_LOGO logo{};
  static char msg[8192];
  for (;;) {
    long length = 0;
    const int r = tport_getmsg(&ring_, &any, 1, &logo, &length, msg, sizeof msg - 1);
    if (r == GET_NONE || r == GET_TOOBIG) break;
    msg[length] = '\0';
    ringSeen_.push_back({logo.type, logo.mod, std::string(msg, length)});
  }
  return ringSeen_;
}

int AgentRig::ringType(const char* name) const {
  unsigned char t = 0;
  return GetType(name, &t) == 0 ? t : -1;
}

std::string AgentRig::read(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool AgentRig::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void AgentRig::startSimulator(const std::vector<Unit>& units) {
  std::ostringstream map, simUnits;
  for (const Unit& u : units) {
    map << u.number << " RT130 1 " << u.site << " -- QF 100\n";
    simUnits << u.number << " " << u.site << " QF " << u.settings << "\n";
  }
  writeFile(path("units.map"), map.str());
  writeFile(path("sim.units"), simUnits.str());
  // Like a real server the simulator keeps other traffic flowing (--tick),
  // so a request for a silent unit ends at its time limit.
  sim_.start({program("rtpd-sim"), "--units", path("sim.units"), "--port-file", path("sim.port"),
              "--tick", "500", "--timeout", "300"},
             path("sim.out"), path("sim.err"));
  const auto port = [&] { return std::atoi(read(path("sim.port")).c_str()); };
  if (!waitUntil([&] { return port() > 0 || !sim_.running(); }, kStartLimit) || port() <= 0)
    throw std::runtime_error("rtpd-sim did not start " + notUp(sim_, path("sim.err")));
  simPort_ = std::atoi(read(path("sim.port")).c_str());
}
