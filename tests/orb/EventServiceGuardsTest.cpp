// The event-service tool run as root where another user, another run or a
// process ending at the wrong moment could steer it. Races are staged, not
// waited for: strace makes a call fail or stops the tool at the one step
// where the world changes under it, and the test changes it there.
#include "Child.h"
#include "EventService.h"
#include "FolderState.h"
#include "ReservedPort.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef SYS_clone3
#define SYS_clone3 435
#endif

namespace {

using Args = Child::Args;

// The tool waits up to 90 s for each step of its own; this bound only
// catches a run that never ends.
const int kToolMs = 150000;
const uid_t kNobody = 65534;

std::string tool(const std::string& name) { return EventService::tool(name); }

std::string readAll(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool straceWorks() { return Child::run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}).status == 0; }

// strace with options in front of the tool and its arguments. LeakSanitizer
// cannot work in a traced process: a sanitizer build looks for leaks in the
// tool's untraced runs only. env execs strace in its place, so the tool is
// still the only child of the process the test started.
Args straced(const Args& options, const Args& args) {
    const char* asan = getenv("ASAN_OPTIONS");
    Args all = {"/usr/bin/env",
                "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0",
                "/usr/bin/strace", "-qq"};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(tool("event-service"));
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A temporary folder of the test's own for service folders and the folders
// and links around them, some of them nobody's. At the end the services
// started in it are stopped, and ended by force where a stop could not
// (a fault left one where stop refuses to go), and the folder is removed.
class Sandbox {
public:
    Sandbox() {
        char tmpl[] = "/tmp/qf-guards-XXXXXX";
        if (mkdtemp(tmpl))
            base_ = tmpl;
    }
    ~Sandbox() {
        for (const std::string& dir : started_) {
            Child::run({tool("event-service"), "stop", dir}, kToolMs);
            const pid_t left = EventService::serviceIn(dir);
            if (left > 0)
                kill(left, SIGKILL);
        }
        std::error_code ec;
        if (!base_.empty())
            std::filesystem::remove_all(base_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return !base_.empty() && port_.port() > 0; }
    std::string path(const std::string& rel) const { return base_ + "/" + rel; }
    std::string port() const { return std::to_string(port_.port()); }

    // A folder of owner with mode (chmod, so the umask does not narrow it).
    void folder(const std::string& rel, mode_t mode, uid_t owner = 0) const {
        mkdir(path(rel).c_str(), 0700);
        chmod(path(rel).c_str(), mode);
        chown(path(rel).c_str(), owner, owner);
    }
    void link(const std::string& target, const std::string& rel, uid_t owner = 0) const {
        symlink(target.c_str(), path(rel).c_str());
        lchown(path(rel).c_str(), owner, owner);
    }

    // Runs event-service COMMAND on rel (start: on the sandbox's port),
    // through wrapper (strace) when given.
    Child::Result run(const std::string& command, const std::string& rel, const Args& wrapper = {},
                      const Args& env = {}, int ms = kToolMs) {
        Args args = {command, path(rel)};
        if (command == "start") {
            started_.push_back(path(rel));
            args.push_back(port());
        }
        return Child::run(wrapper.empty() ? toolArgs(args) : straced(wrapper, args), ms, env);
    }
    Args toolArgs(const Args& args) const {
        Args all = {tool("event-service")};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // Notes a folder a start may leave running, for the end.
    void started(const std::string& rel) { started_.push_back(path(rel)); }

    // Kills the service of rel, as a crash would, and waits until it has
    // ended: its first thread a zombie is not enough, its lock goes only
    // with the last.
    bool killService(const std::string& rel) const {
        const pid_t pid = EventService::serviceIn(path(rel));
        return pid > 0 && kill(pid, SIGKILL) == 0 && waitUntil([&] {
                   return Child::processGone(pid) && FolderState::lockHolder(path(rel + "/service.lock")) != pid;
               }, 30000);
    }

private:
    std::string base_;
    const ReservedPort port_;
    std::vector<std::string> started_;
};

// A link's ".." goes back from the folder the link lies in: the service is
// made where the link leads, and stop finds it there and leaves nothing.
TEST(EventServiceGuards, ADotDotInALinkGoesBackAStep) {
    Sandbox s;
    ASSERT_TRUE(s.ok());
    s.folder("mine", 0700);
    s.folder("other", 0700);
    s.link("../other", "mine/l");
    Child::Result start = s.run("start", "mine/l/es");
    ASSERT_EQ(start.status, 0) << start.report();
    EXPECT_TRUE(FolderState::exists(s.path("other/es/.made-by-event-service")));
    EXPECT_EQ(FolderState::entries(s.path("mine")), std::set<std::string>{"l"});
    Child::Result stop = s.run("stop", "mine/l/es");
    EXPECT_EQ(stop.status, 0) << stop.report();
    EXPECT_EQ(FolderState::entries(s.path("other")), std::set<std::string>{});
    EXPECT_EQ(FolderState::entries(s.path("mine")), std::set<std::string>{"l"});
}

// A folder another user makes between the tool's look (nothing there) and
// its own mkdir or rename is checked as one found there: nobody's folder is
// refused, on the way and as the service folder itself, and kept as it was.
// strace stages the race: the tool's first look into the folder above
// fails with ENOENT although the folder is already there.
TEST(EventServiceGuards, AFolderMadeMeanwhileIsCheckedAsFound) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give folders to another user";
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char* name;
        const char* made;  // the folder that appears, in pub (sticky, all may write)
        mode_t mode;
        uid_t owner;
        const char* dir;
        const char* says;  // empty: taken
    } cases[] = {
        {"nobody's folder open to all, on the way", "pub/new", 0777, kNobody, "pub/new/es",
         "belongs to another user"},
        {"a folder of ours, on the way", "pub/new", 0700, 0, "pub/new/es", ""},
        {"nobody's empty folder, as the service folder", "pub/es", 0755, kNobody, "pub/es",
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        ASSERT_TRUE(s.ok());
        s.folder("pub", 01777);
        s.folder(c.made, c.mode, c.owner);
        struct stat before {};
        ASSERT_EQ(lstat(s.path(c.made).c_str(), &before), 0);
        Child::Result start =
            s.run("start", c.dir, {"-o", "/dev/null", "-P", s.path("pub"), "-e", "inject=openat:error=ENOENT:when=1"});
        struct stat after {};
        ASSERT_EQ(lstat(s.path(c.made).c_str(), &after), 0) << c.made << " is gone";
        EXPECT_EQ(after.st_ino, before.st_ino) << c.made << " was replaced";
        EXPECT_EQ(after.st_uid, c.owner);
        if (!*c.says) {
            EXPECT_EQ(start.status, 0) << start.report();
            EXPECT_TRUE(FolderState::exists(s.path(std::string(c.dir) + "/.made-by-event-service")));
            continue;
        }
        EXPECT_EQ(start.status, 1) << start.report();
        EXPECT_NE(start.err.find(c.says), std::string::npos) << start.err;
        EXPECT_FALSE(EventService::runsIn(s.path(c.dir)));
        EXPECT_EQ(FolderState::entries(s.path(c.made)), std::set<std::string>{});
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// A folder the tool made and an earlier run left open to others: another
// user replaced its lock file by a link to where they chose. No command
// opens the lock through it, and none creates what it leads to.
TEST(EventServiceGuards, ALinkPlantedAsTheLockFileIsNeverFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to another user";
    Sandbox s;
    ASSERT_TRUE(s.ok());
    s.folder("theirs", 0755, kNobody);
    Child::Result start = s.run("start", "es");
    ASSERT_EQ(start.status, 0) << start.report();
    ASSERT_TRUE(s.killService("es"));
    ASSERT_EQ(chmod(s.path("es").c_str(), 0777), 0);
    const std::string lock = s.path("es/event-service.lock");
    const std::string chosen = s.path("theirs/chosen");
    ASSERT_EQ(unlink(lock.c_str()), 0);
    s.link(chosen, "es/event-service.lock", kNobody);
    for (const std::string command : {"start", "restart", "stop"}) {
        SCOPED_TRACE(command);
        // A start that follows the link finds its lock gone each time it
        // took it, and begins again without end: the bound cuts it short.
        Child::Result r = s.run(command, "es", {}, {}, 30000);
        EXPECT_EQ(r.status, 1) << r.report();
        EXPECT_NE(r.err.find("event-service.lock is a symbolic link"), std::string::npos) << r.report();
        EXPECT_FALSE(FolderState::exists(chosen)) << command << " created the file the link leads to";
        EXPECT_FALSE(EventService::runsIn(s.path("es")));
    }
    unlink(lock.c_str());
}

// State in DIR/data that another user could have swapped in is never
// reloaded: a restart refuses a file there that is theirs, a symbolic link
// or a file with another hard link, and takes the state once it is whole.
TEST(EventServiceGuards, RestartRefusesStateThatIsNotAllItsOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to another user";
    Sandbox s;
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.run("start", "es").status, 0);
    ASSERT_TRUE(s.killService("es"));
    std::string name;
    for (const std::string& entry : FolderState::entries(s.path("es/data")))
        if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".log") == 0)
            name = entry;
    ASSERT_FALSE(name.empty()) << "no state in " << s.path("es/data");
    const std::string file = s.path("es/data/" + name);
    const std::string aside = s.path("aside");
    struct Case {
        const char* name;
        std::function<void()> swap, undo;
        const char* says;
    } cases[] = {
        {"another user's file", [&] { chown(file.c_str(), kNobody, kNobody); },
         [&] { chown(file.c_str(), 0, 0); }, "belongs to another user"},
        {"a symbolic link",
         [&] {
             rename(file.c_str(), aside.c_str());
             symlink(aside.c_str(), file.c_str());
         },
         [&] {
             unlink(file.c_str());
             rename(aside.c_str(), file.c_str());
         },
         "is a symbolic link"},
        {"a file with another hard link", [&] { ::link(file.c_str(), aside.c_str()); },
         [&] { unlink(aside.c_str()); }, "has other hard links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.swap();
        Child::Result r = s.run("restart", "es");
        c.undo();
        EXPECT_EQ(r.status, 1) << r.report();
        EXPECT_NE(r.err.find("data/" + name + " " + c.says), std::string::npos) << r.report();
        // Ended when it ran, so that each case finds the service down.
        EXPECT_FALSE(EventService::runsIn(s.path("es")) && s.killService("es"));
    }
    Child::Result whole = s.run("restart", "es");
    EXPECT_EQ(whole.status, 0) << whole.report();
}

// A run that hangs holding the folder's lock does not hang the next: it
// waits a bounded time (five limits) and says so. The test plays the hung
// run; the bound of the run is far above the tool's.
TEST(EventServiceGuards, TheWaitForAHungRunsLockIsBounded) {
    Sandbox s;
    ASSERT_TRUE(s.ok());
    s.folder("es", 0700);
    const int fd = open(s.path("es/event-service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Child::Result r = s.run("start", "es", {}, {"QF_EVENT_SERVICE_LIMIT=1"}, 60000);
    close(fd);
    EXPECT_EQ(r.status, 1) << r.report();
    EXPECT_NE(r.err.find("not waiting longer"), std::string::npos) << r.report();
    EXPECT_FALSE(FolderState::exists(s.path("es/data")));
}

// A process of the test's own that holds a POSIX lock on a file until it is
// ended (by the test, or at destruction).
class LockHolder {
public:
    explicit LockHolder(const std::string& file) {
        pid_ = fork();
        if (pid_ != 0)
            return;
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    ~LockHolder() { end(); }
    pid_t pid() const { return pid_; }
    // Kills and reaps it: its number is free from then on.
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A process that does nothing, made with a number chosen by the caller
// (clone3 with set_tid, for root); killed and reaped at destruction.
class Numbered {
public:
    explicit Numbered(pid_t want) {
        struct {
            uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
        } args{};
        args.exitSignal = SIGCHLD;
        args.setTid = reinterpret_cast<uintptr_t>(&want);
        args.setTidSize = 1;
        const long got = syscall(SYS_clone3, &args, sizeof args);
        if (got == 0) {
            for (;;)
                pause();
        }
        error_ = got < 0 ? errno : 0;
        pid_ = got < 0 ? -1 : static_cast<pid_t>(got);
    }
    ~Numbered() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Numbered(const Numbered&) = delete;
    Numbered& operator=(const Numbered&) = delete;
    pid_t pid() const { return pid_; }
    int error() const { return error_; }
    // True while it runs: neither ended nor reaped.
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0 && !Child::processGone(pid_); }

private:
    pid_t pid_ = -1;
    int error_ = 0;
};

// The only child of process parent, -1 when it has none or more.
pid_t onlyChild(pid_t parent) {
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t first = -1, more = -1;
    if (!(f >> first) || (f >> more))
        return -1;
    return first;
}

// The tool under strace (started as straced() gives it), stopped by strace
// at the call its injection names. Sent KILL when the test ends before it
// was let go on.
class StoppedTool {
public:
    StoppedTool() = default;
    ~StoppedTool() {
        if (pid_ > 0)
            kill(pid_, SIGKILL);
    }
    StoppedTool(const StoppedTool&) = delete;
    StoppedTool& operator=(const StoppedTool&) = delete;

    // True once strace, writing to trace, says it stopped the tool.
    bool await(const Child& strace, const std::string& trace) {
        if (!waitUntil([&] { return readAll(trace).find("stopped by SIGSTOP") != std::string::npos; }, 60000))
            return false;
        pid_ = onlyChild(strace.pid());
        return pid_ > 0;
    }
    // Lets it go on.
    bool resume() {
        const bool sent = pid_ > 0 && kill(pid_, SIGCONT) == 0;
        pid_ = -1;
        return sent;
    }

private:
    pid_t pid_ = -1;
};

// The lock's holder dies between the tool's question (F_GETLK) and its
// pidfd_open, and its number goes to a process that has nothing to do with
// the folder: the tool asks the lock again once it holds the process, and
// signals nothing. strace stops the tool right after its first question on
// the service lock; the test ends the holder and gives its number to a
// new process (clone3 with set_tid) before the tool goes on.
TEST(EventServiceGuards, StopSignalsNoProcessThatTookADeadHoldersNumber) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to choose a process's number";
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    {
        const pid_t probe = fork();
        if (probe == 0)
            _exit(0);
        ASSERT_GT(probe, 0);
        ASSERT_EQ(waitpid(probe, nullptr, 0), probe);
        const Numbered again(probe);
        if (again.pid() != probe)
            GTEST_SKIP() << "cannot make a process of a chosen number here: " << std::strerror(again.error());
    }
    Sandbox s;
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.run("start", "es").status, 0);
    ASSERT_TRUE(s.killService("es"));
    const std::string serviceLock = s.path("es/service.lock");
    LockHolder holder(serviceLock);
    ASSERT_TRUE(waitUntil([&] { return FolderState::lockHolder(serviceLock) == holder.pid(); }, 30000));
    const pid_t number = holder.pid();

    const std::string trace = s.path("trace");
    Child stop(straced({"-o", trace, "-P", serviceLock, "-e", "trace=fcntl", "-e", "inject=fcntl:signal=STOP:when=1"},
                       {"stop", s.path("es")}));
    StoppedTool tool;
    ASSERT_TRUE(tool.await(stop, trace)) << readAll(trace) << stop.err();
    ASSERT_NE(readAll(trace).find("l_pid=" + std::to_string(number) + "}"), std::string::npos) << readAll(trace);

    holder.end();
    const Numbered stranger(number);
    ASSERT_EQ(stranger.pid(), number) << std::strerror(stranger.error());
    ASSERT_TRUE(tool.resume());
    EXPECT_EQ(stop.finish(kToolMs), 0) << stop.err();
    EXPECT_TRUE(stranger.running()) << "stop signalled process " << number
                                    << ", which took the number of the service lock's dead holder";
    EXPECT_FALSE(FolderState::exists(s.path("es/data")));
}

// A process on its way out: it holds a POSIX lock on a file, its first
// thread has ended (a zombie) and its other thread ends once released.
class DyingHolder {
public:
    explicit DyingHolder(const std::string& file) : file_(file) {
        int release[2];
        if (pipe2(release, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(release[1]);
            const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock lk {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0)
                _exit(1);
            pthread_t last;
            auto ending = [](void* from) -> void* {
                char byte;
                while (read(static_cast<int>(reinterpret_cast<intptr_t>(from)), &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            };
            if (pthread_create(&last, nullptr, ending, reinterpret_cast<void*>(static_cast<intptr_t>(release[0]))) != 0)
                _exit(1);
            syscall(SYS_exit, 0);  // the first thread alone
        }
        close(release[0]);
        release_ = release[1];
    }
    ~DyingHolder() {
        release();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DyingHolder(const DyingHolder&) = delete;
    DyingHolder& operator=(const DyingHolder&) = delete;

    pid_t pid() const { return pid_; }
    // True once it holds the lock with its first thread a zombie.
    bool dying() const {
        const std::string stat = readAll("/proc/" + std::to_string(pid_) + "/stat");
        const size_t end = stat.rfind(") ");
        return end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0 && FolderState::lockHolder(file_) == pid_;
    }
    // Lets its last thread end.
    void release() {
        if (release_ >= 0)
            close(release_);
        release_ = -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    std::string file_;
    pid_t pid_ = -1;
    int release_ = -1;
};

// True while process pid is blocked in poll holding a pidfd of target: the
// tool waiting for target to end.
bool waitsFor(pid_t pid, pid_t target) {
    const std::string proc = "/proc/" + std::to_string(pid);
    long call = -1;
    std::ifstream(proc + "/syscall") >> call;
    bool polls = false;
#ifdef SYS_poll
    polls = call == SYS_poll;
#endif
    if (!polls && call != SYS_ppoll)
        return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fdinfo", ec))
        if (readAll(e.path().string()).find("\nPid:\t" + std::to_string(target) + "\n") != std::string::npos)
            return true;
    return false;
}

// A service whose first thread has ended while its others still end holds
// its lock to the last: start and stop wait for it to end, neither refusing
// it as running nor going on beside it. The test lets the holder end once
// the tool waits for it.
TEST(EventServiceGuards, AServiceOnItsWayOutIsWaitedFor) {
    if (!FolderState::exists("/proc/self/syscall"))
        GTEST_SKIP() << "this kernel does not tell which call a process waits in";
    struct Case {
        const char* command;
        // Makes es, for a service lock of the dying holder.
        std::function<void(Sandbox&)> make;
    } cases[] = {
        {"start", [](Sandbox& s) { s.folder("es", 0700); }},
        {"stop",
         [](Sandbox& s) {
             ASSERT_EQ(s.run("start", "es").status, 0);
             ASSERT_TRUE(s.killService("es"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Sandbox s;
        ASSERT_TRUE(s.ok());
        c.make(s);
        if (testing::Test::HasFatalFailure())
            return;
        DyingHolder holder(s.path("es/service.lock"));
        ASSERT_TRUE(waitUntil([&] { return holder.dying(); }, 30000));
        Args args = {c.command, s.path("es")};
        if (std::string(c.command) == "start") {
            s.started("es");
            args.push_back(s.port());
        }
        Child run(s.toolArgs(args));
        const bool waited =
            waitUntil([&] { return waitsFor(run.pid(), holder.pid()) || Child::processGone(run.pid()); }, 60000) &&
            !Child::processGone(run.pid());
        const bool holderRan = holder.running();
        holder.release();
        const int status = run.finish(kToolMs);
        EXPECT_TRUE(waited) << "the tool did not wait for the holder to end (status " << status
                            << (holderRan ? ", the holder still ran" : "") << "): " << run.err();
        EXPECT_EQ(status, 0) << run.err();
        if (std::string(c.command) == "start") {
            EXPECT_TRUE(EventService::runsIn(s.path("es")));
        } else {
            EXPECT_FALSE(FolderState::exists(s.path("es/data")));
        }
    }
}

// True while pid waits for a flock another process holds.
bool waitsForAFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string who = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos)
            return true;
    return false;
}

// A stop that comes while a start in a folder of the caller's holds the
// folder, before the start has written its record there, waits for the
// start and then stops the service it started. strace stops the start
// right after it took the folder's lock (its second alarm call ends the
// wait for it).
TEST(EventServiceGuards, AStopDuringAStartWaitsForItAndStopsItsService) {
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    Sandbox s;
    ASSERT_TRUE(s.ok());
    s.folder("es", 0700);
    s.started("es");
    const std::string trace = s.path("trace");
    Child start(straced({"-o", trace, "-e", "trace=alarm", "-e", "inject=alarm:signal=STOP:when=2"},
                        {"start", s.path("es"), s.port()}));
    StoppedTool tool;
    ASSERT_TRUE(tool.await(start, trace)) << readAll(trace) << start.err();
    ASSERT_FALSE(FolderState::exists(s.path("es/data")));

    Child stop(s.toolArgs({"stop", s.path("es")}));
    waitUntil([&] { return waitsForAFlock(stop.pid()) || Child::processGone(stop.pid()); }, 60000);
    ASSERT_TRUE(tool.resume());
    EXPECT_EQ(start.finish(kToolMs), 0) << start.err();
    EXPECT_EQ(stop.finish(kToolMs), 0) << stop.err();
    EXPECT_EQ(stop.err().find("no event service was started"), std::string::npos)
        << "stop went on beside the start: " << stop.err();
    EXPECT_FALSE(EventService::runsIn(s.path("es")));
    EXPECT_EQ(FolderState::entries(s.path("es")), std::set<std::string>{});
}

}  // namespace
