// rtpd-sim's command line and how it ends: what an operator reads.

#include "Child.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace {

// QF_SOURCE_DIR must expand to a string literal, because it is joined to the rest of the path by
// literal concatenation. Every case that needs a valid configuration passes this file.
const std::string kUnits = QF_SOURCE_DIR "/config/rtpd-sim.units";

TEST(RtpdSimCommandLine, HelpErrorsAndTheEnd)
{
    // A text counts as usage only when it starts exactly here: the checks below look for this
    // prefix at position 0 of the text.
    const std::string usage = "usage: rtpd-sim ";
    struct Case {
        const char* what;
        Child::Args args;
        bool term;  // SIGTERM once it listens
        int status;
        // When non-empty, standard error must start with exactly this line.
        std::string firstErrLine;  // "" for no standard error at all
        bool usageOnOut;
        // Standard error must also carry usage text, starting on its second line.
        bool usageOnErr;  // after the first line
    } cases[] = {
        {"--help", {"--help"}, false, 0, "", true, false},
        {"-h", {"-h"}, false, 0, "", true, false},
        {"--help among options", {"--units", kUnits, "--help"}, false, 0, "", true, false},
        {"no --units", {"--port", "0"}, false, 2, "rtpd-sim: --units is required", false, true},
        {"an option without its value", {"--units", kUnits, "--port"}, false, 2, "rtpd-sim: --port needs a value",
         false, true},
        {"--timeout below its range", {"--units", kUnits, "--timeout", "0"}, false, 2,
         "rtpd-sim: --timeout takes 1 to 86400 seconds, not \"0\"", false, true},
        {"--timeout above its range", {"--units", kUnits, "--timeout", "86401"}, false, 2,
         "rtpd-sim: --timeout takes 1 to 86400 seconds, not \"86401\"", false, true},
        {"an unknown option", {"--units", kUnits, "--colour"}, false, 2, "rtpd-sim: unknown option --colour", false,
         true},
        {"ended by its --timeout", {"--units", kUnits, "--port", "0", "--timeout", "1"}, false, 0,
         "rtpd-sim: --timeout of 1 s reached: stopping", false, false},
        {"ended by SIGTERM: not a word", {"--units", kUnits, "--port", "0", "--timeout", "60"}, true, 0, "", false,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // argv[0] is the simulator binary, and the case's arguments follow it.
        Child::Args args{RTPD_SIM};
        args.insert(args.end(), k.args.begin(), k.args.end());
        Child sim(args);
        // SIGTERM is sent only after "PORT " shows on standard output, so that it reaches a
        // simulator already listening rather than one still starting. The wait for that text lasts
        // at most 30 s.
        if (k.term) {
            EXPECT_TRUE(sim.waitForOut("PORT ", 30000)) << sim.err();
            sim.signal(SIGTERM);
        }
        const int status = sim.finish(60000);
        EXPECT_EQ(status, k.status) << sim.err();
        const std::string& err = sim.err();
        // With no newline, find gives npos and first is the whole of err. rest is what follows the
        // first newline, or "" when there is none. For example, "rtpd-sim: --port needs a
        // value\nusage: rtpd-sim ..." splits into the error line and a rest that starts with
        // usage.
        const std::string first = err.substr(0, err.find('\n'));
        const std::string rest = err.find('\n') == std::string::npos ? "" : err.substr(err.find('\n') + 1);
        if (k.firstErrLine.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(first, k.firstErrLine);
            // rfind(usage, 0) == 0 is a starts-with test on the remainder.
            EXPECT_EQ(rest.rfind(usage, 0) == 0, k.usageOnErr) << rest;
            if (!k.usageOnErr) {
                EXPECT_EQ(rest, "");
            }
        }
        if (k.usageOnOut) {
            EXPECT_EQ(sim.out().rfind(usage, 0), 0u) << sim.out();
        } else {
            // Outside the help cases, usage must appear nowhere on standard output, not just at
            // its start.
            EXPECT_EQ(sim.out().find(usage), std::string::npos) << sim.out();
        }
    }
}

}  // namespace
