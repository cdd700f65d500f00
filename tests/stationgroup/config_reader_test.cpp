// The configuration reader as loggerscout runs it, each case in a child
// process so that exit statuses are real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "StationGroupEW.h"
#include "StationGroupProfile.h"
#include "rtp.h"
#include "sg_harness.h"

using namespace sgtest;

namespace {

// The server's address: a local port that drops every connection, so the
// first connection fails at once. One per test process.
std::string unreachable() {
  // Static, so one Closer and one port serve every call in the process.
  static Closer closer;
  return "RTPDADDR 127.0.0.1\nRTPDPORT " + std::to_string(closer.port) + "\n";
}

// Everything required; the RTPD server cannot be found, so start-up ends
// with status 1 right after the ring is attached and the first heartbeat.
std::string required(const std::string &extra = "", const std::string &rtpd = unreachable()) {
  return "RINGNAME TEST_RING\nMODULENAME MOD_LOGGERSCOUT\nAGENTNAME ag1\nREGION reg\n"
         "INSTALLATION inst\nSNCLFILE /nonexistent/units.map\n" +
         rtpd + extra;
}

// The stdout text of a failed first connection, leading space included; cases that reach the
// connection step expect exactly this.
const std::string kNoConnect =
    " FATAL ERROR, loggerscout could not connect to rtpd ipaddr on first try\n";

ChildResult startGroup(const std::string &path) {
  return runChild([&] {
    // Shortens the retry interval to 100 ms before construction, so the failing connection to the
    // closing port ends quickly.
    rtp_set_retry_interval_ms(100);
    std::string p = path;
    // All of the work happens in the constructor: reading, attaching to the ring, the heartbeat
    // and connecting. Any exit it makes ends only the child.
    StationGroupEW group(const_cast<char *>("loggerscout"), const_cast<char *>("1.0"), &p[0]);
  });
}

class ConfigReader : public ::testing::Test {
 protected:
  // The ring the child attaches to as TEST_RING; DumpInOrderAfterCreationLine reads the child's
  // heartbeat from it.
  EwRing ring;
  TempDir dir{"cfg"};
  std::string write(const std::string &text) {
    std::string path = dir.file("ag.d");
    spit(path, text);
    return path;
  }
};

}  // namespace

// Every failure of the reader: its stream, text and status.
TEST_F(ConfigReader, FailureTable) {
  struct Case {
    const char *name;
    std::string config;
    int status;
    std::string err;  // expected within stderr (after the file path is put in)
    std::string out;  // expected stdout, exactly
  };
  const std::string P = dir.file("ag.d");
  // Statuses in the table: 255 for a line without a blank after its keyword, 254 for a rejected or
  // missing value, and 1 for start-up that gets as far as the unreachable server. "naqsdelay -1 is
  // 65535" fails because -1 becomes 65535 as a 16-bit value, which is above 300. "naqsdelay stops
  // reading" shows that the reader stops there, because the AGENTNAME=x after it would otherwise
  // give 255.
  Case cases[] = {
      {"unknown keyword warning", "123\n" + required("456\n"), 1,
       "Warning, unknown keyword '123' at line number 1 of the " + P + " file\n", kNoConnect},
      {"no whitespace", "AGENTNAME=ag1\n" + required(), 255,
       "Error, no whitespace between keyword and value\n 'AGENTNAME=ag1' at line number 1 of "
       "the " + P + " file\n", ""},
      {"keyword alone", required() + "AGENTNAME\n", 255,
       "\n 'AGENTNAME' at line number 9 of the " + P + " file\n", ""},
      // A value longer than one read: the rest of the line is read as a line
      // of its own, a keyword without a blank after it.
      {"value past the line buffer", required("AGENTNAME " + std::string(5000, 'v') + "\n"), 255,
       "Error, no whitespace between keyword and value\n '" + std::string(916, 'v') +
           "' at line number 10 of the " + P + " file\n", ""},
      {"odd bytes without a letter", required("\x01\x02\xff\n"), 1,
       "Warning, unknown keyword '\x01\x02\xff' at line number 9 of the " + P + " file\n",
       kNoConnect},
      {"no value char", required("AGENTNAME \n"), 1,
       "Warning, unknown value char 'AGENTNAME' at line number 9 of the " + P + " file\n",
       kNoConnect},
      {"naqsmap opening quote", required("NAQSMAP sta env message\n"), 1,
       "Warning, unknown char encountered ' message' at line number 9 of the " + P +
           " file\nMissing opening quote, Expecting single quoted message\n", kNoConnect},
      {"naqsmap closing quote", required("NAQSMAP sta env 'message\n"), 1,
       "Warning, unknown char encountered 'NAQSMAP' at line number 9 of the " + P +
           " file\nMissing closing quote, Expecting single quoted message\n", kNoConnect},
      {"naqsdelay above 300", required("NAQSDELAY 301\n"), 254,
       "Fatal Error: NaqsDelay can only be 0-300 seconds in " + P + "\n", ""},
      {"naqsdelay -1 is 65535", required("NAQSDELAY -1\n"), 254,
       "Fatal Error: NaqsDelay can only be 0-300 seconds in " + P + "\n", ""},
      {"naqsdelay stops reading", "NAQSDELAY 999\nAGENTNAME=x\n", 254,
       "Fatal Error: NaqsDelay can only be 0-300 seconds in " + P + "\n", ""},
      {"naqssendbufferflag 2", required("NAQSSENDBUFFERFLAG 2\n"), 254,
       "Fatal Error: NaqsSendBufferFlag can only be 0 or 1 in " + P + "\n", ""},
      {"gaptolerance nan", required("GAPTOLERANCE nan\n"), 254,
       "Fatal Error: GAPTOLERANCE must be a finite number in " + P + "\n", ""},
      {"gaptolerance inf", required("GAPTOLERANCE inf\n"), 254,
       "Fatal Error: GAPTOLERANCE must be a finite number in " + P + "\n", ""},
      {"gaptolerance out of range", required("GAPTOLERANCE 1e400\n"), 254,
       "Fatal Error: GAPTOLERANCE must be a finite number in " + P + "\n", ""},
      {"ringname missing", "MODULENAME m\nAGENTNAME a\nREGION r\nINSTALLATION i\n", 254,
       "Fatal Error: RingName not given in " + P + "\n", ""},
      {"modulename missing", "RINGNAME TEST_RING\nAGENTNAME a\nREGION r\nINSTALLATION i\n", 254,
       "Fatal Error: ModuleName not given in " + P + "\n", ""},
      {"agentname missing", "RINGNAME TEST_RING\nMODULENAME m\nREGION r\nINSTALLATION i\n", 254,
       "Fatal Error: AgentName not given in " + P + "\n", ""},
      {"region missing", "RINGNAME TEST_RING\nMODULENAME m\nAGENTNAME a\nINSTALLATION i\n", 254,
       "Fatal Error: Region not given in " + P + "\n", ""},
      {"installation missing", "RINGNAME TEST_RING\nMODULENAME m\nAGENTNAME a\nREGION r\n", 254,
       "Fatal Error: Installation not given in " + P + "\n", ""},
      {"empty file", "", 254, "Fatal Error: RingName not given in " + P + "\n", ""},
      {"rtpdaddr missing", "RINGNAME TEST_RING\nMODULENAME MOD_LOGGERSCOUT\nAGENTNAME a\n"
                           "REGION r\nINSTALLATION i\nSNCLFILE u\n", 254,
       "Fatal Error: RTPDADDR (the RTPD server address) not given in " + P + "\n", ""},
      {"unit map missing", "RINGNAME TEST_RING\nMODULENAME MOD_LOGGERSCOUT\nAGENTNAME a\n"
                           "REGION r\nINSTALLATION i\nDEBUGMODE 0\n" + unreachable(), 1,
       "", " FATAL ERROR, SNCLfile not provided for loggerscout\n"},
      {"first connection fails", required("DEBUGMODE 0\n"), 1, "", kNoConnect},
  };
  // Each case overwrites ag.d and runs in a fresh child, so no state carries over between cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = startGroup(write(c.config));
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty expected err is found at position 0, so those cases check only status and stdout.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// AgentName is missing as well, but only RingName is named; the exact match means no other line
// was printed.
TEST_F(ConfigReader, OnlyTheFirstMissingKeywordIsReported) {
  ChildResult r = startGroup(write("MODULENAME m\nREGION r\nINSTALLATION i\nDEBUGMODE 0\n"));
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err, "Fatal Error: RingName not given in " + dir.file("ag.d") + "\n");
}

TEST_F(ConfigReader, FilesThatCannotBeRead) {
  // A missing file and a directory both fail to open, with status 1 and nothing on stdout.
  for (const std::string &path : {dir.file("missing.d"), dir.path}) {
    ChildResult r = startGroup(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not open init file " + path + " for reading\n");
    EXPECT_EQ(r.out, "");
  }
}

// Values as the dump shows them (debug mode 1 writes to stderr).
TEST_F(ConfigReader, ValuesAsDumped) {
  // The 16-bit cases are the reverse of the failure table: 65536 becomes 0, inside 0-300, so no
  // fatal error, and the dump still reaches the Agent Name line.
  struct Case {
    const char *name;
    std::string config;
    std::string dumped;
  } cases[] = {
      {"equals sign passed over", "AGENTNAME = ag2\n", "T: Agent Name = ag2\n"},
      {"lower-case keyword", "agentname ag3\n", "T: Agent Name = ag3\n"},
      {"mixed-case keyword", "Region ag1\n", "T: Region = ag1\n"},
      {"second word ignored", "AGENTNAME ag4 ag5\n", "T: Agent Name = ag4\n"},
      {"comment after value", "AGENTNAME ag6 # note\n", "T: Agent Name = ag6\n"},
      {"last # starts comment", "AGENTNAME ag#1\n", "T: Agent Name = ag\n"},
      {"earlier # kept", "AGENTNAME ag#1 #c\n", "T: Agent Name = ag#1\n"},
      {"later value counts", "POLLINTERVAL 5\nPOLLINTERVAL 7\n",
       "T: inter DP Gather Timeout (PollInterval, secs) = 7\n"},
      {"negative interval is 0", "POLLDURATION -5\n",
       "T: inter DP Poll Timeout (PollDuration, secs) = 0\n"},
      {"integer prefix", "DEBUGLEVEL 2x\n", "T: Debug Level = 2\n"},
      {"not a number", "USENUMERICIPS x1\n", "T: UseNumericIPs = 0\n"},
      {"numeric ips default", "", "T: UseNumericIPs = 1\n"},
      {"channels", "DynamicEventChannel IOR:1\nStaticEventChannel IOR:2\nStaticGetEventChannel IOR:3\n",
       "T: DynEventChannel = IOR:1\nT: StatEventChannel = IOR:2\nT: StatGetEventChannel = IOR:3\n"},
      {"no static get channel", "StaticEventChannel IOR:2\n",
       "T: Installation = inst\nT: StatEventChannel = IOR:2\nT: Debug Mode = 1\n"},
      {"naqsdelay 65536 is 0", "NAQSDELAY 65536\nNAQSDELAY 300\nNAQSSENDBUFFERFLAG 1\n",
       "T: Agent Name = ag1\n"},
      {"16-bit past the int range", "NAQSDELAY 4294967296\nNAQSSENDBUFFERFLAG 4294967297\n"
                                    "NAQSSENDBUFFERFLAG -4294967295\n",
       "T: Agent Name = ag1\n"},
      {"gaptolerance finite", "GAPTOLERANCE 1e300\nGAPTOLERANCE 2.5\n", "T: Agent Name = ag1\n"},
      // The rest of a comment line longer than one read is comment too.
      {"long comment line", "# " + std::string(4092, 'x') + " AGENTNAME other\n",
       "T: Agent Name = ag1\n"},
      {"naqsmap accepted", "NAQSMAP sta env 'a quoted message'\n", "T: Agent Name = ag1\n"},
      {"unknown keyword ignored", "FOO bar\nNAQSPORT 99999\nIGNORERM4 true\n",
       "T: Agent Name = ag1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Case text comes after required(), so a case's AGENTNAME replaces ag1; "equals sign passed
    // over", for example, expects ag2.
    ChildResult r = startGroup(write(required(c.config)));
    // Status 1 in every case, because each case reads through to the unreachable server after the
    // dump.
    EXPECT_EQ(r.status, 1);
    std::string err = unstamp(r.err);
    EXPECT_NE(err.find(c.dumped), std::string::npos) << err;
    // Besides the dumped value, no warning either: these inputs are taken silently.
    EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
  }
}

// The port entry of the identity, right-aligned in five places. Built with
// loggerscout's reader less its RTPDADDR requirement, so no server is asked.
TEST_F(ConfigReader, RtpdPortEntryOfTheIdentity) {
  // Without the RTPDADDR requirement the group can be built in this process, since no connection
  // is tried and nothing exits.
  StationGroupProfile noServer = StationGroupProfile::loggerscout();
  noServer.requireRtpdAddr = false;
  struct Case {
    const char *port;   // the RTPDPORT line
    const char *entry;  // the entry, or NULL for none
  } cases[] = {
      {"RTPDPORT 80\n", "\"Reftek RTPD Port\"=\"   80\""},
      {"RTPDPORT 2543\n", "\"Reftek RTPD Port\"=\" 2543\""},
      {"RTPDPORT 65537\n", "\"Reftek RTPD Port\"=\"    1\""},
      {"RTPDPORT 0\n", nullptr},
      {"", nullptr},
  };
  // RTPDPORT 65537 appears as 1 (65537 less 65536), padded to five places; 0 or no line gives no
  // port entry at all.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    std::string path = write("RINGNAME TEST_RING\nMODULENAME MOD_LOGGERSCOUT\nAGENTNAME ag1\n"
                             "REGION reg\nINSTALLATION inst\nDEBUGMODE 0\n" + std::string(c.port));
    StationGroupEW group(noServer, const_cast<char *>("loggerscout"), const_cast<char *>("1.0"),
                         &path[0]);
    // The identity message is allocated; this test copies it and then frees it.
    char *id = group.getAgentIDmessage();
    const std::string message = id;
    std::free(id);
    if (c.entry)
      EXPECT_NE(message.find(c.entry), std::string::npos) << message;
    else
      EXPECT_EQ(message.find("Reftek RTPD Port"), std::string::npos) << message;
    // There is no RTPD connection in any case, so there is no Reftek object.
    EXPECT_EQ(group.getReftek(), nullptr);
  }
}

TEST_F(ConfigReader, DumpInOrderAfterCreationLine) {
  ChildResult r = startGroup(write(required("DEBUGLEVEL 3\n")));
  EXPECT_EQ(r.status, 1);
  std::string expected =
      "T: Creation of Station Group using file: " + dir.file("ag.d") +
      "\nT: Agent Name = ag1\nT: Module Name = MOD_LOGGERSCOUT\nT: Ring Name = TEST_RING\n"
      "T: Region = reg\nT: Installation = inst\nT: Debug Mode = 1\nT: Debug Level = 3\n"
      "T: inter DP Gather Timeout (PollInterval, secs) = 60\n"
      "T: inter DP Poll Timeout (PollDuration, secs) = 60\nT: UseNumericIPs = 1\n"
      "T: Sent heartbeat to Earthworm\n";
  // Compared as a prefix: the lines that follow the heartbeat line vary. The expected text also
  // shows the defaults: 60 s for both timeouts and UseNumericIPs 1.
  EXPECT_EQ(unstamp(r.err).substr(0, expected.size()), expected);
  // The first heartbeat went into the ring before the connection failed.
  EXPECT_EQ(ring.heartbeats().size(), 1u);
}

TEST_F(ConfigReader, CarriageReturnsStayWithValuesAndEmptyLinesWarn) {
  ChildResult r = startGroup(write("RINGNAME TEST_RING\r\n\r\n" +
                                   required("AGENTNAME crlf\r\n")));
  EXPECT_EQ(r.status, 1);
  std::string err = unstamp(r.err);
  EXPECT_NE(err.find("Warning, unknown keyword '\r' at line number 2 of the " +
                     dir.file("ag.d") + " file\n"),
            std::string::npos);
  EXPECT_NE(err.find("T: Agent Name = crlf\r\n"), std::string::npos);
  // The operator is told which file and line, once.
  const std::string told = "Warning, carriage return in the value of 'RINGNAME' at line number 1 of the " +
                           dir.file("ag.d") + " file: values keep it; save the file with LF line ends\n";
  ASSERT_NE(err.find(told), std::string::npos) << err;
  // A second mention after the first would mean the warning repeats for later CRLF lines.
  EXPECT_EQ(err.find("carriage return", err.find(told) + told.size()), std::string::npos) << err;
}

TEST_F(ConfigReader, LoggingLevelGoesToTheRingClient) {
  // LOGGINGLEVEL 99 draws no warning from the reader, while LOGGINGLEVEL 5 draws the warning
  // checked below.
  ChildResult r = startGroup(write(required("LOGGINGLEVEL 99\n")));
  EXPECT_EQ(r.err.find("Warning, logging level"), std::string::npos);
  r = startGroup(write(required("LOGGINGLEVEL 5\n")));
  EXPECT_NE(r.err.find("Warning, logging level must be 0, 1,or 2! Setting it to default value\n"),
            std::string::npos);
}

TEST_F(ConfigReader, DebugLevelAndModeOfTheReader) {
  struct Case {
    const char *config;
    bool creation, dump, heartbeat;
  } cases[] = {
      {"DEBUGLEVEL 0\n", false, false, false},
      {"DEBUGLEVEL 1\n", true, false, false},
      {"DEBUGLEVEL 2\n", true, true, false},
      {"DEBUGMODE 0\n", false, false, false},
      {"DEBUGMODE 7\n", false, false, false},
  };
  // Level 1 prints only the creation line and level 2 adds the dump; no case here prints the
  // heartbeat line (DEBUGLEVEL 3 does, above). DEBUGMODE 0 and 7 print none of these lines.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    ChildResult r = startGroup(write(required(c.config)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Creation of Station Group") != std::string::npos, c.creation);
    EXPECT_EQ(r.err.find("Agent Name = ag1") != std::string::npos, c.dump);
    EXPECT_EQ(r.err.find("Sent heartbeat") != std::string::npos, c.heartbeat);
  }
}

// Debug mode 2 sends the reader's output to DEBUGLOGDIR/<agent name>.log rather than to stderr.
TEST_F(ConfigReader, DebugModeTwoWritesTheAgentLogFile) {
  TempDir logs("logs");
  std::string cfg = required("DEBUGMODE 2\nDEBUGLOGDIR " + logs.path + "\n");
  ChildResult r = startGroup(write(cfg));
  EXPECT_EQ(r.status, 1);
  // Two starts give two creation lines in the same log, which shows the file is appended to.
  r = startGroup(write(cfg));  // a second start appends
  std::string log = unstamp(slurp(logs.file("ag1.log")));
  EXPECT_EQ(r.err.find("Agent Name"), std::string::npos);
  size_t first = log.find("T: Creation of Station Group");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("T: Creation of Station Group", first + 1), std::string::npos);
}

// Without an agent name there is no log file name, yet the creation line and the error still reach
// stderr.
TEST_F(ConfigReader, DebugModeTwoWithoutAgentNameStillReportsIt) {
  ChildResult r = startGroup(write("RINGNAME TEST_RING\nMODULENAME m\nREGION r\n"
                                   "INSTALLATION i\nDEBUGMODE 2\n"));
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(unstamp(r.err), "T: Creation of Station Group using file: " + dir.file("ag.d") +
                                "\nFatal Error: AgentName not given in " + dir.file("ag.d") +
                                "\n");
}

// An unusable log directory switches output to stderr, and the dump then shows debug mode as 1.
TEST_F(ConfigReader, DebugModeTwoInMissingDirectoryFallsBack) {
  ChildResult r = startGroup(write(required("DEBUGMODE 2\nDEBUGLOGDIR /nonexistent/x\n")));
  std::string err = unstamp(r.err);
  EXPECT_EQ(err.find("debugMsg(): Could not open /nonexistent/x/ag1.log agent log file for "
                     "writing\ndebugMsg(): Switching to STDERR\nT: Creation of Station Group"),
            0u)
      << err;
  EXPECT_NE(err.find("T: Debug Mode = 1\n"), std::string::npos);
}
