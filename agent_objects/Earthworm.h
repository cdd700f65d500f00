// Client of one Earthworm message ring: the agent as an Earthworm module
// (own logo, log, heartbeats, the exit error message) and a reader of one
// logo (trace headers or K2 status packets) with bounded waits.
#ifndef EARTHWORM_H
#define EARTHWORM_H

#include <sys/types.h>

#include "ew.h"

// What differs between the forms of the client that the agents carry.
// library() is the form of the shared agent library.
struct EarthwormProfile {
  bool checkLookups;        // constructor also checks TYPE_ERROR up front
  bool logNamedAfterConfig; // Earthworm log named after the config file, else the program
  bool logVersion;          // start line carries the version
  bool readWithGetmsg;      // reads use tport_getmsg (the flush's position), else tport_copyfrom
  bool warnOnProblems;      // transport problems are logged and skipped
  int pollStepMs;           // sleep between polls of an empty ring
  bool detachOnFinalize;    // finalizeEW detaches from the ring
  const char* exitFormat;   // finalizeEW's exit line, one %s for the program
  bool heartbeatLine;       // "<program>: DEBUG sent hrtbt" logged after every heartbeat
  int defaultWaitMs;        // wait of getNextTraceBuf(); -1 waits without limit

  static const EarthwormProfile& library();
  // accelscout's and voidscout's form: the library's with the heartbeat line.
  static const EarthwormProfile& ringAgent();
  // ringscout's older client: named after the program, reads TYPE_TRACEBUF
  // through the flush's position, no read warnings, blocking reads polled
  // every 200 ms, detaches when finalized.
  static const EarthwormProfile& ringscout();
};

class Earthworm {
 public:
  static const int kMsgSize = 4096;
  static const int kDefaultWaitMs = 10000;

  // Looks up TYPE_TRACEBUF, TYPE_ERROR, MOD_WILDCARD and INST_WILDCARD; a
  // failure prints one line and ends the process with status -1. The texts
  // are kept by pointer.
  Earthworm(const char* program_name, const char* config_filename, const char* version,
            const EarthwormProfile& profile = EarthwormProfile::library());
  ~Earthworm();
  Earthworm(const Earthworm&) = delete;
  Earthworm& operator=(const Earthworm&) = delete;

  void setRing(const char* name);
  char* getRing();
  void setModule(const char* name);
  char* getModule();
  void setLogging(int lev);  // 0, 1 or 2; other values warn and keep the level
  void setUseLocationCodes(bool ulflag);
  bool getUseLocationCodes();

  // type 2 reads K2 status packets, anything else trace data. Attaches and
  // flushes; every failure ends the process with status -1. Returns 0.
  int initEW(int type);
  // Drains the ring through tport_getmsg's reading position.
  void ringFlush();

  // 0 with *warn_flag 0 (header taken), 1 (taken after transport problems)
  // or -1 (nothing within wait_msecs); -1 when the terminate flag is up.
  int getNextTraceBuf(int* warn_flag, int wait_msecs);
  // Waits the profile's default wait and drops the flag (ringscout's form
  // waits until a message or the terminate flag comes).
  int getNextTraceBuf();
  // The packet (inside the client, valid until the next read or flush), or
  // NULL: with *warn_flag -1 on time-out, 0 or 1 on the terminate flag.
  char* getNextK2InfoBuf(int* warn_flag, int wait_msecs);
  // True while the ring's flag is not TERMINATE.
  bool checkForTerminate();
  // Text of the last transport problem, NULL when there was none.
  const char* getErrorMsg();

  // Fields of the last trace header taken (trh2 with location codes).
  char* getStationName();
  char* getChannelName();
  char* getNetworkCode();
  char* getLocationCode();  // NULL without location codes
  int getPinNo();
  double getSampleRate();
  double getStartTime();
  double getEndTime();
  int getDataLatency();

  // New 24-byte date texts "YYYY/MM/DD hh:mm:ss.hh" (UTC); free() them.
  char* getTimeStringStart();
  char* getTimeStringEnd();
  char* convertDoubleTime2String(double t);

  // One Earthworm log line stamped with the time; the text is data, not a format.
  void logItToEW(const char* message);
  void sendHeartBeat();
  // Puts the "exiting program" error message and logs the exit line; in
  // ringscout's form also detaches, after which reads answer -1 and puts
  // and a second finalizeEW do nothing.
  void finalizeEW();

  // Seconds from a header's end time to the read time, cut toward zero;
  // saturates where an int cannot hold it (garbage times in a packet).
  static int latencySeconds(long readTime, double endtime);

  // Last read's result and length, the message bytes and logo (for tests
  // and tools; the agents use the getters above).
  int getMsgReturnCode() const { return MsgReturnCode; }
  long getLastReturnSize() const { return LastReturnSize; }
  const MSG_LOGO& getLastLogo() const { return logo; }

 private:
  void message_send(unsigned char type, short ierr, const char* note);
  int readOnce();
  // Shared poll loop of the two reads: 1 message taken, 0 time-out, -1
  // terminate. Unbounded, it waits until a message or the terminate flag.
  int nextMessage(int* warn_flag, int wait_msecs, long* readTime, bool bounded = true);
  int readTrace(int* warn_flag, int wait_msecs, bool bounded);
  void takeHeader(long now);

  TRACE_HEADER trh;
  TRACE2_HEADER trh2;
  char msg[kMsgSize];
  MSG_LOGO getlogo;
  MSG_LOGO logo;
  MSG_LOGO mylogo;
  const char* InRingName;
  const char* MyModuleName;
  long RingKey;
  int LoggingLevel;
  SHM_INFO region;
  const char* ProgName;
  const char* ProgVersion;
  const char* ConfigFile;
  int MsgReturnCode;
  int errMsgReturnCode;
  int DataLatency;
  long LastReturnSize;
  pid_t MyPID;
  unsigned char TypeHB;
  unsigned char TypeErr;
  int initialized;
  bool UseLocationCodes;
  bool detached;  // finalizeEW let go of the ring: nothing uses it again
  const EarthwormProfile profile;

  static const char* const TransportMsgs[5];
};

#endif
