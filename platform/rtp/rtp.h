#ifndef QF_RTP_H
#define QF_RTP_H

// Client side of the RTPD protocol: one TCP connection to an RTPD server that
// relays packets and commands between a client and the data loggers (units).
// The message framing is described in platform/rtp/README.md.
//
// Every read and write on a connection honours the connection's time-out
// (at_timeo seconds); nothing blocks forever on a silent server. The library
// writes nothing to any stream or log.

#include <cstdint>

// Message types of the framing. The server may send any of them; a client
// sends RTP_MSG_ATTR (handshake), RTP_MSG_CMD and RTP_MSG_BREAK.
enum : std::uint16_t {
    RTP_MSG_ATTR = 1,     // connection attributes (handshake, both ways)
    RTP_MSG_PKT = 2,      // a packet forwarded from a unit
    RTP_MSG_CMD = 3,      // a command packet for a unit
    RTP_MSG_SOH = 4,      // the server's own state of health
    RTP_MSG_CMDECHO = 5,  // the server's echo of a command it forwarded
    RTP_MSG_NOP = 6,      // heartbeat
    RTP_MSG_BUSY = 7,     // server busy
    RTP_MSG_BREAK = 8,    // the sender is leaving
    RTP_MSG_FAULT = 9     // server fault
};

enum : std::uint32_t {
    RTP_HEADER_LEN = 6,        // type (2 bytes) and payload length (4 bytes), big-endian
    RTP_ATTR_LEN = 28,         // payload of RTP_MSG_ATTR
    RTP_MAX_PAYLOAD = 1 << 20, // a longer declared payload breaks the connection
    RTP_PROTOCOL_VERSION = 1
};

// Packet mask bits of at_pmask.
enum : std::uint32_t {
    RTP_PMASK_SPECIAL = 0x1,  // special packets (command replies among them)
    RTP_PMASK_SH = 0x100,     // state-of-health packets
    RTP_PMASK_ALL = 0xffff
};

// Connection attributes, handed to the server in the opening handshake.
struct rtp_attr {
    std::uint16_t at_dasid;  // unit filter; 0 forwards every unit
    std::uint32_t at_pmask;  // packet mask
    std::uint32_t at_smask;  // stream mask
    std::int32_t at_timeo;   // time-out of every read and write, seconds; <= 0 means 30
    std::int32_t at_sndbuf;  // socket send buffer size; <= 0 leaves it to the system
    std::int32_t at_rcvbuf;  // socket receive buffer size; <= 0 leaves it to the system
    std::int32_t at_block;   // 1: rtp_daspkt waits for a packet; 0: it returns false when none is waiting
};

// Every packet type and stream, no unit filter, 30-second time-out, system
// buffer sizes, blocking reads.
extern const rtp_attr RTP_DEFAULT_ATTR;

enum : std::uint16_t { RTP_CMDPKT_DATA = 1024 };

// One command packet for a unit.
struct RTP_CMDPKT {
    std::uint16_t unit;                 // unit number
    std::uint16_t len;                  // bytes of data used, at most RTP_CMDPKT_DATA
    std::uint8_t data[RTP_CMDPKT_DATA];
};

// An open connection; opaque.
struct RTP;

// Resolves host, connects to port, and completes the handshake that hands
// attr to the server. Returns NULL when the host cannot be resolved, when the
// handshake fails (silence past the time-out, busy, fault, break, a closed
// connection) or when a resource fails. A connection attempt that fails
// (refused, unreachable, timed out) is given up at once with tolerance 0; with
// tolerance above 0 it is repeated after the retry interval without limit.
RTP* rtp_open(const char* host, std::uint16_t port, const rtp_attr* attr, int tolerance);

// Reads the next packet forwarded by the server. On entry *count holds the
// size of buf; on true the packet is in buf and *count holds its length
// (0 is possible). Control messages (attributes, state of health, command
// echoes, heartbeats) are consumed inside, within the same time-out: a
// stream of them ends the call when it is up. Bytes received beyond the
// packet are kept for the next call. False, with *count 0, when no
// packet arrived within the time-out, on a break, busy or fault message, on a
// failed connection, on a packet longer than buf (its bytes are read and
// dropped, buf is not written), or when rtp or count is NULL.
bool rtp_daspkt(RTP* rtp, void* buf, std::int32_t* count);

// Sends one command message. False when it could not be sent whole, when
// cmd->len exceeds RTP_CMDPKT_DATA, or without a handle.
bool rtp_cmdpkt_send(RTP* rtp, const RTP_CMDPKT* cmd);

// Sends one message of the given type with len bytes of buf (buf may be NULL
// when len is 0). False when it could not be sent whole or without a handle.
bool rtp_send(RTP* rtp, const void* buf, std::uint16_t type, std::uint32_t len);

// Closes the socket and releases the handle; NULL has no effect.
void rtp_close(RTP* rtp);

// Interval between connection attempts of rtp_open with tolerance above 0,
// milliseconds; 60000 unless changed. Process-wide.
void rtp_set_retry_interval_ms(unsigned ms);
unsigned rtp_retry_interval_ms();

// Wire helpers shared with servers speaking the same framing.
void rtp_put_header(std::uint8_t out[RTP_HEADER_LEN], std::uint16_t type, std::uint32_t len);
void rtp_get_header(const std::uint8_t in[RTP_HEADER_LEN], std::uint16_t* type, std::uint32_t* len);
void rtp_put_attr(std::uint8_t out[RTP_ATTR_LEN], const rtp_attr* attr);
// False when the protocol version does not match.
bool rtp_get_attr(const std::uint8_t in[RTP_ATTR_LEN], rtp_attr* attr);

#endif
