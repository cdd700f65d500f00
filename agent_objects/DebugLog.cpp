#include "DebugLog.h"

#include <cstring>
#include <ctime>
#include <string>

DebugLog::DebugLog()
    : mode(1), level(3), first(0), logDir(nullptr), agentName(nullptr), fptr(nullptr) {}

DebugLog::~DebugLog() {
  if (fptr) std::fclose(fptr);
}

int DebugLog::getMode() const {
  std::lock_guard<std::mutex> g(lock);
  return mode;
}

bool DebugLog::isSetUp() const {
  std::lock_guard<std::mutex> g(lock);
  return first != 0;
}

void DebugLog::emit(FILE *out, const char *m, bool stamp) {
  // One buffer and one write per line, so that lines of other writers of the
  // same stream do not cut into it either.
  std::string lineText;
  if (stamp) {
    char buf[64];
    time_t now = std::time(nullptr);
    if (ctime_r(&now, buf)) {
      buf[24] = '\0';  // ctime's text is 24 characters and a newline
      lineText = buf;
    }
    lineText += ": ";
  }
  lineText += m ? m : "(null)";
  lineText += '\n';
  std::fwrite(lineText.data(), 1, lineText.size(), out);
  std::fflush(out);
}

void DebugLog::setUp() {
  if (mode == 2) {
    std::string name;
    if (logDir) {
      name = logDir;
      name += '/';
    }
    name += agentName;
    name += ".log";
    fptr = std::fopen(name.c_str(), "a");
    if (!fptr) {
      std::string err = "debugMsg(): Could not open " + name + " agent log file for writing\n"
                        "debugMsg(): Switching to STDERR\n";
      std::fwrite(err.data(), 1, err.size(), stderr);
      std::fflush(stderr);
      mode = 1;
    }
  } else if (mode == 3) {
    static const char err[] =
        "debugMsg(): Mode for syslog() not supported yet\n"
        "debugMsg(): Switching to STDERR\n";
    std::fwrite(err, 1, sizeof err - 1, stderr);
    std::fflush(stderr);
    mode = 1;
  }
  first = 1;
}

void DebugLog::write(const char *m, int l) {
  std::lock_guard<std::mutex> g(lock);
  if (l == -1) {
    emit(stderr, m, false);
    return;
  }
  if (l > level) return;
  if (!first) {
    // The log file is named after the agent; before the agent name is known
    // (only the creation line can come that early) the text goes to the
    // standard error stream and the set-up waits for the name.
    if (mode == 2 && !agentName) {
      emit(stderr, m, true);
      return;
    }
    setUp();
  }
  if (mode == 1)
    emit(stderr, m, true);
  else if (mode == 2 && fptr)
    emit(fptr, m, true);
}
