/*
 * Checks two agent-side records against the text they render. A station record holds network and
 * station names, parameter sets for different roles and a set of channel names. Its DP and SP
 * messages are compared with exact expected strings, and its channel cursor is walked while
 * channels are being added. The agent identity record is built from a type and a version, then
 * filled with names and extra entries. Its ID message is compared field by field, with the host
 * name supplied by a stub and the start time checked against the clock and the time zone.
 */
#include "AgentInfo.h"
#include "StationDynamic_skel.h"
#include "host_name_stub.h"

#include "owned_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

class StationRecord : public testing::Test {
protected:
    StationDynamic_skel st;
    void SetUp() override
    {
        st.setNetworkCode("XX");
        st.setStationName("ST01");
    }
};

TEST_F(StationRecord, NewStationRendersHeaderOnly)
{
    EXPECT_STREQ(st.getNetworkCode(), "XX");
    EXPECT_STREQ(st.getStationName(), "ST01");
    // With no dynamic parameters the message ends after the count, here 0, and an empty field. The
    // SP message follows the same layout.
    EXPECT_EQ(take(st.getMessageDP("AG1")), "DP_MSG:AG1:XX-ST01:0:");
    EXPECT_EQ(take(st.getMessageSP("AG1")), "SP_MSG:AG1:XX-ST01:0:");
}

TEST(StationRecordNames, UnsetNamesGiveNoMessage)
{
    StationDynamic_skel st;
    EXPECT_EQ(st.getStationName(), nullptr);
    EXPECT_EQ(st.getNetworkCode(), nullptr);
    // A message needs both names. With neither, or with only the network code as below, the getter
    // returns null.
    EXPECT_EQ(st.getMessageDP("AG1"), nullptr);
    st.setNetworkCode("XX");
    EXPECT_EQ(st.getMessageDP("AG1"), nullptr);
}

TEST_F(StationRecord, SetsAreConfiguredByRole)
{
    // Dynamic: ordered and owning. Replaced texts are freed (LSan reports a
    // leak otherwise) and the marker survives.
    st.Dynamic.setParameterTypeString("Reftek GPS Mode");
    // Each call replaces the previous value, so "Auto" is dropped and then the record's own
    // unknown marker is replaced by "3D". Only the last value reaches the message.
    st.Dynamic.setParameter("Reftek GPS Mode", strdup("Auto"));
    st.Dynamic.setParameter("Reftek GPS Mode", st.Dynamic.unknown_value);
    st.Dynamic.setParameter("Reftek GPS Mode", strdup("3D"));
    st.Dynamic.setParameterInt("UsageLevel", 2);
    // The count now reads 2, one per dynamic entry. The string-typed value is quoted and the
    // integer is bare.
    EXPECT_EQ(take(st.getMessageDP("AG1")), "DP_MSG:AG1:XX-ST01:2:\"Reftek GPS Mode\"=\"3D\";UsageLevel=2;");

    // DynamicData owns its values, which never reach the station message.
    st.DynamicData.setParameter("last packet", strdup("1"));
    st.DynamicData.setParameter("last packet", strdup("2"));
    // Static borrows: a stack text must never be freed.
    char site[] = "Hill";
    st.Static.setParameter("Site", site);
    st.Static.setParameter("Site", "Ridge");
    // The message is unchanged by the DynamicData and Static entries set above.
    EXPECT_EQ(take(st.getMessageDP("AG1")), "DP_MSG:AG1:XX-ST01:2:\"Reftek GPS Mode\"=\"3D\";UsageLevel=2;");
}

TEST_F(StationRecord, ChannelWalk)
{
    st.startChannelIterator();
    // An empty channel set ends the walk at once.
    EXPECT_EQ(st.getNextChannel(), nullptr);

    const char* names[] = {"HHZ", "HHN", "HHE"};
    for (const char* n : names)
        st.addChannel(n);
    std::string again = "HHN"; // equal text at another address
    st.addChannel(again.c_str());
    // hasChannel matches by text, so the second HHN counts as present even though adding it
    // created no new entry, as the walk below shows.
    EXPECT_TRUE(st.hasChannel(again.c_str()));
    EXPECT_FALSE(st.hasChannel("BHZ"));

    // Two rounds show that startChannelIterator rewinds the cursor fully.
    for (int round = 0; round < 2; ++round) {
        st.startChannelIterator();
        std::vector<const char*> seen;
        while (const char* c = st.getNextChannel())
            seen.push_back(c);
        // Each name once, as the pointer of its first addition.
        ASSERT_EQ(seen.size(), 3u);
        // Comparing pointers shows the names are kept as given, not copied, so each text must
        // outlive the record's use of it.
        EXPECT_EQ(std::set<const char*>(seen.begin(), seen.end()),
                  std::set<const char*>(std::begin(names), std::end(names)));
        // Past the end, the cursor keeps returning null.
        EXPECT_EQ(st.getNextChannel(), nullptr);
        EXPECT_EQ(st.getNextChannel(), nullptr);
    }

    // A channel added after the walk ended does not revive the cursor; one
    // added during a walk is safe and is met before the end.
    st.addChannel("BHZ");
    EXPECT_EQ(st.getNextChannel(), nullptr);
    st.startChannelIterator();
    std::vector<std::string> extra;
    // All 100 names are built before the walk, so the vector never reallocates afterwards and each
    // c_str() pointer handed to addChannel stays valid.
    for (int i = 0; i < 100; ++i)
        extra.push_back("C" + std::to_string(i));
    int count = 0;
    while (const char* c = st.getNextChannel()) {
        if (count < 100)
            st.addChannel(extra[count].c_str());
        ++count;
        (void)c;
    }
    // Four channels existed (HHZ, HHN, HHE, BHZ), each of the first 100 steps adds one, and all
    // are visited: 4 + 100 = 104.
    EXPECT_EQ(count, 104);
}

class Identity : public testing::Test {
protected:
    // The host name stub is reset before and after each test so a changed answer cannot leak into
    // the next test. With Named, the host entry reads agenthost.
    void SetUp() override { setHostNameAnswer(HostNameAnswer::Named); }
    void TearDown() override { setHostNameAnswer(HostNameAnswer::Named); }

    static std::string systemInfo()
    {
        struct utsname u;
        EXPECT_EQ(uname(&u), 0);
        // Rebuilds the Operating System Info value from uname, in the layout the expected message
        // uses.
        return std::string(u.sysname) + " " + u.machine + " Rel " + u.release + " Ver " + u.version;
    }
};

TEST_F(Identity, MessageOfAConfiguredAgent)
{
    // The start time is taken during construction, so it must equal the ctime text of one of these
    // two seconds.
    std::time_t before = std::time(nullptr);
    AgentInfo id("loggerscout", "0.08");
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(id.getAgentName(), nullptr);
    // A fresh record has no agent name and has numeric addresses turned on.
    EXPECT_EQ(id.getUseNumericIPs(), 1);

    std::string name = "AG1";
    id.setAgentName(name.c_str());
    id.setInstallation("XX");
    id.setRegion("North");
    EXPECT_STREQ(id.getAgentName(), "AG1");
    EXPECT_NE(id.getAgentName(), name.c_str()); // its own copy
    EXPECT_STREQ(id.getInstallation(), "XX");
    EXPECT_STREQ(id.getRegion(), "North");

    std::string start = id.Info.getParameterValue("Local Start Time of Agent");
    char t1[32], t2[32];
    ASSERT_NE(ctime_r(&before, t1), nullptr);
    ASSERT_NE(ctime_r(&after, t2), nullptr);
    // Either bound may match when construction crosses a second.
    EXPECT_TRUE(start == t1 || start == t2) << start;
    // ctime text is 24 characters plus its trailing newline, and the newline stays in the stored
    // value.
    ASSERT_EQ(start.size(), 25u);
    EXPECT_EQ(start.back(), '\n');

    const std::string expected = "ID_MSG:\"AG1\":\"name\"=\"AG1\";\"version\"=\"0.08\";\"type\"=\"loggerscout\";"
                                 "\"host\"=\"agenthost\";\"installation\"=\"XX\";\"region\"=\"North\";"
                                 "\"OS ProcessID\"=\"" +
                                 std::to_string(getpid()) + "\";\"Operating System Info\"=\"" + systemInfo() +
                                 "\";\"Local Start Time of Agent\"=\"" + start + "\"";
    EXPECT_EQ(take(id.getMessage()), expected);
    // Fixed at start-up: every push carries the same text.
    EXPECT_EQ(take(id.getMessage()), expected);
    // The newline of the start time therefore sits inside the last quoted value.
    EXPECT_EQ(expected.substr(expected.size() - 2), "\n\"");
}

// The start time is local time: under a zone 13 hours east of UTC (no
// daylight saving) it reads 13 hours ahead of the UTC clock.
TEST_F(Identity, StartTimeIsLocalTime)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // POSIX TZ offsets count west of UTC, so QFT-13 means 13 hours east.
    setenv("TZ", "QFT-13", 1);
    tzset();
    std::time_t before = std::time(nullptr);
    AgentInfo id("accelscout", "1");
    std::time_t after = std::time(nullptr);
    // TZ is restored before any assertion so that a failing check cannot leave the zone changed
    // for later tests.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    auto east13 = [](std::time_t t) {
        t += 13 * 3600;
        struct tm utc;
        gmtime_r(&t, &utc);
        char buf[64];
        // Same layout as ctime: %e pads the day with a space, and the trailing newline matches the
        // stored value.
        std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &utc);
        return std::string(buf);
    };
    const std::string start = id.Info.getParameterValue("Local Start Time of Agent");
    EXPECT_TRUE(start == east13(before) || start == east13(after)) << start << " at " << east13(before);
}

TEST_F(Identity, AddedEntriesFollowAndDeclaredOnesKeepTheirPlace)
{
    AgentInfo id("ringscout", "1.0");
    id.setAgentName("AG2");
    // A null name is refused with -1. A null value is accepted and renders as Unknown, as the end
    // of the message shows.
    EXPECT_EQ(id.addInfo(nullptr, "x"), -1);
    EXPECT_EQ(id.addInfo("Ring", "WAVE_RING"), 0);
    EXPECT_EQ(id.addInfo("Module", nullptr), 0);
    EXPECT_EQ(id.addInfo("region", "South"), 0);
    id.Info.setParameterTypeInt("region");
    EXPECT_EQ(id.addInfo("region", "East"), 0); // declared String again
    // region is already a declared entry, so adding it again replaces its value in place and
    // resets its type to 3, the String type, even after setParameterTypeInt.
    EXPECT_EQ(id.Info.getParameterType("region"), 3);

    std::string msg = take(id.getMessage());
    // rfind from position 0 checks only that the message starts with this text. The installation
    // reads Unknown because none was set.
    EXPECT_EQ(msg.rfind("ID_MSG:\"AG2\":\"name\"=\"AG2\";\"version\"=\"1.0\";\"type\"=\"ringscout\";"
                        "\"host\"=\"agenthost\";\"installation\"=\"Unknown\";\"region\"=\"East\";\"OS ProcessID\"=",
                        0),
              0u)
        << msg;
    // Added entries follow the declared ones in order of addition, after the start time with its
    // newline.
    EXPECT_THAT(msg, testing::EndsWith("\n\";\"Ring\"=\"WAVE_RING\";\"Module\"=\"Unknown\""));
}

TEST_F(Identity, HostEntryWithoutAUsableName)
{
    struct {
        HostNameAnswer answer;
        std::string host;
    } cases[] = {
        {HostNameAnswer::Fails, "\"host\"=\"Unknown\";"},
        {HostNameAnswer::Empty, "\"host\"=\"Unknown\";"},
        {HostNameAnswer::FillsWholeBuffer, "\"host\"=\"" + std::string(255, 'h') + "\";"},
    };
    // A failing lookup and an empty name both give Unknown. A name that fills the stub's whole
    // buffer gives an entry of 255 characters.
    for (auto& c : cases) {
        setHostNameAnswer(c.answer);
        AgentInfo id("voidscout", "2");
        id.setAgentName("AG3");
        std::string msg = take(id.getMessage());
        EXPECT_NE(msg.find("\"type\"=\"voidscout\";" + c.host + "\"installation\"="), std::string::npos) << msg;
    }
}

TEST_F(Identity, NumericAddressFlag)
{
    AgentInfo id("accelscout", "1");
    id.setUseNumericIPs(0);
    EXPECT_EQ(id.getUseNumericIPs(), 0);
}

TEST(IdentityDeathTest, TypeAndVersionAreRequired)
{
    const char* text = "AgentInfo: Fatal Programmer Error version and name needed for constructor \n";
    // Either missing argument prints the same text on the standard error stream and ends the
    // process with status 0. Eq requires the whole output to match.
    EXPECT_EXIT(AgentInfo(nullptr, "1.0"), testing::ExitedWithCode(0), testing::Eq(text));
    EXPECT_EXIT(AgentInfo("loggerscout", nullptr), testing::ExitedWithCode(0), testing::Eq(text));
}

} // namespace
