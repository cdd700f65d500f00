// channel-tail and channel-push as an operator meets them: a tail whose
// channel went away, and what --help and a missing argument print.
#include "Child.h"
#include "EventService.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Args = Child::Args;

std::string tool(const std::string& name) { return EventService::tool(name); }

// A tail that outlives its channel says so and ends; one whose channel
// stays is not fooled by its checks.
TEST(ChannelTail, EndsOnceItsChannelIsGone) {
    enum class Then { Nothing, Stop, StopAndStartAgain };
    struct Case {
        const char* what;
        Then then;
        int status;
    } cases[] = {
        {"the service stays", Then::Nothing, 0},
        {"the service is stopped", Then::Stop, 3},
        {"the service is stopped and started again on its port", Then::StopAndStartAgain, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventService es;
        ASSERT_TRUE(es.start()) << es.error();
        const std::string dyn = es.dynamicChannel();
        // With time to check the channel a few times.
        Child tail({tool("channel-tail"), dyn, "--timeout", c.then == Then::Nothing ? "10" : "120"});
        ASSERT_TRUE(tail.waitForErr("connected\n", 60000)) << tail.err();
        if (c.then != Then::Nothing) {
            ASSERT_TRUE(es.stop()) << es.error();
        }
        if (c.then == Then::StopAndStartAgain) {
            ASSERT_TRUE(es.start()) << es.error();
            ASSERT_EQ(Child::run({tool("channel-push"), dyn, "to the new channel"}).status, 0);
        }
        // The tail is to notice within 30 s; its --timeout lies far beyond.
        EXPECT_EQ(tail.finish(30000), c.status) << tail.err();
        const std::string gone = tool("channel-tail") + ": the channel " + dyn +
                                 " is gone (its service stopped or started anew)\n";
        EXPECT_EQ(tail.err(), "channel-tail: connected\n" + (c.status == 3 ? gone : ""));
        EXPECT_EQ(tail.out(), "");
    }
}

TEST(ChannelToolsUsage, HelpOnStandardOutputAndAMissingArgumentNamedBeforeTheUsage) {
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
        {{tool("channel-push")}, 1, "missing REF, the channel's reference"},
        {{tool("channel-push"), ref}, 1, "missing TEXT (or --long N), the event to push"},
        {{tool("channel-push"), ref, "--long"}, 1, "missing N after --long"},
    };
    for (const Case& c : cases) {
        const std::string name = c.args[0].substr(c.args[0].rfind('/') + 1);
        SCOPED_TRACE(name + (c.args.size() > 1 ? " " + c.args.back() : ""));
        const Child::Result r = Child::run(c.args);
        EXPECT_EQ(r.status, c.status) << r.report();
        const std::string& usage = c.first ? r.err : r.out;
        const std::string& other = c.first ? r.out : r.err;
        const std::string first = c.first ? c.args[0] + ": " + c.first + "\n" : "";
        EXPECT_EQ(usage.substr(0, first.size()), first) << usage;
        EXPECT_EQ(usage.find("usage: " + name + " REF", first.size()), first.size()) << usage;
        EXPECT_NE(usage.find("Status: 0 "), std::string::npos) << usage;
        EXPECT_EQ(other, "");
    }
}

}  // namespace
