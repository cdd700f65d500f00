// Command packets and their CRC, byte for byte as the server receives them.

#include "Reftek.h"
#include "fake_rtpd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// CRC-16/MODBUS: "123456789" gives the standard check value 0x4B37, and zero bytes leave the
// starting value 0xFFFF untouched.
TEST(CommandCrc, Modbus)
{
    const unsigned char check[] = "123456789";
    EXPECT_EQ(Cmd_130_crc(check, 9), 0x4B37);
    EXPECT_EQ(Cmd_130_crc(check, 0), 0xFFFF);
    const unsigned char one[] = {0x01};
    EXPECT_EQ(Cmd_130_crc(one, 1), 0x807E);
}

// Builds the bytes expected after the 4-byte head: a two-byte prefix, the unit and a decimal
// length as text, the command text, its four-character CRC and CR LF. For "SSUS" the length "0010"
// counts 4 text + 4 CRC + 2 line end; for 240 characters it is "0246".
std::string packet(const std::string& unitAndLength, const std::string& text, const std::string& crc)
{
    return std::string("\x84\x00", 2) + unitAndLength + text + crc + "\r\n";
}

TEST(CommandPacket, SentByteForByteOrRefusedWithItsMessage)
{
    const std::string long240(240, 'C');
    struct Case {
        unsigned short unit;
        std::string text;
        std::string bytes;  // empty when refused
        std::string message;
    } cases[] = {
        {0x0000, "SSUS", packet("00000010", "SSUS", "B666"), ""},
        {0x9000, "SSXC", packet("90000010", "SSXC", "F67F"), ""},
        {0xFFFF, "SSDK", packet("FFFF0010", "SSDK", "843B"), ""},
        {0x9A3C, "SSAQ", packet("9A3C0010", "SSAQ", "6BDB"), ""},
        {0x9000, long240, packet("90000246", long240, "34F1"), ""},
        {0x8FFF, "SSUS", "", "command discarded: invalid UID (8FFF)!\n"},
        {0x0001, "SSUS", "", "command discarded: invalid UID (0001)!\n"},
        {0x9000, long240 + "C", "", "command discarded: too long!\n"},
        {0x9000, "", "", "command discarded: zero length!\n"},
    };
    FakeRtpd server;
    rtp_attr a = RTP_DEFAULT_ATTR;
    a.at_timeo = 1;
    RTP* rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
    server.waitClient();
    ASSERT_NE(rtp, nullptr);
    // The cases cover the unit limits (0x0000, 0x9000 and 0xFFFF sent; 0x0001 and 0x8FFF refused)
    // and the text limits (240 characters sent; 241 and empty refused). A refused command only
    // writes its message to stderr.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 8) + " to unit " + std::to_string(k.unit));
        testing::internal::CaptureStderr();
        Cmd_130(rtp, k.unit, k.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
        std::uint16_t type = 0;
        std::string payload;
        // Nothing sent shows as a quiet 200 ms; something sent may take its time.
        bool sent = server.read(&type, &payload, k.bytes.empty() ? 200 : 10000);
        ASSERT_EQ(sent, !k.bytes.empty());
        if (!sent)
            continue;
        EXPECT_EQ(type, RTP_MSG_CMD);
        // The server sees the unit and the whole packet's size as big-endian 16-bit values; for
        // "SSUS" that is 2+8+4+4+2 = 20 bytes, the text length plus 16.
        std::string head{static_cast<char>(k.unit >> 8), static_cast<char>(k.unit & 0xff),
                         static_cast<char>(k.bytes.size() >> 8), static_cast<char>(k.bytes.size() & 0xff)};
        EXPECT_EQ(payload.substr(0, 4), head) << "unit and len = n + 16";
        EXPECT_EQ(payload.substr(4), k.bytes);
    }
    rtp_close(rtp);
}

// A null handle is refused with its own message, before the unit or text are looked at.
TEST(CommandPacket, NoHandleIsRefused)
{
    testing::internal::CaptureStderr();
    Cmd_130(nullptr, 0x9000, "SSUS");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "command discarded: NULL RTPD handle!\n");
}

}  // namespace
