/*
 * Builds a monitoring agent's station group from an init file. The constructor makes the identity
 * record and the ring client, then reads the file line by line, applying each keyword the profile
 * knows. It stops the process at the first missing required keyword, then attaches to the ring and
 * sends a heartbeat. For a Reftek profile it also connects to the RTPD server and loads the unit
 * map. Every text value from the file is copied into texts, which owns it for the group's lifetime
 * while others keep plain pointers to it. Afterwards the polling code reads the settings, walks
 * the stations, builds their messages and paces passes with sleepBetweenPoll.
 */
#include "StationGroupEW.h"

#include "AgentInfo.h"
#include "ConfigScanner.h"
#include "Earthworm.h"
#include "ParameterHash.h"
#include "Reftek.h"
#include "ReftekMap.h"
#include "StationDynamic_skel.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Keys and entry names are literal texts; the identity and the parameter
// sets take them by pointer.
char *lit(const char *s) { return const_cast<char *>(s); }

// The leading decimal integer of a value: optional minus sign and digits, 0
// when the value starts otherwise. Values beyond the int range are held at
// its ends.
int leadingInt(const char *s) {
  bool neg = *s == '-';
  if (neg) ++s;
  const long long limit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // The running value is held at limit, which is INT_MAX + 1, so it cannot overflow however many
    // digits follow.
    if (v > limit) v = limit;
  }
  if (neg) v = -v;
  // Only a positive value at the limit is pulled back, since -limit is exactly INT_MIN. So
  // "99999999999" gives INT_MAX and "-99999999999" gives INT_MIN.
  if (v >= limit) v = limit - 1;
  return static_cast<int>(v);
}

// The leading decimal integer taken modulo 65536, whatever its size.
unsigned short leading16(const char *s) {
  bool neg = *s == '-';
  if (neg) ++s;
  unsigned v = 0;
  // Keeping only the low 16 bits at each step gives the same result as reducing the whole number;
  // for example, "70000" gives 4464.
  for (; *s >= '0' && *s <= '9'; ++s) v = (v * 10 + static_cast<unsigned>(*s - '0')) & 0xFFFFu;
  // A minus sign gives 65536 minus the value, so "-1" gives 65535, while "-0" gives 65536, which
  // wraps to 0 in the cast.
  return static_cast<unsigned short>(neg ? 0x10000u - v : v);
}

// Whole seconds that a setting gives; negative values count as 0.
int seconds(const char *s) {
  int v = leadingInt(s);
  // For example, "-5" gives 0 and "30s" gives 30.
  return v < 0 ? 0 : v;
}

void printLine(FILE *stream, const std::string &text) {
  std::string line = text + "\n";
  // The text and its newline go out in one write and are flushed at once.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

StationGroupEW::StationGroupEW(char *AgentType, char *AgentVersion, char *Filename)
    : StationGroupEW(StationGroupProfile::forAgentType(AgentType), AgentType,
                     AgentVersion, Filename) {}

StationGroupEW::StationGroupEW(const StationGroupProfile &prof, char *AgentType,
                               char *AgentVersion, char *Filename)
    : profile(prof),
      AgentName(nullptr),
      Agent(nullptr),
      Region(nullptr),
      Installation(nullptr),
      AnalysisStartTime(std::time(nullptr)),
      AnalysisDayCounter(0),
      UseLocationCodes(false),
      dropSocket(false),
      EW(nullptr),
      Ref(nullptr),
      RefMap(nullptr),
      ModuleName(nullptr),
      RingName(nullptr),
      GapTolerance(0.0),
      EventChannelDynSend(nullptr),
      EventChannelStatSend(nullptr),
      EventChannelStatRecv(nullptr),
      ExcludeChannels(nullptr),
      // No keyword sets these two: nothing reads the first, and the second
      // is the pause before the loop starts: none, the channels are wired by then.
      SPTimeout(0),
      DPTimeout(250),
      DPFailoverTimeout(0),
      DPGatherWait(60),
      DPPollTimeout(60),
      UsageLevel(-1),
      DebugLogDir(nullptr),
      NaqsPort(28000),
      NaqsDelay(60),
      NaqsSendBufferFlag(0),
      NaqsDebug(0),
      IgnoreRm4(false),
      NaqsAddr(nullptr),
      NetworkCode(nullptr),
      UnitMapPath(nullptr),
      RtpdAddr(nullptr),
      RtpdPort(0),
      RtpdPortText(nullptr) {
  // All setup, including any exit caused by a bad file, happens inside this call.
  construct(AgentType, AgentVersion, Filename);
}

StationGroupEW::~StationGroupEW() {
  // The group owns its station records. texts is a member, so it frees the copied values only
  // after this body has run.
  Stations.forEach([](const char *, StationDynamic_skel *sta) { delete sta; });
  delete RefMap;
  delete Ref;
  delete EW;
  delete Agent;
}

char *StationGroupEW::copyText(const char *s, size_t len) {
  // The unique_ptr holds the copy until texts owns it. The returned pointer stays valid as texts
  // grows, because moving a unique_ptr does not move the characters it points to.
  std::unique_ptr<char[]> copy(new char[len + 1]);
  std::memcpy(copy.get(), s, len);
  copy[len] = '\0';
  texts.push_back(std::move(copy));
  return texts.back().get();
}

char *StationGroupEW::copyText(const char *s) { return copyText(s, std::strlen(s)); }

void StationGroupEW::fatal(FILE *stream, const std::string &text, int status) {
  printLine(stream, text);
  // exit runs no destructors of locals, and a status of -2 reaches the parent process as 254.
  std::exit(status);
}

void StationGroupEW::construct(char *AgentType, char *AgentVersion, char *Filename) {
  // Identity first, then the ring client (which checks the Earthworm tables
  // before the file is opened).
  Agent = new AgentInfo(AgentType, AgentVersion);
  EW = new Earthworm(AgentType, Filename, AgentVersion, profile.ringClient());

  readFile(Filename);

  {
    // 10240 bytes leave room for a long path; snprintf cuts off anything longer.
    char line[10240];
    std::snprintf(line, sizeof line, "Creation of Station Group using file: %s", Filename);
    debugMsg(line, 1);
  }

  // Only the first missing keyword is reported.
  if (!RingName) fatal(stderr, std::string("Fatal Error: RingName not given in ") + Filename, -2);
  if (!ModuleName) fatal(stderr, std::string("Fatal Error: ModuleName not given in ") + Filename, -2);
  if (!AgentName) fatal(stderr, std::string("Fatal Error: AgentName not given in ") + Filename, -2);
  if (!Region) fatal(stderr, std::string("Fatal Error: Region not given in ") + Filename, -2);
  if (!Installation) fatal(stderr, std::string("Fatal Error: Installation not given in ") + Filename, -2);
  // The polling pass cannot run without an RTPD server; refuse before the
  // ring is touched.
  if (profile.requireRtpdAddr && !RtpdAddr)
    fatal(stderr, std::string("Fatal Error: RTPDADDR (the RTPD server address) not given in ") + Filename, -2);

  // ringEntryWhenRead decides when the ring name joins the identity: here, after the whole file
  // has been read, or in applyKeyword as soon as RingName appears. In this branch Exclude Channels
  // is added first.
  if (!profile.ringEntryWhenRead) {
    if (ExcludeChannels) Agent->addInfo(lit("Exclude Channels these chans"), ExcludeChannels);
    Agent->addInfo(lit("EW Ring Name"), RingName);
  }

  dumpIniToDebug();

  // Attach to the ring and put the first heartbeat.
  if (profile.locationCodes) EW->setUseLocationCodes(UseLocationCodes);
  // Only the agent type ACCELSCOUT, in any letter case, selects ring choice 2. A null type counts
  // as empty and gets choice 1.
  int choice = strcasecmp(AgentType ? AgentType : "", "ACCELSCOUT") == 0 ? 2 : 1;
  EW->initEW(choice);
  EW->sendHeartBeat();
  if (profile.heartbeatDebugLine) debugMsg("Sent heartbeat to Earthworm", 3);

  // Reftek entries join the identity whether or not a server was given.
  if (profile.reftek) {
    // Without RTPDADDR neither Ref nor RefMap is made, so gatherRefDP returns right after its
    // heartbeat.
    if (RtpdAddr) setUpReftek();
    addReftekEntries();
  }
}

void StationGroupEW::readFile(char *Filename) {
  FILE *fp = std::fopen(Filename, "r");
  // A directory opens for reading but has no lines; it is no init file.
  struct stat st;
  // A failed fstat also counts as a file that could not be opened.
  if (fp && (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(fp);
    fp = nullptr;
  }
  if (!fp) fatal(stderr, std::string("Could not open init file ") + Filename + " for reading", 1);

  ConfigScanner scanner(Filename);
  // Each line is scanned and its verdict handled before the next line is read.
  while (scanner.readLine(fp)) {
    switch (scanner.scan()) {
      case ConfigScanner::Skip:
        break;
      case ConfigScanner::Warning:
        printLine(stderr, scanner.message());
        break;
      case ConfigScanner::Fatal:
        printLine(stderr, scanner.message());
        // exit does not return, so no break follows this case.
        std::exit(-1);
      case ConfigScanner::Entry: {
        // An Entry may still carry a warning, which is printed before the value is applied.
        if (!scanner.message().empty()) printLine(stderr, scanner.message());
        StationGroupProfile::Action action;
        // A keyword the profile does not know is passed over without any message.
        if (profile.lookup(scanner.keyword(), &action))
          applyKeyword(action, scanner.value(), scanner, Filename);
        break;
      }
    }
  }
  // The error state is taken before fclose. A read failure partway through the file ends the
  // process with the same message as a failed open.
  bool failed = scanner.readError();
  std::fclose(fp);
  if (failed)
    fatal(stderr, std::string("Could not open init file ") + Filename + " for reading", 1);
}

void StationGroupEW::applyKeyword(StationGroupProfile::Action action, const char *value,
                                  ConfigScanner &scanner, const char *path) {
  using P = StationGroupProfile;
  switch (action) {
    case P::LoggingLevel: {
      int v = leadingInt(value);
      // A level of 99 leaves the ring client's logging as it is.
      if (v != 99) EW->setLogging(v);
      break;
    }
    case P::UnitMapPath:
      UnitMapPath = copyText(value);
      break;
    case P::SocketDrop:
      // Only ever switched on.
      if (leadingInt(value) == 1) dropSocket = true;
      break;
    case P::IgnoreRm4:
      // Only the text TRUE, in any letter case, sets the flag; a later line with any other value
      // clears it again.
      IgnoreRm4 = strcasecmp(value, "TRUE") == 0;
      break;
    case P::NaqsAddr:
      NaqsAddr = copyText(value);
      break;
    case P::UseLocationCodes:
      UseLocationCodes = true;  // whatever the value says
      break;
    case P::NetworkCode:
      NetworkCode = copyText(value);
      break;
    case P::NaqsMap:
      // Parsed for its warnings; nothing keeps the three parts.
      if (scanner.scanQuotedMessage() == ConfigScanner::Warning)
        printLine(stderr, scanner.message());
      break;
    case P::NaqsPort:
      NaqsPort = leading16(value);
      break;
    case P::NaqsDebug:
      NaqsDebug = leadingInt(value);
      break;
    case P::NaqsDelay:
      NaqsDelay = leading16(value);
      if (NaqsDelay > 300)
        fatal(stderr, std::string("Fatal Error: NaqsDelay can only be 0-300 seconds in ") + path, -2);
      break;
    case P::NaqsSendBufferFlag:
      NaqsSendBufferFlag = leading16(value);
      if (NaqsSendBufferFlag != 0 && NaqsSendBufferFlag != 1)
        fatal(stderr, std::string("Fatal Error: NaqsSendBufferFlag can only be 0 or 1 in ") + path, -2);
      break;
    case P::RtpdAddr:
      RtpdAddr = copyText(value);
      break;
    case P::RtpdPort:
      RtpdPort = leading16(value);
      break;
    case P::AgentName:
      // The copy is shared by pointer with the identity, the debug log and every message built by
      // getMessageDP and getMessageSP.
      AgentName = copyText(value);
      Agent->setAgentName(AgentName);
      debugLog.setAgentName(AgentName);
      break;
    case P::Region:
      Region = copyText(value);
      Agent->setRegion(Region);
      break;
    case P::Installation:
      Installation = copyText(value);
      Agent->setInstallation(Installation);
      break;
    case P::ModuleName:
      ModuleName = copyText(value);
      // The module name reaches the ring client and the identity as soon as it is read.
      EW->setModule(ModuleName);
      Agent->addInfo(lit("EW Module Name"), ModuleName);
      break;
    case P::RingName:
      RingName = copyText(value);
      EW->setRing(RingName);
      if (profile.ringEntryWhenRead) Agent->addInfo(lit("EW Ring Name"), RingName);
      break;
    case P::DynamicChannel:
      EventChannelDynSend = copyText(value);
      break;
    case P::StaticChannel:
      EventChannelStatSend = copyText(value);
      break;
    case P::StaticGetChannel:
      EventChannelStatRecv = copyText(value);
      break;
    case P::ExcludeChannels:
      ExcludeChannels = copyText(value);
      break;
    case P::GapTolerance:
      // strtod gives 0.0 for a value that does not start with a number.
      GapTolerance = std::strtod(value, nullptr);
      // nan would make every packet a gap, inf would switch the test off.
      if (!std::isfinite(GapTolerance))
        fatal(stderr, std::string("Fatal Error: GAPTOLERANCE must be a finite number in ") + path, -2);
      break;
    case P::PollDuration:
      // PollDuration is the heartbeat interval within a polling pass; PollInterval is the pause
      // that sleepBetweenPoll takes between passes.
      DPPollTimeout = seconds(value);
      break;
    case P::PollInterval:
      DPGatherWait = seconds(value);
      break;
    case P::DpTimeout:
      DPTimeout = seconds(value);
      break;
    case P::UsageLevel:
      UsageLevel = leadingInt(value);
      break;
    case P::DebugLevel:
      debugLog.setLevel(leadingInt(value));
      break;
    case P::DebugMode:
      debugLog.setMode(leadingInt(value));
      break;
    case P::DebugLogDir:
      DebugLogDir = copyText(value);
      debugLog.setDirectory(DebugLogDir);
      break;
    case P::UseNumericIPs:
      Agent->setUseNumericIPs(leadingInt(value));
      break;
  }
}

void StationGroupEW::setUpReftek() {
  // The unit map path must be known before connecting; without it the process stops with status 1.
  if (!UnitMapPath) fatal(stdout, " FATAL ERROR, SNCLfile not provided for loggerscout", 1);
  Ref = new Reftek();
  Ref->setRTPhost(RtpdAddr);
  // A port of 0 means none was read, so no port is passed to the client.
  if (RtpdPort != 0) Ref->setRTPport(RtpdPort);
  // A failed first connection is fatal here. In gatherRefDP, a failed open only marks the units
  // unavailable.
  if (!Ref->getConnection())
    fatal(stdout, " FATAL ERROR, loggerscout could not connect to rtpd ipaddr on first try", 1);
  // Read only once the server answers. Without its map loggerscout polls no
  // unit; it goes on, but says why.
  RefMap = new ReftekMap();
  // A fresh map whose init fails stays empty, so getNextUnit returns 0 at once and no unit is
  // polled.
  if (!RefMap->init(UnitMapPath)) {
    const std::string line = std::string("Warning, could not open SNCLfile ") + UnitMapPath +
                              " for reading: " + std::strerror(errno);
    printLine(stderr, line);
    debugMsg(line.c_str(), 1);
  }
}

void StationGroupEW::addReftekEntries() {
  // These entries are added whether or not a server was given, so either value may be null here.
  Agent->addInfo(lit("ReftekMap SNCL file"), UnitMapPath);
  Agent->addInfo(lit("Reftek RTPD Address"), RtpdAddr);
  if (RtpdPort != 0) {
    char buf[8];
    // %5d pads to five characters, so port 80 gives "   80". Any port from leading16 fits in buf
    // with its NUL.
    std::snprintf(buf, sizeof buf, "%5d", static_cast<int>(RtpdPort));
    RtpdPortText = copyText(buf);
    Agent->addInfo(lit("Reftek RTPD Port"), RtpdPortText);
  }
}

int StationGroupEW::getTimeout(int timeoutType) {
  switch (timeoutType) {
    case 0: return SPTimeout;
    case 1: return DPTimeout;
    case 2: return DPFailoverTimeout;
    case 3: return DPGatherWait;
    default: return -1;
  }
}

char *StationGroupEW::getEventChannelIIOP(int which) {
  switch (which) {
    case 0: return EventChannelDynSend;
    case 1: return EventChannelStatSend;
    case 2: return EventChannelStatRecv;
    default: return nullptr;
  }
}

char *StationGroupEW::getAgentIDmessage() { return Agent->getMessage(); }

int StationGroupEW::getAgentUseNumericIPs() { return Agent->getUseNumericIPs(); }

char *StationGroupEW::getAgentName() { return const_cast<char *>(Agent->getAgentName()); }

// The caller's text is kept by pointer, not copied, so it must outlive the group.
void StationGroupEW::setAgentName(char *sname) {
  AgentName = sname;
  Agent->setAgentName(sname);
  debugLog.setAgentName(sname);
}

AgentInfo *StationGroupEW::getAgentInfo() { return Agent; }

int StationGroupEW::getNumberOfStations() { return static_cast<int>(Stations.size()); }

void StationGroupEW::startStationIteration() { Stations.startIteration(); }

StationDynamic_skel *StationGroupEW::getNextStation() { return Stations.next(); }

StationDynamic_skel *StationGroupEW::getStation(char *sname) { return Stations.find(sname); }

char *StationGroupEW::getMessageDP(StationDynamic_skel *sta_ptr) {
  // A null station gives NULL; otherwise the message is built for this group's AgentName.
  return sta_ptr ? sta_ptr->getMessageDP(AgentName) : nullptr;
}

char *StationGroupEW::getMessageSP(StationDynamic_skel *sta_ptr) {
  return sta_ptr ? sta_ptr->getMessageSP(AgentName) : nullptr;
}

char *StationGroupEW::getMessageSP(char *sname) { return getMessageSP(getStation(sname)); }

void StationGroupEW::sleepBetweenPoll() {
  // A negative wait counts as 0. nanosleep writes the time left back into left, so a sleep
  // restarted after a signal covers only the remainder.
  struct timespec left = {DPGatherWait > 0 ? DPGatherWait : 0, 0};
  // A signal (the latency pass's alarm) does not cut the pause short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void StationGroupEW::cleanup() { EW->finalizeEW(); }

void StationGroupEW::debugMsg(const char *m, int l) { debugLog.write(m, l); }

void StationGroupEW::dumpIniToDebug() {
  using P = StationGroupProfile;
  // Each dump line is a printf format from the profile, filled with one text or one int. A channel
  // that is not set leaves its line out, while other null texts print as (null).
  for (size_t i = 0; i < profile.dumpCount; ++i) {
    const P::DumpLine &d = profile.dump[i];
    const char *text = nullptr;
    int number = 0;
    bool isText = true;
    switch (d.value) {
      case P::DumpAgentName: text = AgentName; break;
      case P::DumpModuleName: text = ModuleName; break;
      case P::DumpRingName: text = RingName; break;
      case P::DumpRegion: text = Region; break;
      case P::DumpInstallation: text = Installation; break;
      case P::DumpDynamicChannel:
        if (!EventChannelDynSend) continue;
        text = EventChannelDynSend;
        break;
      case P::DumpStaticChannel:
        if (!EventChannelStatSend) continue;
        text = EventChannelStatSend;
        break;
      case P::DumpStaticGetChannel:
        if (!EventChannelStatRecv) continue;
        text = EventChannelStatRecv;
        break;
      case P::DumpDebugMode: isText = false; number = debugLog.getMode(); break;
      case P::DumpDebugLevel: isText = false; number = debugLog.getLevel(); break;
      case P::DumpPollInterval: isText = false; number = DPGatherWait; break;
      case P::DumpPollDuration: isText = false; number = DPPollTimeout; break;
      case P::DumpUseNumericIPs: isText = false; number = Agent->getUseNumericIPs(); break;
    }
    char line[4096];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (isText)
      std::snprintf(line, sizeof line, d.format, text ? text : "(null)");
    else
      std::snprintf(line, sizeof line, d.format, number);
#pragma GCC diagnostic pop
    debugMsg(line, 2);
  }
}

// now as the 24-character local-time text without its newline (malloc'd).
char *StationGroupEW::localTimeText(time_t now) {
  char buf[64];
  // ctime_r needs a buffer of at least 26 bytes. If it fails, the epoch seconds are written
  // instead.
  if (!ctime_r(&now, buf)) std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(now));
  // strcspn finds the newline that ctime_r puts at the end, or the end of the seconds text when
  // there is none.
  buf[strcspn(buf, "\n")] = '\0';
  // strdup gives the caller a malloc'd copy.
  return strdup(buf);
}
