// The event-service script with channel-tail and channel-push, run as real
// processes against a private omniEvents.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;

std::string tool(const std::string& name) { return std::string(QF_BINARY_DIR) + "/bin/" + name; }

// A port that was free a moment ago: bound to 127.0.0.1:0, read back, closed.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    std::string::size_type paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A child process with its stdout and stderr on pipes.
class Child {
public:
    explicit Child(const Args& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads stderr until it holds needle or ms pass.
    bool waitForErr(const std::string& needle, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (errText_.find(needle) == std::string::npos) {
            if (!readSome(err_, errText_, deadline))
                return false;
        }
        return true;
    }

    // Reads both pipes to their end and reaps the child; -1 when it had to
    // be killed after ms.
    int finish(int ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (readSome(out_, outText_, deadline)) {
        }
        while (readSome(err_, errText_, deadline)) {
        }
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                status_ = -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

private:
    // Appends what fd offers; false at its end or the deadline.
    static bool readSome(int fd, std::string& into,
                         std::chrono::steady_clock::time_point deadline) {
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
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string outText_;
    std::string errText_;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result run(const Args& args) {
    Child c(args);
    int status = c.finish();
    return {status, c.out(), c.err()};
}

// A private temp dir; the event service lives in its sub-dir "es", which
// start makes and stop removes.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qforb-es-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        parent_ = tmpl;
        dir_ = parent_ + "/es";
    }
    void TearDown() override {
        run({tool("event-service"), "stop", dir_});
        rmdir(parent_.c_str());
    }

    // Starts the service for owner on a free port, trying another port
    // when a parallel test took the one picked. Returns the printed lines
    // as keyword -> reference.
    std::map<std::string, std::string> start(pid_t owner) {
        std::map<std::string, std::string> refs;
        for (int attempt = 0; attempt < 3 && refs.empty(); ++attempt) {
            port_ = freePort();
            Result r = run({tool("event-service"), "start", dir_, std::to_string(port_),
                            "--owner", std::to_string(owner)});
            if (r.status != 0) {
                ADD_FAILURE_AT(__FILE__, __LINE__) << "start: " << r.err;
                continue;
            }
            std::istringstream lines(r.out);
            std::string key, ref;
            while (lines >> key >> ref)
                refs[key] = ref;
        }
        return refs;
    }

    pid_t servicePid() {
        std::ifstream f(dir_ + "/event-service.pid");
        pid_t pid = -1;
        f >> pid;
        return pid;
    }

    bool dirExists() {
        struct stat st;
        return stat(dir_.c_str(), &st) == 0;
    }

    std::string parent_, dir_;
    int port_ = 0;
};

TEST_F(TempDir, StartPrintsThreeReachableChannels) {
    std::map<std::string, std::string> refs = start(getpid());
    std::string base = "corbaloc::127.0.0.1:" + std::to_string(port_) + "/";
    std::map<std::string, std::string> want = {
        {"DynamicEventChannel", base + "DynChan"},
        {"StaticEventChannel", base + "StatChan"},
        {"StaticGetEventChannel", base + "ReqChan"},
    };
    ASSERT_EQ(refs, want);
    for (const auto& kv : refs) {
        Result r = run({tool("channel-push"), kv.second, "ping"});
        EXPECT_EQ(r.status, 0) << kv.first << ": " << r.err;
    }
}

TEST_F(TempDir, TailShowsEachEventAsItArrives) {
    std::map<std::string, std::string> refs = start(getpid());
    const std::string dyn = refs["DynamicEventChannel"];
    ASSERT_FALSE(dyn.empty());

    Child lines({tool("channel-tail"), dyn, "--count", "3", "--timeout", "20"});
    Child raw({tool("channel-tail"), dyn, "--count", "3", "--timeout", "20", "--raw"});
    ASSERT_TRUE(lines.waitForErr("connected", 10000)) << lines.err();
    ASSERT_TRUE(raw.waitForErr("connected", 10000)) << raw.err();

    EXPECT_EQ(run({tool("channel-push"), dyn, "DP_MSG one\nline two\\x"}).status, 0);
    EXPECT_EQ(run({tool("channel-push"), dyn, "--long", "-7"}).status, 0);
    EXPECT_EQ(run({tool("channel-push"), dyn, ""}).status, 0);

    EXPECT_EQ(lines.finish(), 0) << lines.err();
    EXPECT_EQ(lines.out(), "DP_MSG one\\nline two\\\\x\n[non-string event: long -7]\n\n");
    EXPECT_EQ(raw.finish(), 0) << raw.err();
    const char wantRaw[] = "DP_MSG one\nline two\\x\0[non-string event: long -7]\0";
    EXPECT_EQ(raw.out(), std::string(wantRaw, sizeof wantRaw));
}

TEST_F(TempDir, StopEndsTheServiceAndRemovesItsDir) {
    std::map<std::string, std::string> refs = start(getpid());
    pid_t pid = servicePid();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(processGone(pid));

    Result stop = run({tool("event-service"), "stop", dir_});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5000));
    EXPECT_FALSE(dirExists());

    Result push = run({tool("channel-push"), refs["DynamicEventChannel"], "late"});
    EXPECT_EQ(push.status, 1);
    EXPECT_NE(push.err.find("TRANSIENT"), std::string::npos) << push.err;

    EXPECT_EQ(run({tool("event-service"), "stop", dir_}).status, 0) << "stop twice";
}

TEST_F(TempDir, ServiceEndsWithItsOwner) {
    Child owner({"/bin/sleep", "60"});
    ASSERT_GT(owner.pid(), 0);
    start(owner.pid());
    pid_t pid = servicePid();
    ASSERT_GT(pid, 0);

    kill(owner.pid(), SIGTERM);
    owner.finish();
    EXPECT_TRUE(waitUntil([&] { return processGone(pid) && !dirExists(); }, 10000));
}

TEST_F(TempDir, StartRefusesBadArgumentsAndASecondService) {
    const std::string es = tool("event-service");
    for (const Args& args : std::vector<Args>{
             {es},
             {es, "frob", dir_},
             {es, "start", dir_},
             {es, "start", dir_, "port"},
             {es, "start", dir_, "70000"},
             {es, "start", dir_, "1234", "--owner", "me"},
             {es, "stop"},
         }) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(dirExists());

    start(getpid());
    Result again = run({es, "start", dir_, std::to_string(freePort())});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already runs"), std::string::npos) << again.err;
}

TEST_F(TempDir, StartReportsATakenPortAndLeavesNothing) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    Result r = run({tool("event-service"), "start", dir_, std::to_string(ntohs(a.sin_port))});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not start"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dirExists());
}

TEST(ChannelTools, TailEndsAfterItsTimeWithStatusTwo) {
    // No channel is needed for the wait itself, but the tail must connect
    // first: use a service of its own.
    char tmpl[] = "/tmp/qforb-tail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/es";
    int port = freePort();
    Result s = run({tool("event-service"), "start", dir, std::to_string(port), "--owner",
                    std::to_string(getpid())});
    ASSERT_EQ(s.status, 0) << s.err;
    std::string dyn = "corbaloc::127.0.0.1:" + std::to_string(port) + "/DynChan";

    Result counted = run({tool("channel-tail"), dyn, "--count", "1", "--timeout", "0.5"});
    EXPECT_EQ(counted.status, 2) << counted.err;
    EXPECT_EQ(counted.out, "");
    Result open = run({tool("channel-tail"), dyn, "--timeout", "0.5"});
    EXPECT_EQ(open.status, 0) << open.err;

    run({tool("event-service"), "stop", dir});
    rmdir(tmpl);
}

TEST(ChannelTools, UnreachableChannelOrBadUse) {
    const std::string nobody = "corbaloc::127.0.0.1:" + std::to_string(freePort()) + "/DynChan";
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
        {{tool("channel-tail")}, "usage"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
