// The configuration reader that accelscout and voidscout share, and the ring
// client's heartbeat line that goes with it. Each group is built in a child
// process so that exits and the Earthworm log's echo are real.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AgentInfo.h"
#include "Earthworm.h"
#include "StationGroupEW.h"
#include "StationGroupProfile.h"
#include "ew_logit.h"
#include "rtp.h"
#include "sg_harness.h"

using namespace sgtest;

namespace {

const char* const kRequired =
    "AGENTNAME ag1\nREGION reg\nINSTALLATION inst\nDEBUGMODE 0\n";

class RingAgentReader : public ::testing::Test {
 protected:
  EwRing ring;
  TempDir dir{"ring-agent"};

  // Builds the group of `program` from `text` and prints what `show` says.
  ChildResult build(const std::string& program, const std::string& text,
                    void (*show)(StationGroupEW&) = nullptr) {
    const std::string path = dir.file("ag.d");
    spit(path, text);
    return runChild([&] {
      std::string type = program, version = "0.03", p = path;
      StationGroupEW group(&type[0], &version[0], &p[0]);
      if (show) show(group);
    });
  }
};

void printIdentity(StationGroupEW& g) {
  char* id = g.getAgentIDmessage();
  std::printf("%s\n", id);
  std::free(id);
}

// The identity's entry names after its own nine, in message order.
std::string addedEntries(const std::string& id) {
  std::string names;
  size_t at = id.find("\"Local Start Time of Agent\"");
  for (size_t q = id.find(";\"", at); q != std::string::npos; q = id.find(";\"", q + 1)) {
    size_t end = id.find('"', q + 2);
    names += id.substr(q + 2, end - q - 2) + "|";
  }
  return names;
}

}  // namespace

TEST(RingAgentProfile, SharedByAccelscoutAndVoidscoutByName) {
  const StationGroupProfile& ring = StationGroupProfile::ringAgent();
  for (const char* name : {"accelscout", "ACCELSCOUT", "voidscout", "VoidScout"})
    EXPECT_EQ(&StationGroupProfile::forAgentType(name), &ring) << name;
  EXPECT_EQ(&StationGroupProfile::forAgentType("loggerscout"), &StationGroupProfile::loggerscout());
  EXPECT_EQ(ring.keywordCount, 19u);
  for (const char* word : {"USELOCATIONCODES", "RTPDADDR", "NAQSDELAY", "SNCLFILE", "NETWORKCODE"})
    EXPECT_FALSE(ring.lookup(word, nullptr)) << word;
}

TEST_F(RingAgentReader, IdentityEntriesFollowTheFileOrder) {
  struct Case {
    const char* what;
    const char* lines;
    const char* entries;
    const char* ringValue;
  } cases[] = {
      {"ring first", "RINGNAME TEST_RING\nMODULENAME MOD_TEST\n", "EW Ring Name|EW Module Name|",
       "TEST_RING"},
      {"module first", "MODULENAME MOD_TEST\nRINGNAME TEST_RING\n", "EW Module Name|EW Ring Name|",
       "TEST_RING"},
      // The later line wins, at the place of the first; the client attaches
      // to the later ring (the first is in no table).
      {"ring twice", "RINGNAME NO_SUCH_RING\nMODULENAME MOD_TEST\nRINGNAME TEST_RING\n",
       "EW Ring Name|EW Module Name|", "TEST_RING"},
      // Neither excluded channels nor Reftek entries join this identity.
      {"excluded channels", "ExcludeChannels LH\nRINGNAME TEST_RING\nMODULENAME MOD_TEST\n",
       "EW Ring Name|EW Module Name|", "TEST_RING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = build("accelscout", std::string(kRequired) + c.lines, printIdentity);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(addedEntries(r.out), c.entries) << r.out;
    EXPECT_NE(r.out.find(std::string("\"EW Ring Name\"=\"") + c.ringValue + "\""), std::string::npos)
        << r.out;
    EXPECT_EQ(ring.heartbeats().size(), 1u) << "attached to TEST_RING";
  }
}

TEST_F(RingAgentReader, OtherProgramsKeywordsPassWithoutAWord) {
  ChildResult r = build(
      "accelscout",
      std::string(kRequired) +
          "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nUSELOCATIONCODES 1\nRTPDADDR 127.0.0.1\n"
          "RTPDPORT 1\nNAQSDELAY 999\nNAQSSENDBUFFERFLAG 5\nSNCLFILE /nonexistent\nIGNORERM4 true\n"
          "NAQSMAP sta env no quote\n",
      [](StationGroupEW& g) {
        std::printf("loc=%d reftek=%d map=%d\n", g.getEarthworm()->getUseLocationCodes(),
                    g.getReftek() != nullptr, g.getReftekMap() != nullptr);
        printIdentity(g);
      });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "loc=0 reftek=0 map=0");
  EXPECT_EQ(r.out.find("Reftek"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

TEST_F(RingAgentReader, NineteenKeywordsTakeTheirValues) {
  ChildResult r = build(
      "accelscout",
      std::string(kRequired) +
          "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nDynamicEventChannel corbaloc::h:1/Dyn\n"
          "StaticEventChannel corbaloc::h:1/Stat\nStaticGetEventChannel corbaloc::h:1/Req\n"
          "ExcludeChannels LH\nGAPTOLERANCE 1.5\nPOLLDURATION 7\nPOLLINTERVAL 9\nDPTIMEOUT 1000\n"
          "USAGELEVEL 3\nDEBUGLEVEL 2\nUSENUMERICIPS 0\nLOGGINGLEVEL 99\n",
      [](StationGroupEW& g) {
        std::printf("%s %s %s %s %.1f %d %d %d %d %d %d\n", g.getEventChannelIIOP(0),
                    g.getEventChannelIIOP(1), g.getEventChannelIIOP(2), g.getExcludeChannels(),
                    g.getGapTolerance(), g.getPollDuration(), g.getTimeout(3), g.getTimeout(1),
                    g.getUsageLevel(), g.getDebugLevel(), g.getAgentUseNumericIPs());
      });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "corbaloc::h:1/Dyn corbaloc::h:1/Stat corbaloc::h:1/Req LH 1.5 7 9 1000 3 2 0\n");
}

TEST_F(RingAgentReader, RequiredKeywordsAndTheirStatus) {
  ChildResult r = build("voidscout", "AGENTNAME ag1\nREGION reg\nINSTALLATION inst\n");
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.err.find("Fatal Error: RingName not given in "), std::string::npos) << r.err;
}

// After every heartbeat, put or refused, the ring agents log one more line.
TEST_F(RingAgentReader, HeartbeatLineFollowsEveryHeartbeat) {
  // loggerscout's reader wants its server: one that drops the connection,
  // so start-up ends right after the first heartbeat.
  Closer closer;
  rtp_set_retry_interval_ms(100);
  const std::string server =
      "SNCLFILE /nonexistent\nRTPDADDR 127.0.0.1\nRTPDPORT " + std::to_string(closer.port) + "\n";
  struct Case {
    const char* program;
    std::string extra;
    const char* expect;  // the heartbeat's lines on the standard error stream
  } cases[] = {
      {"accelscout", "", "accelscout: DEBUG sent hrtbt\n"},
      {"voidscout", "", "voidscout: DEBUG sent hrtbt\n"},
      {"loggerscout", server, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildResult r = build(c.program, std::string(kRequired) + "RINGNAME TEST_RING\nMODULENAME MOD_TEST\n" + c.extra);
    EXPECT_EQ(ring.heartbeats().size(), 1u) << r.err;
    std::string beat = r.err.substr(0, r.err.find(" FATAL"));
    const size_t at = beat.find(": DEBUG sent hrtbt");
    EXPECT_EQ(at == std::string::npos ? std::string() : beat.substr(beat.rfind('\n', at) + 1),
              c.expect)
        << r.err;
  }

  // Refused puts: the error line, then the heartbeat line.
  ChildResult refused = runChild([] {
    Earthworm ew("accelscout", "accel.conf", "0.03", EarthwormProfile::ringAgent());
    logit_init("refused", 0, 256, 1);
    ew.sendHeartBeat();
  });
  EXPECT_EQ(refused.err, "accelscout:  Error sending heartbeat.\naccelscout: DEBUG sent hrtbt\n");
}
