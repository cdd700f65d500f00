#include "rtp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const rtp_attr RTP_DEFAULT_ATTR = {0, RTP_PMASK_ALL, 0xff, 30, 0, 0, 1};

struct RTP {
    int fd = -1;
    int timeout_ms = 30000;
    bool blocking = true;
    bool broken = false;  // framing lost or peer gone: every later call fails
    std::mutex send_mu;
    std::mutex recv_mu;
    // Received and not yet parsed: one recv takes whatever is waiting, so a
    // stream of small messages costs one system call per buffer, not two per
    // message. Guarded by recv_mu.
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    std::uint8_t in[64 * 1024];
};

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned> retry_interval_ms{60000};

// Milliseconds to the deadline, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events or the deadline passes. Once it has
// passed the answer is no, even with bytes waiting: a peer that keeps sending
// must not stretch a read past its time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        int left = remaining_ms(deadline);
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, left);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

enum class Io { Ok, Timeout, Failed };

// Pause of a read that has received a whole buffer without ending.
const int kFloodPauseMs = 1;

// One read on a handle: its deadline and what it has received.
struct Read {
    Clock::time_point deadline;
    std::size_t received = 0;  // since its last pause
};

// Receives whatever is waiting behind the bytes still buffered, waiting for
// some until the deadline. Once it has passed the answer is a time-out even
// with bytes waiting. Called only with less than a header buffered, or none.
Io refill(RTP* rtp, Read* read)
{
    if (rtp->in_pos > 0) {
        std::memmove(rtp->in, rtp->in + rtp->in_pos, rtp->in_end - rtp->in_pos);
        rtp->in_end -= rtp->in_pos;
        rtp->in_pos = 0;
    }
    for (;;) {
        int left = remaining_ms(read->deadline);
        if (left <= 0)
            return Io::Timeout;
        // A read still going after a whole buffer is flooded (or takes a
        // payload larger than the buffer): it pauses before each further
        // buffer, so a server streaming control messages as fast as they are
        // taken cannot hold a core.
        if (read->received >= sizeof rtp->in) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kFloodPauseMs)));
            read->received = 0;
            continue;
        }
        // The socket is non-blocking: poll only when nothing is waiting.
        ssize_t n = recv(rtp->fd, rtp->in + rtp->in_end, sizeof rtp->in - rtp->in_end, 0);
        if (n > 0) {
            rtp->in_end += static_cast<std::size_t>(n);
            read->received += static_cast<std::size_t>(n);
            return Io::Ok;
        }
        if (n == 0)
            return Io::Failed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Io::Failed;
        if (!wait_ready(rtp->fd, POLLIN, read->deadline))
            return Io::Timeout;
    }
}

// Moves the next len bytes of the stream into out, or drops them when out is
// NULL; the buffer first, then the socket. Any length: a payload larger than
// the buffer passes through it in pieces.
Io consume(RTP* rtp, std::uint8_t* out, std::size_t len, Read* read)
{
    while (len > 0) {
        if (rtp->in_pos == rtp->in_end) {
            Io io = refill(rtp, read);
            if (io != Io::Ok)
                return io;
        }
        std::size_t n = std::min(len, rtp->in_end - rtp->in_pos);
        if (out) {
            std::memcpy(out, rtp->in + rtp->in_pos, n);
            out += n;
        }
        rtp->in_pos += n;
        len -= n;
    }
    return Io::Ok;
}

// Types that end a read; every other message is consumed inside it.
bool ends_read(std::uint16_t type)
{
    return type == RTP_MSG_PKT || type == RTP_MSG_BREAK || type == RTP_MSG_BUSY || type == RTP_MSG_FAULT;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t len, Clock::time_point deadline)
{
    while (len > 0) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return false;
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Sends header and payload as one message; a partial send loses the framing.
bool send_message(RTP* rtp, std::uint16_t type, const std::uint8_t* head, std::size_t headLen,
                  const void* body, std::size_t bodyLen)
{
    std::lock_guard<std::mutex> lock(rtp->send_mu);
    if (rtp->broken)
        return false;
    std::uint8_t header[RTP_HEADER_LEN];
    rtp_put_header(header, type, static_cast<std::uint32_t>(headLen + bodyLen));
    auto deadline = Clock::now() + std::chrono::milliseconds(rtp->timeout_ms);
    bool ok = write_all(rtp->fd, header, sizeof header, deadline) &&
              (headLen == 0 || write_all(rtp->fd, head, headLen, deadline)) &&
              (bodyLen == 0 || write_all(rtp->fd, static_cast<const std::uint8_t*>(body), bodyLen, deadline));
    if (!ok)
        rtp->broken = true;
    return ok;
}

enum class Connect { Ok, Failed, Error };

// One non-blocking connection attempt bounded by the time-out.
Connect try_connect(const addrinfo* ai, int timeout_ms, int* out)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0)
        return Connect::Error;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int err = ETIMEDOUT;
        if (wait_ready(fd, POLLOUT, deadline)) {
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
        }
        rc = err == 0 ? 0 : -1;
    }
    if (rc < 0) {
        close(fd);
        return Connect::Failed;
    }
    *out = fd;
    return Connect::Ok;
}

// Hands the attributes to the server and waits for its answer.
bool handshake(RTP* rtp, const rtp_attr* attr)
{
    std::uint8_t payload[RTP_ATTR_LEN];
    rtp_put_attr(payload, attr);
    if (!send_message(rtp, RTP_MSG_ATTR, payload, sizeof payload, nullptr, 0))
        return false;
    Read read{Clock::now() + std::chrono::milliseconds(rtp->timeout_ms)};
    std::uint8_t header[RTP_HEADER_LEN];
    if (consume(rtp, header, sizeof header, &read) != Io::Ok)
        return false;
    std::uint16_t type;
    std::uint32_t len;
    rtp_get_header(header, &type, &len);
    if (type != RTP_MSG_ATTR || len != RTP_ATTR_LEN)
        return false;
    if (consume(rtp, payload, sizeof payload, &read) != Io::Ok)
        return false;
    rtp_attr answer;
    return rtp_get_attr(payload, &answer);
}

}  // namespace

void rtp_put_header(std::uint8_t out[RTP_HEADER_LEN], std::uint16_t type, std::uint32_t len)
{
    put16(out, type);
    put32(out + 2, len);
}

void rtp_get_header(const std::uint8_t in[RTP_HEADER_LEN], std::uint16_t* type, std::uint32_t* len)
{
    *type = get16(in);
    *len = get32(in + 2);
}

void rtp_put_attr(std::uint8_t out[RTP_ATTR_LEN], const rtp_attr* a)
{
    put16(out, RTP_PROTOCOL_VERSION);
    put16(out + 2, a->at_dasid);
    put32(out + 4, a->at_pmask);
    put32(out + 8, a->at_smask);
    put32(out + 12, static_cast<std::uint32_t>(a->at_timeo));
    put32(out + 16, static_cast<std::uint32_t>(a->at_sndbuf));
    put32(out + 20, static_cast<std::uint32_t>(a->at_rcvbuf));
    put32(out + 24, static_cast<std::uint32_t>(a->at_block));
}

bool rtp_get_attr(const std::uint8_t in[RTP_ATTR_LEN], rtp_attr* a)
{
    if (get16(in) != RTP_PROTOCOL_VERSION)
        return false;
    a->at_dasid = get16(in + 2);
    a->at_pmask = get32(in + 4);
    a->at_smask = get32(in + 8);
    a->at_timeo = static_cast<std::int32_t>(get32(in + 12));
    a->at_sndbuf = static_cast<std::int32_t>(get32(in + 16));
    a->at_rcvbuf = static_cast<std::int32_t>(get32(in + 20));
    a->at_block = static_cast<std::int32_t>(get32(in + 24));
    return true;
}

void rtp_set_retry_interval_ms(unsigned ms) { retry_interval_ms = ms; }

unsigned rtp_retry_interval_ms() { return retry_interval_ms; }

RTP* rtp_open(const char* host, std::uint16_t port, const rtp_attr* attr, int tolerance)
{
    if (!host || !attr)
        return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || !found)
        return nullptr;

    // In 64 bits: a time-out of more than 24 days would not fit in an int
    // of milliseconds; it is taken as the longest that does.
    const std::int64_t wanted_ms = std::int64_t(attr->at_timeo > 0 ? attr->at_timeo : 30) * 1000;
    const int timeout_ms = int(std::min<std::int64_t>(wanted_ms, std::numeric_limits<int>::max()));
    int fd = -1;
    for (;;) {
        bool error = false;
        for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
            Connect c = try_connect(ai, timeout_ms, &fd);
            error = error || c == Connect::Error;
        }
        if (fd >= 0 || error || tolerance <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_interval_ms.load()));
    }
    freeaddrinfo(found);
    if (fd < 0)
        return nullptr;

    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (attr->at_sndbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &attr->at_sndbuf, sizeof attr->at_sndbuf);
    if (attr->at_rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &attr->at_rcvbuf, sizeof attr->at_rcvbuf);

    RTP* rtp = new (std::nothrow) RTP;
    if (!rtp) {
        close(fd);
        return nullptr;
    }
    rtp->fd = fd;
    rtp->timeout_ms = timeout_ms;
    rtp->blocking = attr->at_block != 0;
    if (!handshake(rtp, attr)) {
        rtp_close(rtp);
        return nullptr;
    }
    return rtp;
}

bool rtp_daspkt(RTP* rtp, void* buf, std::int32_t* count)
{
    if (!count)
        return false;
    std::int32_t capacity = *count;
    *count = 0;
    if (!rtp || (!buf && capacity > 0))
        return false;
    std::lock_guard<std::mutex> lock(rtp->recv_mu);
    if (rtp->broken)
        return false;
    if (!rtp->blocking && rtp->in_pos == rtp->in_end) {
        pollfd p{rtp->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
    }
    Read read{Clock::now() + std::chrono::milliseconds(rtp->timeout_ms)};
    for (;;) {
        // Control messages wholly buffered are passed over without a system
        // call or a look at the clock; the buffer's size bounds that time.
        std::uint16_t type = 0;
        std::uint32_t len = 0;
        std::size_t avail = rtp->in_end - rtp->in_pos;
        while (avail >= RTP_HEADER_LEN) {
            rtp_get_header(rtp->in + rtp->in_pos, &type, &len);
            if (len > RTP_MAX_PAYLOAD || ends_read(type) || len > avail - RTP_HEADER_LEN)
                break;
            rtp->in_pos += RTP_HEADER_LEN + len;
            avail -= RTP_HEADER_LEN + len;
        }
        if (avail < RTP_HEADER_LEN) {
            // A time-out before the first byte of a message leaves the
            // stream usable; one inside a message gives it up.
            Io io = refill(rtp, &read);
            if (io == Io::Ok)
                continue;
            if (io == Io::Failed || avail > 0)
                rtp->broken = true;
            return false;
        }
        if (len > RTP_MAX_PAYLOAD) {
            rtp->broken = true;
            return false;
        }
        // Past the deadline even a buffered packet waits for the next read.
        if (ends_read(type) && remaining_ms(read.deadline) <= 0)
            return false;
        rtp->in_pos += RTP_HEADER_LEN;
        bool take = type == RTP_MSG_PKT && capacity >= 0 && len <= static_cast<std::uint32_t>(capacity);
        if (consume(rtp, take ? static_cast<std::uint8_t*>(buf) : nullptr, len, &read) != Io::Ok) {
            rtp->broken = true;
            return false;
        }
        switch (type) {
        case RTP_MSG_PKT:
            if (!take)
                return false;  // longer than the caller's buffer: dropped
            *count = static_cast<std::int32_t>(len);
            return true;
        case RTP_MSG_BREAK:
            rtp->broken = true;
            return false;
        case RTP_MSG_BUSY:
        case RTP_MSG_FAULT:
            return false;
        default:
            break;  // a control message longer than what was buffered
        }
    }
}

bool rtp_cmdpkt_send(RTP* rtp, const RTP_CMDPKT* cmd)
{
    if (!rtp || !cmd || cmd->len > RTP_CMDPKT_DATA)
        return false;
    std::uint8_t head[4];
    put16(head, cmd->unit);
    put16(head + 2, cmd->len);
    return send_message(rtp, RTP_MSG_CMD, head, sizeof head, cmd->data, cmd->len);
}

bool rtp_send(RTP* rtp, const void* buf, std::uint16_t type, std::uint32_t len)
{
    if (!rtp || (len > 0 && !buf) || len > RTP_MAX_PAYLOAD)
        return false;
    return send_message(rtp, type, nullptr, 0, buf, len);
}

void rtp_close(RTP* rtp)
{
    if (!rtp)
        return;
    close(rtp->fd);
    delete rtp;
}
