#include "EventService.h"

#include "Child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

EventService::EventService() {
    char tmpl[] = "/tmp/qf-events-XXXXXX";
    if (mkdtemp(tmpl))
        parent_ = tmpl;
    dir_ = parent_ + "/es";
    port_ = freePort();
}

EventService::~EventService() {
    stop();
    if (!parent_.empty())
        rmdir(parent_.c_str());
}

bool EventService::start(bool samePort) {
    if (parent_.empty()) {
        error_ = "no temp dir";
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && !samePort)
            port_ = freePort();
        Child::Result r = Child::run({tool("event-service"), "start", dir_,
                                      std::to_string(port_), "--owner",
                                      std::to_string(getpid())});
        if (r.status == 0) {
            output_ = r.out;
            return true;
        }
        error_ = r.err;
        if (samePort)
            break;
    }
    return false;
}

bool EventService::restart() {
    Child::Result r = Child::run({tool("event-service"), "restart", dir_, "--owner",
                                  std::to_string(getpid())});
    if (r.status != 0) {
        error_ = r.err;
        return false;
    }
    output_ = r.out;
    return true;
}

bool EventService::stop() {
    Child::Result r = Child::run({tool("event-service"), "stop", dir_});
    if (r.status != 0)
        error_ = r.err;
    return r.status == 0;
}

pid_t EventService::pid() const {
    std::ifstream f(dir_ + "/event-service.pid");
    pid_t pid = -1;
    if (!(f >> pid))
        return -1;
    return pid;
}

int EventService::freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string EventService::tool(const std::string& name) {
    return std::string(QF_BINARY_DIR) + "/bin/" + name;
}

std::string EventService::ref(const char* name) const {
    return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/" + name;
}
