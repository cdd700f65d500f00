// Reply packets: header and body fields read from fixed offsets.

#include "ReftekPacket.h"
#include "ReftekPacketAQ.h"
#include "ReftekPacketDK.h"
#include "ReftekPacketUS.h"
#include "ReftekPacketVS.h"
#include "ReftekPacketXC.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A receive buffer as the client leaves it: the reply, then NUL bytes.
struct Reply {
    // Zero-filled so every field past what a case writes reads as NUL, as it does after a short
    // reply.
    char bytes[1024] = {};
    // Lays out the header: a lead byte at 0, the four-character unit at 2, the length text at 6,
    // type "SS" at 10, the two-character subtype at 12 and an 18-character time at 14. Bodies
    // start at 32.
    explicit Reply(const char* subtype)
    {
        put(0, "\x85");
        put(2, "9A3C0024SS");
        put(12, subtype);
        put(14, "2026:351:04:12:33 ");
    }
    // Copies the text without its terminator and returns the reply, so calls can be chained.
    Reply& put(int at, const std::string& text)
    {
        std::memcpy(bytes + at, text.data(), text.size());
        return *this;
    }
};

// The getters return allocated text that the caller frees; a null result shows as "(null)".
std::string take(char* text)
{
    std::string s = text ? text : "(null)";
    std::free(text);
    return s;
}

TEST(ReplyHeader, UnitTypeSubtypeAndTime)
{
    struct Case {
        std::string unitText;
        unsigned short unit;
    } cases[] = {
        {"9A3C", 0x9A3C}, {"00ab", 0x00AB}, {"AB-Z", 0x00AB}, {"  7F", 0x007F}, {"ZZZZ", 0}, {"    ", 0},
    };
    // The unit is read as hex from its four characters: leading blanks are skipped, both cases
    // count, a non-hex character ends the digits ("AB-Z" gives 0xAB), and no digits give 0.
    for (const Case& k : cases) {
        Reply r("US");
        r.put(2, k.unitText);
        ReftekPacket p(r.bytes);
        EXPECT_EQ(p.getUnit(), k.unit) << k.unitText;
        // Type and subtype are their two ASCII characters with the first in the high byte: "SS" is
        // 0x53 0x53, "US" is 0x55 0x53.
        EXPECT_EQ(p.getType(), 0x5353);
        EXPECT_EQ(p.getSubType(), 0x5553);
        EXPECT_EQ(take(p.getTimeString()), "2026:351:04:12:33 ");
    }
    Reply r("XC");
    // A NUL at offset 20, six characters into the time text, cuts it to "2026:3".
    r.put(20, std::string(1, '\0'));
    ReftekPacket p(r.bytes);
    EXPECT_EQ(p.getSubType(), 0x5843);
    EXPECT_EQ(take(p.getTimeString()), "2026:3") << "a NUL ends the time text";

    // Parsing no buffer leaves unit 0 and an empty but non-null time text.
    ReftekPacket none;
    none.parse(nullptr);
    EXPECT_EQ(none.getUnit(), 0);
    EXPECT_EQ(take(none.getTimeString()), "");
}

TEST(ReplyConversions, FixedWidthNumbers)
{
    struct Case {
        std::string field;
        double as4;
        int as6;
    } cases[] = {
        {"12.5  ", 12.5, 12},
        {" 3.3  ", 3.3, 3},
        {"-5.5  ", -5.5, -5},
        {"+7    ", 7.0, 7},
        {"      ", 0.0, 0},
        {"x1.0  ", 0.0, 0},
        {"12.59999", 12.5, 12},   // read only as far as the width
        {"1234567", 1234.0, 123456},
        {"1e1   ", 10.0, 1},
        {std::string("1\0" "99999", 7), 1.0, 1},  // a NUL ends the field
    };
    // _convert4 reads a double from at most four characters and _convert6 an int from at most six;
    // a sign and leading blanks are accepted, and any other leading character gives 0. With "1e1"
    // the double takes the exponent (10) and the int stops at "e" (1).
    ReftekPacket p;
    for (const Case& k : cases) {
        std::string field = k.field;
        EXPECT_DOUBLE_EQ(p._convert4(&field[0]), k.as4) << k.field;
        EXPECT_EQ(p._convert6(&field[0]), k.as6) << k.field;
    }
}

TEST(ReplyBodies, UnitStatus)
{
    Reply r("US");
    // The four values are packed from offset 32, separated only by their own blanks.
    r.put(32, "12.5 3.3-5.5  13.8");
    ReftekPacketUS us(r.bytes);
    EXPECT_DOUBLE_EQ(us.getInputVolts(), 12.5);
    EXPECT_DOUBLE_EQ(us.getBackupVolts(), 3.3);
    EXPECT_DOUBLE_EQ(us.getTemperatureCelsius(), -5.5);
    EXPECT_DOUBLE_EQ(us.getChargerVolts(), 13.8);
    EXPECT_EQ(us.getUnit(), 0x9A3C);
}

TEST(ReplyBodies, GpsClockStatus)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> fields;
        std::function<void(ReftekPacketXC&)> check;
    } cases[] = {
        {"south and west",
         {{54, "S 45:30.0000W120:15.0000"}},
         [](ReftekPacketXC& x) {
             // Latitude is the 12 characters at 54 and longitude the 12 at 66, each a hemisphere
             // letter then degrees:minutes: "S 45:30.0000" is 45 + 30/60 = 45.5, negated because
             // only an upper-case S or W makes a value negative.
             EXPECT_DOUBLE_EQ(x.getLatitude(), -45.5);
             EXPECT_DOUBLE_EQ(x.getLongitude(), -120.25);
         }},
         {"north, east and blank hemispheres are positive",
         {{54, "N 45:30.0000E120:15.0000"}},
         [](ReftekPacketXC& x) {
             EXPECT_DOUBLE_EQ(x.getLatitude(), 45.5);
             EXPECT_DOUBLE_EQ(x.getLongitude(), 120.25);
         }},
        {"blank hemispheres",
         {{54, "  07:06.0000 007:03.0000"}},
         [](ReftekPacketXC& x) {
             // "07:06" is 7 + 6/60 = 7.1 and "007:03" is 7 + 3/60 = 7.05.
             EXPECT_DOUBLE_EQ(x.getLatitude(), 7.1);
             EXPECT_DOUBLE_EQ(x.getLongitude(), 7.05);
         }},
        {"lower-case s and w do not count",
         {{54, "s 01:00.0000w001:00.0000"}},
         [](ReftekPacketXC& x) {
             EXPECT_DOUBLE_EQ(x.getLatitude(), 1.0);
             EXPECT_DOUBLE_EQ(x.getLongitude(), 1.0);
         }},
        {"elevation reads four characters",
         {{78, "123456"}},
         [](ReftekPacketXC& x) { EXPECT_EQ(x.getElevation(), 1234); }},
        {"negative elevation",
         {{78, " -12  "}},
         [](ReftekPacketXC& x) { EXPECT_EQ(x.getElevation(), -12); }},
        {"characters as received, blank mode is D",
         {{51, "L 7"}, {84, "Y "}},
         [](ReftekPacketXC& x) {
             // The lock status is the character at 51, the satellite count the two characters at
             // 52, GPS on the character at 84 and the mode the one at 85, which reads as 'D' when
             // blank.
             EXPECT_EQ(x.getGPSLockStatus(), 'L');
             EXPECT_EQ(x.getSatelliteVehicleCount(), 7);
             EXPECT_EQ(x.getGPSOn(), 'Y');
             EXPECT_EQ(x.getGPSMode(), 'D');
         }},
        {"mode kept when not blank",
         {{51, "011"}, {84, "NA"}},
         [](ReftekPacketXC& x) {
             EXPECT_EQ(x.getGPSLockStatus(), '0');
             EXPECT_EQ(x.getSatelliteVehicleCount(), 11);
             EXPECT_EQ(x.getGPSMode(), 'A');
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Reply r("XC");
        for (const auto& f : k.fields)
            r.put(f.first, f.second);
        // Each case starts from a fresh reply, so any field it does not write reads as NUL.
        ReftekPacketXC x(r.bytes);
        k.check(x);
    }
}

// The 8-character last-lock field at 32: days, hours and minutes are its
// first three runs of digits.
TEST(ReplyBodies, LastLockField)
{
    const int d = 86400, h = 3600, m = 60;
    struct Case {
        std::string field;  // from offset 32; what follows it is in "after"
        std::string after;  // from offset 40
        int seconds;
    } cases[] = {
        {"03:04:05", "", 3 * d + 4 * h + 5 * m},
        {"03 4 5  ", "", 3 * d + 4 * h + 5 * m},  // days in two places, hours and minutes in one
        {"31:23:59", "", 31 * d + 23 * h + 59 * m},
        {"3-4-5   ", "", 3 * d + 4 * h + 5 * m},
        {"        ", "", 0},
        {"7       ", "", 7 * d},                     // fewer than three runs
        {"01:02   ", "", 1 * d + 2 * h},
        {"123:4:56", "", 123 * d + 4 * h + 56 * m},  // a longer run
        {"1:2:3456", "", 1 * d + 2 * h + 3456 * m},
        {"00:00:12", "99", 12 * m},                  // to the field's end, no NUL: not past it
        {"1:2:3:45", "", 1 * d + 2 * h + 3 * m},     // a fourth run is not read
        {std::string("01:\0" "9:99", 8), "", 1 * d},  // a NUL ends the field
        {"12345678", "", INT_MAX},                   // held at the int's end
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        Reply r("XC");
        r.put(32, k.field).put(40, k.after);
        ReftekPacketXC x(r.bytes);
        // "12345678" is one run of 12345678 days, whose seconds would pass INT_MAX, so the result
        // is held there. "00:00:12" followed by "99" gives 12 minutes, because the minutes run
        // stops at the field's eighth character.
        EXPECT_EQ(x.getSecsSinceLastLockTime(), k.seconds);
    }
    ReftekPacketXC none;
    none.parse(nullptr);
    // Without a buffer the last lock reads as 0 seconds.
    EXPECT_EQ(none.getSecsSinceLastLockTime(), 0);
}

TEST(ReplyBodies, AcquisitionStatus)
{
    struct Case {
        char active;
        int expected;
    } cases[] = {{'Y', 1}, {'y', 0}, {'N', 0}, {' ', 0}};
    // Only an upper-case 'Y' at offset 33 counts as active.
    for (const Case& k : cases) {
        Reply r("AQ");
        // From 42 come three six-character counts: total "  4096", used "-00012" read as -12, and
        // six blanks read as 0.
        r.put(33, std::string(1, k.active)).put(42, "  4096-00012      ");
        ReftekPacketAQ aq(r.bytes);
        EXPECT_EQ(aq.getAcquisitionActive(), k.expected) << k.active;
        EXPECT_EQ(aq.getRamTotalKilobytes(), 4096);
        EXPECT_EQ(aq.getRamUsedKilobytes(), -12);
        EXPECT_EQ(aq.getRamAvailKilobytes(), 0);
    }
}

TEST(ReplyBodies, VersionStatus)
{
    struct Case {
        std::string field;
        std::string expected;
    } cases[] = {
        {"2.9.1-abcdefghijkXYZ", "2.9.1-abcdefghij"},
        {"2.9.1           ", "2.9.1           "},
        {std::string("2.9\0.1", 6), "2.9"},
    };
    for (const Case& k : cases) {
        Reply r("VS");
        r.put(32, k.field);
        ReftekPacketVS vs(r.bytes);
        // The version is the 16 characters at 32, cut there or at an earlier NUL, and comes back
        // as allocated text.
        EXPECT_EQ(take(vs.getCPUVersion()), k.expected);
    }
}

TEST(ReplyBodies, DiskStatus)
{
    struct Case {
        std::string flags;
        int currentDisk, wrap;
    } cases[] = {{"1Y", 1, 1}, {"2y", 2, 0}, {" N", 2, 0}, {"0Y", 2, 1}};
    for (const Case& k : cases) {
        Reply r("DK");
        // Six six-character counts fill offsets 32 to 67; the current disk is the character at 68
        // and wrap the one at 69.
        r.put(32, "  2048   512  1536  1024     0  1024").put(68, k.flags);
        ReftekPacketDK dk(r.bytes);
        EXPECT_EQ(dk.getDisk1TotalMegs(), 2048);
        EXPECT_EQ(dk.getDisk1UsedMegs(), 512);
        EXPECT_EQ(dk.getDisk1AvailMegs(), 1536);
        EXPECT_EQ(dk.getDisk2TotalMegs(), 1024);
        EXPECT_EQ(dk.getDisk2UsedMegs(), 0);
        EXPECT_EQ(dk.getDisk2AvailMegs(), 1024);
        // Only '1' selects disk 1, and '2', '0' and a blank all give 2; wrap needs an upper-case
        // 'Y'.
        EXPECT_EQ(dk.getCurrentDisk(), k.currentDisk) << k.flags;
        EXPECT_EQ(dk.getWrapEnabled(), k.wrap) << k.flags;
    }
}

TEST(ReplyBodies, AShortReplyReadsAsEmptyFields)
{
    // Every body field then reads from NUL bytes: numbers are 0, the mode is '\0' because the
    // blank-to-'D' rule does not cover NUL, the version is empty, and the disk is 2 with no wrap.
    Reply r("XC");  // the header only; the rest of the buffer is NUL
    ReftekPacketXC x(r.bytes);
    EXPECT_DOUBLE_EQ(x.getLatitude(), 0.0);
    EXPECT_EQ(x.getElevation(), 0);
    EXPECT_EQ(x.getGPSMode(), '\0');
    ReftekPacketUS us(r.bytes);
    EXPECT_DOUBLE_EQ(us.getChargerVolts(), 0.0);
    ReftekPacketVS vs(r.bytes);
    EXPECT_EQ(take(vs.getCPUVersion()), "");
    ReftekPacketDK dk(r.bytes);
    EXPECT_EQ(dk.getCurrentDisk(), 2);
    EXPECT_EQ(dk.getWrapEnabled(), 0);
}

}  // namespace
