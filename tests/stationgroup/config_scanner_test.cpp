/*
 * Tests ConfigScanner, which is handed one line at a time (by setLine, or by readLine from a FILE)
 * and sorts it with scan() into Entry, Skip, Warning or Fatal. After a scan it gives the keyword,
 * the value and a message that names the line number and the path passed to the constructor. For
 * an NAQSMAP line, scanQuotedMessage goes on from an Entry to read an environment and a
 * single-quoted message. The scanner keeps its line count and its once-per-file carriage-return
 * notice from line to line, so the tests that rely on these feed one scanner many lines. The
 * helper below reaches a chosen line number by feeding filler lines first.
 */
#include "ConfigScanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Outcome of one scan: keyword and value are filled only for an Entry, while message is copied for
// every result, so a clean line can be checked for an empty message.
struct Scanned {
  ConfigScanner::Result result;
  std::string keyword, value, message;
};

Scanned scanOne(const std::string &line, int lineNo = 1) {
  ConfigScanner s("/etc/ag.d");
  // The filler lines are never scanned, yet the expected line numbers below show that each setLine
  // counts as a line.
  for (int i = 1; i < lineNo; ++i) s.setLine("#", 1);
  s.setLine(line.data(), line.size());
  // scan() must run before keyword(), value() or message() are read.
  Scanned out{s.scan(), "", "", ""};
  if (out.result == ConfigScanner::Entry) {
    out.keyword = s.keyword();
    out.value = s.value();
  }
  out.message = s.message();
  return out;
}

}  // namespace

// A value starts at its first value character, so '=' and the other excluded characters between
// keyword and value are passed over. It ends at the next blank. Only the last '#' on the line
// starts a comment: in "ag#1 # c" that is the '#' before " c", so the value keeps "ag#1".
TEST(ConfigScanner, SplitsKeywordAndValue) {
  struct Case {
    const char *line;
    const char *keyword;
    const char *value;
  } cases[] = {
      {"AGENTNAME ag1\n", "AGENTNAME", "ag1"},
      {"AGENTNAME = ag1\n", "AGENTNAME", "ag1"},        // '=' is no value char
      {"AGENTNAME\tag1\n", "AGENTNAME", "ag1"},
      {"agentname ag1\n", "agentname", "ag1"},
      {"AGENTNAME ag1 ag2\n", "AGENTNAME", "ag1"},      // rest of the line ignored
      {"AGENTNAME ag1 # comment\n", "AGENTNAME", "ag1"},
      {"AGENTNAME ag#1\n", "AGENTNAME", "ag"},          // last '#' starts the comment
      {"AGENTNAME ag#1 # c\n", "AGENTNAME", "ag#1"},    // an earlier '#' stays
      {"  12 AGENTNAME ag1\n", "AGENTNAME", "ag1"},     // keyword at the first letter
      {"K2EW_X ag1\n", "K2EW_X", "ag1"},
      {"AGENTNAME \"+;<=>\\x\n", "AGENTNAME", "x"},     // the excluded characters
      {"AGENTNAME =a\"b\n", "AGENTNAME", "a\"b"},       // once started, anything but blanks
      {"NAQSDELAY -1\n", "NAQSDELAY", "-1"},
      {"AGENTNAME ag1", "AGENTNAME", "ag1"},            // last line without newline keeps its end
      {"KEY \xc3\xa9t\xc3\xa9 v\n", "KEY", "t\xc3\xa9"},  // odd bytes before the value are passed over
      {"K\xff\x01Y val\n", "K\xff\x01Y", "val"},       // odd bytes inside a keyword stay
  };
  // Every line in this table must give an Entry with no message.
  for (const Case &c : cases) {
    Scanned s = scanOne(c.line);
    EXPECT_EQ(s.result, ConfigScanner::Entry) << c.line;
    EXPECT_EQ(s.keyword, c.keyword) << c.line;
    EXPECT_EQ(s.value, c.value) << c.line;
    EXPECT_EQ(s.message, "") << c.line;
  }
}

// All of these lines are skipped with no message. By contrast, the diagnostics test expects a
// warning for "123" with no blank after it.
TEST(ConfigScanner, SkipsCommentsBlanksAndNumbersSilently) {
  const char *lines[] = {"# comment\n", "* star comment\n", "\n", "   \n", "\t\n",
                         "123 456\n", "#\n"};
  for (const char *l : lines) {
    Scanned s = scanOne(l);
    EXPECT_EQ(s.result, ConfigScanner::Skip) << l;
    EXPECT_EQ(s.message, "") << l;
  }
  // A NUL as first byte skips the line whatever follows.
  ConfigScanner sc("f");
  // The length is passed because the literal starts with NUL, so a length taken from the string
  // would be 0 and the rest of the line would never be seen.
  sc.setLine("\0AGENTNAME x\n", 13);
  EXPECT_EQ(sc.scan(), ConfigScanner::Skip);
}

// Missing whitespace after the keyword is Fatal, and its message quotes the line without its
// newline. Unknown keywords and value characters only warn.
TEST(ConfigScanner, DiagnosticsCarryLineNumberAndPath) {
  struct Case {
    const char *line;
    int lineNo;
    ConfigScanner::Result result;
    const char *message;
  } cases[] = {
      {"123\n", 4, ConfigScanner::Warning,
       "Warning, unknown keyword '123' at line number 4 of the /etc/ag.d file"},
      {"\r\n", 2, ConfigScanner::Warning,
       "Warning, unknown keyword '\r' at line number 2 of the /etc/ag.d file"},
      {"123#AGENTNAME x\n", 1, ConfigScanner::Warning,  // the comment goes first
       "Warning, unknown keyword '123' at line number 1 of the /etc/ag.d file"},
      {"AGENTNAME=ag1\n", 7, ConfigScanner::Fatal,
       "Error, no whitespace between keyword and value\n 'AGENTNAME=ag1' at line number 7 of "
       "the /etc/ag.d file"},
      {"AGENTNAME\n", 1, ConfigScanner::Fatal,
       "Error, no whitespace between keyword and value\n 'AGENTNAME' at line number 1 of the "
       "/etc/ag.d file"},
      {"AGENTNAME #x\n", 1, ConfigScanner::Warning,
       "Warning, unknown value char 'AGENTNAME' at line number 1 of the /etc/ag.d file"},
      {" AGENTNAME  = \"\n", 3, ConfigScanner::Warning,
       "Warning, unknown value char ' AGENTNAME' at line number 3 of the /etc/ag.d file"},
  };
  // Each case is scanned at its own line number, so the number in the message can be checked.
  for (const Case &c : cases) {
    Scanned s = scanOne(c.line, c.lineNo);
    EXPECT_EQ(s.result, c.result) << c.line;
    EXPECT_EQ(s.message, c.message) << c.line;
  }
}

// scanQuotedMessage is used only after scan has accepted the keyword and its first value (STA1).
// It then reads an environment word and a single-quoted message. A missing quote warns, and the
// message text differs for the opening and the closing quote.
TEST(ConfigScanner, QuotedMessageOfNaqsMap) {
  struct Case {
    const char *line;
    ConfigScanner::Result result;
    const char *env;
    const char *quoted;
    const char *message;
  } cases[] = {
      {"NAQSMAP STA1 ENV1 'a message with blanks'\n", ConfigScanner::Entry, "ENV1",
       "a message with blanks", ""},
      {"NAQSMAP STA1 ENV1 x'm'\n", ConfigScanner::Entry, "ENV1", "m", ""},
      {"NAQSMAP STA1\n", ConfigScanner::Warning, "", "",
       "Warning, unknown value char 'NAQSMAP' at line number 1 of the /etc/ag.d file"},
      {"NAQSMAP STA1 ENV1 no quote\n", ConfigScanner::Warning, "", "",
       "Warning, unknown char encountered ' no quote' at line number 1 of the /etc/ag.d file\n"
       "Missing opening quote, Expecting single quoted message"},
      {"NAQSMAP STA1 ENV1 'open\n", ConfigScanner::Warning, "", "",
       "Warning, unknown char encountered 'NAQSMAP' at line number 1 of the /etc/ag.d file\n"
       "Missing closing quote, Expecting single quoted message"},
      // The quote that opens the message must come after the environment.
      {"NAQSMAP STA1 'quoted'\n", ConfigScanner::Warning, "", "",
       "Warning, unknown char encountered '' at line number 1 of the /etc/ag.d file\n"
       "Missing opening quote, Expecting single quoted message"},
  };
  for (const Case &c : cases) {
    ConfigScanner s("/etc/ag.d");
    s.setLine(c.line, std::string(c.line).size());
    // ASSERT stops the case here, so scanQuotedMessage is never called after a failed scan.
    ASSERT_EQ(s.scan(), ConfigScanner::Entry) << c.line;
    EXPECT_STREQ(s.value(), "STA1");
    EXPECT_EQ(s.scanQuotedMessage(), c.result) << c.line;
    // environment() and quoted() are only compared when the quoted message was accepted.
    if (c.result == ConfigScanner::Entry) {
      EXPECT_STREQ(s.environment(), c.env) << c.line;
      EXPECT_STREQ(s.quoted(), c.quoted) << c.line;
    }
    EXPECT_EQ(s.message(), c.message) << c.line;
  }
}

// A value keeps a carriage return (CRLF line ends); the first such value of
// a file draws a warning naming its line, later ones do not repeat it.
TEST(ConfigScanner, CarriageReturnInAValueIsToldOncePerFile) {
  // Text that ends the carriage-return warning, after the line number and path.
  const std::string told = ": values keep it; save the file with LF line ends";
  struct Line {
    const char *text;
    ConfigScanner::Result result;
    const char *value;
    std::string message;
  } lines[] = {
      {"# comment\r\n", ConfigScanner::Skip, "", ""},
      {"AGENTNAME ag1 # c\r\n", ConfigScanner::Entry, "ag1", ""},  // in the comment
      {"REGION reg \r\n", ConfigScanner::Entry, "reg", ""},        // after the value's end
      {"\r\n", ConfigScanner::Warning, "",
       "Warning, unknown keyword '\r' at line number 4 of the /etc/ag.d file"},
      {"RINGNAME RING\r\n", ConfigScanner::Entry, "RING\r",
       "Warning, carriage return in the value of 'RINGNAME' at line number 5 of the /etc/ag.d "
       "file" + told},
      {"MODULENAME MOD\r\n", ConfigScanner::Entry, "MOD\r", ""},
  };
  ConfigScanner s("/etc/ag.d");
  for (const Line &l : lines) {
    s.setLine(l.text, std::string(l.text).size());
    // lineNumber() in the failure output shows which line failed.
    ASSERT_EQ(s.scan(), l.result) << s.lineNumber();
    if (l.result == ConfigScanner::Entry) {
      EXPECT_STREQ(s.value(), l.value) << s.lineNumber();
    }
    EXPECT_EQ(s.message(), l.message) << s.lineNumber();
  }

  // Inside a value, and at the end of a last line without its newline.
  struct Single {
    const char *text;
    const char *value;
  } singles[] = {{"AGENTNAME a\rb c\n", "a\rb"}, {"AGENTNAME ag1\r", "ag1\r"}};
  // scanOne builds a fresh scanner each time, so each of these single lines draws the notice
  // again.
  for (const Single &c : singles) {
    Scanned r = scanOne(c.text);
    EXPECT_EQ(r.result, ConfigScanner::Entry) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.message,
              "Warning, carriage return in the value of 'AGENTNAME' at line number 1 of the "
              "/etc/ag.d file" + told)
        << c.text;
  }
}

// expected holds 0x21 to 0x7e less the seven excluded characters, which is 94 - 7 = 87 bytes.
// isValueChar is then checked against it for all 256 byte values.
TEST(ConfigScanner, ValueCharactersAreThePrintableAsciiLessSeven) {
  std::string expected;
  const std::string excluded = "\"+;<=>\\";
  for (int c = 0x21; c < 0x7f; ++c)
    if (excluded.find(static_cast<char>(c)) == std::string::npos) expected += static_cast<char>(c);
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(ConfigScanner::isValueChar(static_cast<unsigned char>(c)),
              expected.find(static_cast<char>(c)) != std::string::npos && c != 0)
        << c;
}

TEST(ConfigScanner, ReadsNumberEveryReadAndCutsLongLines) {
  // 5000 characters: the first read takes 4094 of them, the rest is line 2.
  std::string longLine = "AGENTNAME " + std::string(4990, 'v') + "\nREGION r\n";
  // fmemopen gives a read-only FILE over the string's memory. The const_cast only fits its char *
  // parameter, because mode "r" writes nothing.
  FILE *fp = fmemopen(const_cast<char *>(longLine.data()), longLine.size(), "r");
  ASSERT_NE(fp, nullptr);
  ConfigScanner s("f");
  ASSERT_TRUE(s.readLine(fp));
  ASSERT_EQ(s.scan(), ConfigScanner::Entry);
  // 4094 characters read minus the 10 of "AGENTNAME " leaves 4084.
  EXPECT_EQ(std::string(s.value()).size(), 4094u - 10u);
  ASSERT_TRUE(s.readLine(fp));
  EXPECT_EQ(s.lineNumber(), 2);
  // The rest of the cut line is a keyword without a blank after it.
  EXPECT_EQ(s.scan(), ConfigScanner::Fatal);
  EXPECT_EQ(s.message().find("Error, no whitespace between keyword and value\n 'vvv"), 0u);
  EXPECT_NE(s.message().find("' at line number 2 of the f file"), std::string::npos);
  ASSERT_TRUE(s.readLine(fp));
  EXPECT_EQ(s.lineNumber(), 3);
  ASSERT_EQ(s.scan(), ConfigScanner::Entry);
  EXPECT_STREQ(s.value(), "r");
  // At end of input readLine returns false, and readError() tells that apart from a failed read.
  EXPECT_FALSE(s.readLine(fp));
  EXPECT_FALSE(s.readError());
  std::fclose(fp);
}

// With the mark and " AGENTNAME other", the first line is 1 + 9000 + 16 = 9017 characters. That is
// three reads of 4094, 4094 and 829 characters before the newline.
TEST(ConfigScanner, CommentLineLongerThanOneReadIsCommentToItsEnd) {
  for (const char *mark : {"#", "*"}) {
    SCOPED_TRACE(mark);
    // Three reads of comment; the line numbers still count every read.
    std::string text = mark + std::string(9000, 'x') + " AGENTNAME other\n123\nREGION r\n";
    FILE *fp = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(fp, nullptr);
    ConfigScanner s("f");
    // All three reads must skip. The third chunk holds " AGENTNAME other", so it would be an entry
    // unless the comment state carried over from the earlier reads.
    for (int line = 1; line <= 3; ++line) {
      ASSERT_TRUE(s.readLine(fp));
      EXPECT_EQ(s.scan(), ConfigScanner::Skip) << "read " << line;
    }
    ASSERT_TRUE(s.readLine(fp));
    EXPECT_EQ(s.scan(), ConfigScanner::Warning);
    EXPECT_EQ(s.message(), "Warning, unknown keyword '123' at line number 4 of the f file");
    ASSERT_TRUE(s.readLine(fp));
    ASSERT_EQ(s.scan(), ConfigScanner::Entry);
    EXPECT_STREQ(s.keyword(), "REGION");
    std::fclose(fp);
  }
}
