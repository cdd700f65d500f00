#ifndef QF_TESTS_FAKE_RTPD_H
#define QF_TESTS_FAKE_RTPD_H

// An in-process RTPD stand-in on 127.0.0.1 for byte-level tests of the client:
// it accepts one connection on a thread, answers (or refuses) the handshake,
// and then lets the test send messages and read what the client sent.

#include "rtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class FakeRtpd {
public:
    // OkAndPacket: the answer and a packet "first" behind it, in one send
    // (one segment on 127.0.0.1).
    enum class Answer { Ok, OkAndPacket, Busy, Silent };

    // listen_now false: bound but refusing until listenAndServe().
    explicit FakeRtpd(Answer answer = Answer::Ok, bool listen_now = true) : answer_(answer)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (listen_now)
            listenAndServe();
    }

    ~FakeRtpd()
    {
        if (server_.joinable())
            server_.join();
        if (fd_ >= 0)
            close(fd_);
        close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }

    // Starts listening and serves one client on a thread.
    void listenAndServe()
    {
        listen(listen_fd_, 4);
        server_ = std::thread([this] { serve(); });
    }

    // Waits for the handshake to finish; the attributes the client sent.
    rtp_attr waitClient()
    {
        if (server_.joinable())
            server_.join();
        return attr_;
    }

    void send(std::uint16_t type, const std::string& payload = std::string())
    {
        sendBytes(message(type, payload));
    }

    // One message as it goes on the wire.
    static std::string message(std::uint16_t type, const std::string& payload = std::string())
    {
        std::uint8_t head[RTP_HEADER_LEN];
        rtp_put_header(head, type, static_cast<std::uint32_t>(payload.size()));
        return std::string(reinterpret_cast<char*>(head), sizeof head) + payload;
    }

    // Any bytes, in one send call (waiting while the socket is full).
    void sendBytes(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Sends one message of type after another until stop is set or the
    // client is gone; never blocks for long, so stop is seen at once.
    void flood(std::uint16_t type, const std::string& payload, const std::atomic<bool>& stop)
    {
        const std::string one = message(type, payload);
        std::string chunk;
        while (chunk.size() < 16384)
            chunk += one;
        std::size_t at = 0;  // whole messages only: a partial send is finished first
        while (!stop) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::send(fd_, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            if (n > 0)
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
        }
    }

    // Reads one message from the client within timeout_ms; false on none.
    bool read(std::uint16_t* type, std::string* payload, int timeout_ms = 10000)
    {
        std::uint8_t head[RTP_HEADER_LEN];
        if (!readExact(reinterpret_cast<char*>(head), sizeof head, timeout_ms))
            return false;
        std::uint32_t len;
        rtp_get_header(head, type, &len);
        payload->assign(len, '\0');
        return len == 0 || readExact(&(*payload)[0], len, timeout_ms);
    }

    void hangUp()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    void serve()
    {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        fd_ = accept(listen_fd_, nullptr, nullptr);
        std::uint16_t type;
        std::string payload;
        if (!read(&type, &payload) || type != RTP_MSG_ATTR || payload.size() != RTP_ATTR_LEN)
            return;
        rtp_get_attr(reinterpret_cast<const std::uint8_t*>(payload.data()), &attr_);
        if (answer_ == Answer::Ok)
            send(RTP_MSG_ATTR, payload);
        else if (answer_ == Answer::OkAndPacket)
            sendBytes(message(RTP_MSG_ATTR, payload) + message(RTP_MSG_PKT, "first"));
        else if (answer_ == Answer::Busy)
            send(RTP_MSG_BUSY);
    }

    bool readExact(char* out, std::size_t len, int timeout_ms)
    {
        while (len > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return false;
            ssize_t n = recv(fd_, out, len, 0);
            if (n <= 0)
                return false;
            out += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    Answer answer_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    rtp_attr attr_{};
    std::thread server_;
};

#endif
