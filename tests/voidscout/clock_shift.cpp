// Preloaded into an agent by the tests: time() runs ahead of the wall clock
// by the number of seconds in the file that QF_CLOCK_SHIFT_FILE names (0
// when there is none), read at every call, so a test can end an analysis
// day while the agent runs.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

long shiftSeconds() {
  const char* file = getenv("QF_CLOCK_SHIFT_FILE");
  if (!file) return 0;
  FILE* f = fopen(file, "r");
  if (!f) return 0;
  long v = 0;
  if (fscanf(f, "%ld", &v) != 1) v = 0;
  fclose(f);
  return v;
}

}  // namespace

extern "C" time_t time(time_t* t) noexcept {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t v = now.tv_sec + shiftSeconds();
  if (t) *t = v;
  return v;
}
