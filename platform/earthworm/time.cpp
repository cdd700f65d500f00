// Millisecond sleep and the date text.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "ew_time.h"

namespace {
void (*sleepHook)(unsigned) = nullptr;
}

extern "C" {

void sleep_ew_set_hook(void (*hook)(unsigned ms)) { sleepHook = hook; }

void sleep_ew(unsigned ms) {
  if (sleepHook) {
    sleepHook(ms);
    return;
  }
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep reports what is left when a signal cuts it short; sleep that too.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

char* datestr23(double t, char* buf, int len) {
  if (!buf || len < 23) return nullptr;
  double rounded = t + 0.005;
  double whole = std::floor(rounded);
  // Years 0000 to 9999 only: the text keeps its 22 characters, and a garbage
  // time never overflows the conversion.
  if (!(whole >= -62167219200.0 && whole <= 253402300799.0)) {
    std::snprintf(buf, static_cast<size_t>(len), "0000/00/00 00:00:00.00");
    return buf;
  }
  int hundredths = static_cast<int>((rounded - whole) * 100.0);
  if (hundredths > 99) hundredths = 99;
  if (hundredths < 0) hundredths = 0;
  time_t secs = static_cast<time_t>(whole);
  struct tm tm;
  if (!gmtime_r(&secs, &tm)) {
    buf[0] = '\0';
    return buf;
  }
  std::snprintf(buf, static_cast<size_t>(len), "%04d/%02d/%02d %02d:%02d:%02d.%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, hundredths);
  return buf;
}

}  // extern "C"
