// The module theLog.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ew_logit.h"

namespace {

struct Log {
  bool initialised = false;
  int level = 1;
  std::string base;  // file name stem
  int day = -1;      // UTC yyyymmdd of the open file
  FILE* file = nullptr;
  std::vector<char> buf;
};

std::mutex logLock;
Log theLog;

std::string stemOf(const char* name) {
  std::string s = name ? name : "ew";
  size_t slash = s.find_last_of('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && dot > 0) s.erase(dot);
  return s.empty() ? std::string("ew") : s;
}

// Opens the file of the given UTC day, closing the previous day's. A file
// that cannot be opened is reported once per day, not once per line.
void openFor(int day) {
  if (theLog.day == day) return;
  if (theLog.file) std::fclose(theLog.file);
  theLog.file = nullptr;
  theLog.day = day;
  const char* dir = std::getenv("EW_LOG");
  std::string path = (dir && *dir) ? std::string(dir) + "/" : std::string();
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "_%08d.log", day);
  path += theLog.base + stamp;
  theLog.file = std::fopen(path.c_str(), "a");
  if (!theLog.file) {
    std::fprintf(stderr, "logit: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
}

}  // namespace

extern "C" {

void logit_init(const char* name, short /*mod*/, int bufsize, int level) {
  std::lock_guard<std::mutex> guard(logLock);
  if (theLog.file) std::fclose(theLog.file);
  theLog = Log();
  theLog.initialised = true;
  theLog.level = level;
  theLog.base = stemOf(name);
  theLog.buf.assign(static_cast<size_t>(bufsize > 2 ? bufsize : 2), '\0');
}

void logit(const char* flags, const char* format, ...) {
  if (!format) return;
  std::lock_guard<std::mutex> guard(logLock);
  if (!theLog.initialised) theLog.buf.assign(256, '\0');
  bool stamp = flags && std::strchr(flags, 't');
  bool echo = flags && std::strchr(flags, 'e') && theLog.level <= 1;
  bool toFile = theLog.initialised && theLog.level >= 1;

  char* text = theLog.buf.data();
  size_t cap = theLog.buf.size();
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, cap, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
  // A cut line still ends the line.
  if (len > 0 && text[len - 1] != '\n' && static_cast<size_t>(n) >= cap) text[len - 1] = '\n';

  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  if (toFile) {
    openFor((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    if (theLog.file) {
      if (stamp)
        std::fprintf(theLog.file, "%04d%02d%02d_UTC_%02d:%02d:%02d ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      std::fwrite(text, 1, len, theLog.file);
      std::fflush(theLog.file);
    }
  }
  if (echo) std::fwrite(text, 1, len, stderr);
}

}  // extern "C"
