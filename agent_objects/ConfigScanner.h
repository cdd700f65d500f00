#ifndef QF_CONFIGSCANNER_H
#define QF_CONFIGSCANNER_H

#include <cstddef>
#include <cstdio>
#include <string>

// Reads a keyword-value configuration file line by line and splits each line
// into keyword and value. It only classifies and formats: the caller prints
// the diagnostic and decides to skip the line or end the process, which keeps
// the scanner usable from tests and the fuzzer.
class ConfigScanner {
 public:
  enum Result {
    Skip,     // nothing to do, nothing to say
    Warning,  // skip the line after printing message()
    Fatal,    // print message() and end the process with status -1
    Entry     // keyword() and value() are set; message() may hold a warning
              // to print before the entry is applied
  };

  static const size_t kLineBuffer = 4096;
  static const char kValueChars[];

  // path only names the file in the diagnostics.
  explicit ConfigScanner(const char *path);

  // Next read of at most 4094 bytes, ending after a newline. False at the end
  // of the file or on a read error (see readError()).
  bool readLine(FILE *fp);
  // Puts data in the line buffer as if it had been read (cut to one read).
  void setLine(const char *data, size_t len);
  bool readError() const { return error; }
  int lineNumber() const { return lineNo; }

  // Applies the scanner's steps to the current line.
  Result scan();
  // NUL-terminated keyword and value of the last Entry; they live in the line
  // buffer until the next read.
  const char *keyword() const { return key; }
  const char *value() const { return val; }

  // Splits the rest of a NAQSMAP line after its value into the environment
  // and the single-quoted message. Entry: environment() and quoted() are set.
  Result scanQuotedMessage();
  const char *environment() const { return env.c_str(); }
  const char *quoted() const { return msg.c_str(); }

  // The last diagnostic, without the trailing newline (may hold two lines).
  const std::string &message() const { return text; }

  static bool isValueChar(unsigned char c);

 private:
  void located(std::string &out, const char *what, const char *b, const char *e) const;

  std::string path;
  char line[kLineBuffer];
  size_t lineLen;       // bytes read, NULs included
  int lineNo;
  bool error;
  bool inComment;       // the last line scanned is a comment cut by the read
  bool crTold;          // a value with a carriage return has been reported
  // Positions inside line after scan().
  char *lineEnd;        // end of the line after the comment cut
  char *keyEnd;         // one past the keyword
  char *valEnd;         // one past the value
  char *rest;           // first byte after the value (may be lineEnd)
  const char *key;
  const char *val;
  std::string env, msg;
  std::string text;
};

#endif
