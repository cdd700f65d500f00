// channel-tail and channel-push as an operator meets them: a tail whose
// channel went away or only stalled, and what --help and a bad command line
// print.
#include "Child.h"
#include "EventService.h"
#include "WaitUntil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

namespace {

using Args = Child::Args;

std::string tool(const std::string& name) { return EventService::tool(name); }

// Holds a process stopped (SIGSTOP) while it lives, so a failing test
// leaves nothing stopped.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid), ok_(pid > 0 && kill(pid, SIGSTOP) == 0) {}
    ~Stopped() {
        if (ok_)
            kill(pid_, SIGCONT);
    }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool ok() const { return ok_; }

private:
    const pid_t pid_;
    const bool ok_;
};

// Listens on 127.0.0.1:port and closes every connection at once, counting
// them: a service whose connections break.
class BreakingListener {
public:
    explicit BreakingListener(int port) : port_(port) {}
    // Starts listening; false while the port is not to be had yet.
    bool start() {
        if (thread_.joinable())
            return true;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        // Beside the test's ReservedPort, as a service does.
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        fd_ = fd;
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    close(c);
                    ++accepted_;
                }
            }
        });
        return true;
    }
    ~BreakingListener() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    BreakingListener(const BreakingListener&) = delete;
    BreakingListener& operator=(const BreakingListener&) = delete;

    int accepted() const { return accepted_; }

private:
    const int port_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Kills the service of es and starts it again warm after down: its
// connections are refused meanwhile; the proxies come back.
void killAndRestartWarm(EventService& es, std::chrono::seconds down) {
    const pid_t service = EventService::serviceIn(es.dir());
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(service, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(service); }, 10000));
    std::this_thread::sleep_for(down);
    ASSERT_TRUE(es.restart()) << es.error();
}

// A tail that outlives its channel says so and ends; one whose channel
// stays, or only stalls or comes back within 15 s, is not fooled by its
// checks and still gets what is pushed after.
enum class Then {
    Nothing,
    Stop,
    StopAndStartAgain,
    StartAgainWhileTheTailIsStopped,
    Pause,
    KillAndRestartWarm,
    TwoOutages,
};

struct GoneCase {
    const char* name;
    Then then;
    int status;
    // How long the tail may take to end once the staging is over.
    int withinMs;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

// Each row is a test of its own: they wait tens of seconds each, and run
// side by side.
class ChannelGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ChannelGone, TheTailEndsOnlyOnceItsChannelIsGone) {
    const GoneCase& c = GetParam();
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::string dyn = es.dynamicChannel();
    const bool outlives =
        c.then == Then::Pause || c.then == Then::KillAndRestartWarm || c.then == Then::TwoOutages;
    // With time to check the channel a few times.
    Args args{tool("channel-tail"), dyn, "--timeout", c.then == Then::Nothing ? "10" : "120"};
    if (outlives)
        args.insert(args.end(), {"--count", "1"});
    Child tail(args);
    ASSERT_TRUE(tail.waitForErr("connected\n", 60000)) << tail.err();
    const pid_t service = EventService::serviceIn(es.dir());
    ASSERT_GT(service, 0);
    switch (c.then) {
    case Then::Nothing:
        break;
    case Then::Stop:
        ASSERT_TRUE(es.stop()) << es.error();
        break;
    case Then::StopAndStartAgain:
        ASSERT_TRUE(es.stop()) << es.error();
        ASSERT_TRUE(es.start()) << es.error();
        ASSERT_EQ(Child::run({tool("channel-push"), dyn, "to the new channel"}).status, 0);
        break;
    case Then::StartAgainWhileTheTailIsStopped: {
        // The tail checks nothing while the service is down: what ends it
        // is its proxy missing, not a run of refused connections.
        Stopped held(tail.pid());
        ASSERT_TRUE(held.ok());
        ASSERT_TRUE(es.stop()) << es.error();
        ASSERT_TRUE(es.start()) << es.error();
        break;
    }
    case Then::Pause: {
        // The tail's checks time out all along.
        Stopped stopped(service);
        ASSERT_TRUE(stopped.ok());
        std::this_thread::sleep_for(std::chrono::seconds(30));
        break;
    }
    case Then::KillAndRestartWarm:
        ASSERT_NO_FATAL_FAILURE(killAndRestartWarm(es, std::chrono::seconds(10)));
        break;
    case Then::TwoOutages:
        // The second outage ends well over 15 s after the first began:
        // the checks that reach the service between them start the count
        // anew.
        ASSERT_NO_FATAL_FAILURE(killAndRestartWarm(es, std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::seconds(12));
        ASSERT_NO_FATAL_FAILURE(killAndRestartWarm(es, std::chrono::seconds(5)));
        break;
    }
    const auto staged = std::chrono::steady_clock::now();
    if (outlives) {
        const Child::Result push = Child::run({tool("channel-push"), dyn, "still tailed"});
        ASSERT_EQ(push.status, 0) << push.report();
    }
    // Its --timeout lies far beyond.
    EXPECT_EQ(tail.finish(30000), c.status) << tail.err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - staged);
    EXPECT_LT(took.count(), c.withinMs) << "ms until the tail ended";
    const std::string gone = tool("channel-tail") + ": the channel " + dyn +
                             " is gone (its service stopped or started anew)\n";
    EXPECT_EQ(tail.err(), "channel-tail: connected\n" + (c.status == 3 ? gone : ""));
    EXPECT_EQ(tail.out(), outlives ? "still tailed\n" : "");
}

const GoneCase kGoneCases[] = {
    {"ServiceStays", Then::Nothing, 0, 30000},
    {"ServiceStopped", Then::Stop, 3, 30000},
    // Once the new service runs, the first check finds the tail's old
    // connection closed, the next, 3 s on, its proxy missing: that ends the
    // tail, not the 15 s of refused connections a service is given.
    {"ServiceStoppedAndStartedAgainOnItsPort", Then::StopAndStartAgain, 3, 11000},
    {"ServiceStartedAgainWhileTheTailWasStopped", Then::StartAgainWhileTheTailIsStopped, 3, 11000},
    // "service stopped 30 s, then continued"
    {"ServiceStopped30sThenContinued", Then::Pause, 0, 30000},
    // "killed, restarted warm after 10 s"
    {"KilledRestartedWarmAfter10s", Then::KillAndRestartWarm, 0, 30000},
    {"KilledTwiceFor5s12sApart", Then::TwoOutages, 0, 30000},
};

INSTANTIATE_TEST_SUITE_P(ChannelTail, ChannelGone, ::testing::ValuesIn(kGoneCases),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return info.param.name; });

// A service that breaks every connection is asked every few seconds, not
// over and over: a tail must not keep a dying service, or its host, busy.
TEST(ChannelTail, ChecksABrokenServiceEveryFewSecondsOnly) {
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    Child tail({tool("channel-tail"), es.dynamicChannel(), "--timeout", "120"});
    ASSERT_TRUE(tail.waitForErr("connected\n", 60000)) << tail.err();
    const pid_t service = EventService::serviceIn(es.dir());
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(service, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return Child::processGone(service); }, 10000));
    // The killed service's sockets take a moment to close.
    BreakingListener listener(es.port());
    ASSERT_TRUE(waitUntil([&] { return listener.start(); }, 30000));
    EXPECT_EQ(tail.finish(30000), 3) << tail.err();
    // A check every 3 s for the 15 s the tail gives a broken service makes
    // a handful of connections; checks back to back make thousands. Load
    // only spaces them further.
    EXPECT_GE(listener.accepted(), 1);
    EXPECT_LE(listener.accepted(), 30);
}

// Each event is one line of printable text, whatever bytes it holds; --raw
// gives the bytes as they came.
TEST(ChannelTail, WritesEachEventAsOneLineOfPrintableText) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"key=value;", "key=value;"},
        {"\"a key\twith a tab\"=1;", "\"a key\\x09with a tab\"=1;"},
        {"two\r\nlines", "two\\r\\nlines"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
        {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},  // bytes above 0x7f are no control bytes
        {"--bogus", "--bogus"},  // a text that begins with '-', after "--"
        {"", ""},
    };
    EventService es;
    ASSERT_TRUE(es.start()) << es.error();
    const std::string dyn = es.dynamicChannel();
    const std::string count = std::to_string(std::size(cases));
    Child lines({tool("channel-tail"), dyn, "--count", count, "--timeout", "60"});
    Child raw({tool("channel-tail"), dyn, "--count", count, "--timeout", "60", "--raw"});
    ASSERT_TRUE(lines.waitForErr("connected\n", 60000)) << lines.err();
    ASSERT_TRUE(raw.waitForErr("connected\n", 60000)) << raw.err();
    std::string wantLines;
    std::string wantRaw;
    for (const auto& c : cases) {
        const Child::Result push = Child::run({tool("channel-push"), dyn, "--", c.text});
        ASSERT_EQ(push.status, 0) << push.report();
        wantLines += std::string(c.line) + "\n";
        wantRaw += std::string(c.text) + '\0';
    }
    EXPECT_EQ(lines.finish(60000), 0) << lines.err();
    EXPECT_EQ(lines.out(), wantLines);
    EXPECT_EQ(raw.finish(60000), 0) << raw.err();
    EXPECT_EQ(raw.out(), wantRaw);
}

TEST(ChannelToolsUsage, HelpOnStandardOutputAndABadCommandLineNamedBeforeTheUsage) {
    const std::string ref = "corbaloc::127.0.0.1:1/DynChan";  // never reached
    struct Case {
        Args args;
        int status;
        const char* first;  // the line before the usage on stderr; none for help
    } cases[] = {
        {{tool("channel-tail"), "--help"}, 0, nullptr},
        {{tool("channel-tail"), "-h"}, 0, nullptr},
        {{tool("channel-push"), "--help"}, 0, nullptr},
        {{tool("channel-push"), "-h"}, 0, nullptr},
        {{tool("channel-tail")}, 1, "missing REF, the channel's reference"},
        {{tool("channel-tail"), ref, "--count"}, 1, "missing the value of --count"},
        {{tool("channel-tail"), ref, "--timeout"}, 1, "missing the value of --timeout"},
        {{tool("channel-tail"), ref, "--timeout", "-5"}, 1, "--timeout needs seconds above 0: -5"},
        {{tool("channel-tail"), ref, "--timeout", "0"}, 1, "--timeout needs seconds above 0: 0"},
        {{tool("channel-tail"), ref, "--timeout", "inf"}, 1, "--timeout needs seconds above 0: inf"},
        {{tool("channel-tail"), ref, "--timeout", "5s"}, 1, "--timeout needs seconds above 0: 5s"},
        {{tool("channel-push")}, 1, "missing REF, the channel's reference"},
        {{tool("channel-push"), ref}, 1, "missing TEXT (or --long N), the event to push"},
        {{tool("channel-push"), ref, "--long"}, 1, "missing N after --long"},
        {{tool("channel-push"), ref, "--"}, 1, "missing TEXT (or --long N), the event to push"},
        {{tool("channel-push"), ref, "--bogus"}, 1, "unknown option: --bogus"},
        {{tool("channel-push"), ref, "-x", "text"}, 1, "unknown option: -x"},
        {{tool("channel-push"), ref, "text", "more"}, 1, "too many arguments"},
        {{tool("channel-push"), ref, "--long", "5", "6"}, 1, "too many arguments"},
        {{tool("channel-push"), "--bogus"}, 1, "unknown option: --bogus"},
        {{tool("channel-push"), "--bogus", ref, "text"}, 1, "unknown option: --bogus"},
        {{tool("channel-create"), "--help"}, 0, nullptr},
        {{tool("channel-create"), "-h"}, 0, nullptr},
        {{tool("channel-create")}, 1, "missing FACTORY"},
        {{tool("channel-create"), ref}, 1, "missing NAME, a channel to make"},
    };
    for (const Case& c : cases) {
        const std::string name = c.args[0].substr(c.args[0].rfind('/') + 1);
        std::string line = name;
        for (size_t i = 1; i < c.args.size(); ++i)
            line += " " + c.args[i];
        SCOPED_TRACE(line);
        const Child::Result r = Child::run(c.args);
        EXPECT_EQ(r.status, c.status) << r.report();
        const std::string& usage = c.first ? r.err : r.out;
        const std::string& other = c.first ? r.out : r.err;
        const std::string first = c.first ? c.args[0] + ": " + c.first + "\n" : "";
        EXPECT_EQ(usage.substr(0, first.size()), first) << usage;
        const std::string what = name == "channel-create" ? " FACTORY NAME..." : " REF";
        EXPECT_EQ(usage.find("usage: " + name + what, first.size()), first.size()) << usage;
        EXPECT_NE(usage.find("Status: 0 "), std::string::npos) << usage;
        EXPECT_EQ(other, "");
    }
}

}  // namespace
