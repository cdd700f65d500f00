#ifndef QF_REFTEK_H
#define QF_REFTEK_H

#include "ReftekPacket.h"
#include "ReftekPacketAQ.h"
#include "ReftekPacketDK.h"
#include "ReftekPacketUS.h"
#include "ReftekPacketVS.h"
#include "ReftekPacketXC.h"
#include "rtp.h"

// Client of one RTPD server: sends a unit a state-of-health command and waits
// for that unit's reply among everything the server forwards, with a time
// limit, a bound on failed reads and reconnection. One thread only.
//
// A reply object returned here points into this client's receive buffer: it
// is valid until the client's next read, and the caller deletes it.
class Reftek {
public:
    // Subtype codes of the status requests: first character in the high byte.
    enum : unsigned short {
        SS = 0x5353,
        US = 0x5553,
        XC = 0x5843,
        AQ = 0x4151,
        VS = 0x5653,
        DK = 0x444B
    };
    static constexpr unsigned BUFFER_SIZE = 1024;
    static constexpr unsigned FAILED_READ_LIMIT = 5;

    Reftek();
    ~Reftek();
    Reftek(const Reftek&) = delete;
    Reftek& operator=(const Reftek&) = delete;

    // The pointer is kept, not copied.
    void setRTPhost(const char* host);
    void setRTPport(unsigned short port);

    // Opens the connection unless one is open; false when it cannot be opened.
    // While the server refuses connections this waits and retries.
    bool getConnection();
    // Sends the break message, closes the connection, marks it closed.
    void closeConnection();
    bool isConnected() const { return connected; }

    // Sends "SS" plus the two characters of type to unit once and waits at
    // most timeout seconds (more than timeout elapsed ends it) for the reply;
    // NULL without a connection, after the time limit or at the sixth failed
    // read. Replies of other units, types and subtypes are dropped.
    ReftekPacket* getReftekSSPacket(unsigned short unit, unsigned short type, int timeout);
    ReftekPacketUS* getReftekUSPacket(unsigned short unit, int timeout);
    ReftekPacketXC* getReftekXCPacket(unsigned short unit, int timeout);
    ReftekPacketAQ* getReftekAQPacket(unsigned short unit, int timeout);
    ReftekPacketVS* getReftekVSPacket(unsigned short unit, int timeout);
    ReftekPacketDK* getReftekDKPacket(unsigned short unit, int timeout);

    // Bytes of the last reply returned; compare with the reply class's
    // MIN_LENGTH before reading it.
    unsigned getReplyLength() const { return reply_length; }

    void sendUnitStatusCommand(unsigned short unit);
    void sendSSCommand(unsigned short unit, unsigned short command_type);

    // Tuning for tests and demos; the defaults are the production values.
    // Time-out of each read and write on the connection (default 30 s),
    // taking effect at the next open.
    void setReadTimeout(int seconds);
    // Pause before reopening after a failed read (default 5000 ms).
    void setReconnectPause(unsigned ms);

private:
    ReftekPacket* request(unsigned short unit, unsigned short type, int timeout, bool unitStatus);

    RTP* Rtp;
    const char* rtp_host;
    unsigned short rtp_port;
    rtp_attr attr;
    unsigned short rtp_retry;
    char last_packet[BUFFER_SIZE];
    unsigned reply_length;
    bool connected;
    unsigned reconnect_pause_ms;
};

// Builds one command packet for unit (0x84, 0x00, unit, length, command text,
// CRC, CR LF) and hands it to the library. Refusals (no handle, unit 0001 to
// 8FFF, empty text or more than 240 characters) write one line to stderr and
// send nothing.
void Cmd_130(RTP* handle, unsigned short unit, const char* command);

// CRC-16/MODBUS of count bytes (0xFFFF for none).
unsigned short Cmd_130_crc(const unsigned char* bytes, unsigned short count);

#endif
