// ringscout's configuration reader: its sixteen keywords, its identity
// entries and its configuration dump. Each case runs in a child process, so
// exit statuses are real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StationGroupEW.h"
#include "sg_harness.h"

using namespace sgtest;

namespace {

// These are the five required keywords. The cases append their own lines to them, and dropping any
// one makes construction fail.
const std::string kRequired =
    "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nAGENTNAME ag1\nREGION reg\nINSTALLATION inst\n";

// Keys of an identity message ("ID_MSG:"agent":"key"=value;...").
std::vector<std::string> identityKeys(const std::string &msg) {
  std::vector<std::string> keys;
  // This skips past the second colon. In ID_MSG:"ag1":"k"=v; pos lands on the opening quote of the
  // first key.
  size_t pos = msg.find(':', msg.find(':') + 1) + 1;
  while (pos < msg.size()) {
    // The key lies between pos's quote and the closing quote before '='. For "k"=, eq is pos + 2,
    // giving substr(pos + 1, 1), which is "k".
    size_t eq = msg.find("\"=", pos + 1);
    if (eq == std::string::npos) break;
    keys.push_back(msg.substr(pos + 1, eq - pos - 1));
    size_t end = msg.find(';', eq);
    // A key is kept even when no ';' follows its value; the scan simply ends there.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return keys;
}

class RingscoutConfig : public ::testing::Test {
 protected:
  EwRing ring;
  TempDir dir{"rscfg"};
  std::string path;

  // Builds ringscout's group from text in a child; f sees the group.
  ChildResult start(const std::string &text,
                    const std::function<void(StationGroupEW &)> &f = nullptr) {
    path = dir.file("ringscout.d");
    spit(path, text);
    // The group is built in a child process, so its exits give real statuses. &path[0] supplies
    // the mutable char* the constructor takes.
    return runChild([&] {
      StationGroupEW g(const_cast<char *>("ringscout"), const_cast<char *>("0.06"), &path[0]);
      if (f) f(g);
    });
  }
  // The identity's added entries (after its own nine), "key=value" each.
  std::vector<std::string> addedEntries(const std::string &text) {
    ChildResult r = start(text, [](StationGroupEW &g) {
      char *m = g.getAgentIDmessage();
      std::fputs(m, stdout);
      std::free(m);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys = identityKeys(r.out);
    std::vector<std::string> out;
    // The first nine keys are the identity's own and are skipped.
    for (size_t i = 9; i < keys.size(); ++i) {
      size_t at = r.out.find("\"" + keys[i] + "\"=");
      // The value starts after the key's two quotes and the '=', hence + 3, and runs to the next
      // ';'. Because find takes the first match, a repeated key would repeat the first value.
      size_t v = at + keys[i].size() + 3;
      out.push_back(keys[i] + "=" + r.out.substr(v, r.out.find(';', v) - v));
    }
    return out;
  }
};

}  // namespace

TEST_F(RingscoutConfig, OtherAgentsKeywordsAreSkippedSilently) {
  ChildResult r = start(
      "ringname TEST_RING\nModuleName MOD_TEST\nagentNAME ag1\nRegion reg\ninstallation inst\n"
      "USENUMERICIPS 0\nGAPTOLERANCE 2.5\nUSELOCATIONCODES 1\nExcludeChannels LH\n"
      "RTPDADDR 10.0.0.1\nRTPDPORT 2543\nSNCLFILE /nonexistent\nNAQSMAP x y\nNETWORKCODE XX\n"
      "IGNORERM4 TRUE\nDEBUGMODE 0\n",
      [](StationGroupEW &g) {
        // The expected "0 1 0" shows that the mixed-case required keywords are accepted. It also
        // shows that USELOCATIONCODES 1, USENUMERICIPS 0 and GAPTOLERANCE 2.5 leave these getters
        // unchanged.
        std::printf("%d %d %g", g.getUseLocationCodes(), g.getAgentUseNumericIPs(),
                    g.getGapTolerance());
      });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "0 1 0");
}

TEST_F(RingscoutConfig, RingAndModuleEntriesTakeTheOrderOfTheirFirstLines) {
  struct Case {
    const char *lines;
    std::vector<std::string> entries;
  } cases[] = {
      {"RINGNAME TEST_RING\nMODULENAME MOD_TEST\n", {"EW Ring Name=\"TEST_RING\"", "EW Module Name=\"MOD_TEST\""}},
      {"MODULENAME MOD_TEST\nRINGNAME TEST_RING\n", {"EW Module Name=\"MOD_TEST\"", "EW Ring Name=\"TEST_RING\""}},
      // The first ring is in no table: the client attaches to the second.
      {"RINGNAME NO_SUCH_RING\nMODULENAME MOD_TEST\nRINGNAME TEST_RING\n",
       {"EW Ring Name=\"TEST_RING\"", "EW Module Name=\"MOD_TEST\""}},
  };
  // Each case gets the same trailing identity lines and DEBUGMODE 0, so only the ring and module
  // entries differ.
  for (const Case &c : cases)
    EXPECT_EQ(addedEntries(std::string(c.lines) + "AGENTNAME ag1\nREGION reg\nINSTALLATION inst\nDEBUGMODE 0\n"),
              c.entries)
        << c.lines;
}

TEST_F(RingscoutConfig, FailuresEndTheProgram) {
  struct Case {
    const char *name;
    std::string text;
    int status;
    std::string err;  // %s: the path
  } cases[] = {
      {"no ring, no module", "AGENTNAME ag1\nREGION reg\nINSTALLATION inst\n", 254,
       "Fatal Error: RingName not given in %s\n"},
      {"no installation", "RINGNAME TEST_RING\nMODULENAME MOD_TEST\nAGENTNAME ag1\nREGION reg\n", 254,
       "Fatal Error: Installation not given in %s\n"},
      {"no blank after keyword", kRequired + "POLLDURATION=5\n", 255,
       "Error, no whitespace between keyword and value\n 'POLLDURATION=5' at line number 6 of the %s file\n"},
      {"module not in the tables", "RINGNAME TEST_RING\nMODULENAME MOD_NOPE\nAGENTNAME ag1\nREGION reg\nINSTALLATION inst\n",
       255, "Fatal Error, Module Name not found in earthworm.d file\n"},
      // Saved with CRLF line ends: every value keeps its carriage return.
      {"CRLF line ends", "RINGNAME TEST_RING\r\nMODULENAME MOD_TEST\r\nAGENTNAME ag1\r\nREGION reg\r\n"
       "INSTALLATION inst\r\n", 255,
       "Warning, carriage return in the value of 'RINGNAME' at line number 1 of the %s file: values keep "
       "it; save the file with LF line ends\nFatal Error, Module Name not found in earthworm.d file\n"},
  };
  for (const Case &c : cases) {
    // In the CRLF case, the appended DEBUGMODE line follows lines that end in CR LF.
    ChildResult r = start(c.text + "DEBUGMODE 0\n");
    std::string err = c.err;
    // Only the first %s is replaced with the configuration path.
    if (err.find("%s") != std::string::npos) err.replace(err.find("%s"), 2, path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, err) << c.name;
  }
  // path now names a file that is never written, so opening it fails with status 1.
  path = dir.file("missing.d");
  ChildResult r = runChild([&] {
    StationGroupEW g(const_cast<char *>("ringscout"), const_cast<char *>("0.06"), &path[0]);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not open init file " + path + " for reading\n");
}

TEST_F(RingscoutConfig, DumpLinesAndFirstHeartbeat) {
  ChildResult r = start(kRequired +
                        "StaticGetEventChannel corbaloc::h:1/Req\nPOLLINTERVAL 7\nPOLLDURATION 9\n"
                        "DEBUGLEVEL 3\nDEBUGMODE 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Timestamps are stripped first. The dump must have exactly these lines, in this order, with
  // nothing else on standard error.
  EXPECT_EQ(splitLines(unstamp(r.err)),
            (std::vector<std::string>{
                "T: Creation of Station Group using file: " + path, "T: Agent Name = ag1",
                "T: Module Name = MOD_TEST", "T: Ring Name = TEST_RING", "T: Region = reg",
                "T: Installation = inst", "T: StatGetEventChannel = corbaloc::h:1/Req",
                "T: Debug Mode= 1", "T: Debug Level= 3", "T: inter DP Gather Timeout (secs) = 7",
                "T: inter DP Poll Timeout (secs) = 9"}));
  // Construction leaves exactly one heartbeat on the ring.
  EXPECT_EQ(ring.heartbeats().size(), 1u);
}

TEST_F(RingscoutConfig, LoggingLevel) {
  struct Case {
    const char *line;
    bool logFile;     // level 1 or 2 writes the Earthworm log file
    bool warning;
  } cases[] = {{"", false, false}, {"LOGGINGLEVEL 99\n", false, false},
               {"LOGGINGLEVEL 5\n", false, true}, {"LOGGINGLEVEL 2\n", true, false}};
  for (const Case &c : cases) {
    // Log files from an earlier case are deleted first so that they cannot count for this one.
    for (const auto &f : std::filesystem::directory_iterator(ring.dir.path))
      if (f.path().extension() == ".log") std::filesystem::remove(f.path());
    ChildResult r = start(kRequired + c.line + "DEBUGMODE 0\n");
    EXPECT_EQ(r.status, 0) << c.line;
    bool file = false;
    for (const auto &f : std::filesystem::directory_iterator(ring.dir.path))
      file = file || f.path().filename().string().rfind("ringscout_", 0) == 0;
    EXPECT_EQ(file, c.logFile) << c.line;
    // Per the cases, level 5 warns and 99 does not, and neither one writes the log file.
    EXPECT_EQ(r.err.find("Warning, logging level must be 0, 1,or 2!") != std::string::npos, c.warning)
        << c.line << r.err;
  }
}
