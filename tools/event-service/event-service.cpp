// event-service: a private CORBA Event Service for tests and demonstrations.
//
//   event-service start DIR PORT [--owner PID]
//   event-service restart DIR [--owner PID]
//   event-service stop DIR
//   event-service --help
//
// What each command does and promises is in usage() below and in the
// README. The tool runs as root: DIR is reached one checked step at a time
// and held open, everything in it is done relative to that descriptor,
// and processes are signalled through descriptors of their own, taken only
// for a process that proves to be the folder's (it holds a lock there).
#include "Process.h"
#include "ServiceFolder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef QF_HELPER_LIBDIR
#define QF_HELPER_LIBDIR "lib"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Written by start alone, before anything else it puts in DIR, and
// removed by stop last: stop and restart touch no folder without it (or
// the mark of one start made), so a mistyped DIR loses nothing.
const char* const kRecord = "event-service.started";

// What start, restart and stop may write, change or remove in DIR; the
// pid files of the watchdog and channel-create's errors only an earlier
// version wrote.
const std::vector<std::string> kOurs = {"data", "port", "port.new", "event-service.pid", "event-service.pid.new",
                                        "omniEvents.pid", "omniEvents.log", "channel-create.err", "service.lock",
                                        "watchdog.lock", "watchdog.pid", "event-service.lock", kRecord,
                                        std::string(kRecord) + ".new", ServiceFolder::kMark};
const char* const kChannels[] = {"DynChan", "StatChan", "ReqChan"};

// Longest wait, in seconds, for the service to come up, answer, write its
// state or end: generous, for a host under heavy load.
unsigned gLimit = 90;

void say(const std::string& text) { std::fprintf(stderr, "event-service: %s\n", text.c_str()); }

[[noreturn]] void die(const std::string& text) {
    say(text);
    std::exit(1);
}

void usage(std::FILE* to) {
    std::fputs("usage: event-service start DIR PORT [--owner PID]\n"
               "       event-service restart DIR [--owner PID]\n"
               "       event-service stop DIR\n"
               "       event-service --help\n"
               "\n"
               "start    starts omniEvents on 127.0.0.1:PORT alone, with its state in DIR (made\n"
               "         when missing, mode 0700), makes the channels DynChan, StatChan and\n"
               "         ReqChan and prints their references once they are on disk. A DIR\n"
               "         where a service runs, or where one died and left its state, is\n"
               "         refused. With --owner, a watchdog stops the service once process\n"
               "         PID has ended.\n"
               "restart  starts again a service that died in DIR, from the state it left:\n"
               "         the same port and channels. Ends the watchdog of the earlier run.\n"
               "stop     stops the service of DIR and its watchdog, and removes what start\n"
               "         put in DIR (DIR too, when start made it). stop and restart leave\n"
               "         a DIR that start did not work in as it is.\n"
               "\n"
               "DIR must be the caller's and writable by nobody else; every folder on its\n"
               "path, and every folder a symbolic link on it leads through, must be the\n"
               "caller's or root's and writable by nobody else unless it is sticky, and\n"
               "every symbolic link on it the caller's or root's. Nothing in DIR is written\n"
               "through a symbolic link, a hard link or a file of another user. One DIR is\n"
               "worked on by one run at a time. Each wait is bounded by\n"
               "QF_EVENT_SERVICE_LIMIT seconds (default 90), the wait for another run\n"
               "on DIR too; a process that has not ended 10 s after a TERM (the limit,\n"
               "when shorter) gets a KILL. Status 0 on success, else 1 with a line on\n"
               "standard error.\n",
               to);
}

[[noreturn]] void usageError(const std::string& text) {
    say(text);
    usage(stderr);
    std::exit(1);
}

bool digits(const std::string& text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

long msUntil(Clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

Clock::time_point secondsFromNow(unsigned seconds) { return Clock::now() + std::chrono::seconds(seconds); }

void pause(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0)); }

// DIR from the root, with "." and ".." taken as written.
std::string absolute(const std::string& given) {
    std::string whole = given;
    if (given[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            die(std::string("cannot tell the working folder: ") + std::strerror(errno));
        whole = std::string(cwd) + "/" + given;
    }
    std::vector<std::string> parts;
    std::istringstream in(whole);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string path;
    for (const std::string& part : parts)
        path += "/" + part;
    return path.empty() ? "/" : path;
}

// The folder this program lies in.
std::string ownFolder() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot tell where this program lies");
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// A helper beside this program (the build tree, or bin/ of an
// installation), else in the installation's lib/quillfen.
std::string helper(const std::string& name) {
    const std::string here = ownFolder();
    const std::string beside = here + "/" + name;
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    return here + "/../" QF_HELPER_LIBDIR "/quillfen/" + name;
}

std::string omniEventsProgram() {
    const char* env = std::getenv("OMNIEVENTS");
    return env && *env ? env : "omniEvents";
}

bool onPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Closes every descriptor from first up, so a child keeps nothing of ours.
void closeFrom(int first) {
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
    for (int fd = first; fd < 1024; ++fd)
        close(fd);
}

// The descriptor of DIR that omniEvents holds: it wants paths from the
// root and moves to "/", so it is given paths through this descriptor,
// which lead to DIR whatever happens to DIR's name.
const int kDirFd = 3;
const std::string kInDir = "/proc/self/fd/" + std::to_string(kDirFd) + "/";

void toDevNull(int target) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, target);
        close(null);
    }
}

// In a child: runs args[0] (looked up on the PATH when it has no slash),
// or says why not on standard error and ends.
[[noreturn]] void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "event-service: cannot run %s: %s\n", args[0].c_str(), std::strerror(errno));
    _exit(127);
}

// The status as a shell gives it: the exit code, or 128 + the signal.
int shellStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void printIndented(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

// A file of /proc/PID, read from the process the descriptor holds: empty
// once it has ended.
std::string procFile(const Process& p, const char* name) {
    std::string text;
    const int fd = open(("/proc/" + std::to_string(p.pid()) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Read from that process only while it still runs.
    if (!p.running())
        text.clear();
    return text;
}

// The command line of a process, empty once it has ended.
std::vector<std::string> commandLine(const Process& p) {
    std::vector<std::string> args;
    const std::string text = procFile(p, "cmdline");
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        args.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// Whether the process runs as the caller (real and effective uid): a
// command line another user can give any process proves nothing.
bool runsAsCaller(const Process& p) {
    const std::string text = procFile(p, "status");
    const size_t at = text.find("\nUid:");
    if (at == std::string::npos)
        return false;
    std::istringstream fields(text.substr(at + 5));
    long real = -1, effective = -1;
    fields >> real >> effective;
    return fields && real == static_cast<long>(geteuid()) && effective == static_cast<long>(geteuid());
}

// The process named in pid file name when it is the caller's and its
// command line confirms it.
Process confirmedByPidFile(ServiceFolder& f, const std::string& name,
                           bool (*confirms)(const std::vector<std::string>&, const std::string&)) {
    std::string text;
    if (!f.read(name, text, 64))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (!digits(text))
        return {};
    Process p = Process::open(static_cast<pid_t>(std::stol(text)));
    if (p.held() && runsAsCaller(p) && confirms(commandLine(p), f.path()))
        return p;
    return {};
}

// An omniEvents an earlier version of the tool started holds no lock; it
// ran with DIR/data as its state.
bool runsOnStateOf(const std::vector<std::string>& args, const std::string& dir) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-l" && args[i + 1] == dir + "/data")
            return true;
    return false;
}

// The earlier version's watchdog: bash -c SCRIPT watchdog OWNER DIR PROG.
bool watchesOver(const std::vector<std::string>& args, const std::string& dir) {
    return args.size() >= 6 && args[3] == "watchdog" && args[5] == dir;
}

// True while a process is on its way out: its first thread has ended
// (a zombie) and others are still ending.
bool exiting(const Process& p) {
    std::string stat;
    const int fd = open(("/proc/" + std::to_string(p.pid()) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0)
        stat.assign(buf, static_cast<size_t>(n));
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'Z' || stat[end + 2] == 'X') &&
           p.running();
}

// The process that holds the POSIX lock on name in the folder, proved by
// asking again once its descriptor is held. False after a report when the
// lock cannot be asked.
bool lockedBy(ServiceFolder& f, const std::string& name, Process& holder) {
    holder = Process();
    for (int round = 0; round < 100; ++round) {
        const pid_t pid = f.lockHolder(name);
        if (pid < 0) {
            say(f.error());
            return false;
        }
        if (pid == 0)
            return true;
        Process p = Process::open(pid);
        if (p.held() && f.lockHolder(name) == pid && p.running()) {
            // Killed, its threads still ending: its lock goes with them.
            if (exiting(p) && p.waitEnd(static_cast<long>(gLimit) * 1000))
                continue;
            holder = std::move(p);
            return true;
        }
    }
    return true;
}

// The service of the folder: the process that holds its service lock.
bool serviceOf(ServiceFolder& f, Process& service) {
    if (!lockedBy(f, "service.lock", service))
        return false;
    if (!service.held())
        for (const char* name : {"event-service.pid", "omniEvents.pid"})
            if (!service.held())
                service = confirmedByPidFile(f, name, runsOnStateOf);
    return true;
}

// Sends TERM, waits 10 s (the limit, when shorter), then KILL. False after
// a report when it outlives both.
bool endProcess(const Process& p) {
    if (!p.running())
        return true;
    const unsigned grace = std::min(10U, gLimit);
    p.signal(SIGTERM);
    if (p.waitEnd(static_cast<long>(grace) * 1000))
        return true;
    p.signal(SIGKILL);
    if (p.waitEnd(static_cast<long>(gLimit) * 1000)) {
        say("process " + std::to_string(p.pid()) + " did not end within " + std::to_string(grace) +
            " s of a TERM; ended it with a KILL");
        return true;
    }
    say("process " + std::to_string(p.pid()) + " did not end within " + std::to_string(gLimit) + " s of a KILL");
    return false;
}

// Ends the folder's watchdog, unless it is this process (a watchdog that
// runs the stop must not cut it short).
void endWatchdog(ServiceFolder& f) {
    Process watchdog;
    if (lockedBy(f, "watchdog.lock", watchdog) && watchdog.held() && watchdog.pid() != getpid())
        endProcess(watchdog);
    Process earlier = confirmedByPidFile(f, "watchdog.pid", watchesOver);
    if (earlier.held())
        endProcess(earlier);
    f.remove("watchdog.lock");
    f.remove("watchdog.pid");
}

// Ends the service of the folder and removes what start made there, the
// lock file last (this run holds it), then the folder when start made it.
// With report, says when no service ran.
bool stopIn(ServiceFolder& f, bool report) {
    endWatchdog(f);
    Process service;
    if (!serviceOf(f, service))
        return false;
    if (service.held()) {
        if (!endProcess(service))
            return false;
    } else if (report) {
        say("no event service runs in " + f.path() +
            (f.exists("data") ? "; removed the state one left there" : ""));
    }
    for (const std::string& name : kOurs)
        if (name != "event-service.lock" && name != ServiceFolder::kMark && name != kRecord)
            f.remove(name);
    f.remove(kRecord);
    f.remove("event-service.lock");
    f.removeWhenMarkedAndEmpty();
    return true;
}

// Whether a start worked in the folder: its record, or the mark of the
// folder it made (a start killed before it wrote the record).
bool started(const ServiceFolder& f) { return f.holds(kRecord) || f.marked(); }

// The folder, held and locked, its contents checked; null when it is
// missing (never with make) or a stop removed it meanwhile, and without
// make also when no start worked in it (then *never is set, and nothing
// in it was touched). Dies on a refusal.
std::unique_ptr<ServiceFolder> lockedFolder(const std::string& path, bool make, bool* never = nullptr) {
    const auto neverStarted = [never] {
        if (never)
            *never = true;
        return nullptr;
    };
    for (;;) {
        auto f = std::make_unique<ServiceFolder>(path);
        if (!f->open(make)) {
            if (f->error().empty())
                return nullptr;
            die(f->error());
        }
        // A folder refused is refused before it is found never started.
        if (!make && !f->checkContents(kOurs))
            die(f->error());
        // A start that holds the lock may not have written its record yet:
        // its lock file tells, and waiting on it writes nothing.
        if (!make && !started(*f) && !f->holds("event-service.lock"))
            return neverStarted();
        // The wait for another run is one more wait within the limit.
        switch (f->lock(gLimit)) {
        case ServiceFolder::Lock::kHeld:
            if (!make && !started(*f))
                return neverStarted();
            if (!f->checkContents(kOurs))
                die(f->error());
            return f;
        case ServiceFolder::Lock::kGone:
            if (!make)
                return nullptr;
            continue;  // a stop removed it while this run waited: again
        case ServiceFolder::Lock::kFailed:
            die(f->error());
        }
    }
}

int stopCommand(const std::string& path) {
    bool never = false;
    std::unique_ptr<ServiceFolder> f = lockedFolder(path, false, &never);
    if (!f) {
        say(never ? "no event service was started in " + path : "no event service runs in " + path);
        return 0;
    }
    return stopIn(*f, true) ? 0 : 1;
}

// The watchdog's stop: of the folder it holds, wherever that now is.
int stopHeld(ServiceFolder& f) {
    switch (f.lock(gLimit)) {
    case ServiceFolder::Lock::kHeld:
        if (!started(f))
            return 0;
        if (!f.checkContents(kOurs)) {
            say(f.error());
            return 1;
        }
        return stopIn(f, false) ? 0 : 1;
    case ServiceFolder::Lock::kGone:
        return 0;
    case ServiceFolder::Lock::kFailed:
        break;
    }
    say(f.error());
    return 1;
}

// Started before the service, so that a start cut short leaves nothing
// running once the owner is gone. It holds the lock on DIR/watchdog.lock
// for as long as it lives, which is how stop and restart find it.
bool startWatchdog(ServiceFolder& f, const Process& owner) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid == 0) {
        close(ready[0]);
        setsid();
        f.dropLock();  // the stop it runs waits for this run's lock
        for (const int fd : {0, 1, 2})
            toDevNull(fd);
        const int lock = openat(f.fd(), "watchdog.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (lock < 0 || fcntl(lock, F_SETLK, &lk) != 0)
            _exit(1);
        if (write(ready[1], "1", 1) != 1)
            _exit(1);
        close(ready[1]);
        while (!owner.waitEnd(1000000)) {
        }
        _exit(stopHeld(f));
    }
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n == 1)
        return true;
    waitpid(pid, nullptr, 0);
    return false;
}

// The address words of /proc/net/tcp{,6} to bytes; true for loopback,
// else text is the address as a person writes it.
bool loopback(const std::string& hex, std::string& text) {
    unsigned char addr[16] = {};
    const size_t words = hex.size() / 8;
    if (words != 1 && words != 4)
        return false;
    for (size_t w = 0; w < words; ++w) {
        // Each 32-bit word is printed in the host's order.
        const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
        std::memcpy(addr + 4 * w, &word, 4);
    }
    char buf[INET6_ADDRSTRLEN] = "";
    if (words == 1 || IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(addr))) {
        const unsigned char* v4 = words == 1 ? addr : addr + 12;
        if (v4[0] == 127)
            return true;
        inet_ntop(AF_INET, v4, buf, sizeof buf);
        text = buf;
        return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(addr)))
        return true;
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    text = "[" + std::string(buf) + "]";
    return false;
}

// Whether process pid listens on a TCP socket; beyond gets each
// ADDR:PORT it listens on beyond loopback.
bool listens(pid_t pid, std::vector<std::string>& beyond) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
            if (n > 8 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.emplace_back(target + 8, static_cast<size_t>(n - 9));
        }
        closedir(d);
    }
    bool any = false;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::FILE* in = std::fopen((proc + table).c_str(), "re");
        if (!in)
            continue;
        char line[512];
        while (std::fgets(line, sizeof line, in)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state != "0A")  // LISTEN
                continue;
            bool ours = false;
            for (const std::string& i : inodes)
                ours = ours || i == inode;
            const size_t colon = local.find(':');
            if (!ours || colon == std::string::npos)
                continue;
            any = true;
            std::string text;
            if (!loopback(local.substr(0, colon), text))
                beyond.push_back(text + ":" + std::to_string(std::strtoul(local.c_str() + colon + 1, nullptr, 16)));
        }
        std::fclose(in);
    }
    return any;
}

// The omniEvents this run launched: its pid stays ours until it is reaped.
struct Launched {
    pid_t pid = -1;
    Process process;
};

void endAndReap(Launched& child) {
    endProcess(child.process);
    if (child.pid > 0 && !child.process.running())
        waitpid(child.pid, nullptr, 0);
}

// Runs omniEvents in DIR with the extra options given, until it listens.
// False after a report when it does not come up on loopback alone.
bool launch(ServiceFolder& f, const std::string& port, const std::vector<std::string>& extra) {
    const std::string program = omniEventsProgram();
    const std::string library = helper("libqf_loopback_bind.so");
    f.remove("omniEvents.pid");
    std::fflush(nullptr);
    Launched child;
    child.pid = fork();
    if (child.pid < 0)
        die(std::string("cannot start omniEvents: ") + std::strerror(errno));
    if (child.pid == 0) {
        // In the foreground (-f) and a session of its own, the process
        // started is the service itself. It listens on every address of
        // its port, so the preloaded library binds that socket to
        // loopback; it also takes the folder's service lock.
        setsid();
        const int log = openat(f.fd(), "omniEvents.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (log < 0 || fchdir(f.fd()) != 0)
            _exit(126);
        toDevNull(0);
        dup2(log, 1);
        dup2(log, 2);
        if (f.fd() == kDirFd ? fcntl(kDirFd, F_SETFD, 0) != 0 : dup2(f.fd(), kDirFd) != kDirFd)
            _exit(126);
        closeFrom(kDirFd + 1);
        const char* preload = std::getenv("LD_PRELOAD");
        const std::string preloads = library + (preload && *preload ? ":" + std::string(preload) : "");
        setenv("LD_PRELOAD", preloads.c_str(), 1);
        setenv("QF_EVENT_SERVICE_LOCK", (kInDir + "service.lock").c_str(), 1);
        std::vector<std::string> args = {program, "-f"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& a : {std::string("-l"), kInDir + "data", std::string("-P"), kInDir + "omniEvents.pid",
                                     std::string("-t"), kInDir + "omniEvents.log", std::string("-ORBendPointPublish")})
            args.push_back(a);
        args.push_back("giop:tcp:127.0.0.1:" + port);
        run(args);
    }
    child.process = Process::open(child.pid);
    f.write("event-service.pid", std::to_string(child.pid) + "\n");

    const auto until = secondsFromNow(gLimit);
    std::vector<std::string> beyond;
    std::string failed;
    for (;;) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.pid = -1;
            failed = "omniEvents did not start on port " + port + " (it ended with status " +
                     std::to_string(shellStatus(status)) + "):";
            break;
        }
        if (listens(child.pid, beyond))
            break;
        if (msUntil(until) <= 0) {
            failed = "omniEvents did not start on port " + port + ": not listening after " +
                     std::to_string(gLimit) + " s:";
            break;
        }
        pause(100);
    }
    if (!failed.empty()) {
        say(failed);
        std::string log;
        f.read("omniEvents.log", log, 65536);
        printIndented(log);
        if (child.pid > 0)
            endAndReap(child);
        return false;
    }
    // The preloaded bind does nothing where it does not apply; what the
    // service really listens on is what counts.
    if (!beyond.empty()) {
        endAndReap(child);
        f.remove("event-service.pid");
        f.remove("omniEvents.pid");
        say("omniEvents listened on " + beyond.front() + ", not on loopback alone; stopped it");
        return false;
    }
    return true;
}

bool hasLine(const std::string& text, const std::string& line) {
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if ((at == 0 || text[at - 1] == '\n') && (at + line.size() == text.size() || text[at + line.size()] == '\n'))
            return true;
    return false;
}

// True once omniEvents' state in DIR/data holds all three channels.
bool channelsOnDisk(ServiceFolder& f) {
    std::string all;
    for (const std::string& name : f.files("data")) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        std::string text;
        if (f.read("data/" + name, text, 16 << 20))
            all += text + "\n";
    }
    for (const char* channel : kChannels)
        if (!hasLine(all, std::string("ecf/") + channel))
            return false;
    return true;
}

// Runs channel-create until the factory has made the three channels, each
// call and the whole step within the limit; then waits for them to reach
// disk. False after a report.
bool createChannels(ServiceFolder& f, const std::string& port) {
    const std::string program = helper("channel-create");
    const auto until = secondsFromNow(gLimit);
    for (;;) {
        const long left = std::max(1L, msUntil(until));
        const int err = memfd_create("channel-create", MFD_CLOEXEC);
        if (err < 0)
            die(std::string("cannot make the channels: ") + std::strerror(errno));
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0)
            die(std::string("cannot make the channels: ") + std::strerror(errno));
        if (pid == 0) {
            toDevNull(0);
            toDevNull(1);
            dup2(err, 2);
            closeFrom(3);
            std::vector<std::string> args = {program, "corbaloc::127.0.0.1:" + port + "/omniEvents"};
            for (const char* channel : kChannels)
                args.push_back(channel);
            args.push_back("-ORBclientCallTimeOutPeriod");
            args.push_back(std::to_string(left));
            run(args);
        }
        const Process call = Process::open(pid);
        // A second more than its own time-out, for its report.
        if (!call.waitEnd(std::min(left, msUntil(until)) + 1000))
            call.signal(SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string text;
        char buf[4096];
        ssize_t n;
        while (text.size() < 65536 && (n = pread(err, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(err);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        if (msUntil(until) <= 0) {
            say("cannot create the channels within " + std::to_string(gLimit) + " s:");
            printIndented(text);
            return false;
        }
        pause(std::min(200L, msUntil(until)));
    }
    // The factory answers before the state is on disk; a service killed in
    // between would come back without its channels.
    const auto written = secondsFromNow(gLimit);
    while (!channelsOnDisk(f)) {
        if (msUntil(written) <= 0) {
            say("omniEvents did not write its channels into " + f.path() + "/data within " +
                std::to_string(gLimit) + " s");
            return false;
        }
        pause(50);
    }
    return true;
}

void printReferences(const std::string& port) {
    std::printf("DynamicEventChannel corbaloc::127.0.0.1:%s/DynChan\n"
                "StaticEventChannel corbaloc::127.0.0.1:%s/StatChan\n"
                "StaticGetEventChannel corbaloc::127.0.0.1:%s/ReqChan\n",
                port.c_str(), port.c_str(), port.c_str());
    std::fflush(stdout);
}

// The owner (none when ownerText is empty), after a look at the tools.
Process checkTools(const std::string& ownerText) {
    Process owner;
    if (!ownerText.empty()) {
        if (!digits(ownerText))
            die("bad owner pid: " + ownerText);
        // The watchdog of an owner already gone would stop the service at
        // once; a zombie has ended too.
        owner = Process::open(static_cast<pid_t>(std::stol(ownerText)));
        if (!owner.running())
            die("no process " + ownerText + " runs to be the owner (--owner)");
    }
    for (const char* name : {"channel-create", "libqf_loopback_bind.so"}) {
        const std::string path = helper(name);
        if (access(path.c_str(), F_OK) != 0)
            die(std::string(name) + " not found at " + path + " (build the project first)");
    }
    if (!onPath(omniEventsProgram()))
        die(omniEventsProgram() + " not found");
    return owner;
}

// Takes group and other access away from the folder (when the tool made
// it: one the operator gave keeps its mode) and from what the tool keeps
// there.
void makePrivate(ServiceFolder& f) {
    if (f.marked() && !f.makeSelfPrivate())
        die(f.error());
    for (const std::string& name : kOurs)
        if (!f.makePrivate(name))
            die(f.error());
}

void refuseRunning(ServiceFolder& f) {
    Process service;
    if (!serviceOf(f, service))
        std::exit(1);
    if (service.held())
        die("an event service already runs in " + f.path() + " (process " + std::to_string(service.pid()) + ")");
}

int startCommand(const std::string& path, const std::string& port, const std::string& ownerText) {
    if (!digits(port) || std::stol(port) < 1 || std::stol(port) > 65535)
        die("bad port: " + port);
    const Process owner = checkTools(ownerText);
    std::unique_ptr<ServiceFolder> f = lockedFolder(path, true);
    refuseRunning(*f);
    if (f->exists("data"))
        die("an event service that ended left its state in " + path + ": 'event-service restart " + path +
            "' brings it back, 'event-service stop " + path + "' discards it");
    // A watchdog lives only as long as the state it guards.
    endWatchdog(*f);
    makePrivate(*f);
    if (!f->write(kRecord, "") || !f->makeFolder("data") || !f->write("port", port + "\n"))
        die(f->error());
    if (owner.held() && !startWatchdog(*f, owner)) {
        say("cannot start the watchdog of " + path);
        stopIn(*f, false);
        return 1;
    }
    // -p keeps the port in the data folder for a restart.
    if (!launch(*f, port, {"-p", port}) || !createChannels(*f, port)) {
        stopIn(*f, false);
        return 1;
    }
    printReferences(port);
    return 0;
}

int restartCommand(const std::string& path, const std::string& ownerText) {
    const Process owner = checkTools(ownerText);
    const std::string never = "no event service was started in " + path;
    std::unique_ptr<ServiceFolder> f = lockedFolder(path, false);
    if (!f)
        die(never);
    std::string port;
    f->read("port", port, 64);
    while (!port.empty() && port.back() == '\n')
        port.pop_back();
    if (!digits(port) || !f->exists("data"))
        die(never);
    refuseRunning(*f);
    // The earlier run's watchdog, for an owner that may be gone, would
    // stop the new service.
    endWatchdog(*f);
    makePrivate(*f);
    if (owner.held() && !startWatchdog(*f, owner))
        die("cannot start the watchdog of " + path);
    if (!launch(*f, port, {})) {
        endWatchdog(*f);
        return 1;
    }
    printReferences(port);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing the caller left open is of use here, and a socket of its
    // would pass for the service's listener in a child not yet exec'd:
    // a listener as standard input, output or error too.
    closeFrom(3);
    for (const int fd : {0, 1, 2}) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            toDevNull(fd);
    }
    // Its state is reloaded on a restart, so nobody else may read or change it.
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        usageError("missing command");
    const std::string command = args[0];
    if (command == "-h" || command == "--help") {
        usage(stdout);
        return 0;
    }
    if (command != "start" && command != "restart" && command != "stop")
        usageError("unknown command: " + command);
    size_t at = 1;
    if (at >= args.size() || args[at].empty())
        usageError(command + ": missing DIR");
    const std::string dir = absolute(args[at++]);
    std::string port, owner;
    if (command == "start") {
        if (at >= args.size())
            usageError("start: missing PORT");
        port = args[at++];
    }
    if (command != "stop" && at < args.size() && args[at] == "--owner") {
        if (at + 1 >= args.size())
            usageError(command + ": missing PID after --owner");
        owner = args[at + 1];
        at += 2;
    }
    if (at < args.size())
        usageError(command + ": unexpected argument: " + args[at]);

    if (const char* text = std::getenv("QF_EVENT_SERVICE_LIMIT")) {
        const std::string limit = text;
        if (!digits(limit) || limit[0] == '0' || std::stol(limit) > 86400)
            die("bad QF_EVENT_SERVICE_LIMIT: " + limit);
        gLimit = static_cast<unsigned>(std::stol(limit));
    }
    if (command == "start")
        return startCommand(dir, port, owner);
    if (command == "restart")
        return restartCommand(dir, owner);
    return stopCommand(dir);
}
