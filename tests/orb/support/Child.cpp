/*
 * Starts a program with its stdout and stderr on close-on-exec pipes, collects what it writes and
 * reaps it. waitForOut, waitForErr and finish all read through readSome, which appends to out_ or
 * err_ and closes a pipe at its end, so text read while waiting is kept for later checks. finish
 * reaps at most once and records reaped_, status_ and signal_. After that, signal and the
 * destructor leave the pid alone; before it, the destructor kills and reaps the child.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

// With args empty or no pipe to be had, pid_ stays -1, so finish gives kLost and report says the
// program could not be run.
Child::Child(const Args& args, const Args& extraEnv) {
    int out[2], err[2];
    if (args.empty() || pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The vectors only point into environ, args and extraEnv, which outlive the exec; the parent's
    // variables come first and extraEnv's after them.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    for (const std::string& e : extraEnv)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so the program keeps them
        // while the original pipe ends close at execve.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // A program that cannot be executed ends with 127, which finish reports as an ordinary
        // exit status.
        _exit(127);
    }
    // The parent drops its write ends so that a read end reaches its end once the child, and
    // whatever inherited the pipe from it, closes it.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // fork failed: the read ends go too, and the negative pid_ makes finish give kLost.
    if (pid_ < 0) {
        close(outFd_);
        close(errFd_);
        outFd_ = errFd_ = -1;
    }
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

bool Child::waitForOut(const std::string& needle, int ms) {
    return waitFor(outFd_, out_, needle, ms);
}

bool Child::waitForErr(const std::string& needle, int ms) {
    return waitFor(errFd_, err_, needle, ms);
}

// text keeps everything read so far, so a needle read by an earlier call is found without reading
// more, even with ms 0; false when the pipe ends or the deadline passes first.
bool Child::waitFor(int& fd, std::string& text, const std::string& needle, int ms) {
    Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.find(needle) == std::string::npos) {
        if (!readSome(fd, text, deadline))
            return text.find(needle) != std::string::npos;
    }
    return true;
}

void Child::signal(int sig) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

// Reading goes first so a child that writes much is not stuck on a full pipe. Both pipes and the
// reaping share one deadline.
int Child::finish(int ms) {
    if (pid_ <= 0)
        return kLost;
    Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Both pipes at once, so a child blocked on a full stderr pipe can go on.
    while (outFd_ >= 0 || errFd_ >= 0) {
        pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const int ready = poll(p, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout or a poll error stops the reading; the reaping below then finds the deadline
        // passed unless the child has already ended.
        if (ready <= 0)
            break;
        // revents also holds POLLHUP at the end, where readSome reads 0, closes the pipe and sets
        // it to -1; poll ignores a negative fd, so the loop ends once both are -1.
        if (p[0].revents)
            readSome(outFd_, out_, deadline);
        if (p[1].revents)
            readSome(errFd_, err_, deadline);
    }
    // A second call gives the status recorded by the first.
    if (reaped_)
        return status_;
    int st = 0;
    for (;;) {
        // WNOHANG every 20 ms so that the deadline is checked between tries.
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR) {
            // Reaped by someone else: how it ended is unknown, and that is
            // never a success.
            reaped_ = true;
            status_ = kLost;
            return status_;
        }
        // Past the deadline the child is killed and gives -1, not 128 + 9; signal_ stays 0, so
        // report says it did not finish.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            status_ = -1;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    // A child ended by SIGTERM (15) gives 143; one that called exit(3) gives 3.
    if (WIFSIGNALED(st)) {
        signal_ = WTERMSIG(st);
        status_ = 128 + signal_;
    } else {
        status_ = WEXITSTATUS(st);
    }
    return status_;
}

Child::Result Child::run(const Args& args, int ms, const Args& extraEnv) {
    Child c(args, extraEnv);
    int status = c.finish(ms);
    return {status, c.out(), c.err(), ms, c.endedBy()};
}

std::string Child::Result::report() const {
    const std::string said = err.empty() ? "(nothing on stderr)" : err;
    if (status == -1)
        return "did not finish within " + std::to_string(ms) + " ms and was killed; stderr so far: " + said;
    if (status == kLost)
        return "could not be run or waited for; stderr: " + said;
    if (signal != 0)
        return "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + "): " + said;
    return "ended with status " + std::to_string(status) + ": " + said;
}

// The state is the field after the command name in parentheses; rfind is used because the name
// itself may hold ')'. For "42 (a) b) Z 1", the last ')' is at 8 and 'Z' at 10. An unreadable file
// counts as gone.
bool Child::processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    std::string::size_type paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Appends what fd offers; closes fd and gives false at its end, false at
// the deadline.
bool Child::readSome(int& fd, std::string& into, Deadline deadline) {
    // A closed pipe (-1) or a spent deadline gives false at once; a read error ends the pipe like
    // its end does.
    if (fd < 0)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        close(fd);
        fd = -1;
        return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
}
