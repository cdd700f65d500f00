// The event-service tool where a step of its service fails or never ends:
// each wait it does has a bound and ends in a report, nothing is left
// running, and what it keeps or removes is what its README says. Stand-in
// omniEvents programs (OMNIEVENTS) play each failure; a small
// QF_EVENT_SERVICE_LIMIT keeps the waits short.
#include "Child.h"
#include "EventService.h"
#include "FolderState.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = Child::Args;

// The tool waits QF_EVENT_SERVICE_LIMIT for each step, and up to 10 s for
// a service to end on TERM and for one call of the channel factory: this
// bound only catches a tool that never ends.
const int kToolMs = 90000;

// The environment entry for the tool's bound: small where the test waits
// all of it, larger where a real step must come first on a busy host.
std::string limit(int seconds) { return "QF_EVENT_SERVICE_LIMIT=" + std::to_string(seconds); }

std::string tool(const std::string& name) { return EventService::tool(name); }

// Runs the tool with args after its name, and extra environment entries.
Child::Result runTool(const Args& args, const Args& env = {}) {
    Args all = {tool("event-service")};
    all.insert(all.end(), args.begin(), args.end());
    return Child::run(all, kToolMs, env);
}

// An event service that also removes a folder the test made for it, which
// the tool keeps.
class Service : public EventService {
public:
    ~Service() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir(), ec);
    }
    std::string portText() const { return std::to_string(port()); }
};

// A stand-in for omniEvents: a bash script in a temp folder of its own,
// which notes its pid and then runs body. In body, $args is its command
// line with the data folder (-l) replaced by $here/data, the stand-in's
// own, and $data the tool's. The tool runs it with the preloaded library
// that takes the service lock, so body runs external commands only after
// it unset LD_PRELOAD and QF_EVENT_SERVICE_LOCK, or through exec.
class StandIn {
public:
    StandIn() {
        char tmpl[] = "/tmp/qf-standin-XXXXXX";
        if (mkdtemp(tmpl) && mkdir((std::string(tmpl) + "/data").c_str(), 0700) == 0)
            dir_ = tmpl;
    }
    ~StandIn() {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool write(const std::string& body) const {
        if (dir_.empty())
            return false;
        std::ofstream(path()) << "#!/bin/bash\n"
                              << "here='" << dir_ << "'\n"
                              << "echo $$ >\"$here/pid\"\n"
                              << "args=() prev= data=\n"
                              << "for a; do\n"
                              << "    if [ \"$prev\" = -l ]; then data=$a; a=$here/data; fi\n"
                              << "    args+=(\"$a\"); prev=$a\n"
                              << "done\n"
                              << "alive() {\n"
                              << "    local stat\n"
                              << "    { read -r stat </proc/$1/stat; } 2>/dev/null || return 1\n"
                              << "    stat=${stat##*) }\n"
                              << "    [ \"${stat%% *}\" != Z ]\n"
                              << "}\n"
                              << "# Once its state holds the three channels, copies it into the\n"
                              << "# tool's folder without the lines that match $1.\n"
                              << "mirror() {\n"
                              << "    local me=$$ f\n"
                              << "    (\n"
                              << "        unset LD_PRELOAD QF_EVENT_SERVICE_LOCK\n"
                              << "        until grep -qs '^ecf/ReqChan$' \"$here\"/data/*.log; do\n"
                              << "            alive $me || exit 0\n"
                              << "            sleep 0.05\n"
                              << "        done\n"
                              << "        for f in \"$here\"/data/*.log; do\n"
                              << "            grep -v \"$1\" \"$f\" >\"$data/${f##*/}\"\n"
                              << "        done\n"
                              << "    ) </dev/null >/dev/null 2>&1 &\n"
                              << "}\n"
                              << body << "\n";
        return chmod(path().c_str(), 0700) == 0;
    }
    const std::string& dir() const { return dir_; }
    std::string env() const { return "OMNIEVENTS=" + path(); }
    // The stand-in process, -1 before it ran.
    pid_t pid() const {
        std::ifstream f(dir_ + "/pid");
        pid_t pid = -1;
        f >> pid;
        return pid;
    }

private:
    std::string path() const { return dir_ + "/omniEvents"; }
    std::string dir_;
};

struct Failure {
    const char* name;
    // The stand-in's body; PORT and LISTENER are replaced.
    const char* body;
    const char* report;  // the stable part of the tool's line
    int limit;
    // When set, the run must end within this many seconds: a bound far
    // from both the limit and what a step that overruns it takes.
    int endsWithin = 0;
};

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class StartFailure : public ::testing::TestWithParam<Failure> {};

// Each step of a start that never comes is given up at the limit, named,
// and leaves nothing running and nothing in place.
TEST_P(StartFailure, EndsInAReportAndLeavesNothing) {
    const Failure& f = GetParam();
    StandIn standIn;
    Service es;
    const std::string body = replaced(replaced(f.body, "PORT", es.portText()), "LISTENER", QF_SILENT_LISTENER);
    ASSERT_TRUE(standIn.write(body));

    const auto began = std::chrono::steady_clock::now();
    Child::Result r = runTool({"start", es.dir(), es.portText()}, {standIn.env(), limit(f.limit)});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 1) << r.report();
    EXPECT_TRUE(f.endsWithin == 0 || took < std::chrono::seconds(f.endsWithin))
        << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(f.report), std::string::npos) << r.report();
    const pid_t pid = standIn.pid();
    ASSERT_GT(pid, 0) << "the stand-in did not run";
    EXPECT_TRUE(Child::processGone(pid)) << "the stand-in still runs";
    EXPECT_FALSE(FolderState::exists(es.dir())) << "start removes the folder it made";
}

const Failure kStartFailures[] = {
    {"NeverListens", "exec sleep 600", "not listening after", 3},
    {"FactoryNeverAnswers", "exec LISTENER 127.0.0.1 PORT", "cannot create the channels within", 5},
    // Calls that fail fast for 6 s, then one that hangs: it may take only
    // what is left of the 8 s (about 9 s in all), not 8 s of its own (14 s).
    {"FactoryFailsThenNeverAnswers", "exec LISTENER 127.0.0.1 PORT --close-for 6",
     "cannot create the channels within", 8, 12},
    // A real omniEvents, whose state goes elsewhere.
    {"ChannelsNeverWritten", "exec omniEvents \"${args[@]}\"", "did not write its channels", 10},
    // A real omniEvents whose state reaches the tool's folder without the
    // first or the last of the channels: start waits for all three.
    {"FirstChannelNeverWritten", "mirror '^ecf/DynChan$'; exec omniEvents \"${args[@]}\"",
     "did not write its channels", 10},
    {"LastChannelNeverWritten", "mirror '^ecf/ReqChan$'; exec omniEvents \"${args[@]}\"",
     "did not write its channels", 10},
    // Bound where the preloaded library does not see it.
    {"ListensOnIPv4AnyAddress", "exec LISTENER 0.0.0.0 PORT --raw-bind",
     "not on loopback alone; stopped it", 10},
};

INSTANTIATE_TEST_SUITE_P(EventServiceLimits, StartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

// The environment in which a process takes the lock of dir as its service
// does.
Args holdsLockOf(const std::string& dir) {
    return {"LD_PRELOAD=" + tool("libqf_loopback_bind.so"), "QF_EVENT_SERVICE_LOCK=" + dir + "/service.lock"};
}

// A folder of the test's own where start worked, as its record says:
// stop and restart act on no other.
bool startedFolder(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0)
        return false;
    const int fd = open((dir + "/event-service.started").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

// A service that ignores TERM is KILLed, and the stop succeeds.
TEST(EventServiceLimits, StopKillsAServiceThatIgnoresTerm) {
    Service es;
    ASSERT_TRUE(startedFolder(es.dir()));
    Child service({"/bin/sh", "-c", "trap '' TERM; exec sleep 600"}, holdsLockOf(es.dir()));
    ASSERT_TRUE(waitUntil([&] { return FolderState::lockHolder(es.dir() + "/service.lock") == service.pid(); }, 30000));

    Child::Result r = runTool({"stop", es.dir()}, {limit(10)});
    EXPECT_EQ(r.status, 0) << r.report();
    EXPECT_EQ(service.finish(5000), 128 + SIGKILL);
}

// Each wait is bounded by the limit: the wait for another run's lock on the
// folder, and the wait for a service to end on TERM before it gets a KILL.
// With a limit of 2 s either run ends within 6 s; a wait of 5 limits, or a
// fixed 10 s after TERM, ends later.
TEST(EventServiceLimits, EveryWaitEndsWithinTheLimit) {
    // What a case holds while the tool runs, let go at its end.
    struct Held {
        int lock = -1;
        std::unique_ptr<Child> service;
        ~Held() {
            if (lock >= 0)
                close(lock);
        }
    };
    struct Case {
        const char* name;
        std::function<void(Service&, Held&)> make;
        Args args;  // after the tool's name; DIR and PORT are replaced
        int status;
        const char* says;
    } cases[] = {
        {"another run holds the folder's lock",
         [](Service& es, Held& held) {
             ASSERT_TRUE(startedFolder(es.dir()));
             held.lock = open((es.dir() + "/event-service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(held.lock, 0);
             ASSERT_EQ(flock(held.lock, LOCK_EX), 0);
         },
         {"start", "DIR", "PORT"}, 1, "not waiting longer"},
        {"a service that ignores TERM",
         [](Service& es, Held& held) {
             ASSERT_TRUE(startedFolder(es.dir()));
             held.service = std::make_unique<Child>(Args{"/bin/sh", "-c", "trap '' TERM; exec sleep 600"},
                                                    holdsLockOf(es.dir()));
             const pid_t pid = held.service->pid();
             ASSERT_TRUE(waitUntil([&] { return FolderState::lockHolder(es.dir() + "/service.lock") == pid; }, 30000));
         },
         {"stop", "DIR"}, 0, "did not end within 2 s of a TERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service es;
        Held held;
        c.make(es, held);
        if (testing::Test::HasFatalFailure())
            return;
        Args args;
        for (const std::string& a : c.args)
            args.push_back(a == "DIR" ? es.dir() : a == "PORT" ? es.portText() : a);
        const auto began = std::chrono::steady_clock::now();
        Child::Result r = runTool(args, {limit(2)});
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, c.status) << r.report();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.report();
        EXPECT_LT(took, std::chrono::seconds(6))
            << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// A service that outlives KILL fails the stop, with a report. The init
// process of a PID namespace plays it: the kernel ignores a KILL sent to it
// from inside its namespace, where the tool runs.
TEST(EventServiceLimits, StopFailsWhenTheServiceOutlivesKill) {
    if (Child::run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"}).status != 0)
        GTEST_SKIP() << "cannot make a PID namespace here";
    Service es;
    ASSERT_TRUE(startedFolder(es.dir()));
    // bash as the namespace's init holds the lock, and runs the stop as its
    // child, without the library.
    Args args = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "env"};
    for (const std::string& e : holdsLockOf(es.dir()))
        args.push_back(e);
    args.insert(args.end(), {"/bin/bash", "-c", "unset LD_PRELOAD QF_EVENT_SERVICE_LOCK; \"$0\" stop \"$1\"; exit $?",
                             tool("event-service"), es.dir()});
    Child stop(args, {limit(3)});
    EXPECT_EQ(stop.finish(kToolMs), 1) << stop.err();
    EXPECT_EQ(stop.out(), "");
    EXPECT_NE(stop.err().find("did not end within"), std::string::npos) << stop.err();
}

// A folder the operator gave is theirs: stop empties it of what start put
// there and keeps it, with whatever else it holds.
TEST(EventServiceLimits, StopKeepsAFolderItDidNotMake) {
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a file of the operator's" : "empty");
        Service es;
        ASSERT_EQ(mkdir(es.dir().c_str(), 0700), 0);
        if (withFile)
            std::ofstream(es.dir() + "/notes") << "kept\n";
        ASSERT_TRUE(es.start()) << es.error();
        ASSERT_TRUE(es.stop()) << es.error();
        EXPECT_TRUE(FolderState::exists(es.dir()));
        EXPECT_EQ(FolderState::entries(es.dir()), withFile ? std::set<std::string>{"notes"} : std::set<std::string>{});
    }
}

// A service brought back with an owner ends with that owner.
TEST(EventServiceLimits, RestartedServiceEndsWithItsOwner) {
    Service es;
    ASSERT_TRUE(es.start()) << es.error();
    const pid_t first = es.pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 10000));

    Child owner({"/bin/sleep", "600"});
    Child::Result r = runTool({"restart", es.dir(), "--owner", std::to_string(owner.pid())});
    ASSERT_EQ(r.status, 0) << r.report();
    const pid_t restarted = es.pid();
    ASSERT_NE(restarted, first);
    ASSERT_FALSE(Child::processGone(restarted));

    owner.signal(SIGTERM);
    owner.finish();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(restarted) && !FolderState::exists(es.dir()); }, 30000));
}

// A restart ends the watchdog of the run before it: that watchdog's owner
// may end at any time, and would then stop the service brought back.
TEST(EventServiceLimits, RestartEndsTheWatchdogOfTheRunBefore) {
    Service es;
    Child firstOwner({"/bin/sleep", "600"});
    ASSERT_EQ(runTool({"start", es.dir(), es.portText(), "--owner", std::to_string(firstOwner.pid())}).status, 0);
    const pid_t first = es.pid();
    const pid_t watchdog = FolderState::lockHolder(es.dir() + "/watchdog.lock");
    ASSERT_GT(watchdog, 0) << "no watchdog holds its lock";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(first); }, 10000));

    Child owner({"/bin/sleep", "600"});
    Child::Result r = runTool({"restart", es.dir(), "--owner", std::to_string(owner.pid())});
    ASSERT_EQ(r.status, 0) << r.report();
    EXPECT_TRUE(waitUntil([&] { return Child::processGone(watchdog); }, 30000)) << "the earlier watchdog still runs";
    const pid_t now = FolderState::lockHolder(es.dir() + "/watchdog.lock");
    EXPECT_GT(now, 0);
    EXPECT_NE(now, watchdog);
    // The first owner's end is nothing to the service brought back.
    firstOwner.signal(SIGTERM);
    firstOwner.finish();
    EXPECT_EQ(Child::run({tool("channel-push"), es.dynamicChannel(), "still here"}).status, 0);
    EXPECT_FALSE(Child::processGone(es.pid()));
}

// start returns once its channels are on disk: a service killed the moment
// it returns comes back with them, also from an omniEvents that writes its
// state a while after it answered. The stand-in's state reaches the tool's
// folder 2 s after it holds the channels, unless the service died by then.
TEST(EventServiceLimits, ChannelsOutliveAKillRightAfterStart) {
    StandIn standIn;
    Service es;
    ASSERT_TRUE(standIn.write(
        "(\n"
        "    unset LD_PRELOAD QF_EVENT_SERVICE_LOCK\n"
        "    until grep -qs '^ecf/ReqChan$' \"$here\"/data/*.log; do\n"
        "        alive $$ || exit 0\n"
        "        sleep 0.05\n"
        "    done\n"
        "    sleep 2\n"
        "    alive $$ && cp -p \"$here\"/data/* \"$data\"/\n"
        ") </dev/null >/dev/null 2>&1 &\n"
        "exec omniEvents \"${args[@]}\""));

    Child::Result r = runTool({"start", es.dir(), es.portText(), "--owner", std::to_string(getpid())},
                              {standIn.env()});
    ASSERT_EQ(r.status, 0) << r.report();
    const pid_t pid = es.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(pid); }, 10000));

    ASSERT_TRUE(es.restart()) << es.error();
    for (const std::string& ref : {es.dynamicChannel(), es.staticChannel(), es.requestChannel()}) {
        Child::Result push = Child::run({tool("channel-push"), ref, "back"});
        EXPECT_EQ(push.status, 0) << ref << ": " << push.err;
    }
}

}  // namespace
