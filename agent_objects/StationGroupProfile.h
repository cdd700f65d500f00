#ifndef QF_STATIONGROUPPROFILE_H
#define QF_STATIONGROUPPROFILE_H

#include <cstddef>

struct EarthwormProfile;
struct K2infoProfile;

// What one program's configuration reader knows: its keywords and the few
// set-up steps in which the programs differ. The reader itself is shared
// (StationGroupEW); a new program adds a profile, not a reader.
struct StationGroupProfile {
  // What a keyword's line does.
  enum Action {
    LoggingLevel,
    UnitMapPath,
    SocketDrop,
    IgnoreRm4,
    NaqsAddr,
    UseLocationCodes,
    NetworkCode,
    NaqsMap,
    NaqsPort,
    NaqsDebug,
    NaqsDelay,
    NaqsSendBufferFlag,
    RtpdAddr,
    RtpdPort,
    AgentName,
    Region,
    Installation,
    ModuleName,
    RingName,
    DynamicChannel,
    StaticChannel,
    StaticGetChannel,
    ExcludeChannels,
    GapTolerance,
    PollDuration,
    PollInterval,
    DpTimeout,
    UsageLevel,
    DebugLevel,
    DebugMode,
    DebugLogDir,
    UseNumericIPs
  };

  struct Keyword {
    const char *name;  // compared ignoring case
    Action action;
  };

  // One line of the configuration dump; format holds one %s or %d.
  enum DumpValue {
    DumpAgentName,
    DumpModuleName,
    DumpRingName,
    DumpRegion,
    DumpInstallation,
    DumpDynamicChannel,   // written only when given
    DumpStaticChannel,    // written only when given
    DumpStaticGetChannel, // written only when given
    DumpDebugMode,
    DumpDebugLevel,
    DumpPollInterval,
    DumpPollDuration,
    DumpUseNumericIPs
  };
  struct DumpLine {
    const char *format;
    DumpValue value;
  };

  const char *program;
  const Keyword *keywords;
  size_t keywordCount;
  const DumpLine *dump;
  size_t dumpCount;

  // "EW Ring Name" joins the identity when RINGNAME is read (true), or after
  // the required keywords together with "Exclude Channels these chans".
  bool ringEntryWhenRead;
  // The ring client is told about location codes.
  bool locationCodes;
  // "Sent heartbeat to Earthworm" follows the first heartbeat.
  bool heartbeatDebugLine;
  // The Reftek client, its unit map and their identity entries are set up.
  bool reftek;
  // Start-up ends when RTPDADDR is missing (the polling pass needs it).
  bool requireRtpdAddr;
  // The form of the ring client and of the K2 pass's packet decoder.
  const EarthwormProfile &(*ringClient)();
  const K2infoProfile &(*k2Decoder)();
  // How the latency pass reads: the library's form does all of these,
  // ringscout's older form none.
  struct LatencyForm {
    bool flushRing;            // drain the ring before reading
    bool armAlarm;             // SIGALRM after POLLDURATION seconds
    bool boundedReads;         // each read waits at most POLLDURATION; read warnings
    bool heartbeatDebugLines;  // "Sent heartbeat to Earthworm" after each heartbeat
    bool terminateToEWLog;     // the terminate line also goes to the Earthworm log
  };
  LatencyForm latency;

  // The profile of a program, by its agent type compared ignoring case;
  // loggerscout's reader for a name it does not know.
  static const StationGroupProfile &forAgentType(const char *agentType);
  static const StationGroupProfile &loggerscout();
  // The reader that accelscout and voidscout share: 19 keywords, the ring
  // entry where RINGNAME is read, no location codes, no Reftek side, a log
  // line after every heartbeat and the K2 decoder without counters.
  static const StationGroupProfile &ringAgent();
  // ringscout's reader: the first 16 keywords, the ring entry where RINGNAME
  // is read, its own dump lines, its older ring client and latency pass.
  static const StationGroupProfile &ringscout();

  // The action of a keyword, or false when the profile does not know it.
  bool lookup(const char *keyword, Action *action) const;
};

#endif
