/*
 * Defines three fixed configuration-reader profiles, for loggerscout, for accelscout and voidscout
 * together, and for ringscout, as constant tables, and picks among them. All three share one
 * keyword table and differ in how many leading entries they accept, so a keyword's position
 * decides which programs know it. forAgentType maps a program name to its profile, and lookup then
 * turns a configuration keyword into its Action within that profile's part of the table.
 */
#include "StationGroupProfile.h"

#include <strings.h>

#include "Earthworm.h"
#include "K2info.h"

namespace {

using P = StationGroupProfile;

// Nested by reader: ringscout knows the first 16, accelscout and voidscout
// the first 19, loggerscout all of them.
const P::Keyword kKeywords[] = {
    {"LOGGINGLEVEL", P::LoggingLevel},
    {"AGENTNAME", P::AgentName},
    {"REGION", P::Region},
    {"INSTALLATION", P::Installation},
    {"MODULENAME", P::ModuleName},
    {"RINGNAME", P::RingName},
    {"DynamicEventChannel", P::DynamicChannel},
    {"StaticEventChannel", P::StaticChannel},
    {"StaticGetEventChannel", P::StaticGetChannel},
    {"POLLDURATION", P::PollDuration},
    {"POLLINTERVAL", P::PollInterval},
    {"DPTIMEOUT", P::DpTimeout},
    {"USAGELEVEL", P::UsageLevel},
    {"DEBUGLEVEL", P::DebugLevel},
    {"DEBUGMODE", P::DebugMode},
    {"DEBUGLOGDIR", P::DebugLogDir},
    // accelscout and voidscout too
    {"ExcludeChannels", P::ExcludeChannels},
    {"GAPTOLERANCE", P::GapTolerance},
    {"USENUMERICIPS", P::UseNumericIPs},
    // loggerscout only
    {"SNCLFILE", P::UnitMapPath},
    {"SCNLFILE", P::UnitMapPath},
    {"SLCNFILE", P::UnitMapPath},
    {"RTPDSOCKETDROP", P::SocketDrop},
    {"IGNORERM4", P::IgnoreRm4},
    {"NAQSADDR", P::NaqsAddr},
    {"USELOCATIONCODES", P::UseLocationCodes},
    {"NETWORKCODE", P::NetworkCode},
    {"NAQSMAP", P::NaqsMap},
    {"NAQSPORT", P::NaqsPort},
    {"NAQSDEBUG", P::NaqsDebug},
    {"NAQSDELAY", P::NaqsDelay},
    {"NAQSSENDBUFFERFLAG", P::NaqsSendBufferFlag},
    {"RTPDADDR", P::RtpdAddr},
    {"RTPDPORT", P::RtpdPort},
};
// Counts every entry: 16 shared, 3 more for the ring agents and 15 for loggerscout, so 34.
const size_t kAllKeywords = sizeof kKeywords / sizeof kKeywords[0];
// The first 16 entries end at DEBUGLOGDIR; inserting a keyword above it shifts which keywords
// ringscout accepts.
const size_t kRingscoutKeywords = 16;
// The first 19 entries end at USENUMERICIPS, so SNCLFILE, the 20th, is unknown to accelscout and
// voidscout.
const size_t kRingAgentKeywords = 19;

// Shared by loggerscout and the ring agents; unlike ringscout's list, it writes the UseNumericIPs
// line.
const P::DumpLine kLoggerDump[] = {
    {"Agent Name = %s", P::DumpAgentName},
    {"Module Name = %s", P::DumpModuleName},
    {"Ring Name = %s", P::DumpRingName},
    {"Region = %s", P::DumpRegion},
    {"Installation = %s", P::DumpInstallation},
    {"DynEventChannel = %s", P::DumpDynamicChannel},
    {"StatEventChannel = %s", P::DumpStaticChannel},
    {"StatGetEventChannel = %s", P::DumpStaticGetChannel},
    {"Debug Mode = %d", P::DumpDebugMode},
    {"Debug Level = %d", P::DumpDebugLevel},
    {"inter DP Gather Timeout (PollInterval, secs) = %d", P::DumpPollInterval},
    {"inter DP Poll Timeout (PollDuration, secs) = %d", P::DumpPollDuration},
    {"UseNumericIPs = %d", P::DumpUseNumericIPs},
};

// Accepts every keyword, tells the ring client about location codes, sets up the Reftek side with
// RTPDADDR required, and runs the full latency form.
const P kLogger = {
    "loggerscout",
    kKeywords,
    kAllKeywords,
    kLoggerDump,
    sizeof kLoggerDump / sizeof kLoggerDump[0],
    /*ringEntryWhenRead=*/false,
    /*locationCodes=*/true,
    /*heartbeatDebugLine=*/true,
    /*reftek=*/true,
    /*requireRtpdAddr=*/true,
    EarthwormProfile::library,
    K2infoProfile::library,
    /*latency=*/{true, true, true, true, true},
};


// Same keyword table, but cut to 19 entries; it adds the ring entry when RINGNAME is read and
// skips the Reftek side.
const P kRingAgent = {
    "accelscout/voidscout",
    kKeywords,
    kRingAgentKeywords,
    kLoggerDump,
    sizeof kLoggerDump / sizeof kLoggerDump[0],
    /*ringEntryWhenRead=*/true,
    /*locationCodes=*/false,
    /*heartbeatDebugLine=*/true,
    /*reftek=*/false,
    /*requireRtpdAddr=*/false,
    EarthwormProfile::ringAgent,
    K2infoProfile::accelscout,
    /*latency=*/{true, true, true, true, true},
};

// ringscout: its own dump lines, its older ring client and latency pass.
const P::DumpLine kRingscoutDump[] = {
    {"Agent Name = %s", P::DumpAgentName},
    {"Module Name = %s", P::DumpModuleName},
    {"Ring Name = %s", P::DumpRingName},
    {"Region = %s", P::DumpRegion},
    {"Installation = %s", P::DumpInstallation},
    {"DynEventChannel = %s", P::DumpDynamicChannel},
    {"StatEventChannel = %s", P::DumpStaticChannel},
    {"StatGetEventChannel = %s", P::DumpStaticGetChannel},
    {"Debug Mode= %d", P::DumpDebugMode},
    {"Debug Level= %d", P::DumpDebugLevel},
    {"inter DP Gather Timeout (secs) = %d", P::DumpPollInterval},
    {"inter DP Poll Timeout (secs) = %d", P::DumpPollDuration},
};

const P kRingscout = {
    "ringscout",
    kKeywords,
    kRingscoutKeywords,
    kRingscoutDump,
    sizeof kRingscoutDump / sizeof kRingscoutDump[0],
    /*ringEntryWhenRead=*/true,
    /*locationCodes=*/false,
    /*heartbeatDebugLine=*/false,
    /*reftek=*/false,
    /*requireRtpdAddr=*/false,
    EarthwormProfile::ringscout,
    K2infoProfile::library,  // no K2 pass
    /*latency=*/{false, false, false, false, false},
};

// The programs that read their configuration with kRingAgent.
const char *const kRingAgentPrograms[] = {"accelscout", "voidscout"};

}  // namespace

// Each accessor returns a namespace-scope constant, so the reference stays valid for the whole
// process.
const StationGroupProfile &StationGroupProfile::loggerscout() { return kLogger; }

const StationGroupProfile &StationGroupProfile::ringAgent() { return kRingAgent; }

const StationGroupProfile &StationGroupProfile::ringscout() { return kRingscout; }

const StationGroupProfile &StationGroupProfile::forAgentType(const char *agentType) {
  // ringscout is tested first. A null agentType skips both tests and yields loggerscout's profile.
  if (agentType && strcasecmp(agentType, "ringscout") == 0) return kRingscout;
  // Case is ignored, so "VoidScout" gets kRingAgent; a name such as "unknown" falls through to
  // kLogger.
  if (agentType)
    for (const char *name : kRingAgentPrograms)
      if (strcasecmp(name, agentType) == 0) return kRingAgent;
  return kLogger;
}

// Scans only the first keywordCount entries, so for ringscout "GAPTOLERANCE", entry 18, returns
// false.
bool StationGroupProfile::lookup(const char *keyword, Action *action) const {
  if (!keyword) return false;
  for (size_t i = 0; i < keywordCount; ++i) {
    // The first match wins; SNCLFILE, SCNLFILE and SLCNFILE are all found and all give
    // UnitMapPath.
    if (strcasecmp(keywords[i].name, keyword) == 0) {
      // A null action still returns true, which lets a caller ask only whether the keyword is
      // known.
      if (action) *action = keywords[i].action;
      return true;
    }
  }
  return false;
}
