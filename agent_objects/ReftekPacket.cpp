/*
 * Reads a reply header from a caller's buffer and gives the reply classes field readers by offset
 * and width. parse keeps only a pointer to the bytes. It decodes the unit number from four
 * hexadecimal characters at offset 2, and the type and subtype as big-endian two-byte values at
 * offsets 10 and 12. Each reader first copies its field into a bounded, NUL-terminated text and
 * then converts that copy, so a NUL inside a field ends the field early.
 */
#include "ReftekPacket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { UNIT_AT = 2, TYPE_AT = 10, SUBTYPE_AT = 12, TIME_AT = 14, TIME_LEN = 18 };

// Copies at most width characters of a field, stopping at a NUL; out must
// hold width + 1 bytes.
void copyField(char* out, const char* field, int width)
{
    // i stops at width or at the first NUL, so the terminator goes at most to out[width]; for
    // example, width 4 over "12" followed by a NUL gives "12".
    int i = 0;
    for (; i < width && field[i] != '\0'; ++i)
        out[i] = field[i];
    out[i] = '\0';
}

char* newText(const char* field, int width)
{
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) + 1));
    if (text)
        copyField(text, field, width);
    return text;
}

double toDouble(const char* field, int width)
{
    // The copy holds at most 15 characters and the NUL, so width must stay below 16; the widths
    // used by the reply classes are at most 7.
    char copy[16];
    copyField(copy, field, width);
    // A field that does not start with a number converts to 0.0, and so does a field that is all
    // NULs.
    return std::strtod(copy, nullptr);
}

int toInt(const char* field, int width)
{
    char copy[16];
    copyField(copy, field, width);
    return static_cast<int>(std::strtol(copy, nullptr, 10));
}

}  // namespace

ReftekPacket::ReftekPacket() : unit(0), type(0), subtype(0), packetData(nullptr) {}

ReftekPacket::ReftekPacket(char* packet) : ReftekPacket() { parse(packet); }

void ReftekPacket::parse(char* packet)
{
    packetData = packet;
    if (!packet)
        return;
    char field[5];
    copyField(field, packet + UNIT_AT, 4);
    unsigned short value;
    // %4hX reads at most four hexadecimal digits; for example "1A2B" gives 0x1A2B. When no digit
    // matches, unit keeps its earlier value.
    if (std::sscanf(field, "%4hX", &value) == 1)
        unit = value;
    auto byte = [packet](int at) { return static_cast<unsigned char>(packet[at]); };
    // The high byte comes first, so the characters 'U' and 'S' give 0x5553.
    type = static_cast<unsigned short>(byte(TYPE_AT) << 8 | byte(TYPE_AT + 1));
    subtype = static_cast<unsigned short>(byte(SUBTYPE_AT) << 8 | byte(SUBTYPE_AT + 1));
}

unsigned short ReftekPacket::getUnit() { return unit; }

unsigned short ReftekPacket::getType() { return type; }

unsigned short ReftekPacket::getSubType() { return subtype; }

char* ReftekPacket::getTimeString() { return readText(TIME_AT, TIME_LEN); }

// c is any pointer, not an offset, and it does not have to point into this packet.
double ReftekPacket::_convert4(char* c) { return toDouble(c, 4); }

int ReftekPacket::_convert6(char* c) { return toInt(c, 6); }

double ReftekPacket::readDouble(int offset, int width)
{
    return packetData ? toDouble(packetData + offset, width) : 0.0;
}

int ReftekPacket::readInt(int offset, int width)
{
    return packetData ? toInt(packetData + offset, width) : 0;
}

char ReftekPacket::readChar(int offset) { return packetData ? packetData[offset] : '\0'; }

char* ReftekPacket::readText(int offset, int width)
{
    // Without a packet the result is an empty malloc'd text. With a packet it is a copy of up to
    // width characters.
    return newText(packetData ? packetData + offset : "", width);
}
