// The Reftek client against rtpd-sim on 127.0.0.1, with short time-outs.

#include "Reftek.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Within this test binary getaddrinfo() and nanosleep() pass through to the
// C library's until a case arms them: then the port asked for is noted and
// the simulator's put in its place, and each pause is noted and cut short,
// so the production settings show without a fixed port or a minute's wait.
namespace settings {
bool armed = false;
std::string portAskedFor;
std::string portGiven;
std::vector<long long> pausesMs;
}  // namespace settings

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (settings::armed && service) {
        settings::portAskedFor = service;
        service = settings::portGiven.c_str();
    }
    return real(node, service, hints, res);
}

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (!settings::armed)
        return clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
    settings::pausesMs.push_back(req->tv_sec * 1000LL + req->tv_nsec / 1000000);
    const struct timespec shortPause = {0, 20 * 1000 * 1000};
    return clock_nanosleep(CLOCK_REALTIME, 0, &shortPause, nullptr);
}

namespace {

const char* const kHost = "127.0.0.1";

const char* const kUnits =
    "# unit site net values\n"
    "9A3C ALPHA AK volts=12.5 backup=3.3 temp=-5.5 charger=13.8 lastlock=2:3:4 lock=L sats=7"
    " lat=S45:30.0 lon=W120:15.0 elev=1234 gpson=Y mode=_ acq=Y ram=4096/1024/3072"
    " disk1=2048/512/1536 disk2=1024/0/1024 curdisk=1 wrap=Y cpu=2.9.1-rc1\n"
    "9B00 BRAVO AK answers=US\n"
    "9C00 CHARL AK answers=none\n"
    "9D00 DELTA AK volts=11.0 backup=2.0 temp=30.5 cut=40\n";

// A client with the read time-out and reconnection pause shortened.
std::unique_ptr<Reftek> client(const SimProcess& sim, bool connect = true)
{
    EXPECT_NE(sim.port(), 0) << "rtpd-sim did not start";
    auto ref = std::make_unique<Reftek>();
    ref->setRTPhost(kHost);
    ref->setRTPport(sim.port());
    ref->setReadTimeout(1);
    ref->setReconnectPause(0);
    if (connect) {
        EXPECT_TRUE(ref->getConnection());
    }
    return ref;
}

std::string take(char* text)
{
    std::string s = text ? text : "(null)";
    std::free(text);
    return s;
}

// Returns just after the wall clock has turned to a new second.
void alignToSecond()
{
    std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ReftekClient, EveryStatusRequestGetsItsReplyThroughNoise)
{
    // Before each reply: SOH, heartbeat, a data packet, another unit's reply,
    // another subtype's reply, an empty packet, another type, attributes.
    SimProcess sim(kUnits, {"--noise", "8"});
    auto ref = client(sim);

    std::unique_ptr<ReftekPacketUS> us(ref->getReftekUSPacket(0x9A3C, 5));
    ASSERT_TRUE(us);
    EXPECT_EQ(us->getUnit(), 0x9A3C);
    EXPECT_EQ(us->getSubType(), Reftek::US);
    EXPECT_DOUBLE_EQ(us->getInputVolts(), 12.5);
    EXPECT_DOUBLE_EQ(us->getTemperatureCelsius(), -5.5);
    EXPECT_EQ(take(us->getTimeString()).size(), 18u);
    us.reset();

    std::unique_ptr<ReftekPacketXC> xc(ref->getReftekXCPacket(0x9A3C, 5));
    ASSERT_TRUE(xc);
    EXPECT_DOUBLE_EQ(xc->getLatitude(), -45.5);
    EXPECT_DOUBLE_EQ(xc->getLongitude(), -120.25);
    EXPECT_EQ(xc->getElevation(), 1234);
    EXPECT_EQ(xc->getSecsSinceLastLockTime(), 2 * 86400 + 3 * 3600 + 4 * 60);
    EXPECT_EQ(xc->getSatelliteVehicleCount(), 7);
    EXPECT_EQ(xc->getGPSMode(), 'D');
    xc.reset();

    std::unique_ptr<ReftekPacketAQ> aq(ref->getReftekAQPacket(0x9A3C, 5));
    ASSERT_TRUE(aq);
    EXPECT_EQ(aq->getAcquisitionActive(), 1);
    EXPECT_EQ(aq->getRamUsedKilobytes(), 1024);
    aq.reset();

    std::unique_ptr<ReftekPacketVS> vs(ref->getReftekVSPacket(0x9A3C, 5));
    ASSERT_TRUE(vs);
    EXPECT_EQ(take(vs->getCPUVersion()), "2.9.1-rc1       ");
    vs.reset();

    std::unique_ptr<ReftekPacketDK> dk(ref->getReftekDKPacket(0x9A3C, 5));
    ASSERT_TRUE(dk);
    EXPECT_EQ(dk->getDisk1AvailMegs(), 1536);
    EXPECT_EQ(dk->getWrapEnabled(), 1);
    dk.reset();

    std::unique_ptr<ReftekPacket> ss(ref->getReftekSSPacket(0x9A3C, Reftek::VS, 5));
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->getType(), Reftek::SS);

    auto commands = sim.lines("command");
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0], "command 9A3C SSUS crc=ok");
    EXPECT_EQ(commands[4], "command 9A3C SSDK crc=ok");
    auto connects = sim.lines("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0], "connect dasid=0000 pmask=0101 smask=FF timeo=1 block=1");
}

// The simulator writes the last lock as a unit would, "DD:HH:MM", and the
// elevation right-aligned in four places, spilling into the next two; the
// decoder reads the last lock the simulator was told and the elevation from
// the four characters at 78.
TEST(ReftekClient, LastLockAndElevation)
{
    struct Case {
        unsigned short unit;
        const char* values;  // the simulator's settings
        int lastLock;        // seconds
        int elevation;       // metres
    } cases[] = {
        {0xA001, "lastlock=3:4:5 elev=7", 273900, 7},                      // "03:04:05", "   7"
        {0xA002, "lastlock=2:13:45 elev=-7", 2 * 86400 + 13 * 3600 + 45 * 60, -7},  // "  -7"
        {0xA003, "lastlock=31:09:59 elev=-123", 31 * 86400 + 9 * 3600 + 59 * 60, -123},
        {0xA004, "lastlock=0:23:05 elev=1234", 23 * 3600 + 5 * 60, 1234},
        {0xA005, "elev=-1234", 0, -123},                                   // "-1234"
        {0xA006, "elev=12345", 0, 1234},                                   // "12345"
        {0xA007, "elev=-12345", 0, -123},                                  // "-12345"
        {0xA008, "elev=123456", 0, 1234},                                  // "123456"
    };
    std::string units;
    for (const Case& c : cases) {
        char line[96];
        std::snprintf(line, sizeof line, "%04X U%04X AK %s answers=XC\n", c.unit, c.unit, c.values);
        units += line;
    }
    SimProcess sim(units, {});
    auto ref = client(sim);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        std::unique_ptr<ReftekPacketXC> xc(ref->getReftekXCPacket(c.unit, 5));
        ASSERT_TRUE(xc);
        EXPECT_EQ(xc->getSecsSinceLastLockTime(), c.lastLock);
        EXPECT_EQ(xc->getElevation(), c.elevation);
    }
}

TEST(ReftekClient, AShortReplyDoesNotShowTheEarlierPacket)
{
    SimProcess sim(kUnits, {});
    auto ref = client(sim);
    std::unique_ptr<ReftekPacketUS> full(ref->getReftekUSPacket(0x9A3C, 5));
    ASSERT_TRUE(full);
    EXPECT_DOUBLE_EQ(full->getChargerVolts(), 13.8);
    full.reset();
    std::unique_ptr<ReftekPacketUS> cut(ref->getReftekUSPacket(0x9D00, 5));  // 40 bytes
    ASSERT_TRUE(cut);
    EXPECT_EQ(ref->getReplyLength(), 40u);
    EXPECT_DOUBLE_EQ(cut->getInputVolts(), 11.0);
    EXPECT_DOUBLE_EQ(cut->getBackupVolts(), 2.0);
    EXPECT_DOUBLE_EQ(cut->getTemperatureCelsius(), 0.0);
    EXPECT_DOUBLE_EQ(cut->getChargerVolts(), 0.0);
}

TEST(ReftekClient, ALateReplyOfTheSameUnitAndSubtypeIsTaken)
{
    // Each reply is held back until the next command arrives.
    SimProcess sim(kUnits, {"--lag", "--tick", "100"});
    auto ref = client(sim);
    EXPECT_EQ(ref->getReftekUSPacket(0x9A3C, 1), nullptr);
    // The second command's own reply stays held; what comes is the first one's.
    std::unique_ptr<ReftekPacketUS> late(ref->getReftekUSPacket(0x9A3C, 1));
    ASSERT_TRUE(late);
    EXPECT_DOUBLE_EQ(late->getInputVolts(), 12.5);
    late.reset();
    // A late reply of another subtype is dropped.
    EXPECT_EQ(ref->getReftekXCPacket(0x9A3C, 1), nullptr);
    EXPECT_EQ(sim.lines("command").size(), 3u);
}

TEST(ReftekClient, TheTimeLimitMustBeExceeded)
{
    // Noise every 100 ms keeps reads coming; whole seconds are compared.
    struct Case {
        const char* delayMs;
        bool answered;
    } cases[] = {{"1500", true}, {"2400", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.delayMs);
        SimProcess sim(kUnits, {"--tick", "100", "--delay", k.delayMs});
        auto ref = client(sim);
        alignToSecond();
        std::unique_ptr<ReftekPacketUS> us(ref->getReftekUSPacket(0x9A3C, 1));
        EXPECT_EQ(us != nullptr, k.answered);
    }
}

TEST(ReftekClient, UnitsThatDoNotAnswer)
{
    SimProcess sim(kUnits, {"--tick", "100"});
    auto ref = client(sim);
    std::unique_ptr<ReftekPacketUS> us(ref->getReftekUSPacket(0x9B00, 1));
    EXPECT_TRUE(us) << "9B00 answers US";
    us.reset();
    EXPECT_EQ(ref->getReftekXCPacket(0x9B00, 1), nullptr) << "but not XC";
    EXPECT_EQ(ref->getReftekUSPacket(0x9C00, 1), nullptr) << "9C00 never answers";
    EXPECT_EQ(ref->getReftekUSPacket(0xEEEE, 1), nullptr) << "unknown unit";
    EXPECT_EQ(sim.lines("command").size(), 4u);
    EXPECT_EQ(sim.lines("connect").size(), 1u);
}

TEST(ReftekClient, SixFailedReadsEndTheRequestWhateverTimeIsLeft)
{
    // Every connection is closed right after the handshake.
    SimProcess sim(kUnits, {"--drop-after", "0"});
    auto ref = client(sim);
    EXPECT_EQ(ref->getReftekUSPacket(0x9A3C, 60), nullptr);
    // The first open, then one reopening after each of the first five failures.
    EXPECT_EQ(sim.lines("connect").size(), 6u);
}

TEST(ReftekClient, ReconnectsWithoutSendingTheCommandAgain)
{
    // The connection is dropped as the first command arrives.
    SimProcess sim(kUnits, {"--drop-after", "1"});
    auto ref = client(sim);
    EXPECT_EQ(ref->getReftekUSPacket(0x9A3C, 2), nullptr);
    EXPECT_EQ(sim.lines("command").size(), 1u);
    EXPECT_GE(sim.lines("connect").size(), 2u);
    EXPECT_TRUE(ref->isConnected());
}

TEST(ReftekClient, ServerMessagesThatFailARead)
{
    struct Case {
        std::vector<std::string> options;
    } cases[] = {
        {{"--reply-with", "busy"}},
        {{"--reply-with", "fault"}},
        {{"--reply-with", "break"}},
        {{"--big", "2000"}},  // a packet longer than the receive buffer
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options[0] + " " + k.options[1]);
        SimProcess sim(kUnits, k.options);
        auto ref = client(sim);
        EXPECT_EQ(ref->getReftekUSPacket(0x9A3C, 1), nullptr);
        EXPECT_EQ(sim.lines("command").size(), 1u);
        EXPECT_GE(sim.lines("connect").size(), 2u) << "reconnected after the failed read";
    }
}

TEST(ReftekClient, AReplyAsLongAsTheReceiveBufferIsTaken)
{
    // Before the reply, a packet that starts like it, of exactly the buffer's size.
    SimProcess sim(kUnits, {"--big", std::to_string(Reftek::BUFFER_SIZE)});
    auto ref = client(sim);
    std::unique_ptr<ReftekPacketUS> us(ref->getReftekUSPacket(0x9A3C, 1));
    ASSERT_TRUE(us);
    EXPECT_EQ(ref->getReplyLength(), Reftek::BUFFER_SIZE);
    EXPECT_DOUBLE_EQ(us->getInputVolts(), 12.5);
    EXPECT_EQ(sim.lines("connect").size(), 1u) << "no failed read";
}

TEST(ReftekClient, NothingIsSentWhileDisconnectedOrForARefusedUnit)
{
    SimProcess sim(kUnits, {});
    auto ref = client(sim, false);
    EXPECT_FALSE(ref->isConnected());
    EXPECT_EQ(ref->getReftekUSPacket(0x9A3C, 5), nullptr) << "never connected";

    ASSERT_TRUE(ref->getConnection());
    ref->closeConnection();
    EXPECT_FALSE(ref->isConnected());
    EXPECT_EQ(ref->getReftekSSPacket(0x9A3C, Reftek::DK, 5), nullptr) << "after closeConnection";
    ref->closeConnection();  // without a connection: only marks it closed

    ASSERT_TRUE(ref->getConnection());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ref->getReftekUSPacket(0x8FFF, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "command discarded: invalid UID (8FFF)!\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sim.lines("command").empty());
    EXPECT_EQ(sim.lines("break").size(), 1u);
}

TEST(ReftekClient, WaitsWhileTheServerRefusesConnections)
{
    unsigned saved = rtp_retry_interval_ms();
    rtp_set_retry_interval_ms(100);
    SimProcess sim(kUnits, {"--refuse", "1"});
    auto ref = client(sim, false);
    EXPECT_TRUE(ref->getConnection());
    std::unique_ptr<ReftekPacketUS> us(ref->getReftekUSPacket(0x9A3C, 5));
    EXPECT_TRUE(us);
    rtp_set_retry_interval_ms(saved);
}

// A client as built, nothing shortened: port 2543, reads and writes that
// time out after 30 s (the handshake hands that to the server), a refused
// connection tried again every 60 s, and 5 s before reopening after a failed
// read.
TEST(ReftekClient, ProductionSettings)
{
    // Refused for a second; the first command's connection is dropped, and
    // noise keeps the reads after that short.
    SimProcess sim(kUnits, {"--refuse", "1", "--drop-after", "1", "--tick", "100"});
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(rtp_retry_interval_ms(), 60000u);
    Reftek ref;
    ref.setRTPhost(kHost);
    settings::portGiven = std::to_string(sim.port());
    settings::pausesMs.clear();
    settings::armed = true;
    const bool connected = ref.getConnection();
    const std::vector<long long> whileRefused = settings::pausesMs;
    settings::pausesMs.clear();
    std::unique_ptr<ReftekPacketUS> us(ref.getReftekUSPacket(0x9A3C, 1));
    const std::vector<long long> afterFailedRead = settings::pausesMs;
    settings::armed = false;

    ASSERT_TRUE(connected);
    EXPECT_EQ(settings::portAskedFor, "2543");
    ASSERT_FALSE(whileRefused.empty());
    for (long long ms : whileRefused)
        EXPECT_EQ(ms, 60000);
    EXPECT_FALSE(us);
    ASSERT_FALSE(afterFailedRead.empty());
    EXPECT_EQ(afterFailedRead.front(), 5000);
    const std::vector<std::string> connects = sim.lines("connect");
    ASSERT_GE(connects.size(), 2u);
    for (const std::string& line : connects)
        EXPECT_NE(line.find(" timeo=30 "), std::string::npos) << line;
}

TEST(ReftekClient, UnreachableServer)
{
    Reftek ref;
    ref.setRTPhost("no-such-host.invalid");
    EXPECT_FALSE(ref.getConnection());
    EXPECT_FALSE(ref.isConnected());
    EXPECT_EQ(ref.getReftekUSPacket(0x9A3C, 5), nullptr);
}

}  // namespace
