// Messages read per CPU second of the reading thread while a server floods
// the connection with heartbeats on 127.0.0.1: rtp_daspkt beside the old
// reader it replaced (kept here only, for the comparison), which took each
// message with its own poll and recv.
//
// BM_Flood*: the source streams kHeartbeats heartbeats and then one packet,
// over and over, as fast as the reader takes them; one iteration is one
// read, which consumes the heartbeats and returns the packet.
// BM_HeartbeatsOnly*: the source streams nothing but heartbeats (as
// rtpd-sim --flood nop does); one read that ends at its time-out of 2 s.
// Counters:
//   msgs_per_cpu_s  messages read per CPU second of the reader
//   cpu_share       the reader's CPU time over wall time (1 is a whole core)
#include "rtp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <type_traits>

namespace {

using Clock = std::chrono::steady_clock;

const int kHeartbeats = 10000;
const int kTimeoutSeconds = 2;  // of the reads that see no packet

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string message(std::uint16_t type, const std::string& payload = std::string())
{
    std::uint8_t head[RTP_HEADER_LEN];
    rtp_put_header(head, type, static_cast<std::uint32_t>(payload.size()));
    return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
}

// Accepts one client on 127.0.0.1, answers its handshake when asked to, and
// then streams the flood until the client leaves.
class FloodSource {
public:
    FloodSource(bool handshake, bool packets)
    {
        for (int i = 0; i < kHeartbeats; ++i)
            pattern_ += message(RTP_MSG_NOP);
        if (packets)
            pattern_ += message(RTP_MSG_PKT, std::string(64, 'p'));
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listen_fd_, 1);
        thread_ = std::thread([this, handshake] { serve(handshake); });
    }

    ~FloodSource()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }

private:
    void serve(bool handshake)
    {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        if (!handshake || answerHandshake(fd))
            stream(fd);
        close(fd);
    }

    static bool answerHandshake(int fd)
    {
        char in[RTP_HEADER_LEN + RTP_ATTR_LEN];
        std::size_t got = 0;
        while (got < sizeof in) {
            ssize_t n = recv(fd, in + got, sizeof in - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        std::string answer(in, sizeof in);
        return send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
    }

    void stream(int fd)
    {
        std::size_t at = 0;
        while (!stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = send(fd, pattern_.data() + at, pattern_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            if (n > 0)
                at = (at + static_cast<std::size_t>(n)) % pattern_.size();
        }
    }

    std::string pattern_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the old reader: rtp_daspkt's reading loop before reads were buffered --

namespace old_reader {

struct Connection {
    int fd;
    int timeout_ms;
    bool broken;
};

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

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

Io read_exact(int fd, std::uint8_t* out, std::size_t len, Clock::time_point deadline)
{
    std::uint8_t scratch[4096];
    while (len > 0) {
        if (!wait_ready(fd, POLLIN, deadline))
            return Io::Timeout;
        std::size_t want = out ? len : (len < sizeof scratch ? len : sizeof scratch);
        ssize_t n = recv(fd, out ? out : scratch, want, 0);
        if (n == 0)
            return Io::Failed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return Io::Failed;
        }
        if (out)
            out += n;
        len -= static_cast<std::size_t>(n);
    }
    return Io::Ok;
}

// Blocking reads only; the mutex of the handle is left out (one thread).
bool daspkt(Connection* rtp, void* buf, std::int32_t* count)
{
    std::int32_t capacity = *count;
    *count = 0;
    if (rtp->broken)
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(rtp->timeout_ms);
    for (;;) {
        std::uint8_t header[RTP_HEADER_LEN];
        if (!wait_ready(rtp->fd, POLLIN, deadline))
            return false;
        if (read_exact(rtp->fd, header, sizeof header, deadline) != Io::Ok) {
            rtp->broken = true;
            return false;
        }
        std::uint16_t type;
        std::uint32_t len;
        rtp_get_header(header, &type, &len);
        if (len > RTP_MAX_PAYLOAD) {
            rtp->broken = true;
            return false;
        }
        bool take = type == RTP_MSG_PKT && capacity >= 0 && len <= static_cast<std::uint32_t>(capacity);
        Io io = read_exact(rtp->fd, take ? static_cast<std::uint8_t*>(buf) : nullptr, len, deadline);
        if (io != Io::Ok) {
            rtp->broken = true;
            return false;
        }
        switch (type) {
        case RTP_MSG_PKT:
            if (!take)
                return false;
            *count = static_cast<std::int32_t>(len);
            return true;
        case RTP_MSG_BREAK:
            rtp->broken = true;
            return false;
        case RTP_MSG_BUSY:
        case RTP_MSG_FAULT:
            return false;
        default:
            break;
        }
    }
}

}  // namespace old_reader

// ---- the runs -------------------------------------------------------------

// A socket connected as rtp_open connects: non-blocking, no delay.
int connectTo(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The two readers on a connection to source.
struct OldReader {
    OldReader(const FloodSource& source, int timeoutSeconds)
        : conn{connectTo(source.port()), timeoutSeconds * 1000, false}
    {
    }
    ~OldReader()
    {
        if (conn.fd >= 0)
            close(conn.fd);  // ends the source's stream
    }
    bool connected() const { return conn.fd >= 0; }
    bool read(char* buf, std::int32_t* count) { return old_reader::daspkt(&conn, buf, count); }
    old_reader::Connection conn;
};

struct BufferedReader {
    BufferedReader(const FloodSource& source, int timeoutSeconds)
    {
        rtp_attr attr = RTP_DEFAULT_ATTR;
        attr.at_timeo = timeoutSeconds;
        rtp = rtp_open("127.0.0.1", source.port(), &attr, 0);
    }
    ~BufferedReader() { rtp_close(rtp); }
    bool connected() const { return rtp != nullptr; }
    bool read(char* buf, std::int32_t* count) { return rtp_daspkt(rtp, buf, count); }
    RTP* rtp = nullptr;
};

template <typename Reader>
void BM_Flood(benchmark::State& state)
{
    FloodSource source(std::is_same<Reader, BufferedReader>::value, true);
    Reader reader(source, 30);
    if (!reader.connected()) {
        state.SkipWithError("no connection");
        return;
    }
    char buf[1024];
    const double cpu0 = threadCpuSeconds();
    const auto wall0 = Clock::now();
    for (auto _ : state) {
        std::int32_t count = sizeof buf;
        if (!reader.read(buf, &count) || count != 64) {
            state.SkipWithError("a read ended without the packet");
            return;
        }
    }
    const double cpu = threadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double messages = static_cast<double>(state.iterations()) * (kHeartbeats + 1);
    state.counters["msgs_per_cpu_s"] = benchmark::Counter(messages / cpu);
    state.counters["cpu_share"] = benchmark::Counter(cpu / wall);
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK_TEMPLATE(BM_Flood, OldReader)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Flood, BufferedReader)->UseRealTime()->Unit(benchmark::kMillisecond);

template <typename Reader>
void BM_HeartbeatsOnly(benchmark::State& state)
{
    FloodSource source(std::is_same<Reader, BufferedReader>::value, false);
    Reader reader(source, kTimeoutSeconds);
    if (!reader.connected()) {
        state.SkipWithError("no connection");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        char buf[1024];
        std::int32_t count = sizeof buf;
        const double cpu0 = threadCpuSeconds();
        const auto wall0 = Clock::now();
        if (reader.read(buf, &count)) {
            state.SkipWithError("a packet out of nothing");
            return;
        }
        cpu += threadCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
    }
    state.counters["cpu_share"] = benchmark::Counter(cpu / wall);
}
// One read: a time-out inside a message gives the connection up.
BENCHMARK_TEMPLATE(BM_HeartbeatsOnly, OldReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HeartbeatsOnly, BufferedReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
