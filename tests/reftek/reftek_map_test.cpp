// The unit map: reading the file, lookups and the ascending iteration.

#include "ReftekMap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixture maps are found under the source directory given by QF_SOURCE_DIR at build time.
std::string fixture(const char* name) { return std::string(QF_SOURCE_DIR "/tests/reftek/maps/") + name; }

// Walks the map from startLoop until getNextUnit returns 0, which marks the end, so a unit 0 can
// never be listed.
std::vector<unsigned short> units(ReftekMap& map)
{
    std::vector<unsigned short> out;
    map.startLoop();
    for (unsigned short u; (u = map.getNextUnit()) != 0;)
        out.push_back(u);
    return out;
}

std::string text(const char* t) { return t ? t : "(none)"; }

// A file holding only comments still counts as read, with no units in it.
TEST(ReftekMap, CommentsOnly)
{
    ReftekMap map(fixture("comments_only.map").c_str());
    EXPECT_TRUE(map.isInitialized());
    EXPECT_TRUE(units(map).empty());
    EXPECT_EQ(map.getSiteName(0x9A3C), nullptr);
}

// When a unit appears twice, its first line's site and network are kept and the unit is listed
// once.
TEST(ReftekMap, FirstLineOfAUnitHolds)
{
    ReftekMap map(fixture("duplicates.map").c_str());
    EXPECT_EQ(units(map), std::vector<unsigned short>{0x9A3C});
    EXPECT_EQ(text(map.getSiteName(0x9A3C)), "FIRST");
    EXPECT_EQ(text(map.getNetworkCode(0x9A3C)), "AA");
}

// Units come in ascending order, so unit 0 comes first and its 0 ends the walk before 0x9A3C,
// although both are still found by lookup.
TEST(ReftekMap, UnitZeroEndsTheIterationAtOnce)
{
    ReftekMap map(fixture("unit_zero.map").c_str());
    map.startLoop();
    EXPECT_EQ(map.getNextUnit(), 0);
    EXPECT_EQ(text(map.getSiteName(0x9A3C)), "ALPHA") << "the other units are still mapped";
    EXPECT_EQ(text(map.getSiteName(0)), "ZERO");
}

// The site is the fourth column and the network the sixth; a line with only five columns maps
// nothing, while extra columns, tabs, leading blanks and CR LF endings still map. 0x0012 sorts
// first in the ascending walk.
TEST(ReftekMap, ColumnsAndSkippedLines)
{
    ReftekMap map(fixture("columns.map").c_str());
    EXPECT_EQ(units(map), (std::vector<unsigned short>{0x0012, 0x9002, 0x9003, 0x9004, 0x9005}));
    struct Case {
        unsigned short unit;
        const char* site;
        const char* network;
    } cases[] = {
        {0x9001, "(none)", "(none)"},  // five columns
        {0x9002, "SIX", "N6"},
        {0x9003, "EIGHT", "N8"},
        {0x9004, "TABS", "NT"},
        {0x9005, "LEAD", "NL"},  // leading blanks, CR LF line end
        {0x0012, "SHORT", "NS"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(text(map.getSiteName(k.unit)), k.site) << std::hex << k.unit;
        EXPECT_EQ(text(map.getNetworkCode(k.unit)), k.network) << std::hex << k.unit;
    }
}

TEST(ReftekMap, FusedFirstColumn)
{
    ReftekMap map(fixture("fused.map").c_str());
    EXPECT_EQ(units(map), std::vector<unsigned short>{0x9A3C});
    EXPECT_EQ(text(map.getSiteName(0x9A3C)), "SITE");
    EXPECT_EQ(text(map.getNetworkCode(0x9A3C)), "NT");
}

// Site names are cut to seven characters and network codes to two.
TEST(ReftekMap, LongTextsAreCutToTheirLimits)
{
    ReftekMap map(fixture("long_texts.map").c_str());
    EXPECT_EQ(text(map.getSiteName(0xB001)), "LONGSIT");
    EXPECT_EQ(text(map.getNetworkCode(0xB001)), "AB");
    EXPECT_EQ(text(map.getSiteName(0xB002)), "SEVEN77");
}

// A line is read up to MaxLineLength characters at a time: a line of
// exactly that length is one line, its last column whole; the rest of a
// longer line is read as a further line.
TEST(ReftekMap, ALineLongerThanTheReadIsReadAsAFurtherLine)
{
    // The padding puts "NH" in the last two of the MaxLineLength characters, so the network code
    // ends exactly where one read ends.
    std::string filled = "9001 c2 c3 HEAD c5";  // the network code ends at the read's last character
    filled.resize(ReftekMap::MaxLineLength - 2, ' ');
    filled += "NH";
    // This fills a whole read with no line end, so the "9002" text joined after it is read as a
    // line of its own.
    std::string first = "9001 c2 c3 HEAD c5 NH";
    first.resize(ReftekMap::MaxLineLength, ' ');
    struct Case {
        const char* what;
        std::string file;
        std::vector<unsigned short> units;
        const char* lastSite;  // of the largest unit
    } cases[] = {
        {"exactly the read's length", filled + "\n", {0x9001}, "HEAD"},
        {"longer", first + "9002 c2 c3 TAIL c5 NT\n", {0x9001, 0x9002}, "TAIL"},
    };
    ASSERT_EQ(filled.size(), ReftekMap::MaxLineLength);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        char path[] = "/tmp/reftek_map_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const ssize_t wrote = write(fd, k.file.data(), k.file.size());
        close(fd);
        // The file is read in the constructor, so the temporary file can be removed right after.
        ReftekMap map(path);
        unlink(path);
        // Checked only after close and unlink, so a short write still leaves no file behind.
        ASSERT_EQ(wrote, static_cast<ssize_t>(k.file.size()));
        EXPECT_EQ(units(map), k.units);
        EXPECT_EQ(text(map.getNetworkCode(0x9001)), "NH");
        EXPECT_EQ(text(map.getSiteName(k.units.back())), k.lastSite);
    }
}

// A failed init returns false, leaves errno as the open left it and keeps the map uninitialised.
TEST(ReftekMap, UnreadableFileAndIterationEnd)
{
    ReftekMap empty;
    EXPECT_FALSE(empty.isInitialized());
    struct Case {
        const char* path;
        int why;
    } cases[] = {{"/nonexistent/units.map", ENOENT}, {"/tmp", EISDIR}};
    for (const Case& k : cases) {
        errno = 0;
        EXPECT_FALSE(empty.init(k.path)) << k.path;
        EXPECT_EQ(errno, k.why) << k.path;
        EXPECT_FALSE(empty.isInitialized()) << k.path;
    }
    // Without startLoop, getNextUnit returns 0 rather than a unit.
    EXPECT_EQ(empty.getNextUnit(), 0) << "before startLoop";

    ReftekMap map(fixture("duplicates.map").c_str());
    map.startLoop();
    EXPECT_EQ(map.getNextUnit(), 0x9A3C);
    EXPECT_EQ(map.getNextUnit(), 0);
    EXPECT_EQ(map.getNextUnit(), 0) << "and on every later call";
    EXPECT_EQ(map.getSiteName(0x1234), nullptr);

    // A failed re-init also drops the units read from the earlier file.
    EXPECT_FALSE(map.init("/nonexistent/units.map"));
    EXPECT_FALSE(map.isInitialized());
    EXPECT_EQ(map.getSiteName(0x9A3C), nullptr) << "no lookups until a file is read";
}

}  // namespace
