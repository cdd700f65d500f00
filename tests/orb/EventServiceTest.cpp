// The event-service tool with channel-tail and channel-push, run as real
// processes against a private omniEvents.
#include "Child.h"
#include "EventService.h"
#include "ListeningOn.h"
#include "ReservedPort.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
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

// Run through a link (as from a folder on the PATH), the tool still finds
// the helpers that lie beside the program itself.
TEST(EventServiceTool, RunsThroughALinkWithTheHelpersBesideIt) {
    EventService es;  // its stop cleans up after the start below
    char tmpl[] = "/tmp/qf-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string link = std::string(tmpl) + "/event-service";
    ASSERT_EQ(symlink(tool("event-service").c_str(), link.c_str()), 0);
    Child start({link, "start", es.dir(), std::to_string(es.port()), "--owner", std::to_string(getpid())});
    const int status = start.finish(150000);
    unlink(link.c_str());
    rmdir(tmpl);
    ASSERT_EQ(status, 0) << start.err();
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
// the folder. Its folder holds no record of a start of this tool, so stop
// leaves it, service and state, as it is.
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
    Child::Result stop = Child::run({tool("event-service"), "stop", dir}, 150000);
    EXPECT_EQ(stop.status, 0) << stop.report();
    EXPECT_NE(stop.err.find("no event service was started in"), std::string::npos) << stop.report();
    EXPECT_FALSE(Child::processGone(pid));
    EXPECT_TRUE(exists(dir + "/data"));
    kill(pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 20000));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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

// The watchdog stops the service of the folder it watches, wherever that
// folder has gone: not a new service started at the name it had.
TEST(EventServiceTool, TheWatchdogStopsItsOwnFolderAfterARename) {
    OwnedService service;
    ASSERT_TRUE(service.ok());
    Child::Result first = Child::run(service.start(), 150000);
    ASSERT_EQ(first.status, 0) << first.report();
    const pid_t old = service.pid();
    ASSERT_GT(old, 0);
    const std::string moved = service.dir() + ".old";
    ASSERT_EQ(rename(service.dir().c_str(), moved.c_str()), 0);
    // Stopped at its new name also when the test fails.
    struct Stopper {
        std::string dir;
        ~Stopper() { Child::run({tool("event-service"), "stop", dir}, 150000); }
    } stopper{moved};
    const ReservedPort port;
    Child::Result second =
        Child::run({tool("event-service"), "start", service.dir(), std::to_string(port.port())}, 150000);
    ASSERT_EQ(second.status, 0) << second.report();
    const pid_t now = service.pid();
    ASSERT_GT(now, 0);
    ASSERT_NE(now, old);

    service.endOwner();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(old) && !exists(moved); }, 30000))
        << "the renamed folder's service or folder is still there";
    EXPECT_FALSE(Child::processGone(now)) << "the watchdog stopped the service now at the old name";
    EXPECT_TRUE(exists(service.dir() + "/data"));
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

    // The tool's own refusal, alone: a second omniEvents refused by the
    // lock would say "already runs" too, in the log the tool echoes.
    const std::string refusal = "event-service: an event service already runs in " + dir;
    auto refusedAlone = [&](const Child::Result& r) {
        return r.status == 1 && r.err.compare(0, refusal.size(), refusal) == 0 &&
               r.err.find('\n') == r.err.size() - 1;
    };

    ASSERT_TRUE(es.start()) << es.error();
    Child::Result again =
        Child::run({tool, "start", dir, std::to_string(ReservedPort().port())});
    EXPECT_TRUE(refusedAlone(again)) << again.report();
    Child::Result restart = Child::run({tool, "restart", dir});
    EXPECT_TRUE(refusedAlone(restart)) << restart.report();

    // A lost pid file does not hide the running service, whose state a
    // second start would wipe.
    std::ofstream(dir + "/event-service.pid") << "garbage";
    for (const Args& args : std::vector<Args>{{tool, "start", dir, std::to_string(es.port())},
                                              {tool, "restart", dir}}) {
        Child::Result r = Child::run(args);
        EXPECT_TRUE(refusedAlone(r)) << args[1] << ": " << r.report();
    }
    EXPECT_EQ(Child::run({EventService::tool("channel-push"), es.dynamicChannel(), "still here"}).status, 0);
}

// Two starts at once on one folder, each with a port of its own: exactly
// one wins and the other is refused, and the loser leaves the winner's
// service whole. Several rounds, since the starts meet at a different
// step each time.
TEST(EventServiceTool, OfTwoStartsAtOnceExactlyOneWins) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EventService es;  // its stop ends the winner
        const ReservedPort other;
        ASSERT_GT(other.port(), 0);
        const std::string ports[2] = {std::to_string(es.port()), std::to_string(other.port())};
        const std::string owner = std::to_string(getpid());
        Child a({tool("event-service"), "start", es.dir(), ports[0], "--owner", owner});
        Child b({tool("event-service"), "start", es.dir(), ports[1], "--owner", owner});
        Child* runs[2] = {&a, &b};
        const int status[2] = {a.finish(150000), b.finish(150000)};
        ASSERT_EQ(std::count(status, status + 2, 0), 1)
            << "first: " << status[0] << " " << a.err() << "second: " << status[1] << " " << b.err();
        const int won = status[0] == 0 ? 0 : 1;
        const Child& loser = *runs[1 - won];
        EXPECT_EQ(status[1 - won], 1);
        EXPECT_NE(loser.err().find("already runs in " + es.dir()), std::string::npos) << loser.err();
        EXPECT_EQ(std::count(loser.err().begin(), loser.err().end(), '\n'), 1) << loser.err();
        EXPECT_EQ(loser.out(), "");

        const std::string dyn = "corbaloc::127.0.0.1:" + ports[won] + "/DynChan";
        EXPECT_NE(runs[won]->out().find("DynamicEventChannel " + dyn + "\n"), std::string::npos)
            << runs[won]->out();
        const pid_t pid = es.pid();
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(Child::processGone(pid));
        Child::Result push = Child::run({tool("channel-push"), dyn, "winner"});
        EXPECT_EQ(push.status, 0) << push.err;
        EXPECT_TRUE(stateHolds(es.dir(), "ReqChan"));
    }
}

// True while some process waits for a lock on the file with inode ino
// (the kernel lists waiters with "->" in /proc/locks).
bool someoneWaitsFor(ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string tail = ":" + std::to_string(ino) + " ";
    while (std::getline(locks, line))
        if (line.find(" -> ") != std::string::npos && line.find(tail) != std::string::npos)
            return true;
    return false;
}

// start waits while another run holds the folder's lock; the stop it
// waited for may have removed the folder, lock file and all, and start
// then begins again on a folder of its own instead of on what is gone.
TEST(EventServiceTool, StartWaitsForTheFolderLockAndLooksAgain) {
    // Destroyed after es has stopped what runs: the folder made here,
    // which stop keeps when start did not make one of its own, and the
    // temporary folder above it.
    struct RemoveMade {
        std::string dir;
        ~RemoveMade() {
            rmdir(dir.c_str());
            rmdir(dir.substr(0, dir.rfind('/')).c_str());
        }
    } made;
    EventService es;
    made.dir = es.dir();
    ASSERT_EQ(mkdir(es.dir().c_str(), 0700), 0);
    const std::string lock = es.dir() + "/event-service.lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Child start({tool("event-service"), "start", es.dir(), std::to_string(es.port()), "--owner",
                 std::to_string(getpid())});
    const bool waited = waitUntil(
        [&] { return someoneWaitsFor(st.st_ino) || Child::processGone(start.pid()); }, 60000) &&
        !Child::processGone(start.pid());
    // What a stop of a folder start made leaves: nothing, the lock last.
    unlink(lock.c_str());
    rmdir(es.dir().c_str());
    close(fd);
    ASSERT_TRUE(waited) << "start did not wait for the lock: " << start.err();
    ASSERT_EQ(start.finish(150000), 0) << start.err();
    EXPECT_TRUE(exists(es.dir() + "/.made-by-event-service"));
    Child::Result push = Child::run({tool("channel-push"), es.dynamicChannel(), "fresh"});
    EXPECT_EQ(push.status, 0) << push.err;
}

// A service folder and the folders above it in a temporary folder of the
// test's own, some of them another user's (nobody's), with a file of the
// caller's that a write through a planted link would overwrite.
class ForeignFolders {
public:
    static constexpr uid_t kNobody = 65534;

    ForeignFolders() {
        char tmpl[] = "/tmp/qf-foreign-XXXXXX";
        if (mkdtemp(tmpl))
            base_ = tmpl;
        std::ofstream(victim()) << "precious\n";
        chmod(victim().c_str(), 0644);
    }
    ~ForeignFolders() {
        for (const std::string& dir : started_)
            Child::run({tool("event-service"), "stop", dir}, 150000);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    bool ok() const { return !base_.empty() && exists(victim()); }
    std::string path(const std::string& rel) const { return base_ + "/" + rel; }
    std::string victim() const { return path("victim"); }
    std::string victimText() const {
        std::ifstream f(victim());
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // A folder of owner with mode (chmod, so the umask does not narrow it).
    void folder(const std::string& rel, mode_t mode, uid_t owner = 0) const {
        mkdir(path(rel).c_str(), 0700);
        chmod(path(rel).c_str(), mode);
        chown(path(rel).c_str(), owner, owner);
    }
    void link(const std::string& target, const std::string& rel, uid_t owner) const {
        symlink(target.c_str(), path(rel).c_str());
        lchown(path(rel).c_str(), owner, owner);
    }
    void hardLink(const std::string& target, const std::string& rel) const {
        ::link(target.c_str(), path(rel).c_str());
    }
    mode_t victimMode() const {
        struct stat st {};
        lstat(victim().c_str(), &st);
        return st.st_mode & 07777;
    }
    void file(const std::string& rel, uid_t owner) const {
        std::ofstream(path(rel)) << "";
        chown(path(rel).c_str(), owner, owner);
    }
    // Runs event-service COMMAND on rel (start: on a port of its own).
    Child::Result run(const std::string& command, const std::string& rel) {
        Args args = {tool("event-service"), command, path(rel)};
        if (command == "start") {
            started_.push_back(path(rel));
            args.push_back(std::to_string(port_.port()));
        }
        return Child::run(args, 150000);
    }

private:
    std::string base_;
    const ReservedPort port_;
    std::vector<std::string> started_;
};

// Run as root, a folder is only taken when nobody else can change it or
// what its path leads to: another user's link would have the tool write
// where that user chose, and a folder another user owns they can open
// again after the tool made it private.
TEST(EventServiceTool, AFolderAnotherUserCanChangeIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give folders to another user";
    using F = ForeignFolders;
    struct Case {
        const char* name;
        std::function<void(const F&)> make;
        const char* dir;
        const char* says;  // empty: taken
    } cases[] = {
        {"nobody's folder, its port a link to a file of ours",
         [](const F& f) {
             f.folder("pub", 01777);
             f.folder("pub/es", 0755, F::kNobody);
             f.link(f.victim(), "pub/es/port", F::kNobody);
         },
         "pub/es", "belongs to another user"},
        {"nobody's open folder with the mark of a folder the tool made",
         [](const F& f) {
             f.folder("pub", 01777);
             f.folder("pub/es", 0777, F::kNobody);
             f.file("pub/es/.made-by-event-service", F::kNobody);
         },
         "pub/es", "belongs to another user"},
        {"a folder of ours left open, with the mark planted by nobody",
         [](const F& f) {
             f.folder("mine", 0777);
             f.file("mine/.made-by-event-service", F::kNobody);
         },
         "mine", "writable by other users"},
        {"a folder of ours inside nobody's folder",
         [](const F& f) {
             f.folder("theirs", 0755, F::kNobody);
             f.folder("theirs/es", 0700);
         },
         "theirs/es", "belongs to another user"},
        {"a folder still to be made inside nobody's folder",
         [](const F& f) { f.folder("theirs", 0755, F::kNobody); }, "theirs/new/es",
         "belongs to another user"},
        {"a folder of ours in a folder all may write to, without the sticky bit",
         [](const F& f) {
             f.folder("open", 0777);
             f.folder("open/es", 0700);
         },
         "open/es", "writable by other users"},
        // A folder of another user on the way is refused whatever its
        // entries lead to: they can change them at any moment.
        {"a path through nobody's folder by a link of ours to a folder of ours",
         [](const F& f) {
             f.folder("theirs", 0755, F::kNobody);
             f.folder("mine", 0700);
             f.link(f.path("mine"), "theirs/rlink", 0);
         },
         "theirs/rlink", "belongs to another user"},
        {"a folder of ours in a folder its group may write to",
         [](const F& f) {
             f.folder("grp", 0770);
             f.folder("grp/es", 0700);
         },
         "grp/es", "writable by other users"},
        {"a folder of ours holding a hard link to another file of ours",
         [](const F& f) {
             f.folder("mine", 0700);
             f.hardLink(f.victim(), "mine/omniEvents.log");
         },
         "mine", "has other hard links"},
        {"a path through nobody's link to a folder of ours",
         [](const F& f) {
             f.folder("pub", 01777);
             f.folder("mine", 0700);
             f.link(f.path("mine"), "pub/link", F::kNobody);
         },
         "pub/link/es", "symbolic link of another user"},
        {"a folder of ours holding a link planted while it was open",
         [](const F& f) {
             f.folder("mine", 0700);
             f.link(f.victim(), "mine/port", F::kNobody);
         },
         "mine", "symbolic link"},
        {"a folder of ours holding another user's file",
         [](const F& f) {
             f.folder("mine", 0700);
             f.file("mine/omniEvents.log", F::kNobody);
         },
         "mine", "belongs to another user"},
        {"a folder of ours in a sticky folder all may write to", [](const F& f) {
             f.folder("pub", 01777);
             f.folder("pub/es", 0700);
         },
         "pub/es", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F f;
        ASSERT_TRUE(f.ok());
        c.make(f);
        const std::string dir = f.path(c.dir);
        struct stat before {};
        const bool existed = lstat(dir.c_str(), &before) == 0;
        Child::Result start = f.run("start", c.dir);
        EXPECT_EQ(f.victimText(), "precious\n");
        EXPECT_EQ(f.victimMode(), 0644u);
        if (!*c.says) {
            EXPECT_EQ(start.status, 0) << start.report();
            Child::Result stop = f.run("stop", c.dir);
            EXPECT_EQ(stop.status, 0) << stop.report();
            EXPECT_TRUE(exists(dir)) << "a folder it did not make is kept";
            continue;
        }
        EXPECT_EQ(start.status, 1);
        EXPECT_NE(start.err.find(c.says), std::string::npos) << start.err;
        EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
        EXPECT_FALSE(serviceRunsIn(dir));
        // Left as it was: not made, not made private, nothing added.
        struct stat after {};
        EXPECT_EQ(lstat(dir.c_str(), &after) == 0, existed);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(exists(dir + "/data"));
        // Nor does stop remove or change it.
        Child::Result stop = f.run("stop", c.dir);
        EXPECT_EQ(stop.status, existed ? 1 : 0) << stop.report();
        EXPECT_EQ(lstat(dir.c_str(), &after) == 0, existed);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(f.victimText(), "precious\n");
        EXPECT_EQ(f.victimMode(), 0644u);
    }
}

// Another user that keeps exchanging two entries of its own folder, as
// fast as it can, until destroyed.
class Swapper {
public:
    Swapper(const std::string& a, const std::string& b, uid_t as) {
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0)
            _exit(1);
        for (;;)
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ~Swapper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0 && !Child::processGone(pid_); }

private:
    pid_t pid_ = -1;
};

// Entries of another user's folder on the given path never steer the
// tool, however fast that user swaps them: a folder of another user on
// the way is refused, and ".." is taken as written. Each case gives the
// swapper a folder or link the tool may take and one that leads to a
// decoy folder of root's, which must stay as it was.
TEST(EventServiceTool, AnotherUserSwappingEntriesOnThePathNeverSteersIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    using F = ForeignFolders;
    struct Case {
        const char* name;
        std::function<void(const F&)> make;
        const char* swap[2];
        const char* dir;
        bool taken;  // where the tool lands when it takes the path
    } cases[] = {
        {"a link of root's to a folder of ours, swapped with nobody's link to the decoy",
         [](const F& f) {
             f.folder("mine", 0700);
             f.link(f.path("mine"), "theirs/rlink", 0);
             f.link(f.path("decoy"), "theirs/evil", F::kNobody);
         },
         {"theirs/rlink", "theirs/evil"}, "theirs/rlink", false},
        {"a folder of nobody's, swapped with nobody's link into the decoy, then ../..",
         [](const F& f) {
             f.folder("theirs/x", 0755, F::kNobody);
             f.folder("decoy/a", 0700);
             f.folder("decoy/a/b", 0700);
             f.link(f.path("decoy/a/b"), "theirs/y", F::kNobody);
         },
         {"theirs/x", "theirs/y"}, "theirs/x/../../es", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F f;
        ASSERT_TRUE(f.ok());
        f.folder("theirs", 0755, F::kNobody);
        f.folder("decoy", 0700);
        f.link(f.victim(), "decoy/port", 0);
        c.make(f);
        Swapper swapper(f.path(c.swap[0]), f.path(c.swap[1]), F::kNobody);
        ASSERT_TRUE(swapper.ok());
        for (int round = 0; round < 10; ++round) {
            Child::Result start = f.run("start", c.dir);
            EXPECT_EQ(start.status, c.taken ? 0 : 1) << start.report();
            if (c.taken) {
                EXPECT_EQ(f.run("stop", "es").status, 0);
            }
        }
        EXPECT_EQ(f.victimText(), "precious\n");
        std::set<std::string> decoy;
        for (const auto& e : std::filesystem::directory_iterator(f.path("decoy")))
            decoy.insert(e.path().filename().string());
        const std::set<std::string> untouched =
            c.taken ? std::set<std::string>{"a", "port"} : std::set<std::string>{"port"};
        EXPECT_EQ(decoy, untouched);
        if (c.taken) {
            EXPECT_TRUE(std::filesystem::is_empty(f.path("decoy/a/b")));
        }
    }
}

// ".." in DIR is taken as written, never through the folders of the path
// before it: here the kernel would go through nobody's folder, by a link
// nobody may swap at any moment, and end inside it.
TEST(EventServiceTool, ADotDotInTheFolderIsTakenAsWritten) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give folders to another user";
    using F = ForeignFolders;
    F f;
    ASSERT_TRUE(f.ok());
    f.folder("theirs", 0755, F::kNobody);
    f.folder("theirs/a", 0755, F::kNobody);
    f.folder("theirs/a/b", 0755, F::kNobody);
    f.link(f.path("theirs/a/b"), "theirs/x", 0);
    Child::Result start = f.run("start", "theirs/x/../../es");
    ASSERT_EQ(start.status, 0) << start.report();
    EXPECT_TRUE(exists(f.path("es/.made-by-event-service")));
    std::set<std::string> theirs;
    for (const auto& e : std::filesystem::directory_iterator(f.path("theirs")))
        theirs.insert(e.path().filename().string());
    EXPECT_EQ(theirs, (std::set<std::string>{"a", "x"}));
    Child::Result stop = f.run("stop", "es");
    EXPECT_EQ(stop.status, 0) << stop.report();
    EXPECT_FALSE(exists(f.path("es")));
}

// A lock file of another user is refused before any wait on it: whoever
// holds it is no run of this tool.
TEST(EventServiceTool, ALockFileOfAnotherUserIsRefusedAtOnce) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a file to another user";
    using F = ForeignFolders;
    F f;
    ASSERT_TRUE(f.ok());
    f.folder("mine", 0700);
    f.file("mine/event-service.lock", F::kNobody);
    const int fd = open(f.path("mine/event-service.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // A limit that makes a wait on the lock outlast the bound of the run.
    Child::Result start = Child::run({tool("event-service"), "start", f.path("mine"), "1"}, 60000,
                                     {"QF_EVENT_SERVICE_LIMIT=1000"});
    close(fd);
    EXPECT_EQ(start.status, 1) << start.report();
    EXPECT_NE(start.err.find("event-service.lock belongs to another user"), std::string::npos) << start.err;
    EXPECT_FALSE(exists(f.path("mine/data")));
}

// A start on the folder of a service that died keeps its state, which the
// running agents' connections depend on, and says how to go on.
TEST(EventServiceTool, StartKeepsTheStateOfAServiceThatDied) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::string factory = "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/omniEvents";
    ASSERT_EQ(Child::run({tool("channel-create"), factory, "Extra"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return stateHolds(es.dir(), "Extra"); }, 10000));
    const pid_t first = es.pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 5000));

    Child::Result again = Child::run({tool("event-service"), "start", es.dir(), std::to_string(es.port()),
                                      "--owner", std::to_string(getpid())},
                                     150000);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    for (const std::string& word : {es.dir(), std::string("restart"), std::string("stop")})
        EXPECT_NE(again.err.find(word), std::string::npos) << word << ": " << again.err;
    EXPECT_FALSE(serviceRunsIn(es.dir()));
    EXPECT_TRUE(stateHolds(es.dir(), "Extra"));

    ASSERT_TRUE(es.restart()) << es.error();
    Child::Result push = Child::run(
        {tool("channel-push"), "corbaloc::127.0.0.1:" + std::to_string(es.port()) + "/Extra", "back"});
    EXPECT_EQ(push.status, 0) << push.err;
}

// An owner that is already gone would leave the service to run on with
// nobody to stop it; it is named, and nothing is started or made.
TEST(EventServiceTool, RefusesAnOwnerThatDoesNotRun) {
    Child gone({"/bin/true"});
    ASSERT_EQ(gone.finish(), 0);
    // A zombie has ended too: it only waits for its parent, this test.
    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(zombie); }, 10000));
    for (const pid_t owner : {gone.pid(), zombie}) {
        const std::string pid = std::to_string(owner);
        EventService es;
        for (const Args& args : std::vector<Args>{
                 {tool("event-service"), "start", es.dir(), std::to_string(es.port()), "--owner", pid},
                 {tool("event-service"), "restart", es.dir(), "--owner", pid},
             }) {
            SCOPED_TRACE(args[1] + (owner == zombie ? " with a zombie" : " with an owner gone"));
            Child::Result r = Child::run(args, 150000);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "event-service: no process " + pid + " runs to be the owner (--owner)\n");
            EXPECT_FALSE(exists(es.dir()));
        }
    }
    waitpid(zombie, nullptr, 0);
}

// A start killed at any step leaves its folder absent or marked as made
// by the tool, so that stop removes it, and at most a temporary folder
// beside it that holds nothing or the mark alone. strace kills the tool at the k-th
// of the calls that make or open files, for each k until the start gets
// past making the folder.
TEST(EventServiceTool, AStartKilledAtAnyStepLeavesItsFolderAbsentOrMarked) {
    const Args calls = {"-e", "trace=mkdir,mkdirat,open,openat,creat,rename,renameat,renameat2"};
    Args probe = {"/usr/bin/strace", "-qq", "-o", "/dev/null"};
    probe.insert(probe.end(), calls.begin(), calls.end());
    probe.push_back("/bin/true");
    if (Child::run(probe).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    EventService es;
    const std::string parent = es.dir().substr(0, es.dir().rfind('/'));
    bool through = false;
    for (int k = 1; k <= 200 && !through; ++k) {
        SCOPED_TRACE("killed at call " + std::to_string(k));
        Args args = {"/usr/bin/strace", "-qq", "-o", "/dev/null"};
        args.insert(args.end(), calls.begin(), calls.end());
        args.insert(args.end(), {"-e", "inject=mkdir,mkdirat,open,openat,creat,rename,renameat,renameat2:signal=KILL:when=" +
                                           std::to_string(k),
                                 tool("event-service"), "start", es.dir(), std::to_string(es.port())});
        Child::Result r = Child::run(args, 150000);
        through = r.status == 0 || exists(es.dir() + "/data");
        EXPECT_TRUE(!exists(es.dir()) || exists(es.dir() + "/.made-by-event-service"));
        Child::Result stop = Child::run({tool("event-service"), "stop", es.dir()}, 150000);
        ASSERT_EQ(stop.status, 0) << stop.report();
        ASSERT_FALSE(exists(es.dir()));
        // What a killed run made under a name of its own before the rename:
        // a folder that holds nothing or the mark alone.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
            EXPECT_EQ(e.path().filename().string().rfind(".event-service-new-", 0), 0u) << e.path();
            for (const auto& inner : std::filesystem::directory_iterator(e.path(), ec))
                EXPECT_EQ(inner.path().filename().string(), ".made-by-event-service") << e.path();
            std::filesystem::remove_all(e.path(), ec);
        }
    }
    EXPECT_TRUE(through) << "the start never got past making its folder";
}

// A folder start made where DIR's last step is a link of the caller's to
// a missing folder is the link's target: stop removes it, and keeps the
// link, which start did not make.
TEST(EventServiceTool, StopRemovesAFolderMadeThroughALink) {
    struct Case {
        const char* name;
        bool absolute;
    } cases[] = {{"absolute target", true}, {"relative target", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/qf-linked-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string parent = tmpl, link = parent + "/es", target = parent + "/target";
        struct Remover {
            std::string link, parent;
            ~Remover() {
                Child::run({tool("event-service"), "stop", link}, 150000);
                std::error_code ec;
                std::filesystem::remove_all(parent, ec);
            }
        } remover{link, parent};
        ASSERT_EQ(symlink(c.absolute ? target.c_str() : "target", link.c_str()), 0);
        const ReservedPort port;
        Child::Result start = Child::run({tool("event-service"), "start", link, std::to_string(port.port())}, 150000);
        ASSERT_EQ(start.status, 0) << start.report();
        ASSERT_TRUE(exists(target + "/.made-by-event-service"));
        Child::Result stop = Child::run({tool("event-service"), "stop", link}, 150000);
        EXPECT_EQ(stop.status, 0) << stop.report();
        struct stat st {};
        EXPECT_FALSE(lstat(target.c_str(), &st) == 0) << "the folder start made is still there";
        EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
}

// A pid file in DIR is no proof: the watchdog it names may be long gone
// and its number another process's, here a process group of its own as
// the watchdog's was. Neither stop nor restart signals it.
TEST(EventServiceTool, AWatchdogPidFileNamingAnotherProcessIsNotBelieved) {
    for (const std::string command : {"stop", "restart"}) {
        SCOPED_TRACE(command);
        EventService es;
        ASSERT_TRUE(es.start()) << es.error();
        // setsid in the background of a shell without job control: the
        // sleep leads a session and process group of its own.
        Child other({"/bin/sh", "-c", "setsid sleep 600 & echo $!; wait"});
        ASSERT_TRUE(other.waitForOut("\n", 10000));
        const pid_t sleeper = std::stoi(other.out());
        // Out of the shell's session: ended here, also when the test fails.
        struct Ender {
            pid_t pid;
            ~Ender() { kill(pid, SIGKILL); }
        } ender{sleeper};
        ASSERT_TRUE(waitUntil([&] { return getpgid(sleeper) == sleeper; }, 10000));
        if (command == "restart") {
            const pid_t service = es.pid();
            ASSERT_EQ(kill(service, SIGKILL), 0);
            ASSERT_TRUE(waitUntil([&] { return Child::processGone(service); }, 10000));
        }
        std::ofstream(es.dir() + "/watchdog.pid") << sleeper << "\n";
        Child::Result r = Child::run({tool("event-service"), command, es.dir()}, 150000);
        EXPECT_EQ(r.status, 0) << r.report();
        EXPECT_FALSE(Child::processGone(sleeper)) << command << " signalled a process that is no watchdog";
    }
}

// A process of another user (nobody) whose command line reads like the
// service's, "-l DIR/data", named by the pid files of a service that died:
// what a pid that came back to that user stages. It is neither signalled
// nor counted as a service that runs.
TEST(EventServiceTool, AnotherUsersProcessNamedByAPidFileIsNoService) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* command;
        int status;
        const char* says;  // on stderr; empty: anything
    } cases[] = {
        {"stop", 0, "no event service runs in "},
        {"start", 1, "left its state"},
        {"restart", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EventService es;
        ASSERT_TRUE(es.start()) << es.error();
        const pid_t service = es.pid();
        ASSERT_EQ(kill(service, SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] { return Child::processGone(service); }, 10000));

        // The stranger reads its standard input until the test closes it.
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const std::string data = es.dir() + "/data";
        const pid_t stranger = fork();
        if (stranger == 0) {
            dup2(in[0], 0);
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(1);
            execl("/bin/sh", "sh", "-c", "read x", "omniEvents", "-l", data.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        struct Ender {
            pid_t pid;
            int fd;
            ~Ender() {
                close(fd);
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } ender{stranger, in[1]};
        ASSERT_GT(stranger, 0);
        const std::string forged = std::string("\0-l\0", 4) + data + std::string(1, '\0');
        ASSERT_TRUE(waitUntil([&] {
            std::ifstream f("/proc/" + std::to_string(stranger) + "/cmdline");
            const std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return cmd.find(forged) != std::string::npos;
        }, 10000));
        for (const char* name : {"/event-service.pid", "/omniEvents.pid"})
            std::ofstream(es.dir() + name) << stranger << "\n";

        Args args = {tool("event-service"), c.command, es.dir()};
        if (std::string(c.command) == "start")
            args.push_back(std::to_string(es.port()));
        Child::Result r = Child::run(args, 150000);
        EXPECT_EQ(r.status, c.status) << r.report();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.report();
        EXPECT_EQ(r.err.find("already runs"), std::string::npos) << r.report();
        EXPECT_FALSE(Child::processGone(stranger)) << c.command << " signalled another user's process";
    }
}

// stop tells what it found when it did more or less than end a service
// on TERM; its status stays 0 as long as nothing is left running.
TEST(EventServiceTool, StopSaysWhenNothingRanOrItHadToKill) {
    struct Case {
        const char* name;
        std::function<void(EventService&)> make;
        const char* says;  // empty: nothing on stderr
    } cases[] = {
        {"a running service", [](EventService& es) { ASSERT_TRUE(es.start()) << es.error(); }, ""},
        {"no folder", [](EventService&) {}, "no event service runs in "},
        {"an empty folder",
         [](EventService& es) { ASSERT_EQ(mkdir(es.dir().c_str(), 0700), 0); },
         "no event service was started in "},
        {"a service that died",
         [](EventService& es) {
             ASSERT_TRUE(es.start()) << es.error();
             const pid_t pid = es.pid();
             kill(pid, SIGKILL);
             ASSERT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 5000));
         },
         "no event service runs in "},
        // A stopped process does not act on TERM.
        {"a service that does not end on TERM",
         [](EventService& es) {
             ASSERT_TRUE(es.start()) << es.error();
             kill(es.pid(), SIGSTOP);
         },
         "KILL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventService es;
        c.make(es);
        if (testing::Test::HasFatalFailure())
            return;
        const pid_t pid = es.pid();
        Child::Result stop = Child::run({tool("event-service"), "stop", es.dir()}, 150000);
        EXPECT_EQ(stop.status, 0) << stop.report();
        if (*c.says) {
            EXPECT_NE(stop.err.find(c.says), std::string::npos) << stop.err;
            EXPECT_EQ(std::count(stop.err.begin(), stop.err.end(), '\n'), 1) << stop.err;
        } else {
            EXPECT_EQ(stop.err, "");
        }
        if (pid > 0) {
            EXPECT_TRUE(Child::processGone(pid));
        }
        EXPECT_FALSE(exists(es.dir() + "/data"));
        rmdir(es.dir().c_str());
    }
}

// Every entry below root with its type and, for files, what they hold.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        std::ifstream f(e.path());
        found[e.path().string()] = e.is_directory() ? "folder"
                                                    : std::string((std::istreambuf_iterator<char>(f)),
                                                                  std::istreambuf_iterator<char>());
    }
    return found;
}

// A mistyped DIR loses nothing: a folder of the operator's that holds
// names the tool uses, but no record of a start, is left as it is by
// restart (refused) and by stop (status 0, saying no service was started).
TEST(EventServiceTool, StopAndRestartLeaveAFolderNoStartWorkedIn) {
    EventService es;
    const std::string dir = es.dir();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
    std::ofstream(dir + "/data/notes.txt") << "the operator's\n";
    std::ofstream(dir + "/port") << es.port() << "\n";
    std::ofstream(dir + "/omniEvents.log") << "the operator's log\n";
    const auto before = snapshot(dir);
    // Ends what a restart started here also when the test fails.
    struct Ender {
        std::string dir;
        ~Ender() {
            const pid_t pid = EventService::serviceIn(dir);
            if (pid > 0)
                kill(pid, SIGKILL);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } ender{dir};
    for (const std::string command : {"restart", "stop"}) {
        SCOPED_TRACE(command);
        Child::Result r = Child::run({tool("event-service"), command, dir}, 150000);
        EXPECT_EQ(r.status, command == "stop" ? 0 : 1) << r.report();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "event-service: no event service was started in " + dir + "\n");
        EXPECT_FALSE(serviceRunsIn(dir));
        EXPECT_EQ(snapshot(dir), before);
    }
}

// A listening socket on PORT handed to the tool as standard input, output
// or error is the caller's, not the service's: omniEvents cannot take the
// port, and start says so at once instead of waiting out its limit for a
// factory that is not there. As standard error it takes the report along.
TEST(EventServiceTool, AListenerHandedInAsAStandardDescriptorIsNoService) {
    for (const int target : {0, 1, 2}) {
        SCOPED_TRACE("as descriptor " + std::to_string(target));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{fd};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const std::string port = std::to_string(ntohs(a.sin_port));

        EventService es;
        const auto began = std::chrono::steady_clock::now();
        Child::Result r = Child::run({"/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" " + std::to_string(target) + ">&" + std::to_string(fd),
                                      tool("event-service"), "start", es.dir(), port},
                                     150000, {"QF_EVENT_SERVICE_LIMIT=30"});
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 1) << r.report();
        // Far below the limit that a wait for the factory takes.
        EXPECT_LT(took, std::chrono::seconds(15))
            << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (target != 2) {
            EXPECT_NE(r.err.find("did not start on port " + port), std::string::npos) << r.report();
        }
        EXPECT_FALSE(exists(es.dir()));
    }
}

// As ewring: asked for help, the usage on stdout and status 0; a command
// line short of an argument names it in one line before the usage.
TEST(EventServiceTool, HelpAndMissingArguments) {
    const std::string es = tool("event-service");
    const std::string usage = "usage: event-service start DIR PORT [--owner PID]\n";
    for (const char* help : {"--help", "-h"}) {
        Child::Result r = Child::run({es, help});
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0) << help << ": " << r.out;
        EXPECT_EQ(r.err, "") << help;
    }
    const std::string dir = "/tmp/qf-never-made";
    struct Case {
        Args args;
        const char* line;
    } cases[] = {
        {{}, "event-service: missing command"},
        {{"frob", dir}, "event-service: unknown command: frob"},
        {{"start"}, "event-service: start: missing DIR"},
        {{"start", dir}, "event-service: start: missing PORT"},
        {{"start", dir, "1234", "--owner"}, "event-service: start: missing PID after --owner"},
        {{"restart"}, "event-service: restart: missing DIR"},
        {{"restart", dir, "--owner"}, "event-service: restart: missing PID after --owner"},
        {{"stop"}, "event-service: stop: missing DIR"},
        {{"stop", dir, "now"}, "event-service: stop: unexpected argument: now"},
    };
    for (const Case& c : cases) {
        Args args = {es};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child::Result r = Child::run(args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(r.out, "") << c.line;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), std::string(c.line) + "\n") << r.err;
        EXPECT_NE(r.err.find("\nusage: event-service start"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(exists(dir));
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
