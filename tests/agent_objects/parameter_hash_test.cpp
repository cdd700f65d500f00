/*
 * Pins ParameterHash, a keyed set of texts with a type per key (0 integer, 1 double, 2 boolean, 3
 * string, 4 not set) that renders its entries into push messages. The station form is
 * "NAME:agent:net-sta:count:entries" and the identity form is "NAME:\"agent\":entries". An ordered
 * set (DynamicSet, or any set after an identity build) quotes keys with blanks and shows the
 * unknown_value marker as ? or "Unknown"; an unordered set writes keys bare and the marker as
 * plain text. DynamicSet frees values it replaces but never the marker, while a plain set only
 * borrows them. Typed setters and getters refuse a key of another type with a line on stderr and
 * leave the entry as it was.
 */
#include "ParameterHash.h"

#include "owned_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A station's pushed set as its owner configures it.
struct DynamicSet : ParameterHash {
    // With both flags set the set renders in the ordered form and owns the values handed to it, as
    // the ownership tests below check.
    DynamicSet() : ParameterHash("DP_MSG")
    {
        setOrder(true);
        setIsDynamic(true);
    }
};

// Mixes typed stores, a declared double holding the marker and a declared string holding a
// strdup'd text, so one message shows each rendering; the dynamic set takes ownership of the
// strdup'd text.
void fillExample(ParameterHash& p)
{
    p.setParameterInt("Reftek Unavailable", 0);
    p.setParameterDouble("Reftek Input Volts", 12.6);
    p.setParameterTypeDouble("Reftek GPS Latitude");
    p.setParameter("Reftek GPS Latitude", p.unknown_value);
    p.setParameterTypeString("Reftek GPS Mode");
    p.setParameter("Reftek GPS Mode", strdup("Auto"));
    p.setParameterInt("UsageLevel", 2);
}

TEST(ParameterHashMessage, StationExample)
{
    DynamicSet p;
    // An empty set still gives the whole header with count 0 and nothing after it.
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), "DP_MSG:AG1:XX-ST01:0:");
    fillExample(p);
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")),
              "DP_MSG:AG1:XX-ST01:5:\"Reftek Unavailable\"=0;\"Reftek Input Volts\"=12.600000;"
              "\"Reftek GPS Latitude\"=?;\"Reftek GPS Mode\"=\"Auto\";UsageLevel=2;");
    // Replacing the string with the marker frees "Auto"; the string then renders as "Unknown"
    // while the double marker stays ?.
    p.setParameter("Reftek GPS Mode", p.unknown_value);
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")),
              "DP_MSG:AG1:XX-ST01:5:\"Reftek Unavailable\"=0;\"Reftek Input Volts\"=12.600000;"
              "\"Reftek GPS Latitude\"=?;\"Reftek GPS Mode\"=\"Unknown\";UsageLevel=2;");
    // The two-argument form takes the station text as it is.
    EXPECT_EQ(take(p.buildPushString("XX-ST01", "AG1")).substr(0, 22), "DP_MSG:AG1:XX-ST01:5:\"");
}

TEST(ParameterHashMessage, IdentityExample)
{
    // The one-argument build gives the identity form: the agent quoted, no station or count, every
    // key quoted.
    ParameterHash p("ID_MSG");
    EXPECT_EQ(take(p.buildPushString("AG1")), "ID_MSG:\"AG1\":");
    p.setParameterTypeString("name");
    p.setParameterTypeString("version");
    p.setParameter("name", "AG1");
    p.setParameter("version", p.unknown_value);
    EXPECT_EQ(take(p.buildPushString("AG1")), "ID_MSG:\"AG1\":\"name\"=\"AG1\";\"version\"=\"Unknown\";");
}

TEST(ParameterHashMessage, RenderingTable)
{
    struct Case {
        const char* what;
        std::function<void(ParameterHash&)> fill;
        bool identity;
        const char* expected;
    };
    // Rows pin rendering: in station form keys with a blank or tab are quoted and one-word keys
    // bare, while the identity form quotes every key; doubles get six decimals; booleans and
    // strings are quoted with no escaping of quotes, semicolons, colons or newlines; untyped
    // values are bare. The marker shows as ? for integer, double, boolean and untyped keys and as
    // "Unknown" for strings, while a strdup'd "Unknown" is just text.
    const std::vector<Case> cases = {
        {"tab in key quotes it", [](ParameterHash& p) { p.setParameterInt("a\tb", 1); }, false,
         "DP_MSG:AG1:XX-ST01:1:\"a\tb\"=1;"},
        {"one word bare in station form", [](ParameterHash& p) { p.setParameterInt("Gaps", 3); }, false,
         "DP_MSG:AG1:XX-ST01:1:Gaps=3;"},
        {"one word quoted in identity form", [](ParameterHash& p) { p.setParameterInt("Gaps", 3); }, true,
         "DP_MSG:\"AG1\":\"Gaps\"=3;"},
        {"marker per type",
         [](ParameterHash& p) {
             const char* keys[] = {"i", "d", "b", "s"};
             for (int t = 0; t < 4; ++t) {
                 // setParameterType takes the numeric type, 0 to 3 for integer, double, boolean
                 // and string.
                 p.setParameterType(keys[t], t);
                 p.setParameter(keys[t], p.unknown_value);
             }
         },
         false, "DP_MSG:AG1:XX-ST01:4:i=?;d=?;b=?;s=\"Unknown\";"},
        {"text Unknown that is not the marker",
         [](ParameterHash& p) {
             p.setParameterTypeInt("i");
             p.setParameter("i", strdup("Unknown"));
             p.setParameterTypeBoolean("b");
             p.setParameter("b", strdup("Unknown"));
             p.setParameterTypeString("s");
             p.setParameter("s", strdup("Unknown"));
         },
         false, "DP_MSG:AG1:XX-ST01:3:i=Unknown;b=\"Unknown\";s=\"Unknown\";"},
        {"values per type",
         [](ParameterHash& p) {
             p.setParameterInt("i", -7);
             p.setParameterDouble("d", -0.5);
             p.setParameterBoolean("b", false);
             p.setParameterTypeString("s");
             p.setParameter("s", strdup("a \"q\";b=c:\n"));
         },
         false, "DP_MSG:AG1:XX-ST01:4:i=-7;d=-0.500000;b=\"false\";s=\"a \"q\";b=c:\n\";"},
        {"untyped key renders bare",
         [](ParameterHash& p) { p.setParameter("Free Text", strdup("x y")); }, false,
         "DP_MSG:AG1:XX-ST01:1:\"Free Text\"=x y;"},
        {"untyped marker renders as ?", [](ParameterHash& p) { p.setParameter("u", p.unknown_value); }, false,
         "DP_MSG:AG1:XX-ST01:1:u=?;"},
        {"replace keeps first place",
         [](ParameterHash& p) {
             p.setParameterInt("first", 1);
             p.setParameterInt("second", 2);
             // The replacing key is a different buffer with the same text, so look-up goes by
             // content and the entry keeps its first place.
             std::string again = "first";
             p.setParameterInt(again.c_str(), 10);
         },
         false, "DP_MSG:AG1:XX-ST01:2:first=10;second=2;"},
        {"type declared without value stays out",
         [](ParameterHash& p) {
             // A key with a declared type but no value is left out of both the entries and the
             // count.
             p.setParameterTypeDouble("declared");
             p.setParameterInt("n", 1);
         },
         false, "DP_MSG:AG1:XX-ST01:1:n=1;"},
        {"count includes markers",
         [](ParameterHash& p) {
             for (const char* k : {"a", "b", "c", "d", "e"})
                 p.setParameter(k, p.unknown_value);
         },
         false, "DP_MSG:AG1:XX-ST01:5:a=?;b=?;c=?;d=?;e=?;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DynamicSet p;
        c.fill(p);
        // A null station with the two-argument build selects the identity form.
        std::string got = c.identity ? take(p.buildPushString(nullptr, "AG1"))
                                     : take(p.buildPushString("XX", "ST01", "AG1"));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ParameterHashMessage, UnorderedSetRendersBareKeysInFirstValueOrderAndMarkerAsText)
{
    // A plain SP_MSG set is unordered: "Site Name" stays bare, the marker is written as the text
    // Unknown, bare for a double and quoted for a string, and entries keep the order in which they
    // first got a value.
    ParameterHash p("SP_MSG");
    p.setParameterTypeString("Site Name");
    p.setParameter("Site Name", "Hill");
    p.setParameterTypeDouble("Lat");
    p.setParameter("Lat", p.unknown_value);
    p.setParameterTypeString("Owner");
    p.setParameter("Owner", p.unknown_value);
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")),
              "SP_MSG:AG1:XX-ST01:3:Site Name=\"Hill\";Lat=Unknown;Owner=\"Unknown\";");
}

TEST(ParameterHashMessage, IdentityBuildMarksTheSetOrdered)
{
    ParameterHash p("ID_MSG");
    p.setParameter("k", p.unknown_value);
    // An identity build marks the set ordered for good: the station build before it shows
    // k=Unknown, the one after it k=?.
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), "ID_MSG:AG1:XX-ST01:1:k=Unknown;");
    EXPECT_EQ(take(p.buildPushString("AG1")), "ID_MSG:\"AG1\":\"k\"=?;");
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), "ID_MSG:AG1:XX-ST01:1:k=?;");
}

TEST(ParameterHashMessage, MessageBeyondOneBlockIsBuiltWhole)
{
    // 400 channels of long keys: far beyond 8191 characters, nothing may be cut.
    DynamicSet p;
    // 400 keys of about 30 characters with their values make a message far past 8191 characters;
    // the expected text is built the same way and compared whole.
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i)
        keys.push_back("Secs of Latency for Chan C" + std::to_string(i));
    std::string expected = "DP_MSG:AG1:XX-ST01:400:";
    for (int i = 0; i < 400; ++i) {
        p.setParameterInt(keys[i].c_str(), i);
        expected += "\"" + keys[i] + "\"=" + std::to_string(i) + ";";
    }
    ASSERT_GT(expected.size(), 8191u);
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), expected);

    // Long station key and long agent name are kept whole too.
    std::string net(60, 'N'), sta(70, 'S'), agent(9000, 'A');
    // A 9000-character agent name alone passes 8191, so the header must not be cut either.
    ParameterHash q("DP_MSG");
    EXPECT_EQ(take(q.buildPushString(net.c_str(), sta.c_str(), agent.c_str())),
              "DP_MSG:" + agent + ":" + net + "-" + sta + ":0:");
}

TEST(ParameterHashMessage, MissingStationNamesGiveNoMessage)
{
    ParameterHash p("DP_MSG");
    // A null network or station gives a null result rather than a partial message.
    EXPECT_EQ(p.buildPushString(nullptr, "ST01", "AG1"), nullptr);
    EXPECT_EQ(p.buildPushString("XX", nullptr, "AG1"), nullptr);
}

TEST(ParameterHashMessageDeathTest, NullValueEndsTheProgramWithStatusOne)
{
    auto build = [] {
        // The error line goes to stdout while the death-test matcher reads stderr, so inside the
        // child stdout is pointed at stderr.
        dup2(STDERR_FILENO, STDOUT_FILENO); // the line goes to stdout; let the matcher see it
        DynamicSet p;
        p.setParameterInt("ok", 1);
        // The cast selects the text overload so that a null text is stored for the key.
        p.setParameter("Reftek GPS Mode", static_cast<const char*>(nullptr));
        std::free(p.buildPushString("XX", "ST01", "AG1"));
    };
    EXPECT_EXIT(build(), testing::ExitedWithCode(1),
                testing::Eq("Programming error, NULL value set for key Reftek GPS Mode\n"));
}

class ParameterHashTypes : public testing::Test {
protected:
    DynamicSet p;
    std::string err;
    // capture and collect bracket the calls whose refusal lines on stderr are compared.
    void capture() { testing::internal::CaptureStderr(); }
    void collect() { err = testing::internal::GetCapturedStderr(); }
};

TEST_F(ParameterHashTypes, NumberFormats)
{
    // Doubles are written with six decimals, so 1e-7 shows as 0.000000; the 1e55, 1e56 and 1e57
    // rows give 63, 64 and 65 characters and show none is cut.
    struct {
        double in;
        const char* text;
    } doubles[] = {
        {12.6, "12.600000"},
        {-0.5, "-0.500000"},
        {0.0, "0.000000"},
        {1e-7, "0.000000"},
        // 63, 64 and 65 characters: either side of the setter's 64-byte text.
        {1e55, "10000000000000000102350670204085511496304388135324745728.000000"},
        {1e56, "100000000000000009190283508143378238084034459715684532224.000000"},
        {-1e55, "-10000000000000000102350670204085511496304388135324745728.000000"},
        {1e57, "1000000000000000048346692115553659057528394845890514255872.000000"},
    };
    for (auto& d : doubles) {
        p.setParameterDouble("d", d.in);
        EXPECT_STREQ(p.getParameterValue("d"), d.text);
        EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), std::string("DP_MSG:AG1:XX-ST01:1:d=") + d.text + ";");
    }
    // Far beyond 99 characters: stored whole.
    p.setParameterDouble("d", 1e300);
    // 1e300 prints as 301 digits plus ".000000", 308 characters in all, and reads back as exactly
    // 1e300.
    std::string big = p.getParameterValue("d");
    EXPECT_EQ(big.size(), 308u);
    EXPECT_EQ(big.substr(0, 2), "10");
    EXPECT_EQ(big.substr(big.size() - 7), ".000000");
    EXPECT_EQ(p.getParameterDouble("d"), 1e300);

    p.setParameterInt("i", -2147483647 - 1);
    EXPECT_STREQ(p.getParameterValue("i"), "-2147483648");
    p.setParameterBoolean("b", true);
    EXPECT_STREQ(p.getParameterValue("b"), "true");
    // The untyped int and double overloads of setParameter give the key type 0 and 1 from the
    // value passed.
    p.setParameter("x", 5);
    p.setParameter("y", 2.25);
    EXPECT_EQ(p.getParameterType("x"), 0);
    EXPECT_EQ(p.getParameterType("y"), 1);
    EXPECT_STREQ(p.getParameterValue("y"), "2.250000");
}

TEST_F(ParameterHashTypes, TypedStoreOnOtherTypeIsRefused)
{
    p.setParameterDouble("Volts", 1.5);
    p.setParameterInt("Count", 4);
    p.setParameterTypeString("Mode");
    capture();
    // Each refused store prints one line and changes nothing: Volts stays 1.500000 as a double,
    // Count stays 4, and Mode, declared a string, still has no value. The expected lines are
    // matched byte for byte, spacing included.
    p.setParameterInt("Volts", 3);
    p.setParameterDouble("Count", 2.0);
    p.setParameterBoolean("Mode", true);
    collect();
    EXPECT_EQ(err, "ParameterHash::setParameterInt(): PROGRAMMER ERROR, type for key Voltsis not set to an Int!\n"
                   "ParameterHash::setParameterDouble(): PROGRAMMER ERROR, type for key Countis not set to an Double!\n"
                   "ParameterHash::setParameterBoolean(): PROGRAMMER ERROR, type for key Modeis not set to an Boolean!\n");
    EXPECT_STREQ(p.getParameterValue("Volts"), "1.500000");
    EXPECT_STREQ(p.getParameterValue("Count"), "4");
    EXPECT_FALSE(p.parameterExists("Mode"));
    EXPECT_EQ(p.getParameterType("Volts"), 1);
    EXPECT_EQ(p.getParameterType("Mode"), 3);
}

TEST_F(ParameterHashTypes, TypedReadOnOtherTypeIsRefused)
{
    p.setParameterInt("Count", 4);
    p.setParameterTypeString("Mode");
    capture();
    // A refused typed read returns 0, 0.0 or false and prints two lines, the second naming the
    // type held; a key never seen counts as Type Not Set.
    EXPECT_EQ(p.getParameterInt("never seen"), 0);
    EXPECT_EQ(p.getParameterDouble("Count"), 0.0);
    EXPECT_FALSE(p.getParameterBoolean("Mode"));
    collect();
    EXPECT_EQ(err, "ParameterHash::getParameterInt(): PROGRAMMER ERROR, type for key never seenis not set to an Int!\n"
                   "ParameterHash::getParameterInt(): type was set to an Type Not Set\n"
                   "ParameterHash::getParameterDouble(): PROGRAMMER ERROR, type for key Countis not set to an Double!\n"
                   "ParameterHash::getParameterDouble(): type was set to an Integer\n"
                   "ParameterHash::getParameterBoolean(): PROGRAMMER ERROR, type for key Modeis not set to an Boolean!\n"
                   "ParameterHash::getParameterBoolean(): type was set to an String\n");
}

TEST_F(ParameterHashTypes, ReadsParseTheLeadingNumber)
{
    struct {
        const char* text;
        int asInt;
        double asDouble;
        bool asBool;
    } reads[] = {
        {"42", 42, 42.0, false},        {"  -17abc", -17, -17.0, false}, {"3.75", 3, 3.75, false},
        {"", 0, 0.0, false},            {"TRUE", 0, 0.0, true},          {"true ", 0, 0.0, false},
        {"99999999999", 2147483647, 99999999999.0, false},
    };
    // Reads take the leading number: "  -17abc" gives -17, "3.75" gives 3 as an integer, and
    // "99999999999" stops at 2147483647 as an integer but stays whole as a double. Only "TRUE"
    // reads as true here; "true " with a trailing blank and numeric texts read as false.
    p.setParameterTypeInt("i");
    p.setParameterTypeDouble("d");
    p.setParameterTypeBoolean("b");
    for (auto& r : reads) {
        SCOPED_TRACE(r.text);
        p.setParameter("i", strdup(r.text));
        p.setParameter("d", strdup(r.text));
        p.setParameter("b", strdup(r.text));
        EXPECT_EQ(p.getParameterInt("i"), r.asInt);
        EXPECT_EQ(p.getParameterDouble("d"), r.asDouble);
        EXPECT_EQ(p.getParameterBoolean("b"), r.asBool);
    }
    // The marker reads as nothing, whatever its text.
    for (const char* k : {"i", "d", "b"})
        p.setParameter(k, p.unknown_value);
    EXPECT_EQ(p.getParameterInt("i"), 0);
    EXPECT_EQ(p.getParameterDouble("d"), 0.0);
    EXPECT_FALSE(p.getParameterBoolean("b"));
    // Declared but without value.
    p.setParameterTypeInt("empty");
    EXPECT_EQ(p.getParameterInt("empty"), 0);
}

TEST_F(ParameterHashTypes, TypeTableAndQueries)
{
    // A key never typed reports 4, and an out-of-range type such as 9 is also named Type Not Set.
    EXPECT_EQ(p.getParameterType("k"), 4);
    EXPECT_STREQ(p.getParameterTypeString("k"), "Type Not Set");
    const char* names[] = {"Integer", "Double", "Boolean", "String"};
    for (int t = 0; t < 4; ++t) {
        p.setParameterType("k", t);
        EXPECT_STREQ(p.getParameterTypeString("k"), names[t]);
    }
    p.setParameterType("k", 9);
    EXPECT_STREQ(p.getParameterTypeString("k"), "Type Not Set");

    EXPECT_FALSE(p.parameterExists("v"));
    // A missing key counts as unknown though it does not exist, and its value is null.
    EXPECT_TRUE(p.isParameterUnknown("v"));
    EXPECT_EQ(p.getParameterValue("v"), nullptr);
    p.setParameter("v", p.unknown_value);
    EXPECT_TRUE(p.parameterExists("v"));
    EXPECT_TRUE(p.isParameterUnknown("v"));
    // A separate text reading "Unknown" is not the marker, so the marker is told apart by its
    // address, not its text.
    p.setParameter("v", strdup("Unknown"));
    EXPECT_FALSE(p.isParameterUnknown("v"));
}

TEST_F(ParameterHashTypes, RenderingGivesAnUntypedKeyIntegerType)
{
    p.setParameter("Free", strdup("1"));
    // Building a message gives an untyped key type 0 for good, so the later double store is
    // refused and the integer read of "1" still works.
    EXPECT_EQ(p.getParameterType("Free"), 4);
    std::free(p.buildPushString("XX", "ST01", "AG1"));
    EXPECT_EQ(p.getParameterType("Free"), 0);
    capture();
    p.setParameterDouble("Free", 2.0);
    collect();
    EXPECT_EQ(err, "ParameterHash::setParameterDouble(): PROGRAMMER ERROR, type for key Freeis not set to an Double!\n");
    EXPECT_EQ(p.getParameterInt("Free"), 1);
}

// Under ASan/LSan these fail loudly if a set frees what it does not own,
// keeps what it should free, or holds a pointer it was only shown.
TEST(ParameterHashOwnership, DynamicSetFreesReplacedValuesButNeverTheMarker)
{
    // In a dynamic set each replace frees the old value unless it is the marker or the very
    // pointer being stored again; LSan catches a missed free, ASan a double free or a read of
    // freed text.
    DynamicSet p;
    p.setParameter("k", strdup("one"));
    p.setParameter("k", strdup("two")); // "one" must be freed: a leak otherwise
    p.setParameter("k", p.unknown_value);  // "two" freed
    p.setParameter("k", strdup("three")); // the marker must survive this
    p.setParameter("k", p.unknown_value);
    EXPECT_STREQ(p.unknown_value, "Unknown");
    char* same = strdup("same");
    p.setParameter("k", same);
    p.setParameter("k", same); // storing the held text again must not free it
    EXPECT_STREQ(p.getParameterValue("k"), "same");
    // Each of the 100 integer stores replaces a text the set made itself, which has to be freed
    // every time.
    p.setParameterTypeInt("n");
    for (int i = 0; i < 100; ++i)
        p.setParameterInt("n", i);
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")), "DP_MSG:AG1:XX-ST01:2:k=same;n=99;");
    // The destructor frees "same" and the last number.
}

TEST(ParameterHashOwnership, PlainSetBorrowsItsValues)
{
    // Values on the stack and in static storage: freeing any of them would crash.
    char first[] = "first";
    char second[] = "second";
    ParameterHash p("SP_MSG");
    p.setParameter("k", first);
    p.setParameter("k", second);
    p.setParameter("k", "literal");
    EXPECT_STREQ(p.getParameterValue("k"), "literal");
    EXPECT_STREQ(first, "first");
}

TEST(ParameterHashOwnership, KeysAreComparedByContentAndKeptFromFirstInsertion)
{
    // The key text is copied on first insertion: a probe with equal text replaces and reads the
    // same entry, and after the probe is released the message still shows the key.
    DynamicSet p;
    static const char key[] = "Secs of Latency for Chan HHZ";
    p.setParameterInt(key, 1);
    {
        // A look-up text may be released right after the call.
        std::unique_ptr<char[]> probe(new char[sizeof key]);
        std::memcpy(probe.get(), key, sizeof key);
        p.setParameterInt(probe.get(), 2);
        EXPECT_EQ(p.getParameterInt(probe.get()), 2);
        EXPECT_TRUE(p.parameterExists(probe.get()));
    }
    EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")),
              "DP_MSG:AG1:XX-ST01:1:\"Secs of Latency for Chan HHZ\"=2;");
}

// A typed store that gives an untyped value its first type: the text that
// named the key only replaced a value, so the caller may reuse or free it.
TEST(ParameterHashOwnership, FirstTypeOfAPresentValueKeepsNoCallerKey)
{
    // For each typed store the type goes from 4 to the store's own, the value is replaced and the
    // key stays the first "Free"; the probe is overwritten with "Gone" and freed so any kept
    // pointer would show in the message.
    struct Case {
        int type;
        std::function<void(ParameterHash&, const char*)> store;
        const char* value;
    } cases[] = {
        {ParameterHash::TypeInt, [](ParameterHash& p, const char* k) { p.setParameterInt(k, 7); }, "7"},
        {ParameterHash::TypeDouble, [](ParameterHash& p, const char* k) { p.setParameterDouble(k, 0.5); },
         "0.500000"},
        {ParameterHash::TypeBoolean, [](ParameterHash& p, const char* k) { p.setParameterBoolean(k, true); },
         "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DynamicSet p;
        p.setParameter("Free", strdup("1"));
        char* probe = strdup("Free");
        c.store(p, probe);
        std::memcpy(probe, "Gone", 4);
        std::free(probe);
        EXPECT_EQ(p.getParameterType("Free"), c.type);
        EXPECT_STREQ(p.getParameterValue("Free"), c.value);
        // In messages booleans are quoted while integers and doubles stay bare.
        EXPECT_EQ(take(p.buildPushString("XX", "ST01", "AG1")),
                  std::string("DP_MSG:AG1:XX-ST01:1:Free=") +
                      (c.type == ParameterHash::TypeBoolean ? "\"true\"" : c.value) + ";");
    }
}

} // namespace
