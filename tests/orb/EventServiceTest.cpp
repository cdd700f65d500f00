// The event-service tool with channel-tail and channel-push, run as real
// processes against a private omniEvents.
#include "Child.h"
#include "EventService.h"
#include "ReservedPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = Child::Args;

std::string tool(const std::string& name) { return EventService::tool(name); }

bool waitUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The TCP addresses that process pid listens on, as "ADDR:PORT", read from
// its socket descriptors and /proc/net/tcp and tcp6.
std::set<std::string> listeningOn(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.compare(0, 8, "socket:[") == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> found;
    for (const int family : {AF_INET, AF_INET6}) {
        std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::string line;
        std::getline(table, line);  // column titles
        while (std::getline(table, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state != "0A" || !inodes.count(inode))  // 0A: LISTEN
                continue;
            // The address is the kernel's 32-bit words, each printed in host order.
            const std::string hex = local.substr(0, local.find(':'));
            unsigned char addr[16] = {};
            for (size_t w = 0; w * 8 < hex.size() && w < 4; ++w) {
                const uint32_t word = uint32_t(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
                std::memcpy(addr + 4 * w, &word, 4);
            }
            // An IPv4 address served by a dual-stack socket shows in its IPv4 form.
            const bool mapped = family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(addr);
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(mapped ? AF_INET : family, mapped ? addr + 12 : addr, text, sizeof text);
            const unsigned long port = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
            const std::string host = family == AF_INET || mapped ? text : "[" + std::string(text) + "]";
            found.insert(host + ":" + std::to_string(port));
        }
    }
    return found;
}

// Paths at or below root that group or others may read, write or enter.
// True once omniEvents has written channel name into its state in DIR/data,
// so a warm restart will bring it back: the factory may answer before the
// state is on disk.
bool stateHolds(const std::string& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/data", ec)) {
        std::ifstream f(e.path());
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (text.find("ecf/" + name + "\n") != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> openToOthers(const std::string& root) {
    std::vector<std::string> open;
    std::error_code ec;
    auto check = [&](const std::filesystem::path& p) {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            open.push_back(p.string());
    };
    check(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        check(e.path());
    return open;
}

// Gives group and others every access to root and all below it, as an
// earlier run that wrote with umask 0 left it.
void openUp(const std::string& root) {
    std::error_code ec;
    chmod(root.c_str(), 0777);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
}

// True while some process runs omniEvents on dir's data folder.
bool serviceRunsIn(const std::string& dir) { return EventService::runsIn(dir); }

// An omniEvents started without the preloaded libraries: it listens on
// every address of its port.
class UnboundService {
public:
    UnboundService() {
        char tmpl[] = "/tmp/qf-unbound-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        std::ofstream(dir_ + "/omniEvents") << "#!/bin/sh\nunset LD_PRELOAD\nexec omniEvents \"$@\"\n";
        chmod((dir_ + "/omniEvents").c_str(), 0700);
    }
    ~UnboundService() {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    std::string env() const { return "OMNIEVENTS=" + dir_ + "/omniEvents"; }

private:
    std::string dir_;
};

TEST(EventServiceTool, StateIsKeptToItsOwnerAlsoAfterAWarmRestart) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    struct stat st;
    ASSERT_EQ(stat(es.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(exists(es.dir() + "/data"));
    EXPECT_EQ(openToOthers(es.dir()), std::vector<std::string>{});

    // A service that ran with umask 0 left its state open; it dies and
    // comes back warm, and a new channel makes it write its state again.
    openUp(es.dir());
    const pid_t first = es.pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 5000));
    ASSERT_TRUE(es.restart()) << es.error();
    ASSERT_EQ(Child::run({tool("channel-create"),
                          "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/omniEvents", "Extra"})
                  .status,
              0);
    EXPECT_EQ(openToOthers(es.dir()), std::vector<std::string>{});
}

// A folder the operator made keeps its own mode (it may be shared), but
// one that others can write to is no place for the state.
TEST(EventServiceTool, AFolderItDidNotMakeKeepsItsModeOrIsRefused) {
    for (const mode_t mode : {0755, 0777, 0730}) {
        SCOPED_TRACE(mode);
        EventService es;
        ASSERT_EQ(mkdir(es.dir().c_str(), 0700), 0);
        ASSERT_EQ(chmod(es.dir().c_str(), mode), 0);
        const bool started = es.start();
        struct stat st;
        ASSERT_EQ(stat(es.dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        if (mode & 022) {
            EXPECT_FALSE(started);
            EXPECT_NE(es.error().find("is writable by other users"), std::string::npos)
                << es.error();
            EXPECT_FALSE(exists(es.dir() + "/data"));
        } else {
            ASSERT_TRUE(started) << es.error();
            EXPECT_EQ(openToOthers(es.dir() + "/data"), std::vector<std::string>{});
            EXPECT_TRUE(es.stop()) << es.error();
        }
        rmdir(es.dir().c_str());
    }
}

TEST(EventServiceTool, RefusesAServiceListeningBeyondLoopback) {
    UnboundService unbound;
    for (const bool warm : {false, true}) {
        SCOPED_TRACE(warm ? "restart" : "start");
        EventService es;
        Args args = {tool("event-service"), "start", es.dir(), std::to_string(es.port())};
        if (warm) {
            ASSERT_TRUE(es.start()) << es.error();
            const pid_t first = es.pid();
            ASSERT_EQ(kill(first, SIGKILL), 0);
            ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 5000));
            args = {tool("event-service"), "restart", es.dir()};
        }
        Child run(args, {unbound.env()});
        EXPECT_EQ(run.finish(), 1);
        EXPECT_EQ(run.out(), "");
        EXPECT_NE(run.err().find("not on loopback alone; stopped it\n"), std::string::npos) << run.err();
        EXPECT_EQ(std::count(run.err().begin(), run.err().end(), '\n'), 1) << run.err();
        EXPECT_FALSE(serviceRunsIn(es.dir()));
        EXPECT_EQ(exists(es.dir()), warm) << "start removes what it made";
    }
}

TEST(EventServiceTool, ListensOnLoopbackOnlyAlsoAfterAWarmRestart) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::set<std::string> loopback = {"127.0.0.1:" + std::to_string(es.port())};
    const pid_t first = es.pid();
    const std::string printed = es.output();
    EXPECT_EQ(listeningOn(first), loopback);
    const std::string extra = "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/Extra";
    ASSERT_EQ(Child::run({tool("channel-create"),
                          "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/omniEvents", "Extra"})
                  .status,
              0);
    ASSERT_TRUE(waitUntil([&] { return stateHolds(es.dir(), "Extra"); }, 10000));

    // The service dies and comes back from its data folder: the channel
    // made since start is there too.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 5000));
    ASSERT_TRUE(es.restart()) << es.error();
    EXPECT_EQ(es.output(), printed);
    ASSERT_NE(es.pid(), first);
    EXPECT_EQ(listeningOn(es.pid()), loopback);
    for (const std::string& ref : {es.dynamicChannel(), es.staticChannel(), es.requestChannel(), extra}) {
        Child::Result r = Child::run({tool("channel-push"), ref, "again"});
        EXPECT_EQ(r.status, 0) << ref << ": " << r.err;
    }
}

TEST(EventServiceTool, RunsFromTheSourceTreeWithTheBuiltHelpers) {
    EventService es;  // its stop cleans up after the start below
    Child start({std::string(QF_SOURCE_DIR) + "/tools/event-service/event-service", "start",
                 es.dir(), std::to_string(es.port()), "--owner", std::to_string(getpid())},
                {"QF_BUILD_DIR=" + std::string(QF_BINARY_DIR)});
    ASSERT_EQ(start.finish(), 0) << start.err();
    EXPECT_NE(start.out().find("DynamicEventChannel " + es.dynamicChannel() + "\n"),
              std::string::npos)
        << start.out();
    EXPECT_EQ(listeningOn(es.pid()), std::set<std::string>{"127.0.0.1:" + std::to_string(es.port())});
    Child::Result push = Child::run({tool("channel-push"), es.dynamicChannel(), "hello"});
    EXPECT_EQ(push.status, 0) << push.err;
}

TEST(EventServiceTool, StartPrintsThreeReachableChannels) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    std::map<std::string, std::string> refs;
    std::istringstream lines(es.output());
    std::string key, ref;
    while (lines >> key >> ref)
        refs[key] = ref;
    std::map<std::string, std::string> want = {
        {"DynamicEventChannel", es.dynamicChannel()},
        {"StaticEventChannel", es.staticChannel()},
        {"StaticGetEventChannel", es.requestChannel()},
    };
    ASSERT_EQ(refs, want);
    EXPECT_EQ(es.dynamicChannel(), "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/DynChan");
    for (const auto& kv : refs) {
        Child::Result r = Child::run({tool("channel-push"), kv.second, "ping"});
        EXPECT_EQ(r.status, 0) << kv.first << ": " << r.err;
    }
}

TEST(EventServiceTool, TailShowsEachEventAsItArrives) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::string dyn = es.dynamicChannel();

    Child lines({tool("channel-tail"), dyn, "--count", "3", "--timeout", "20"});
    Child raw({tool("channel-tail"), dyn, "--count", "3", "--timeout", "20", "--raw"});
    ASSERT_TRUE(lines.waitForErr("connected", 10000)) << lines.err();
    ASSERT_TRUE(raw.waitForErr("connected", 10000)) << raw.err();

    EXPECT_EQ(Child::run({tool("channel-push"), dyn, "DP_MSG one\nline two\\x"}).status, 0);
    ASSERT_TRUE(lines.waitForOut("\n", 10000)) << "the first event shows before the next";
    EXPECT_EQ(Child::run({tool("channel-push"), dyn, "--long", "-7"}).status, 0);
    EXPECT_EQ(Child::run({tool("channel-push"), dyn, ""}).status, 0);

    EXPECT_EQ(lines.finish(), 0) << lines.err();
    EXPECT_EQ(lines.out(), "DP_MSG one\\nline two\\\\x\n[non-string event: long -7]\n\n");
    EXPECT_EQ(raw.finish(), 0) << raw.err();
    const char wantRaw[] = "DP_MSG one\nline two\\x\0[non-string event: long -7]\0";
    EXPECT_EQ(raw.out(), std::string(wantRaw, sizeof wantRaw));
}

TEST(EventServiceTool, StopEndsTheServiceAndRemovesItsDir) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    pid_t pid = es.pid();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(Child::processGone(pid));

    EXPECT_TRUE(es.stop()) << es.error();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 20000));
    EXPECT_FALSE(exists(es.dir()));

    Child::Result push = Child::run({tool("channel-push"), es.dynamicChannel(), "late"});
    EXPECT_EQ(push.status, 1);
    EXPECT_NE(push.err.find("TRANSIENT"), std::string::npos) << push.err;

    EXPECT_TRUE(es.stop()) << "stopping twice: " << es.error();
}

// The pid file is only a hint: a service is found by its command line, so
// one whose pid file went missing or was read half written is still ended.
TEST(EventServiceTool, StopEndsTheServiceWhateverItsPidFileSays) {
    for (const std::string text : {"", "1", "garbage"}) {
        SCOPED_TRACE("pid file: '" + text + "'");
        EventService es;
        ASSERT_TRUE(es.start()) << es.error();
        const pid_t pid = es.pid();
        ASSERT_GT(pid, 0);
        std::ofstream(es.dir() + "/event-service.pid") << text;
        EXPECT_TRUE(es.stop()) << es.error();
        EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 20000));
        EXPECT_FALSE(exists(es.dir()));
    }
}

// A service that an earlier event-service started holds no lock. Its pid
// file, checked against its command line, still names it: a start refuses
// the folder, and stop ends the service rather than wipe its state.
TEST(EventServiceTool, AServiceThatHoldsNoLockIsFoundByItsPidFile) {
    EventService es;
    const std::string dir = es.dir(), port = std::to_string(es.port());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
    std::ofstream(dir + "/port") << port << "\n";
    // As the earlier tool ran it: a daemon bound to loopback, without the lock.
    Child::Result daemon = Child::run(
        {"/bin/sh", "-c",
         "LD_PRELOAD='" + tool("libqf_loopback_bind.so") + "' exec omniEvents -p " + port + " -l '" +
             dir + "/data' -P '" + dir + "/omniEvents.pid' -ORBendPointPublish giop:tcp:127.0.0.1:" +
             port + " </dev/null >/dev/null 2>&1"},
        60000);
    ASSERT_EQ(daemon.status, 0) << daemon.report();
    pid_t pid = -1;
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream f(dir + "/omniEvents.pid");
        return (f >> pid) && pid > 0 && !Child::processGone(pid);
    }, 60000));
    std::ofstream(dir + "/event-service.pid") << pid << "\n";

    Child::Result again = Child::run({tool("event-service"), "start", dir, port}, 150000);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already runs"), std::string::npos) << again.report();
    EXPECT_FALSE(Child::processGone(pid));
    EXPECT_TRUE(es.stop()) << es.error();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 20000));
    if (!Child::processGone(pid))
        kill(pid, SIGKILL);
    EXPECT_FALSE(exists(dir + "/data"));
    rmdir(dir.c_str());
}

TEST(EventServiceTool, RestartsOnTheSamePortWithTheSameReferences) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::string dyn = es.dynamicChannel();
    ASSERT_TRUE(es.stop()) << es.error();
    ASSERT_TRUE(es.start()) << es.error();
    EXPECT_EQ(es.dynamicChannel(), dyn);
    EXPECT_EQ(Child::run({tool("channel-push"), dyn, "again"}).status, 0);
}

// The service's port stays its own from the test's start to its end, also
// while the service is down: no other socket can bind it (bind(0) and
// outgoing connections pick only ports they could bind so), a connection
// to it is refused, and the service itself listens on it, again after a
// warm restart.
TEST(EventServiceTool, PortIsHeldForTheTestWhileTheServiceIsDown) {
    EventService es;
    ASSERT_GT(es.port(), 0);
    auto bindsAndConnects = [&](bool* binds, bool* connects) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(es.port()));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        *binds = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        *connects = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
    };
    bool binds = true, connects = true;
    bindsAndConnects(&binds, &connects);
    EXPECT_FALSE(binds) << "before the start";
    EXPECT_FALSE(connects) << "before the start";

    ASSERT_TRUE(es.start()) << es.error();
    EXPECT_EQ(Child::run({tool("channel-push"), es.dynamicChannel(), "up"}).status, 0);
    ASSERT_GT(es.pid(), 0);
    kill(es.pid(), SIGKILL);
    // Its threads may still hold the listener for a moment after it is gone.
    EXPECT_TRUE(waitUntil([&] { bindsAndConnects(&binds, &connects); return !connects; }, 20000))
        << "while it is down";
    EXPECT_FALSE(binds) << "while it is down";
    ASSERT_TRUE(es.restart()) << es.error();
    EXPECT_EQ(Child::run({tool("channel-push"), es.dynamicChannel(), "again"}).status, 0);
}

// A service folder below a temporary folder of the test's own, with an
// owner process of its own; both removed, and the service stopped, at the end.
class OwnedService {
public:
    OwnedService() : owner_({"/bin/sleep", "600"}) {
        char tmpl[] = "/tmp/qforb-owner-XXXXXX";
        if (mkdtemp(tmpl))
            parent_ = tmpl;
    }
    ~OwnedService() {
        owner_.signal(SIGKILL);
        owner_.finish();
        const Child::Result stop = Child::run({tool("event-service"), "stop", dir()}, 150000);
        const std::string wrong = stop.status != 0 ? stop.report() : EventService::check(dir(), false);
        if (!wrong.empty())
            ADD_FAILURE() << "event-service stop " << dir() << " " << wrong;
        std::error_code ec;
        std::filesystem::remove_all(parent_, ec);
    }
    std::string dir() const { return parent_ + "/es"; }
    Args start() const {
        return {tool("event-service"), "start", dir(), std::to_string(port_.port()), "--owner",
                std::to_string(owner_.pid())};
    }
    pid_t pid() const {
        std::ifstream pidFile(dir() + "/omniEvents.pid");
        pid_t pid = -1;
        pidFile >> pid;
        return pid;
    }
    // Ends the owner, as a test that dies would end.
    void endOwner() {
        owner_.signal(SIGTERM);
        owner_.finish();
    }
    bool ok() const { return !parent_.empty() && owner_.pid() > 0 && port_.port() > 0; }

private:
    std::string parent_;
    Child owner_;
    const ReservedPort port_;
};

TEST(EventServiceTool, ServiceEndsWithItsOwner) {
    OwnedService service;
    ASSERT_TRUE(service.ok());
    Child::Result r = Child::run(service.start(), 150000);
    ASSERT_EQ(r.status, 0) << r.report();
    const pid_t pid = service.pid();
    ASSERT_GT(pid, 0);

    service.endOwner();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid) && !exists(service.dir()); }, 30000));
}

// The tool killed while omniEvents comes up: the service it launched is
// still ended, and its folder removed, once the owner is gone.
TEST(EventServiceTool, AStartCutShortLeavesNothingOnceItsOwnerIsGone) {
    OwnedService service;
    ASSERT_TRUE(service.ok());
    // omniEvents comes up only after the tool has been killed.
    const std::string marker = service.dir() + ".launched";
    const std::string slow = service.dir() + ".omniEvents";
    std::ofstream(slow) << "#!/bin/sh\n: >'" << marker << "'\nsleep 1\nexec omniEvents \"$@\"\n";
    ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
    Child start(service.start(), {"OMNIEVENTS=" + slow});
    ASSERT_TRUE(waitUntil([&] { return exists(marker); }, 60000)) << start.err();
    start.signal(SIGKILL);
    start.finish();
    ASSERT_TRUE(waitUntil([&] { return service.pid() > 0 && !Child::processGone(service.pid()); }, 60000))
        << "omniEvents did not come up";
    const pid_t pid = service.pid();

    service.endOwner();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid) && !exists(service.dir()); }, 30000));
}

TEST(EventServiceTool, RefusesBadArgumentsAndASecondService) {
    EventService es;
    const std::string tool = EventService::tool("event-service");
    const std::string dir = es.dir();
    for (const Args& args : std::vector<Args>{
             {tool},
             {tool, "frob", dir},
             {tool, "start", dir},
             {tool, "start", dir, "port"},
             {tool, "start", dir, "70000"},
             {tool, "start", dir, "1234", "--owner", "me"},
             {tool, "stop"},
             {tool, "restart"},
             {tool, "restart", dir},  // nothing was started there
             {tool, "restart", dir, "--owner"},
         }) {
        Child::Result r = Child::run(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(exists(dir));

    ASSERT_TRUE(es.start()) << es.error();
    Child::Result again =
        Child::run({tool, "start", dir, std::to_string(ReservedPort().port())});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already runs"), std::string::npos) << again.err;
    Child::Result restart = Child::run({tool, "restart", dir});
    EXPECT_EQ(restart.status, 1);
    EXPECT_NE(restart.err.find("already runs"), std::string::npos) << restart.err;

    // A lost pid file does not hide the running service, whose state a
    // second start would wipe.
    std::ofstream(dir + "/event-service.pid") << "garbage";
    for (const Args& args : std::vector<Args>{{tool, "start", dir, std::to_string(es.port())},
                                              {tool, "restart", dir}}) {
        Child::Result r = Child::run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find("already runs"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Child::run({EventService::tool("channel-push"), es.dynamicChannel(), "still here"}).status, 0);
}

TEST(EventServiceTool, ReportsATakenPortAndLeavesNothing) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    EventService es;
    Child::Result r = Child::run(
        {tool("event-service"), "start", es.dir(), std::to_string(ntohs(a.sin_port))});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not start"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(es.dir()));
}

TEST(ChannelTools, TailEndsAfterItsTime) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    Child::Result counted =
        Child::run({tool("channel-tail"), es.dynamicChannel(), "--count", "1", "--timeout", "0.5"});
    EXPECT_EQ(counted.status, 2) << counted.err;
    EXPECT_EQ(counted.out, "");
    Child::Result open = Child::run({tool("channel-tail"), es.dynamicChannel(), "--timeout", "0.5"});
    EXPECT_EQ(open.status, 0) << open.err;
}

TEST(ChannelTools, UnreachableChannelOrBadUse) {
    const ReservedPort port;  // nothing listens there
    const std::string nobody = "corbaloc::127.0.0.1:" + std::to_string(port.port()) + "/DynChan";
    struct Case {
        Args args;
        const char* err;
    } cases[] = {
        {{tool("channel-push"), nobody, "text"}, "TRANSIENT"},
        {{tool("channel-tail"), nobody, "--timeout", "5"}, "TRANSIENT"},
        {{tool("channel-push"), "not a reference", "text"}, "BAD_PARAM"},
        {{tool("channel-push"), nobody, "--long", "4294967296"}, "not a 32-bit integer"},
        {{tool("channel-push"), nobody}, "usage"},
        {{tool("channel-tail"), nobody, "--count", "0"}, "usage"},
        {{tool("channel-tail"), nobody, "--timeout", "inf"}, "usage"},
        {{tool("channel-tail")}, "usage"},
    };
    for (const Case& c : cases) {
        Child::Result r = Child::run(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
