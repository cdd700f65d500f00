/*
 * Sends state-of-health commands to an RTPD server through the rtp library and waits for the
 * matching reply. The constructor sets the connection attributes and getConnection opens with
 * them. request sends one command and reads forwarded packets into last_packet until an SS reply
 * from the same unit and subtype arrives, the time limit passes or too many reads fail, reopening
 * the connection after each failed read. The typed getters swap the generic reply for its typed
 * class built over the same buffer. Cmd_130 formats the command packet and adds the CRC from
 * Cmd_130_crc.
 */
#include "Reftek.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

static_assert(Reftek::BUFFER_SIZE >= ReftekPacket::SPAN, "replies are read up to SPAN bytes");

namespace {

// The 16 overhead bytes are the 2 lead bytes, 4 unit digits, 4 length digits, 4 CRC digits and CR
// LF.
enum { CMD_MAX = 240, CMD_OVERHEAD = 16 };

}  // namespace

Reftek::Reftek()
    : Rtp(nullptr),
      rtp_host(nullptr),
      rtp_port(2543),
      attr(RTP_DEFAULT_ATTR),
      rtp_retry(3),
      last_packet(),
      reply_length(0),
      connected(false),
      reconnect_pause_ms(5000)
{
    // rtp_open reads these attributes on each open, so setReadTimeout applies from the next open
    // or reconnection.
    attr.at_dasid = 0;
    attr.at_pmask = RTP_PMASK_SH | RTP_PMASK_SPECIAL;
    attr.at_smask = 0xff;
    attr.at_timeo = 30;
    attr.at_sndbuf = 0;
    attr.at_rcvbuf = 0;
    attr.at_block = 1;
}

Reftek::~Reftek()
{
    if (Rtp)
        closeConnection();
}

void Reftek::setRTPhost(const char* host) { rtp_host = host; }

void Reftek::setRTPport(unsigned short port) { rtp_port = port; }

void Reftek::setReadTimeout(int seconds) { attr.at_timeo = seconds; }

void Reftek::setReconnectPause(unsigned ms) { reconnect_pause_ms = ms; }

bool Reftek::getConnection()
{
    // An open connection is reused as it is.
    if (connected)
        return true;
    Rtp = rtp_open(rtp_host, rtp_port, &attr, rtp_retry);
    if (!Rtp)
        return false;
    connected = true;
    return true;
}

void Reftek::closeConnection()
{
    if (Rtp) {
        rtp_send(Rtp, nullptr, RTP_MSG_BREAK, 0);
        rtp_close(Rtp);
        Rtp = nullptr;
    }
    connected = false;
}

void Reftek::sendUnitStatusCommand(unsigned short unit)
{
    char command[] = "SSUS";
    Cmd_130(Rtp, unit, command);
}

void Reftek::sendSSCommand(unsigned short unit, unsigned short command_type)
{
    // The subtype's high byte comes first: XC, 0x5843, gives 'X' then 'C', so the command text is
    // "SSXC".
    char command[5] = {'S', 'S', static_cast<char>(command_type >> 8), static_cast<char>(command_type & 0xff), '\0'};
    Cmd_130(Rtp, unit, command);
}

ReftekPacket* Reftek::request(unsigned short unit, unsigned short type, int timeout, bool unitStatus)
{
    if (!connected)
        return nullptr;
    // The command is sent only once; reconnecting after a failed read does not send it again.
    std::time_t start = std::time(nullptr);
    unsigned failed = 0;
    if (unitStatus)
        sendUnitStatusCommand(unit);
    else
        sendSSCommand(unit, type);
    for (;;) {
        // count goes in as the buffer size and comes back as the number of bytes read.
        std::int32_t count = sizeof last_packet;
        if (rtp_daspkt(Rtp, last_packet, &count)) {
            // A reply shorter than the fields read must not show the bytes
            // of an earlier packet.
            std::memset(last_packet + count, 0, sizeof last_packet - static_cast<std::size_t>(count));
            // Only packets starting with 0x85 and matching the requested subtype and unit are
            // returned; every other packet is deleted and reading goes on.
            if (count > 0 && static_cast<unsigned char>(last_packet[0]) == 0x85) {
                ReftekPacket* header = new ReftekPacket(last_packet);
                if (header->getType() == SS && header->getSubType() == type && header->getUnit() == unit) {
                    reply_length = static_cast<unsigned>(count);
                    return header;
                }
                delete header;
            }
        } else {
            // The sixth failed read returns NULL. Before that, each failure closes the connection,
            // pauses and reopens it.
            if (++failed > FAILED_READ_LIMIT)
                return nullptr;
            rtp_close(Rtp);
            Rtp = nullptr;
            connected = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(reconnect_pause_ms));
            getConnection();
        }
        // The limit is checked after every packet, including dropped ones: with a timeout of 10
        // and a start at 100, the first check at 111 returns NULL.
        if (std::time(nullptr) - start > timeout)
            return nullptr;
    }
}

ReftekPacket* Reftek::getReftekSSPacket(unsigned short unit, unsigned short type, int timeout)
{
    return request(unit, type, timeout, false);
}

ReftekPacketUS* Reftek::getReftekUSPacket(unsigned short unit, int timeout)
{
    ReftekPacket* header = request(unit, US, timeout, true);
    if (!header)
        return nullptr;
    // The unit-status reply is rebuilt as a US object over the same last_packet bytes.
    delete header;
    return new ReftekPacketUS(last_packet);
}

namespace {

// Replaces the generic reply with its typed class over the same buffer; a NULL reply passes
// through as NULL.
template <class Typed>
Typed* retype(ReftekPacket* header, char* packet)
{
    if (!header)
        return nullptr;
    delete header;
    return new Typed(packet);
}

}  // namespace

ReftekPacketXC* Reftek::getReftekXCPacket(unsigned short unit, int timeout)
{
    return retype<ReftekPacketXC>(getReftekSSPacket(unit, XC, timeout), last_packet);
}

ReftekPacketAQ* Reftek::getReftekAQPacket(unsigned short unit, int timeout)
{
    return retype<ReftekPacketAQ>(getReftekSSPacket(unit, AQ, timeout), last_packet);
}

ReftekPacketVS* Reftek::getReftekVSPacket(unsigned short unit, int timeout)
{
    return retype<ReftekPacketVS>(getReftekSSPacket(unit, VS, timeout), last_packet);
}

ReftekPacketDK* Reftek::getReftekDKPacket(unsigned short unit, int timeout)
{
    return retype<ReftekPacketDK>(getReftekSSPacket(unit, DK, timeout), last_packet);
}

void Cmd_130(RTP* handle, unsigned short unit, const char* command)
{
    if (!handle) {
        std::fputs("command discarded: NULL RTPD handle!\n", stderr);
        return;
    }
    // Unit 0 and units 0x9000 and above are accepted.
    if (unit != 0 && unit <= 0x8FFF) {
        std::fprintf(stderr, "command discarded: invalid UID (%04X)!\n", unit);
        return;
    }
    std::size_t n = command ? std::strlen(command) : 0;
    if (n > CMD_MAX) {
        std::fputs("command discarded: too long!\n", stderr);
        return;
    }
    if (n == 0) {
        std::fputs("command discarded: zero length!\n", stderr);
        return;
    }
    // The packet is zeroed, so bytes beyond the formatted text are 0.
    RTP_CMDPKT pkt{};
    char* text = reinterpret_cast<char*>(pkt.data);
    text[0] = static_cast<char>(0x84);
    text[1] = 0x00;
    // 8 + n bytes of unit, length field and text; the CRC and CR LF follow.
    int body = std::snprintf(text + 2, sizeof pkt.data - 2, "%04hX%04hu%s", unit,
                             static_cast<unsigned short>(n + 6), command);
    // For "SSUS" to unit 0, the text after 0x84 0x00 is "0000" "0010" "SSUS", so body is 12 bytes;
    // the length field is n + 6 = 10, and the CRC covers those 12 bytes.
    unsigned short crc = Cmd_130_crc(pkt.data + 2, static_cast<unsigned short>(body));
    // The CRC is written as four uppercase hex digits, followed by CR LF.
    std::snprintf(text + 2 + body, sizeof pkt.data - 2 - static_cast<std::size_t>(body), "%04X\r\n", crc);
    pkt.unit = unit;
    pkt.len = static_cast<std::uint16_t>(n + CMD_OVERHEAD);
    rtp_cmdpkt_send(handle, &pkt);
}

unsigned short Cmd_130_crc(const unsigned char* bytes, unsigned short count)
{
    unsigned short crc = 0xFFFF;
    for (unsigned short i = 0; i < count; ++i) {
        unsigned char b = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bits are taken least significant first, and the reflected polynomial 0xA001 is
            // applied whenever the low bits differ.
            bool differs = ((b ^ crc) & 1) != 0;
            crc = static_cast<unsigned short>(crc >> 1);
            if (differs)
                crc ^= 0xA001;
            b = static_cast<unsigned char>(b >> 1);
        }
    }
    return crc;
}
