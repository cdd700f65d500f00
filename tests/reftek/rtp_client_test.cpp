// The RTP client library against an in-process server on 127.0.0.1.

#include "fake_rtpd.h"
#include "rtp.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Above 0: the next receive of this thread that brings bytes returns them
// that many milliseconds late, and sets it back to 0.
thread_local int recvStallMs = 0;

}  // namespace

// The test is linked with --wrap=recv: every receive, the library's too,
// passes through here.
extern "C" ssize_t __real_recv(int fd, void* buf, std::size_t len, int flags);

extern "C" ssize_t __wrap_recv(int fd, void* buf, std::size_t len, int flags)
{
    ssize_t n = __real_recv(fd, buf, len, flags);
    if (n > 0 && recvStallMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(recvStallMs));
        recvStallMs = 0;
    }
    return n;
}

namespace {

rtp_attr quickAttr()
{
    rtp_attr a = RTP_DEFAULT_ATTR;
    a.at_timeo = 1;
    return a;
}

// The next packet read into a 16-byte buffer; "(none)" when the read fails.
std::string nextPacket(RTP* rtp)
{
    char buf[16];
    std::int32_t count = sizeof buf;
    if (!rtp_daspkt(rtp, buf, &count))
        return "(none)";
    return std::string(buf, static_cast<std::size_t>(count));
}

struct Connected {
    FakeRtpd server;
    RTP* rtp = nullptr;
    explicit Connected(int timeoutSeconds = 1, std::int32_t rcvbuf = 0)
    {
        rtp_attr a = quickAttr();
        a.at_timeo = timeoutSeconds;
        a.at_rcvbuf = rcvbuf;
        rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
        server.waitClient();
    }
    ~Connected() { rtp_close(rtp); }
};

TEST(RtpOpen, HandshakeHandsTheAttributesToTheServer)
{
    FakeRtpd server;
    rtp_attr a = RTP_DEFAULT_ATTR;
    a.at_pmask = 0x101;
    a.at_dasid = 0x9A3C;
    a.at_timeo = 7;
    RTP* rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
    rtp_attr seen = server.waitClient();
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(seen.at_pmask, 0x101u);
    EXPECT_EQ(seen.at_dasid, 0x9A3C);
    EXPECT_EQ(seen.at_smask, 0xffu);
    EXPECT_EQ(seen.at_timeo, 7);
    EXPECT_EQ(seen.at_block, 1);
    rtp_close(rtp);
}

TEST(RtpOpen, APacketInTheSegmentOfTheAnswerIsKept)
{
    FakeRtpd server(FakeRtpd::Answer::OkAndPacket);
    rtp_attr a = quickAttr();
    RTP* rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
    server.waitClient();
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(nextPacket(rtp), "first");
    rtp_close(rtp);
}

// Opens with a time-out of timeo seconds and reads a packet the server sends
// delayMs after the handshake; "(no handle)" when the open fails.
std::string packetSentLate(std::int32_t timeo, int delayMs)
{
    FakeRtpd server;
    rtp_attr a = RTP_DEFAULT_ATTR;
    a.at_timeo = timeo;
    RTP* rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
    server.waitClient();
    if (!rtp)
        return "(no handle)";
    std::thread later([&server, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        server.send(RTP_MSG_PKT, "late");
    });
    std::string got = nextPacket(rtp);
    later.join();
    rtp_close(rtp);
    return got;
}

// Seconds beyond what an int of milliseconds holds: the longest wait that
// fits, not a negative one that fails every connect and read at once.
TEST(RtpOpen, ATimeOutTooLongForMillisecondsIsTakenAsTheLongest)
{
    EXPECT_EQ(packetSentLate(std::numeric_limits<std::int32_t>::max(), 300), "late");
}

// 0 or less means the default 30 s, not none, which would fail every
// connection and handshake at once. The packet comes later than the
// shortest time-out one could ask for (1 s).
TEST(RtpOpen, ATimeOutOfZeroOrLessIsTheDefault)
{
    for (std::int32_t timeo : {0, -1}) {
        SCOPED_TRACE(timeo);
        EXPECT_EQ(packetSentLate(timeo, 1500), "late");
    }
}

TEST(RtpOpen, FailsWithoutAHandle)
{
    rtp_attr a = quickAttr();
    EXPECT_EQ(rtp_open("no-such-host.invalid", 2543, &a, 3), nullptr) << "unresolvable host";

    FakeRtpd refusing(FakeRtpd::Answer::Ok, false);
    EXPECT_EQ(rtp_open("127.0.0.1", refusing.port(), &a, 0), nullptr) << "refused, tolerance 0";

    FakeRtpd busy(FakeRtpd::Answer::Busy);
    EXPECT_EQ(rtp_open("127.0.0.1", busy.port(), &a, 3), nullptr) << "handshake answered busy";
    busy.waitClient();

    FakeRtpd silent(FakeRtpd::Answer::Silent);
    EXPECT_EQ(rtp_open("127.0.0.1", silent.port(), &a, 3), nullptr) << "handshake never answered";
    silent.waitClient();
}

TEST(RtpOpen, RetriesARefusedConnectionUntilTheServerListens)
{
    unsigned saved = rtp_retry_interval_ms();
    rtp_set_retry_interval_ms(50);
    FakeRtpd late(FakeRtpd::Answer::Ok, false);
    std::thread opener([&late] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        late.listenAndServe();
    });
    rtp_attr a = quickAttr();
    RTP* rtp = rtp_open("127.0.0.1", late.port(), &a, 3);
    opener.join();
    late.waitClient();
    EXPECT_NE(rtp, nullptr);
    rtp_close(rtp);
    rtp_set_retry_interval_ms(saved);
}

TEST(RtpRead, ConsumesControlMessagesAndReturnsTheNextPacket)
{
    Connected c;
    c.server.send(RTP_MSG_SOH, "soh");
    c.server.send(RTP_MSG_NOP);
    c.server.send(RTP_MSG_CMDECHO, "echo");
    c.server.send(RTP_MSG_ATTR, std::string(RTP_ATTR_LEN, '\0'));
    c.server.send(RTP_MSG_PKT, "abc");
    c.server.send(RTP_MSG_PKT);

    char buf[16];
    std::int32_t count = sizeof buf;
    ASSERT_TRUE(rtp_daspkt(c.rtp, buf, &count));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(count)), "abc");
    count = sizeof buf;
    ASSERT_TRUE(rtp_daspkt(c.rtp, buf, &count));
    EXPECT_EQ(count, 0);
}

TEST(RtpRead, MessagesCutAnywhereBetweenReceives)
{
    const std::string stream = FakeRtpd::message(RTP_MSG_SOH, "soh") + FakeRtpd::message(RTP_MSG_PKT, "abc");
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Connected c(10);
        c.server.sendBytes(stream.substr(0, cut));
        // Most likely received apart; together the read must succeed all the same.
        std::thread rest([&c, &stream, cut] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.server.sendBytes(stream.substr(cut));
        });
        EXPECT_EQ(nextPacket(c.rtp), "abc");
        rest.join();
    }
}

TEST(RtpRead, APacketBehindMoreThanABufferOfControlMessages)
{
    std::string heartbeats;
    while (heartbeats.size() < RTP_MAX_PAYLOAD)
        heartbeats += FakeRtpd::message(RTP_MSG_NOP);
    struct Case {
        const char* what;
        std::string before;
    } cases[] = {
        {"heartbeats of 1 MiB", heartbeats},  // the read pauses between buffers
        {"a state of health of the largest size", FakeRtpd::message(RTP_MSG_SOH, std::string(RTP_MAX_PAYLOAD, 's'))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connected c(10);
        std::thread sender([&c, &k] {
            c.server.sendBytes(k.before + FakeRtpd::message(RTP_MSG_PKT, "after") +
                               FakeRtpd::message(RTP_MSG_PKT, "next"));
        });
        EXPECT_EQ(nextPacket(c.rtp), "after");
        EXPECT_EQ(nextPacket(c.rtp), "next");
        rtp_close(c.rtp);  // ends a send still under way
        c.rtp = nullptr;
        sender.join();
    }
}

// Where a read's time-out falls decides whether the connection can still be
// read: before the first byte of a message it can, inside one it cannot.
TEST(RtpRead, ATimeOutInsideAMessageGivesTheConnectionUp)
{
    const std::string soh = FakeRtpd::message(RTP_MSG_SOH, "soh");
    const std::string pkt = FakeRtpd::message(RTP_MSG_PKT, "abcdef");
    const std::string pktOfNop = FakeRtpd::message(RTP_MSG_PKT, "ab" + FakeRtpd::message(RTP_MSG_NOP));
    const std::string sohOfNop = FakeRtpd::message(RTP_MSG_SOH, "ab" + FakeRtpd::message(RTP_MSG_NOP));
    struct Case {
        const char* where;
        std::string before, rest;
        bool usable;
    } cases[] = {
        {"nothing sent", "", "", true},
        {"after a heartbeat, a bare header", FakeRtpd::message(RTP_MSG_NOP), "", true},
        {"inside a header", pkt.substr(0, 3), pkt.substr(3), false},
        {"inside a packet's payload", pkt.substr(0, 8), pkt.substr(8), false},
        {"inside a control message's payload", soh.substr(0, 7), soh.substr(7), false},
        // The rest would read as a heartbeat: a reader that kept the
        // connection would go on in step and return the next packet.
        {"inside a packet's payload, the rest a whole message", pktOfNop.substr(0, 8), pktOfNop.substr(8), false},
        {"inside a control message's payload, the rest a whole message", sohOfNop.substr(0, 8), sohOfNop.substr(8),
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        Connected c;  // one-second time-out
        c.server.sendBytes(k.before);
        char buf[16];
        std::int32_t count = sizeof buf;
        EXPECT_FALSE(rtp_daspkt(c.rtp, buf, &count));
        EXPECT_EQ(count, 0);
        c.server.sendBytes(k.rest + FakeRtpd::message(RTP_MSG_PKT, "next"));
        EXPECT_EQ(nextPacket(c.rtp), k.usable ? "next" : "(none)");
    }
}

TEST(RtpRead, APacketReceivedPastTheTimeOutWaitsForTheNextRead)
{
    Connected c;  // one-second time-out
    c.server.send(RTP_MSG_PKT, "late");
    // The receive that brings the packet returns after the time-out: a
    // reader the host held up between the two.
    recvStallMs = 1500;
    char buf[16];
    std::int32_t count = sizeof buf;
    EXPECT_FALSE(rtp_daspkt(c.rtp, buf, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(recvStallMs, 0) << "the receive was not held up";
    recvStallMs = 0;
    EXPECT_EQ(nextPacket(c.rtp), "late");
}

TEST(RtpRead, ServerMessagesThatEndARead)
{
    struct Case {
        std::uint16_t type;
        bool connectionSurvives;
    } cases[] = {{RTP_MSG_BUSY, true}, {RTP_MSG_FAULT, true}, {RTP_MSG_BREAK, false}};
    for (const Case& k : cases) {
        Connected c;
        c.server.send(k.type);
        c.server.send(RTP_MSG_PKT, "next");
        char buf[16];
        std::int32_t count = sizeof buf;
        EXPECT_FALSE(rtp_daspkt(c.rtp, buf, &count)) << k.type;
        EXPECT_EQ(count, 0);
        count = sizeof buf;
        EXPECT_EQ(rtp_daspkt(c.rtp, buf, &count), k.connectionSurvives) << k.type;
    }
}

TEST(RtpRead, PacketLengthsAtTheLimits)
{
    // The first 16 bytes are the buffer, the rest a guard.
    struct Case {
        std::uint32_t length;
        bool taken;          // in the buffer
        bool streamInStep;   // the next packet still reads
    } cases[] = {
        {16, true, true},
        {17, false, true},                    // dropped, nothing written
        {RTP_MAX_PAYLOAD, false, true},       // the largest allowed: dropped whole
        {RTP_MAX_PAYLOAD + 1, false, false},  // beyond: the connection is given up
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        Connected c;
        // Long payloads fill the socket: sent while the client reads.
        std::thread sender([&c, &k] {
            c.server.send(RTP_MSG_PKT, std::string(k.length, 'L'));
            c.server.send(RTP_MSG_PKT, "ok");
        });
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        std::int32_t count = 16;
        EXPECT_EQ(rtp_daspkt(c.rtp, buf, &count), k.taken);
        const std::string guard(16, '#');
        if (k.taken) {
            EXPECT_EQ(count, 16);
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, 'L') + guard);
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(std::string(buf, sizeof buf), guard + guard);
        }
        count = 16;
        EXPECT_EQ(rtp_daspkt(c.rtp, buf, &count), k.streamInStep);
        if (k.streamInStep) {
            EXPECT_EQ(std::string(buf, 2), "ok");
        }
        rtp_close(c.rtp);  // ends a send still under way
        c.rtp = nullptr;
        sender.join();
    }
}

// Puts the calling thread on one CPU; at idle priority when lowly, so that
// any other thread of that CPU ready to run goes first.
void runOn(int cpu, bool lowly)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    if (lowly) {
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    }
}

TEST(RtpRead, AStreamOfControlMessagesEndsTheReadAtItsTimeOut)
{
    struct Case {
        const char* what;
        std::uint16_t type;
        std::string payload;
        // The reader shares a CPU with the server and yields to it: it runs
        // only while the server waits for room, so the socket never runs
        // dry, and a read that looked at its deadline only then would not
        // end while the stream goes on.
        bool starved;
    } cases[] = {
        {"heartbeats", RTP_MSG_NOP, "", false},
        {"state of health", RTP_MSG_SOH, "soh", false},
        {"command echoes", RTP_MSG_CMDECHO, "echo", false},
        {"heartbeats that never run dry", RTP_MSG_NOP, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connected c(1, k.starved ? 8 << 20 : 0);  // one-second time-out
        const int cpu = std::max(sched_getcpu(), 0);
        std::atomic<bool> stop{false};
        std::thread flooder([&] {
            if (k.starved)
                runOn(cpu, false);
            c.server.flood(k.type, k.payload, stop);
        });
        struct Result {
            bool packet;
            std::chrono::steady_clock::duration took;
        };
        auto read = std::async(std::launch::async, [&c, &k, cpu] {
            if (k.starved)
                runOn(cpu, true);
            char buf[16];
            std::int32_t count = sizeof buf;
            const auto start = std::chrono::steady_clock::now();
            bool got = rtp_daspkt(c.rtp, buf, &count);
            return Result{got || count != 0, std::chrono::steady_clock::now() - start};
        });
        // The stream goes on until the read has ended: a read that never
        // ends is failed here, however slow the host, then freed by ending
        // the stream.
        const bool ended = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        stop = true;
        flooder.join();
        c.server.hangUp();
        EXPECT_TRUE(ended) << "the read did not end while the stream went on";
        const Result r = read.get();
        EXPECT_FALSE(r.packet) << "a time-out gives no packet";
        if (ended) {
            // Not a moment before the whole time-out.
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.took).count();
            EXPECT_GE(r.took, std::chrono::seconds(1)) << us << " us";
        }
    }
}

TEST(RtpRead, FailsOnSilenceClosedPeerAndNoHandle)
{
    char buf[16];
    std::int32_t count = sizeof buf;
    {
        Connected c;  // one-second time-out
        EXPECT_FALSE(rtp_daspkt(c.rtp, buf, &count)) << "silent server";
        c.server.hangUp();
        count = sizeof buf;
        EXPECT_FALSE(rtp_daspkt(c.rtp, buf, &count)) << "closed connection";
        EXPECT_FALSE(rtp_send(c.rtp, nullptr, RTP_MSG_BREAK, 0)) << "send after the peer left";
    }
    count = sizeof buf;
    EXPECT_FALSE(rtp_daspkt(nullptr, buf, &count));
    RTP_CMDPKT cmd{};
    EXPECT_FALSE(rtp_cmdpkt_send(nullptr, &cmd));
    EXPECT_FALSE(rtp_send(nullptr, nullptr, RTP_MSG_BREAK, 0));
    rtp_close(nullptr);
}

TEST(RtpRead, WithoutBlockingAReadReturnsAtOnceWhenNothingWaits)
{
    FakeRtpd server;
    rtp_attr a = quickAttr();
    a.at_block = 0;
    RTP* rtp = rtp_open("127.0.0.1", server.port(), &a, 0);
    server.waitClient();
    ASSERT_NE(rtp, nullptr);
    char buf[16];
    std::int32_t count = sizeof buf;
    EXPECT_FALSE(rtp_daspkt(rtp, buf, &count));
    // Received together: the second is taken from what the first read
    // buffered, with nothing waiting on the socket.
    server.sendBytes(FakeRtpd::message(RTP_MSG_PKT, "x") + FakeRtpd::message(RTP_MSG_PKT, "yz"));
    // Asked again until the packet is there.
    bool got = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < end) {
        count = sizeof buf;
        got = rtp_daspkt(rtp, buf, &count);
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(got);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(nextPacket(rtp), "yz");
    rtp_close(rtp);
}

TEST(RtpSend, CommandAndBreakMessages)
{
    Connected c;
    RTP_CMDPKT cmd{};
    cmd.unit = 0x9A3C;
    cmd.len = 3;
    std::memcpy(cmd.data, "xyz", 3);
    ASSERT_TRUE(rtp_cmdpkt_send(c.rtp, &cmd));
    ASSERT_TRUE(rtp_send(c.rtp, nullptr, RTP_MSG_BREAK, 0));

    std::uint16_t type;
    std::string payload;
    ASSERT_TRUE(c.server.read(&type, &payload));
    EXPECT_EQ(type, RTP_MSG_CMD);
    EXPECT_EQ(payload, std::string("\x9A\x3C\x00\x03xyz", 7));
    ASSERT_TRUE(c.server.read(&type, &payload));
    EXPECT_EQ(type, RTP_MSG_BREAK);
    EXPECT_EQ(payload, "");
}

TEST(RtpSend, LengthsAtTheLimits)
{
    struct Case {
        bool command;  // rtp_cmdpkt_send, else rtp_send
        std::uint32_t length;
        bool sent;
    } cases[] = {
        {true, RTP_CMDPKT_DATA, true},       // the whole record
        {true, RTP_CMDPKT_DATA + 1, false},  // past it
        {false, RTP_MAX_PAYLOAD, true},      // the largest payload a reader takes
        {false, RTP_MAX_PAYLOAD + 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.command ? "command " : "send ") + std::to_string(k.length));
        Connected c;
        // Read while the client sends: a large message fills the socket. A
        // break ends what the server reads.
        std::vector<std::pair<std::uint16_t, std::string>> seen;
        std::thread reader([&c, &seen] {
            std::uint16_t type;
            std::string payload;
            while (c.server.read(&type, &payload)) {
                seen.emplace_back(type, payload);
                if (type == RTP_MSG_BREAK)
                    break;
            }
        });
        std::string expected;
        bool ok;
        if (k.command) {
            RTP_CMDPKT cmd{};
            cmd.unit = 0x9A3C;
            cmd.len = static_cast<std::uint16_t>(k.length);
            std::memset(cmd.data, 'C', sizeof cmd.data);
            ok = rtp_cmdpkt_send(c.rtp, &cmd);
            expected = std::string("\x9A\x3C\x04\x00", 4) + std::string(RTP_CMDPKT_DATA, 'C');
        } else {
            expected.assign(k.length, 'P');
            ok = rtp_send(c.rtp, expected.data(), RTP_MSG_CMD, k.length);
        }
        EXPECT_EQ(ok, k.sent);
        EXPECT_TRUE(rtp_send(c.rtp, nullptr, RTP_MSG_BREAK, 0));
        reader.join();
        ASSERT_EQ(seen.size(), k.sent ? 2u : 1u);
        if (k.sent) {
            EXPECT_EQ(seen[0].first, RTP_MSG_CMD);
            EXPECT_TRUE(seen[0].second == expected) << "payload of " << seen[0].second.size() << " bytes differs";
        }
        EXPECT_EQ(seen.back().first, RTP_MSG_BREAK);
    }
}

}  // namespace
