#include "EventService.h"

#include "Child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// The tool waits for each step of its own (90 s at most) and reports why
// it failed; this bound only catches a tool that hangs.
const int kToolMs = 150000;

}  // namespace

EventService::EventService() {
    char tmpl[] = "/tmp/qf-events-XXXXXX";
    if (mkdtemp(tmpl))
        parent_ = tmpl;
    dir_ = parent_ + "/es";
}

EventService::~EventService() {
    // A service that could not be stopped is a finding; its watchdog ends
    // it once this process is gone.
    if (!stop())
        ADD_FAILURE() << "event-service stop " << dir_ << " " << error_;
    if (!parent_.empty())
        rmdir(parent_.c_str());
}

bool EventService::start() {
    if (parent_.empty() || port() < 0) {
        error_ = parent_.empty() ? "no temp dir" : "no port";
        return false;
    }
    Child::Result r = Child::run({tool("event-service"), "start", dir_, std::to_string(port()),
                                  "--owner", std::to_string(getpid())},
                                 kToolMs);
    if (r.status != 0) {
        error_ = r.report();
        return false;
    }
    output_ = r.out;
    return true;
}

bool EventService::restart() {
    Child::Result r = Child::run({tool("event-service"), "restart", dir_, "--owner",
                                  std::to_string(getpid())},
                                 kToolMs);
    if (r.status != 0) {
        error_ = r.report();
        return false;
    }
    output_ = r.out;
    return true;
}

bool EventService::stop() {
    Child::Result r = Child::run({tool("event-service"), "stop", dir_}, kToolMs);
    if (r.status != 0)
        error_ = r.report();
    return r.status == 0;
}

pid_t EventService::pid() const {
    std::ifstream f(dir_ + "/event-service.pid");
    pid_t pid = -1;
    if (!(f >> pid))
        return -1;
    return pid;
}

std::string EventService::tool(const std::string& name) {
    return std::string(QF_BINARY_DIR) + "/bin/" + name;
}

std::string EventService::ref(const char* name) const {
    return "corbaloc::127.0.0.1:" + std::to_string(port()) + "/" + name;
}
