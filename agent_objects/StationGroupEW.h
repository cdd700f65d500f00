#ifndef QF_STATIONGROUPEW_H
#define QF_STATIONGROUPEW_H

#include <atomic>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "StationGroupProfile.h"
#include "StationMap.h"

class AgentInfo;
class ConfigScanner;
class Earthworm;
class Reftek;
class ReftekMap;
class StationDynamic_skel;

// Everything one agent knows: its settings from the configuration file, its
// identity, its ring client, in loggerscout its RTPD client and unit map, its
// stations, the timeouts of the gather/push loop and the debug log.
//
// The constructor is the configuration reader. It returns only with a
// complete configuration; every configuration error prints its line and ends
// the process (status 1, -1 or -2).
// Set by alarm_signal_handler, cleared by every latency pass. Atomic: the
// signal may land on any of the process's threads.
extern std::atomic<bool> alarm_triggered;
// The SIGALRM handler of the latency pass: raises alarm_triggered, nothing else.
extern "C" void alarm_signal_handler(int sigval);
// prefix followed by chan_name in a new malloc'd text; the caller frees it.
char *BuildChanDPH(const char *prefix, const char *chan_name);

class StationGroupEW {
 public:
  // The reader of the program named by AgentType (compared ignoring case).
  // AgentType is the identity's "type", AgentVersion its "version", Filename
  // the configuration file path, used unchanged. All three are kept by pointer
  // and must live as long as the group.
  StationGroupEW(char *AgentType, char *AgentVersion, char *Filename);
  // The same with the program's reader given explicitly.
  StationGroupEW(const StationGroupProfile &profile, char *AgentType,
                 char *AgentVersion, char *Filename);
  // A program never destroys its group; tests do.
  ~StationGroupEW();
  StationGroupEW(const StationGroupEW &) = delete;
  StationGroupEW &operator=(const StationGroupEW &) = delete;

  // 0: static-message timeout; 1: DPTIMEOUT; 2: fail-over timeout (the
  // start-up pause before the loop, seconds); 3: POLLINTERVAL; else -1.
  int getTimeout(int timeoutType);
  // 0: dynamic, 1: static, 2: request channel reference; NULL when not given
  // or for another index. The text belongs to the group.
  char *getEventChannelIIOP(int which);

  // The identity message, a new text that the caller frees.
  char *getAgentIDmessage();
  int getAgentUseNumericIPs();
  char *getAgentName();
  void setAgentName(char *sname);
  AgentInfo *getAgentInfo();

  // Stations. The iterator is the group's only one; main thread only.
  int getNumberOfStations();
  void startStationIteration();
  StationDynamic_skel *getNextStation();
  StationDynamic_skel *getStation(char *sname);

  // Station messages, new texts that the caller frees; NULL for no station.
  char *getMessageDP(StationDynamic_skel *sta_ptr);
  char *getMessageSP(StationDynamic_skel *sta_ptr);
  char *getMessageSP(char *sname);

  // Sleeps POLLINTERVAL whole seconds.
  void sleepBetweenPoll();
  // Puts the "exiting program" message into the ring and logs the exit.
  void cleanup();

  // Debug log: text m at level l (-1: always, to the standard error stream,
  // without a time stamp). Safe to call from several threads.
  void debugMsg(const char *m, int l);
  // Writes the main configuration values at level 2.
  void dumpIniToDebug();

  // loggerscout's gathering pass: polls every unit of the unit map through
  // the RTPD server and fills its station's Reftek parameters.
  void gatherRefDP();

  // --- Latency pass ---
  // Reads trace headers from the ring for about POLLDURATION seconds and
  // fills each station's latency, packet-time and last-heard figures per
  // channel; the profile's latency form says how it reads. Ends the process
  // with status 1 on the ring's terminate flag.
  void gatherDP();
  // --- end latency pass ---

  // --- K2 pass ---
  // accelscout's gathering pass: reads K2 status packets from the ring and
  // returns the station of the first packet applied that is not a status
  // packet (type 2). Never returns NULL; on the ring's terminate flag it
  // logs, runs cleanup() and ends the process with status 1.
  StationDynamic_skel *gatherK2DP();
  // --- end K2 pass ---

  // --- Gap pass (voidscout) ---
  // Reads trace headers until a channel's next packet does not follow its
  // last one within the tolerance, records the gap and returns that station;
  // returns NULL when a new analysis day has begun (every channel's day sum
  // is then 0). Ends the process with status 1 on the ring's terminate flag.
  StationDynamic_skel *gatherGapDP();
  // The station has had a gap since start-up.
  bool isStationGappy(StationDynamic_skel *StationPtr);
  // 1 when chan begins with the ExcludeChannels prefix (ignoring case).
  int skipChannel(const char *chan);
  // --- end of gap pass ---

  // Settings that the gathering passes read.
  int getPollDuration() const { return DPPollTimeout; }
  int getUsageLevel() const { return UsageLevel; }
  double getGapTolerance() const { return GapTolerance; }
  char *getExcludeChannels() const { return ExcludeChannels; }
  bool getUseLocationCodes() const { return UseLocationCodes; }
  bool getDropSocket() const { return dropSocket; }
  time_t getAnalysisStartTime() const { return AnalysisStartTime; }
  int getAnalysisDayCounter() const { return AnalysisDayCounter; }
  int getDebugMode() const { return debugLog.getMode(); }
  int getDebugLevel() const { return debugLog.getLevel(); }
  Earthworm *getEarthworm() { return EW; }
  Reftek *getReftek() { return Ref; }
  ReftekMap *getReftekMap() { return RefMap; }

 private:
  void construct(char *AgentType, char *AgentVersion, char *Filename);
  void readFile(char *Filename);
  void applyKeyword(StationGroupProfile::Action action, const char *value,
                    ConfigScanner &scanner, const char *path);
  void setUpReftek();
  void addReftekEntries();
  // The station of a unit, created the first time the unit is seen.
  StationDynamic_skel *reftekStation(unsigned short unit);
  // Latency pass: the station of a trace header, created the first time its
  // key is met, and one message's channel figures.
  StationDynamic_skel *latencyStation(const std::string &key, time_t start_poll_now);
  void applyLatency(StationDynamic_skel *sta, const std::string &chan, int latency,
                    time_t now, char *startText, double rate);
  // The station of a K2 packet's network and station code, created with its
  // K2 parameter types the first time it is seen.
  StationDynamic_skel *k2Station(const char *net, const char *sta);
  char *copyText(const char *s, size_t len);
  char *copyText(const char *s);
  static char *localTimeText(time_t now);
  [[noreturn]] static void fatal(FILE *stream, const std::string &text, int status);

  const StationGroupProfile &profile;

  StationMap Stations;
  char *AgentName;
  AgentInfo *Agent;
  char *Region;
  char *Installation;
  time_t AnalysisStartTime;
  int AnalysisDayCounter;
  bool UseLocationCodes;
  bool dropSocket;
  Earthworm *EW;
  Reftek *Ref;
  ReftekMap *RefMap;
  char *ModuleName;
  char *RingName;
  double GapTolerance;
  char *EventChannelDynSend;
  char *EventChannelStatSend;
  char *EventChannelStatRecv;
  char *ExcludeChannels;
  int SPTimeout;
  int DPTimeout;
  int DPFailoverTimeout;
  int DPGatherWait;
  int DPPollTimeout;
  int UsageLevel;
  // DebugMode, DebugLevel, debugFirst, DebugLogDir and debugFptr.
  DebugLog debugLog;
  char *DebugLogDir;

  // The reader's own settings; nothing after the reader uses the NAQS ones.
  unsigned short NaqsPort;
  unsigned short NaqsDelay;
  unsigned short NaqsSendBufferFlag;
  int NaqsDebug;
  bool IgnoreRm4;
  char *NaqsAddr;
  char *NetworkCode;
  char *UnitMapPath;
  char *RtpdAddr;
  unsigned short RtpdPort;
  char *RtpdPortText;

  // Every text the group copied; they live as long as the group.
  std::vector<std::unique_ptr<char[]>> texts;
};

#endif
