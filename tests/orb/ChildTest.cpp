// The test rig's Child: how a program ended is never taken for a success.
#include "Child.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace {

struct SigchldIgnored {
    SigchldIgnored() { old = ::signal(SIGCHLD, SIG_IGN); }
    ~SigchldIgnored() { ::signal(SIGCHLD, old); }
    sighandler_t old;
};

TEST(ChildRig, StatusTellsHowTheChildEnded) {
    struct Case {
        const char* script;
        int status;
        int signal;
        const char* report;
    } cases[] = {
        {"exit 0", 0, 0, "ended with status 0"},
        {"echo why >&2; exit 3", 3, 0, "ended with status 3: why"},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM, "was killed by signal 15"},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL, "was killed by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Child::Result r = Child::run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.report().find(c.report), 0u) << r.report();
    }
}

// A child reaped behind the rig's back (SIGCHLD ignored) ended in a way
// nobody can tell any more.
TEST(ChildRig, AChildItCannotWaitForIsNoSuccess) {
    SigchldIgnored ignored;
    const Child::Result r = Child::run({"/bin/sh", "-c", "kill -KILL $$"});
    EXPECT_EQ(r.status, Child::kLost);
    EXPECT_EQ(r.report().find("could not be run or waited for"), 0u) << r.report();
}

}  // namespace
