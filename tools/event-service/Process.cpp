/*
 * Wraps a Linux pidfd so that signals and waits reach one process. open obtains the descriptor,
 * and signal and running go through it. waitEnd polls the descriptor until it reads ready. Moves
 * hand the descriptor over and leave the source holding -1 in both fields.
 */
#include "Process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

Process::~Process() { close(); }

Process::Process(Process&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
    other.fd_ = -1;
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        pid_ = other.pid_;
        other.fd_ = -1;
        other.pid_ = -1;
    }
    return *this;
}

void Process::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pid_ = -1;
}

Process Process::open(pid_t pid) {
    Process p;
    if (pid <= 0)
        return p;
    // Any failure of pidfd_open leaves p empty, so held() is false and every call on it reports
    // the process as ended.
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        p.fd_ = static_cast<int>(fd);
        p.pid_ = pid;
    }
    return p;
}

// A zero wait polls once without blocking. running is false as soon as the process has ended, and
// also when nothing is held.
bool Process::running() const { return fd_ >= 0 && !waitEnd(0); }

bool Process::signal(int sig) const {
    return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool Process::waitEnd(long ms) const {
    if (fd_ < 0)
        return true;
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        // The pidfd reads as ready once the process has ended.
        const int n = poll(&p, 1, static_cast<int>(left > 0 ? (left > 1000000 ? 1000000 : left) : 0));
        if (n > 0)
            return true;
        // EINTR retries with the remaining time. Any other poll error ends the wait as not ended.
        if (n < 0 && errno != EINTR)
            return false;
        // For example, waitEnd(0) gets left 0, poll returns 0 at once, and the call returns false.
        if (n == 0 && left <= 0)
            return false;
    }
}
