// The module log, named and written as Earthworm's logit does.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "ew_logit.h"

namespace {

// stemOf cuts any longer configuration name to this many characters.
const size_t kStemMax = 49;  // Earthworm keeps the stem in 50 bytes
// Printed before and after the startup banner that logit_init writes into the file.
const char kRule[] = "-------------------------------------------------------\n";

// The one log state that logit_init and logit share under logLock. logit_init replaces it whole,
// so a second init forgets the old file, day and reported flags.
struct Log {
  bool initialised = false;
  // 0 writes no file and needs no EW_LOG, 2 writes the file but suppresses the stderr and stdout
  // echoes, and any other value writes the file and allows the echoes.
  int level = 1;
  std::string stem;
  std::string dir;  // $EW_LOG with its trailing slash
  // -1 until the first file is opened, which lets followDay skip the "continues from" note on the
  // very first file.
  int day = -1;     // UTC yyyymmdd of the open file
  FILE* file = nullptr;
  // Only the first failed open is printed, so a bad EW_LOG directory does not add a stderr line
  // for every log line.
  bool openReported = false;
  // The same once-only rule applies to the too-long-message warning when that warning cannot go to
  // the file.
  bool cutReported = false;
  // The line buffer, sized at init and never smaller than 2 bytes, because the cut path in logit
  // writes at index cap - 2.
  std::vector<char> buf;
};

std::mutex logLock;
Log theLog;

// The configuration file's name without its folders and from its first dot.
std::string stemOf(const char* name) {
  // A null name gives an empty stem. For example, "/run/params/pick_ew.v2.d" loses its folders to
  // become "pick_ew.v2.d", then is cut at the first dot to "pick_ew".
  std::string s = name ? name : "";
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  size_t dot = s.find('.');
  if (dot != std::string::npos) s.erase(dot);
  if (s.size() > kStemMax) s.erase(kStemMax);
  return s;
}

// Computes year * 10000 + month * 100 + day, so two days compare as plain integers.
int dayOf(const struct tm& tm) { return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday; }

std::string fileName(int day) {
  char stamp[16];
  // "_" plus 8 digits plus ".log" is 13 characters, which with the NUL fits the 16 bytes. The name
  // becomes stem_yyyymmdd.log.
  std::snprintf(stamp, sizeof stamp, "_%08d.log", day);
  return theLog.stem + stamp;
}

FILE* openDay(int day) {
  std::string path = theLog.dir + fileName(day);
  // Append mode lets a restart on the same UTC day continue the existing file.
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f && !theLog.openReported) {
    theLog.openReported = true;
    std::fprintf(stderr, "logit: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return f;
}

// Keeps the file of the current UTC day open; a new day continues in a new
// file, each naming the other.
void followDay(int day) {
  // Same day: the open file, or the lack of one, stays as it is.
  if (theLog.day == day) return;
  int old = theLog.day;
  // The new file is opened before the old one is closed, so the old file can name its successor.
  // If the open fails, the day is still recorded, so the open is not retried until the UTC day
  // changes again.
  FILE* next = openDay(day);
  if (theLog.file) {
    std::fprintf(theLog.file, "UTC date changed; log output continues in file %s\n", fileName(day).c_str());
    std::fclose(theLog.file);
  }
  if (next && old != -1) {
    std::fprintf(next, "UTC date changed; log output continues from file %s\n", fileName(old).c_str());
    std::fflush(next);
  }
  theLog.file = next;
  theLog.day = day;
}

}  // namespace

extern "C" {

void logit_init(const char* name, short /*mod*/, int bufsize, int level) {
  std::lock_guard<std::mutex> guard(logLock);
  // Re-initialising closes the file of the previous init before its state is discarded.
  if (theLog.file) std::fclose(theLog.file);
  theLog = Log();
  theLog.stem = stemOf(name);
  theLog.level = level;
  // bufsize values of 2 or less, including negative ones, give a 2-byte buffer.
  theLog.buf.assign(static_cast<size_t>(bufsize > 2 ? bufsize : 2), '\0');
  // Level 0 never reads EW_LOG and never opens a file.
  if (level != 0) {
    const char* dir = std::getenv("EW_LOG");
    if (!dir) {
      std::fprintf(stderr, "Environment variable EW_LOG not defined; %s exiting.\n", theLog.stem.c_str());
      // A missing EW_LOG ends the whole process with status -1.
      std::exit(-1);
    }
    theLog.dir = dir;
    // Adds the trailing slash; an EW_LOG that is set but empty becomes "/".
    if (theLog.dir.empty() || theLog.dir.back() != '/') theLog.dir += '/';
    time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    followDay(dayOf(tm));
    if (theLog.file) {
      std::fprintf(theLog.file, "\n%s%s: startup at UTC_%04d%02d%02d_%02d:%02d:%02d\n", kRule, theLog.stem.c_str(),
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      std::fprintf(theLog.file, "This program is using the MT-Safe version of logit.\n%s", kRule);
      std::fflush(theLog.file);
    }
  }
  // Set only after the file setup, so a logit that runs earlier warns and returns.
  theLog.initialised = true;
}

void logit(const char* flags, const char* format, ...) {
  // A null format is dropped silently, before the lock is taken.
  if (!format) return;
  std::lock_guard<std::mutex> guard(logLock);
  if (!theLog.initialised) {
    std::fprintf(stderr, "WARNING: Call logit_init before logit.\n");
    return;
  }
  const bool quiet = theLog.level == 2;
  const bool toErr = flags && std::strchr(flags, 'e') && !quiet;
  const bool toOut = flags && std::strchr(flags, 'o') && !quiet;
  // The file is written at level 2 as well; only level 0 turns it off.
  const bool toFile = theLog.level != 0;

  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char* line = theLog.buf.data();
  const size_t cap = theLog.buf.size();
  size_t prefix = 0;
  // Flag 't' adds the 22-character prefix yyyymmdd_UTC_hh:mm:ss plus a space.
  if (flags && std::strchr(flags, 't'))
    prefix += size_t(std::snprintf(line + prefix, cap - prefix, "%04d%02d%02d_UTC_%02d:%02d:%02d ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  // Flag 'd' adds "(pid) ", but only while the time prefix has left room for it.
  if (prefix < cap && flags && std::strchr(flags, 'd'))
    prefix += size_t(std::snprintf(line + prefix, cap - prefix, "(%d) ", int(getpid())));
  // snprintf returns the length it wanted, not the length it wrote, so prefix can pass cap.
  // Clamping keeps at least one byte for vsnprintf's NUL.
  if (prefix >= cap) prefix = cap - 1;

  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line + prefix, cap - prefix, format, ap);
  va_end(ap);
  // An encoding error in the format drops the line without any output.
  if (n < 0) return;
  size_t len = prefix + size_t(n);
  bool cut = len >= cap;
  // For example, with cap 10 and a line of 12 characters, len becomes 9 and line[8] becomes '\n'.
  // The 9 bytes written still end the line, and vsnprintf's NUL stays at line[9].
  if (cut) {
    // Cut to the buffer; the line still ends.
    len = cap - 1;
    line[cap - 2] = '\n';
  }

  if (toFile) {
    // The day is checked on every line, so the first line after UTC midnight opens the next day's
    // file.
    followDay(dayOf(tm));
    if (theLog.file) {
      std::fwrite(line, 1, len, theLog.file);
      if (cut)
        std::fprintf(theLog.file, "logit(%s_): ERROR!!! Attempting to log too large of a message!!!\n",
                     theLog.stem.c_str());
      std::fflush(theLog.file);
    }
  }
  // Warns on stderr only when the cut could not be noted in a file, and at most once per init.
  if (cut && !(toFile && theLog.file) && !theLog.cutReported) {
    theLog.cutReported = true;
    std::fprintf(stderr, "logit(%s_): ERROR!!! Attempting to log too large of a message!!!\n", theLog.stem.c_str());
  }
  // The echo carries the text without the prefixes.
  if (toErr) std::fwrite(line + prefix, 1, len - prefix, stderr);
  if (toOut) {
    std::fwrite(line + prefix, 1, len - prefix, stdout);
    std::fflush(stdout);
  }
}

}  // extern "C"
