#include "EventService.h"

#include "Child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
    error_ = check(dir_, true);
    if (!error_.empty())
        return false;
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
    error_ = check(dir_, true);
    if (!error_.empty())
        return false;
    output_ = r.out;
    return true;
}

bool EventService::stop() {
    Child::Result r = Child::run({tool("event-service"), "stop", dir_}, kToolMs);
    error_ = r.status != 0 ? r.report() : check(dir_, false);
    return error_.empty();
}

pid_t EventService::pid() const {
    std::ifstream f(dir_ + "/event-service.pid");
    pid_t pid = -1;
    if (!(f >> pid))
        return -1;
    return pid;
}

std::string EventService::check(const std::string& dir, bool up) {
    if (up)
        return runsIn(dir) ? "" : "the tool said the service runs, but none runs in " + dir;
    // The tool waits for the service to end before it says so; the grace
    // is for a process on its way out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runsIn(dir) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (runsIn(dir))
        return "the tool said the service stopped, but it still runs in " + dir;
    struct stat st;
    if (lstat((dir + "/data").c_str(), &st) == 0)
        return "the tool said the service stopped, but its state is still in " + dir + "/data";
    return "";
}

pid_t EventService::serviceIn(const std::string& dir) {
    // The tool gives omniEvents its state through a descriptor of dir it
    // holds as 3; an earlier version gave it dir/data from the root.
    const std::string held = std::string("\0-l\0/proc/self/fd/3/data", 24) + std::string(1, '\0');
    const std::string absolute = "\0-l\0" + dir + "/data" + std::string(1, '\0');
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read without streams: a process that ends meanwhile makes the
        // read fail, and is no service.
        const int fd = open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string cmd(1, '\0');
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            cmd.append(buf, static_cast<size_t>(n));
        close(fd);
        const pid_t pid = std::stoi(name);
        bool ours = cmd.find(absolute) != std::string::npos;
        if (!ours && cmd.find(held) != std::string::npos) {
            std::error_code fdError;
            ours = std::filesystem::read_symlink(e.path() / "fd" / "3", fdError).string() == dir;
        }
        if (ours && !Child::processGone(pid))
            return pid;
    }
    return -1;
}

std::string EventService::tool(const std::string& name) {
    return std::string(QF_BINARY_DIR) + "/bin/" + name;
}

std::string EventService::ref(const char* name) const {
    return "corbaloc::127.0.0.1:" + std::to_string(port()) + "/" + name;
}
