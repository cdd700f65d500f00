#ifndef QF_DEBUGLOG_H
#define QF_DEBUGLOG_H

#include <cstdio>
#include <mutex>

// The agent's debug log: texts with a level, written to the standard error
// stream or to a file named after the agent. Calls may come from the main
// thread and an ORB thread at once: one mutex makes the one-time set-up run
// once and keeps each line whole.
class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog &) = delete;
  DebugLog &operator=(const DebugLog &) = delete;

  // Settings, taken before the first text is written.
  void setMode(int m) { mode = m; }
  void setLevel(int l) { level = l; }
  void setDirectory(const char *dir) { logDir = dir; }
  void setAgentName(const char *name) { agentName = name; }

  int getMode() const;
  int getLevel() const { return level; }
  bool isSetUp() const;
  const char *getDirectory() const { return logDir; }

  // Writes text m at level l. Never fails towards the caller.
  void write(const char *m, int l);

 private:
  void setUp();
  void emit(FILE *out, const char *m, bool stamp);

  mutable std::mutex lock;
  int mode;
  int level;
  int first;            // 1 once the output has been set up
  const char *logDir;   // not owned
  const char *agentName;  // not owned
  FILE *fptr;
};

#endif
