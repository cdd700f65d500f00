#include "StationGroupEW.h"

#include "AgentInfo.h"
#include "ConfigScanner.h"
#include "Earthworm.h"
#include "K2info.h"
#include "ParameterHash.h"
#include "Reftek.h"
#include "ReftekMap.h"
#include "StationDynamic_skel.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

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
    if (v > limit) v = limit;
  }
  if (neg) v = -v;
  if (v >= limit) v = limit - 1;
  return static_cast<int>(v);
}

// The leading decimal integer taken modulo 65536, whatever its size.
unsigned short leading16(const char *s) {
  bool neg = *s == '-';
  if (neg) ++s;
  unsigned v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = (v * 10 + static_cast<unsigned>(*s - '0')) & 0xFFFFu;
  return static_cast<unsigned short>(neg ? 0x10000u - v : v);
}

// Whole seconds that a setting gives; negative values count as 0.
int seconds(const char *s) {
  int v = leadingInt(s);
  return v < 0 ? 0 : v;
}

void printLine(FILE *stream, const std::string &text) {
  std::string line = text + "\n";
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
  construct(AgentType, AgentVersion, Filename);
}

StationGroupEW::~StationGroupEW() {
  Stations.forEach([](const char *, StationDynamic_skel *sta) { delete sta; });
  delete RefMap;
  delete Ref;
  delete EW;
  delete Agent;
}

char *StationGroupEW::copyText(const char *s, size_t len) {
  std::unique_ptr<char[]> copy(new char[len + 1]);
  std::memcpy(copy.get(), s, len);
  copy[len] = '\0';
  texts.push_back(std::move(copy));
  return texts.back().get();
}

char *StationGroupEW::copyText(const char *s) { return copyText(s, std::strlen(s)); }

void StationGroupEW::fatal(FILE *stream, const std::string &text, int status) {
  printLine(stream, text);
  std::exit(status);
}

void StationGroupEW::construct(char *AgentType, char *AgentVersion, char *Filename) {
  // Identity first, then the ring client (which checks the Earthworm tables
  // before the file is opened).
  Agent = new AgentInfo(AgentType, AgentVersion);
  EW = new Earthworm(AgentType, Filename, AgentVersion, profile.ringClient());

  readFile(Filename);

  {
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

  if (!profile.ringEntryWhenRead) {
    if (ExcludeChannels) Agent->addInfo(lit("Exclude Channels these chans"), ExcludeChannels);
    Agent->addInfo(lit("EW Ring Name"), RingName);
  }

  dumpIniToDebug();

  // Attach to the ring and put the first heartbeat.
  if (profile.locationCodes) EW->setUseLocationCodes(UseLocationCodes);
  int choice = strcasecmp(AgentType ? AgentType : "", "ACCELSCOUT") == 0 ? 2 : 1;
  EW->initEW(choice);
  EW->sendHeartBeat();
  if (profile.heartbeatDebugLine) debugMsg("Sent heartbeat to Earthworm", 3);

  // Reftek entries join the identity whether or not a server was given.
  if (profile.reftek) {
    if (RtpdAddr) setUpReftek();
    addReftekEntries();
  }
}

void StationGroupEW::readFile(char *Filename) {
  FILE *fp = std::fopen(Filename, "r");
  // A directory opens for reading but has no lines; it is no init file.
  struct stat st;
  if (fp && (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(fp);
    fp = nullptr;
  }
  if (!fp) fatal(stderr, std::string("Could not open init file ") + Filename + " for reading", 1);

  ConfigScanner scanner(Filename);
  while (scanner.readLine(fp)) {
    switch (scanner.scan()) {
      case ConfigScanner::Skip:
        break;
      case ConfigScanner::Warning:
        printLine(stderr, scanner.message());
        break;
      case ConfigScanner::Fatal:
        printLine(stderr, scanner.message());
        std::exit(-1);
      case ConfigScanner::Entry: {
        StationGroupProfile::Action action;
        if (profile.lookup(scanner.keyword(), &action))
          applyKeyword(action, scanner.value(), scanner, Filename);
        break;
      }
    }
  }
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
      GapTolerance = std::strtod(value, nullptr);
      // nan would make every packet a gap, inf would switch the test off.
      if (!std::isfinite(GapTolerance))
        fatal(stderr, std::string("Fatal Error: GAPTOLERANCE must be a finite number in ") + path, -2);
      break;
    case P::PollDuration:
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
  if (!UnitMapPath) fatal(stdout, " FATAL ERROR, SNCLfile not provided for loggerscout", 1);
  Ref = new Reftek();
  Ref->setRTPhost(RtpdAddr);
  if (RtpdPort != 0) Ref->setRTPport(RtpdPort);
  if (!Ref->getConnection())
    fatal(stdout, " FATAL ERROR, loggerscout could not connect to rtpd ipaddr on first try", 1);
  // Read only once the server answers.
  RefMap = new ReftekMap(UnitMapPath);
}

void StationGroupEW::addReftekEntries() {
  Agent->addInfo(lit("ReftekMap SNCL file"), UnitMapPath);
  Agent->addInfo(lit("Reftek RTPD Address"), RtpdAddr);
  if (RtpdPort != 0) {
    char buf[8];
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
  return sta_ptr ? sta_ptr->getMessageDP(AgentName) : nullptr;
}

char *StationGroupEW::getMessageSP(StationDynamic_skel *sta_ptr) {
  return sta_ptr ? sta_ptr->getMessageSP(AgentName) : nullptr;
}

char *StationGroupEW::getMessageSP(char *sname) { return getMessageSP(getStation(sname)); }

void StationGroupEW::sleepBetweenPoll() {
  struct timespec left = {DPGatherWait > 0 ? DPGatherWait : 0, 0};
  // A signal (the latency pass's alarm) does not cut the pause short.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void StationGroupEW::cleanup() { EW->finalizeEW(); }

void StationGroupEW::debugMsg(const char *m, int l) { debugLog.write(m, l); }

void StationGroupEW::dumpIniToDebug() {
  using P = StationGroupProfile;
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

namespace {

// A new malloc'd text of one character: the dynamic set frees it.
char *oneChar(char c) {
  char *t = static_cast<char *>(std::malloc(2));
  t[0] = c;
  t[1] = '\0';
  return t;
}

// now as the 24-character local-time text without its newline (malloc'd).
char *localTimeText(time_t now) {
  char buf[64];
  if (!ctime_r(&now, buf)) std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(now));
  buf[strcspn(buf, "\n")] = '\0';
  return strdup(buf);
}

}  // namespace

StationDynamic_skel *StationGroupEW::reftekStation(unsigned short unit) {
  const char *net = RefMap->getNetworkCode(unit);
  const char *site = RefMap->getSiteName(unit);
  if (!net) net = "";
  if (!site) site = "";
  std::string key = std::string(net) + "-" + site;
  StationDynamic_skel *sta = Stations.find(key.c_str());
  if (sta) return sta;

  sta = new StationDynamic_skel();
  Stations.insert(key.c_str(), sta);
  sta->setStationName(copyText(site));
  sta->setNetworkCode(copyText(net));
  ParameterHash &dyn = sta->Dynamic;
  dyn.setParameterTypeString("Reftek Time of Poll");
  dyn.setParameterTypeString("Reftek Unit Number");
  dyn.setParameterTypeInt("Reftek Unavailable");
  dyn.setParameterTypeInt("Reftek, Secs Since Last Available");
  sta->DynamicData.setParameterTypeInt("Epoch Time Last Available");
  dyn.setParameterInt("Reftek, Secs Since Last Available", 0);
  sta->DynamicData.setParameterInt("Epoch Time Last Available", -1);
  char number[8];
  std::snprintf(number, sizeof number, "%4hX", unit);
  dyn.setParameter("Reftek Unit Number", strdup(number));
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return sta;
}

void StationGroupEW::gatherRefDP() {
  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  if (!Ref || !RefMap) return;  // only loggerscout's reader sets them up

  // A failed open leaves the client disconnected: every request below then
  // returns none at once and every unit shows unavailable.
  Ref->getConnection();

  // A reply shorter than the fields its class reads would be read from the
  // NULs behind it, as measurements of 0: it counts as no reply.
  auto whole = [this](auto *reply) {
    using Reply = std::remove_pointer_t<decltype(reply)>;
    const unsigned length = Ref->getReplyLength();
    if (!reply || length >= Reply::MIN_LENGTH) return reply;
    const unsigned short sub = reply->getSubType();
    char line[128];
    std::snprintf(line, sizeof line, "Reftek unit %4hX: %c%c reply of %u bytes is too short, ignored",
                  reply->getUnit(), static_cast<char>(sub >> 8), static_cast<char>(sub & 0xff), length);
    debugMsg(line, 1);
    delete reply;
    return static_cast<Reply *>(nullptr);
  };

  RefMap->startLoop();
  for (unsigned short unit = RefMap->getNextUnit(); unit != 0; unit = RefMap->getNextUnit()) {
    time_t now = std::time(nullptr);
    // Silent units cost at least 5 seconds each: keep the ring's heartbeat.
    if (now - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = std::time(nullptr);
    }
    StationDynamic_skel *sta = reftekStation(unit);
    ParameterHash &dyn = sta->Dynamic;
    dyn.setParameter("Reftek Time of Poll", localTimeText(now));

    ReftekPacketUS *us = whole(Ref->getReftekUSPacket(unit, 5));
    if (!us) {
      dyn.setParameterInt("Reftek Unavailable", 1);
      int last = sta->DynamicData.getParameterInt("Epoch Time Last Available");
      if (last != -1)
        dyn.setParameterInt("Reftek, Secs Since Last Available", static_cast<int>(now - last));
      continue;
    }
    sta->DynamicData.setParameterInt("Epoch Time Last Available", static_cast<int>(now));
    dyn.setParameterInt("Reftek, Secs Since Last Available", 0);
    if (!dyn.parameterExists("Reftek Input Volts")) {
      dyn.setParameterTypeDouble("Reftek Input Volts");
      dyn.setParameterTypeDouble("Reftek Backup Volts");
      dyn.setParameterTypeDouble("Reftek Temperature Celsius");
      dyn.setParameterTypeString("Reftek Unit Status observed at");
    }
    dyn.setParameterDouble("Reftek Input Volts", us->getInputVolts());
    dyn.setParameterDouble("Reftek Backup Volts", us->getBackupVolts());
    dyn.setParameterDouble("Reftek Temperature Celsius", us->getTemperatureCelsius());
    dyn.setParameter("Reftek Unit Status observed at", us->getTimeString());
    dyn.setParameterInt("Reftek Unavailable", 0);
    delete us;

    if (ReftekPacketXC *xc = whole(Ref->getReftekXCPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek GPS Clock Status observed at")) {
        dyn.setParameterTypeString("Reftek GPS Clock Status observed at");
        dyn.setParameterTypeString("Reftek GPS Status");
        dyn.setParameterTypeString("Reftek GPS Mode");
        dyn.setParameterTypeString("Reftek GPS On");
        dyn.setParameterTypeDouble("Reftek GPS Latitude");
        dyn.setParameterTypeDouble("Reftek GPS Longitude");
        dyn.setParameterTypeInt("Reftek GPS Elevation in meters");
        dyn.setParameterTypeInt("Reftek GPS Secs Since Last Lock");
        dyn.setParameterTypeInt("Reftek GPS Satellites Used");
      }
      dyn.setParameterDouble("Reftek GPS Latitude", xc->getLatitude());
      dyn.setParameterDouble("Reftek GPS Longitude", xc->getLongitude());
      dyn.setParameterInt("Reftek GPS Elevation in meters", xc->getElevation());
      dyn.setParameterInt("Reftek GPS Secs Since Last Lock", xc->getSecsSinceLastLockTime());
      dyn.setParameterInt("Reftek GPS Satellites Used", xc->getSatelliteVehicleCount());
      dyn.setParameter("Reftek GPS Clock Status observed at", xc->getTimeString());
      dyn.setParameter("Reftek GPS Status", oneChar(xc->getGPSLockStatus()));
      dyn.setParameter("Reftek GPS Mode", oneChar(xc->getGPSMode()));
      dyn.setParameter("Reftek GPS On", oneChar(xc->getGPSOn()));
      delete xc;
    }

    if (ReftekPacketAQ *aq = whole(Ref->getReftekAQPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Acquisition Status observed at")) {
        dyn.setParameterTypeString("Reftek Acquisition Status observed at");
        dyn.setParameterTypeInt("Reftek Acquisition Active");
        dyn.setParameterTypeInt("Reftek RAM Total Kb");
        dyn.setParameterTypeInt("Reftek RAM Used Kb");
        dyn.setParameterTypeInt("Reftek RAM Available Kb");
      }
      dyn.setParameter("Reftek Acquisition Status observed at", aq->getTimeString());
      dyn.setParameterInt("Reftek RAM Total Kb", aq->getRamTotalKilobytes());
      dyn.setParameterInt("Reftek RAM Used Kb", aq->getRamUsedKilobytes());
      dyn.setParameterInt("Reftek RAM Available Kb", aq->getRamAvailKilobytes());
      dyn.setParameterInt("Reftek Acquisition Active", aq->getAcquisitionActive());
      delete aq;
    }

    if (ReftekPacketVS *vs = whole(Ref->getReftekVSPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Version Status observed at")) {
        dyn.setParameterTypeString("Reftek Version Status observed at");
        dyn.setParameterTypeString("Reftek CPU Version");
      }
      dyn.setParameter("Reftek Version Status observed at", vs->getTimeString());
      dyn.setParameter("Reftek CPU Version", vs->getCPUVersion());
      delete vs;
    }

    if (ReftekPacketDK *dk = whole(Ref->getReftekDKPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Disk Status observed at")) {
        dyn.setParameterTypeString("Reftek Disk Status observed at");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Total");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Used");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Available");
        dyn.setParameterTypeInt("Reftek Disk Wrap Enabled");
      }
      dyn.setParameter("Reftek Disk Status observed at", dk->getTimeString());
      dyn.setParameterInt("Reftek Disk 1 Megs Total", dk->getDisk1TotalMegs());
      dyn.setParameterInt("Reftek Disk 1 Megs Used", dk->getDisk1UsedMegs());
      dyn.setParameterInt("Reftek Disk 1 Megs Available", dk->getDisk1AvailMegs());
      dyn.setParameterInt("Reftek Disk Wrap Enabled", dk->getWrapEnabled());
      delete dk;
    }
  }
  if (dropSocket) Ref->closeConnection();
}

// --- K2 pass ---

namespace {

// Whole-number part of an error rating; never "-0".
double wholePart(double v) {
  double w = std::trunc(v);
  return w == 0.0 ? 0.0 : w;
}

void applyK2Packet(ParameterHash &dyn, const K2info &k2, int type) {
  switch (type) {
    case 1:
      dyn.setParameterDouble("K2 Temperature in Celsius", k2.getTemperature());
      dyn.setParameterDouble("K2 External Battery Voltage", k2.getExternalBatteryVoltage());
      dyn.setParameterDouble("K2 Hours Since Last GPS Lock", k2.getHoursSinceLastGPSLock());
      dyn.setParameter("K2 Time of Status Report", k2.getSentStartTimeString());
      break;
    case 2:
      dyn.setParameterDouble("K2 Internal Battery Voltage", k2.getInternalBatteryVoltage());
      dyn.setParameterDouble("K2 Disk Drive A Free Space Kb", k2.getDriveA_AvailableKb());
      dyn.setParameterDouble("K2 Disk Drive B Free Space Kb", k2.getDriveB_AvailableKb());
      break;
    case 5: {
      if (!dyn.parameterExists("K2EW Comms Time Sent")) {
        dyn.setParameterTypeString("K2EW Program Start Time");
        dyn.setParameterTypeString("K2EW Comms Time Sent");
        dyn.setParameterTypeInt("K2EW Seconds Since Program Start");
        dyn.setParameterTypeDouble("K2EW Hours Since Program Start");
        dyn.setParameterTypeInt("K2EW Secs Since Last Comms");
        dyn.setParameterTypeInt("K2EW Comms Total Packets Rcvd");
        dyn.setParameterTypeInt("K2EW Comms Total Packets Sent");
        dyn.setParameterTypeInt("K2EW Total Packet Retries Request");
        dyn.setParameterTypeInt("K2EW Total Comms Retries");
        dyn.setParameterTypeInt("K2EW Total Missing Packets Errors");
        dyn.setParameterTypeInt("K2EW Total Skipped Packets Errors");
        dyn.setParameterTypeInt("K2EW Total Resend Request Failures");
        dyn.setParameterTypeDouble("K2EW Total Comms Error Rate");
        dyn.setParameterTypeInt("K2EW Total Sequence Errors");
        dyn.setParameterTypeInt("K2EW Packets Received Since Last Check");
        dyn.setParameterTypeInt("K2EW Packets Sent Since Last Check");
        dyn.setParameterTypeInt("K2EW Packets Retried Since Last Check");
        dyn.setParameterTypeDouble("K2EW Error Rate Since Last Check");
      }
      // Kept from the last packet that had one while later ones carry 0.
      if (k2.getTimeLastSeqErr() > 0) {
        if (!dyn.parameterExists("K2EW Last Sequence Error Time"))
          dyn.setParameterTypeString("K2EW Last Sequence Error Time");
        dyn.setParameter("K2EW Last Sequence Error Time", k2.getLastSeqErrTimeString());
      }
      const int s = k2.getSecondsSincek2ewStart();
      // Unsigned 32-bit counters: written whole, so that counts past the
      // int range do not turn negative.
      auto count = [&](const char *key, unsigned long v) {
        char text[24];
        std::snprintf(text, sizeof text, "%lu", v);
        dyn.setParameter(key, strdup(text));
      };
      dyn.setParameter("K2EW Program Start Time", k2.getProgStartTimeString());
      dyn.setParameter("K2EW Comms Time Sent", k2.getCommSentTimeString());
      dyn.setParameterInt("K2EW Seconds Since Program Start", s);
      dyn.setParameterDouble("K2EW Hours Since Program Start", s / 3600.0);
      dyn.setParameterInt("K2EW Secs Since Last Comms", k2.getSecondsBetweenCommInfo());
      count("K2EW Comms Total Packets Rcvd", k2.getTotalPacketsReceived());
      count("K2EW Comms Total Packets Sent", k2.getTotalPacketsSent());
      count("K2EW Total Packet Retries Request", k2.getTotalPacketRetries());
      count("K2EW Total Comms Retries", k2.getTotalCommRetries());
      count("K2EW Total Missing Packets Errors", k2.getTotalPacketMissingErrors());
      count("K2EW Total Skipped Packets Errors", k2.getTotalPacketSkipped());
      count("K2EW Total Resend Request Failures", k2.getTotalRequestResendFailures());
      dyn.setParameterDouble("K2EW Total Comms Error Rate", wholePart(k2.getTotalErrorRating()));
      count("K2EW Total Sequence Errors", k2.getTotalSequenceErrors());
      count("K2EW Packets Received Since Last Check", k2.getLastReceived());
      count("K2EW Packets Sent Since Last Check", k2.getLastSent());
      count("K2EW Packets Retried Since Last Check", k2.getLastRetries());
      dyn.setParameterDouble("K2EW Error Rate Since Last Check", wholePart(k2.getLastErrorRating()));
      break;
    }
    default:  // types 3 and 4 carry nothing reported
      break;
  }
}

}  // namespace

StationDynamic_skel *StationGroupEW::k2Station(const char *net, const char *sta) {
  std::string key = std::string(net) + "-" + sta;
  StationDynamic_skel *station = Stations.find(key.c_str());
  if (station) return station;

  station = new StationDynamic_skel();
  Stations.insert(key.c_str(), station);
  station->setStationName(copyText(sta));
  station->setNetworkCode(copyText(net));
  ParameterHash &dyn = station->Dynamic;
  dyn.setParameterTypeDouble("K2 Hours Since Last GPS Lock");
  dyn.setParameterTypeDouble("K2 External Battery Voltage");
  dyn.setParameterTypeDouble("K2 Internal Battery Voltage");
  dyn.setParameterTypeDouble("K2 Temperature in Celsius");
  dyn.setParameterTypeDouble("K2 Disk Drive A Free Space Kb");
  dyn.setParameterTypeDouble("K2 Disk Drive B Free Space Kb");
  dyn.setParameterTypeString("K2 Time of Status Report");
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return station;
}

StationDynamic_skel *StationGroupEW::gatherK2DP() {
  K2info k2(profile.k2Decoder());
  const long long waitMs = std::min<long long>(DPPollTimeout * 1000LL, INT_MAX);

  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  for (;;) {
    if (std::time(nullptr) - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = std::time(nullptr);
    }
    int warn = 0;
    char *packet = EW->getNextK2InfoBuf(&warn, static_cast<int>(waitMs));
    if (!packet) {
      if (warn == -1) continue;  // nothing within the wait
      const char *text = "Earthworm TERMINATE message received, exiting\n";
      debugMsg(text, 1);
      EW->logItToEW(text);
      cleanup();
      std::exit(1);
    }
    long length = EW->getLastReturnSize();
    if (length > Earthworm::kMsgSize) length = Earthworm::kMsgSize;
    const int type = k2.parsePacket(packet, length < 0 ? 0 : static_cast<size_t>(length));
    if (type == 0) continue;  // not a packet this decoder takes

    StationDynamic_skel *station = k2Station(k2.getNetworkCode(), k2.getStationName());
    applyK2Packet(station->Dynamic, k2, type);
    // A status packet's values leave with the station's next message.
    if (type != 2) return station;
  }
}

// --- end K2 pass ---

// --- Gap pass (voidscout) ---

namespace {

const char kReportTime[] = "This Voidmark Report Time";
const char kLatestChan[] = "Latest Voidmark Observed on Chan";
const char kSecsSinceStation[] = "Secs Since Previous Voidmark";
const char kAnalysisStart[] = "Analysis Start Time for Voidmarks";
const char kStationGapTime[] = "Last Gap Time for Station";

const char kGapSize[] = "Voidmark Size (secs) for Chan ";
const char kLastEnd[] = "Last End Time for Chan ";
const char kChanGapTime[] = "Last Gap Time for Chan ";
const char kGapStart[] = "Voidmark Start Time for Chan ";
const char kGapTotal[] = "Voidmark Total (secs) for Chan ";
const char kDayGap[] = "Voidmark Day Gap (secs) for Chan ";
const char kSecsSinceChan[] = "Secs Since Previous Voidmark for Chan ";

// A per-channel parameter name for one look-up or update, on the stack.
// The longest prefix and the 8 characters a header's channel code can hold
// fit with room to spare.
struct ChanName {
  char text[64];
  ChanName(const char *prefix, const char *chan) {
    std::snprintf(text, sizeof text, "%s%s", prefix, chan);
  }
  operator const char *() const { return text; }
};

// Double to Integer parameter, toward zero. Garbage header times can give
// figures no int holds: those stop at the int range, NaN gives 0.
int truncToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// A figure that a header's times give. NaN or infinite times make no figure:
// the stored one stays.
void storeDouble(ParameterHash &set, const char *key, double v) {
  if (std::isfinite(v)) set.setParameterDouble(key, v);
}
void storeInt(ParameterHash &set, const char *key, double v) {
  if (std::isfinite(v)) set.setParameterInt(key, truncToInt(v));
}

// A new parameter: its type declared, then its first value.
void declareInt(ParameterHash &set, const char *key, int v) {
  set.setParameterTypeInt(key);
  set.setParameterInt(key, v);
}
void declareDouble(ParameterHash &set, const char *key, double v) {
  set.setParameterTypeDouble(key);
  set.setParameterDouble(key, v);
}
void declareString(ParameterHash &set, const char *key, const char *v) {
  set.setParameterTypeString(key);
  set.setParameter(key, v);
}

}  // namespace

int StationGroupEW::skipChannel(const char *chan) {
  if (!ExcludeChannels || !chan) return 0;
  return strncasecmp(ExcludeChannels, chan, std::strlen(ExcludeChannels)) == 0 ? 1 : 0;
}

bool StationGroupEW::isStationGappy(StationDynamic_skel *StationPtr) {
  if (!StationPtr) return false;
  const char *v = StationPtr->Dynamic.getParameterValue(kLatestChan);
  return v && std::strcmp(v, "Unknown") != 0;
}

StationDynamic_skel *StationGroupEW::gatherGapDP() {
  // Half the poll duration per read, in milliseconds.
  const long long halfMs = static_cast<long long>(DPPollTimeout / 2) * 1000;
  const int wait = halfMs > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                             : static_cast<int>(halfMs);
  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  int r = 0;
  char text[1024];

  for (;;) {
    time_t now = std::time(nullptr);
    if (now - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = now;
    }

    // A new analysis day clears the day sums; nothing else.
    const int days = static_cast<int>(static_cast<double>(now - AnalysisStartTime) / 86400.0);
    if (days > AnalysisDayCounter) {
      ++AnalysisDayCounter;
      startStationIteration();
      while (StationDynamic_skel *sta = getNextStation()) {
        sta->startChannelIterator();
        while (const char *chan = sta->getNextChannel())
          sta->Dynamic.setParameterInt(ChanName(kDayGap, chan), 0);
      }
      return nullptr;
    }

    int warn = 0;
    r = EW->getNextTraceBuf(&warn, wait);
    now = std::time(nullptr);
    if (r != 0) break;
    if (warn == -1) continue;

    const char *staName = EW->getStationName();
    const char *chan = EW->getChannelName();
    // Skipped before anything else, a transport warning with it.
    if (ExcludeChannels && skipChannel(chan)) continue;

    const char *net = EW->getNetworkCode();
    char key[32];
    std::snprintf(key, sizeof key, "%s-%s", net, staName);
    const double start = EW->getStartTime();
    const double end = EW->getEndTime();
    const double rate = EW->getSampleRate();

    if (warn == 1) {
      const char *err = EW->getErrorMsg();
      if (err)
        std::snprintf(text, sizeof text, "WARNING getNextTraceBuf() had problems before %s-%s: %s",
                      key, chan, err);
      else
        std::snprintf(text, sizeof text,
                      "WARNING getNextTraceBuf() had problems before %s-%s, errstring returns NULL",
                      key, chan);
      debugMsg(text, 1);
      debugMsg("gatherGapDP: EXPERIMENTAL: Resetting last_times to 0", 1);
      // Messages were lost: other stations' next packets start afresh, while
      // this station's next comparison shows the loss as a gap.
      startStationIteration();
      while (StationDynamic_skel *sta = getNextStation()) {
        char own[32];
        std::snprintf(own, sizeof own, "%s-%s", sta->getNetworkCode(), sta->getStationName());
        if (std::strcmp(own, key) == 0) continue;
        sta->startChannelIterator();
        while (const char *c = sta->getNextChannel())
          sta->DynamicData.setParameterDouble(ChanName(kLastEnd, c), 0.0);
      }
    }

    StationDynamic_skel *sta = Stations.find(key);
    if (!sta) {
      sta = new StationDynamic_skel();
      Stations.insert(key, sta);  // the map keeps a copy
      sta->setStationName(copyText(staName));
      sta->setNetworkCode(copyText(net));
      ParameterHash &dyn = sta->Dynamic;
      declareString(dyn, kReportTime, dyn.unknown_value);
      declareString(dyn, kLatestChan, dyn.unknown_value);
      declareInt(dyn, kSecsSinceStation, 0);
      declareString(dyn, kAnalysisStart, localTimeText(now));
      declareDouble(sta->DynamicData, kStationGapTime, 0.0);
      if (UsageLevel != -1) declareInt(dyn, "UsageLevel", UsageLevel);
    }
    ParameterHash &dyn = sta->Dynamic;
    ParameterHash &data = sta->DynamicData;

    if (!dyn.getParameterValue(ChanName(kGapSize, chan))) {
      // Keys of a new channel live as long as the group.
      declareDouble(dyn, copyText(ChanName(kGapSize, chan)), 0.0);
      declareDouble(data, copyText(ChanName(kLastEnd, chan)), 0.0);
      declareDouble(data, copyText(ChanName(kChanGapTime, chan)), 0.0);
      declareString(dyn, copyText(ChanName(kGapStart, chan)), dyn.unknown_value);
      declareInt(dyn, copyText(ChanName(kGapTotal, chan)), 0);
      declareInt(dyn, copyText(ChanName(kDayGap, chan)), 0);
      declareInt(dyn, copyText(ChanName(kSecsSinceChan, chan)), 0);
      sta->addChannel(copyText(chan));
      continue;  // the first header only creates the channel
    }

    const ChanName lastEndName(kLastEnd, chan);
    const double last = data.getParameterDouble(lastEndName);
    storeDouble(data, lastEndName, end);
    if (last == 0.0) continue;

    const double gap = start - last;
    if (GapTolerance == 0.0) {
      const double samples = gap * rate;
      if (samples > -1.5 && samples < 1.5) continue;
    } else if (std::fabs(gap) < GapTolerance) {
      continue;
    }

    storeDouble(dyn, ChanName(kGapSize, chan), gap);
    const ChanName totalName(kGapTotal, chan);
    storeInt(dyn, totalName, dyn.getParameterInt(totalName) + gap);
    const ChanName dayName(kDayGap, chan);
    storeInt(dyn, dayName, dyn.getParameterInt(dayName) + gap);
    dyn.setParameter(kReportTime, localTimeText(now));
    char *startText = EW->convertDoubleTime2String(last);
    dyn.setParameter(ChanName(kGapStart, chan), startText);
    std::snprintf(text, sizeof text, "GAP found %s-%s of %f s, starts at %s", key, chan, gap,
                  startText ? startText : "");
    debugMsg(text, 1);

    const ChanName gapTimeName(kChanGapTime, chan);
    const double prev = data.getParameterDouble(gapTimeName);
    data.setParameterDouble(gapTimeName, last);
    storeInt(dyn, ChanName(kSecsSinceChan, chan), prev != 0.0 ? start - prev : 0.0);

    const double prevS = data.getParameterDouble(kStationGapTime);
    dyn.setParameterInt(kSecsSinceStation,
                        prevS != 0.0 ? truncToInt(static_cast<double>(now) - prevS) : 0);
    data.setParameterDouble(kStationGapTime, last);

    dyn.setParameter(kLatestChan, strdup(chan));
    return sta;
  }

  if (r == -1) {
    const char *bye = "Earthworm TERMINATE message received, exiting\n";
    debugMsg(bye, 1);
    EW->logItToEW(bye);
    cleanup();
    std::exit(1);
  }
  return nullptr;
}

// --- end of gap pass ---

// ---------------------------------------------------------------------------
// Latency pass

static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the alarm flag is set from a signal handler");
std::atomic<bool> alarm_triggered{false};

extern "C" void alarm_signal_handler(int) { alarm_triggered = true; }

char *BuildChanDPH(const char *prefix, const char *chan_name) {
  size_t a = std::strlen(prefix), b = std::strlen(chan_name);
  char *t = static_cast<char *>(std::malloc(a + b + 1));
  std::memcpy(t, prefix, a);
  std::memcpy(t + a, chan_name, b + 1);
  return t;
}

namespace {

const char kLatencyPrefix[] = "Secs of Latency for Chan ";
const char kLastPacketPrefix[] = "Epoch Time of Last Packet for Chan";  // no blank: as the peers read it
const char kSincePrefix[] = "Secs Since Last Packet of Chan ";
const char kStartPrefix[] = "Last Packet Start Time for Chan ";
const char kRatePrefix[] = "Last Packet Sample Rate for Chan ";

// Whole seconds of a difference, cut toward zero and held to the int range.
int wholeSeconds(double d) {
  if (d != d) return 0;
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

}  // namespace

StationDynamic_skel *StationGroupEW::latencyStation(const std::string &key, time_t start_poll_now) {
  StationDynamic_skel *sta = Stations.find(key.c_str());
  if (sta) {
    int secs = wholeSeconds(static_cast<double>(start_poll_now) -
                            sta->DynamicData.getParameterDouble("Epoch Time of Last Poll"));
    if (secs > 4) sta->Dynamic.setParameterInt("Secs since last EW Poll", secs);
    return sta;
  }
  const char *sta_code = EW->getStationName();
  const char *net_code = EW->getNetworkCode();
  sta = new StationDynamic_skel();
  Stations.insert(key.c_str(), sta);
  sta->setStationName(copyText(sta_code));
  sta->setNetworkCode(copyText(net_code));
  ParameterHash &dyn = sta->Dynamic;
  dyn.setParameterTypeString("Time of this EW Poll");
  dyn.setParameterTypeInt("Secs Duration of this EW Poll");
  dyn.setParameterTypeInt("Secs since last EW Poll");
  sta->DynamicData.setParameterTypeDouble("Epoch Time of Last Poll");
  dyn.setParameterInt("Secs Duration of this EW Poll", DPPollTimeout);
  dyn.setParameterInt("Secs since last EW Poll", 0);
  sta->DynamicData.setParameterDouble("Epoch Time of Last Poll", 0.0);
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return sta;
}

void StationGroupEW::applyLatency(StationDynamic_skel *sta, const std::string &chan, int latency,
                                  time_t now, char *startText, double rate) {
  ParameterHash &dyn = sta->Dynamic;
  ParameterHash &data = sta->DynamicData;
  std::string latencyKey = kLatencyPrefix + chan;
  if (!dyn.isParameterUnknown(latencyKey.c_str())) {
    // Known channel: the stored names already belong to the sets.
    dyn.setParameterInt(latencyKey.c_str(), latency);
    data.setParameterDouble((kLastPacketPrefix + chan).c_str(), static_cast<double>(now));
    dyn.setParameter((kStartPrefix + chan).c_str(), startText);
    dyn.setParameterDouble((kRatePrefix + chan).c_str(), rate);
    return;
  }
  // New channel: its names and name live as long as the group.
  const char *c = chan.c_str();
  char *name = copyText(latencyKey.c_str());
  dyn.setParameterTypeInt(name);
  dyn.setParameterInt(name, latency);
  name = copyText((kLastPacketPrefix + chan).c_str());
  data.setParameterTypeDouble(name);
  data.setParameterDouble(name, static_cast<double>(now));
  name = copyText((kSincePrefix + chan).c_str());
  dyn.setParameterTypeInt(name);
  dyn.setParameterInt(name, 0);
  name = copyText((kStartPrefix + chan).c_str());
  dyn.setParameterTypeString(name);
  dyn.setParameter(name, startText);
  name = copyText((kRatePrefix + chan).c_str());
  dyn.setParameterTypeDouble(name);
  dyn.setParameterDouble(name, rate);
  sta->addChannel(copyText(c));
}

void StationGroupEW::gatherDP() {
  const StationGroupProfile::LatencyForm &form = profile.latency;
  EW->sendHeartBeat();
  if (form.heartbeatDebugLines) debugMsg("Sent heartbeat to Earthworm", 3);
  if (form.flushRing) EW->ringFlush();

  std::signal(SIGALRM, alarm_signal_handler);
  alarm_triggered = false;
  if (form.armAlarm) alarm(static_cast<unsigned>(DPPollTimeout));

  // Wide: POLLDURATION in milliseconds must not overflow an int.
  const long long wait = static_cast<long long>(DPPollTimeout) * 1000;
  const int msecs_wait = wait > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                 : static_cast<int>(wait);
  const time_t start_poll_now = std::time(nullptr);
  int ret = 0;
  for (;;) {
    int warn_flag = 0;
    ret = form.boundedReads ? EW->getNextTraceBuf(&warn_flag, msecs_wait) : EW->getNextTraceBuf();
    if (ret != 0) break;
    if (alarm_triggered) break;
    if (std::time(nullptr) - start_poll_now > DPPollTimeout) break;
    if (warn_flag == -1) {
      char line[128];
      std::snprintf(line, sizeof line, "WARNING: getNextTraceBuf() received no data for %d msecs",
                    msecs_wait);
      debugMsg(line, 1);
      break;
    }
    const time_t now = std::time(nullptr);

    std::string chan = EW->getChannelName();
    if (UseLocationCodes) {
      const char *loc = EW->getLocationCode();
      if (!loc || std::strcmp(loc, "  ") == 0)
        chan += ".--";
      else
        chan = chan + "." + loc;
    }
    const std::string key = std::string(EW->getNetworkCode()) + "-" + EW->getStationName();

    const double rate = EW->getSampleRate();
    char *startText = EW->getTimeStringStart();
    const int latency = EW->getDataLatency();

    if (warn_flag == 1) {
      const char *err = EW->getErrorMsg();
      std::string line = "WARNING: getNextTraceBuf() had problems before " + key + "-" + chan;
      line += err ? std::string(": ") + err : std::string(", errstring returns NULL");
      debugMsg(line.c_str(), 1);
    }
    if (alarm_triggered) {
      std::free(startText);
      break;
    }

    StationDynamic_skel *sta = latencyStation(key, start_poll_now);
    char *pollText = localTimeText(start_poll_now);
    if (alarm_triggered) {
      std::free(pollText);
      std::free(startText);
      break;
    }
    sta->Dynamic.setParameter("Time of this EW Poll", pollText);
    sta->DynamicData.setParameterDouble("Epoch Time of Last Poll", static_cast<double>(start_poll_now));
    applyLatency(sta, chan, latency, now, startText, rate);
  }
  const time_t now = std::time(nullptr);

  if (ret == -1) {
    const char *text = "Earthworm TERMINATE message received, exiting\n";
    debugMsg(text, 1);
    if (form.terminateToEWLog) EW->logItToEW(text);
    cleanup();
    std::exit(1);
  }

  EW->sendHeartBeat();
  if (form.heartbeatDebugLines) debugMsg("Sent heartbeat to Earthworm", 3);

  startStationIteration();
  while (StationDynamic_skel *sta = getNextStation()) {
    sta->startChannelIterator();
    while (const char *chan = sta->getNextChannel()) {
      std::string name = std::string(kLastPacketPrefix) + chan;
      double last = sta->DynamicData.getParameterDouble(name.c_str());
      int secs = wholeSeconds(static_cast<double>(now) - last);
      if (secs <= DPPollTimeout) secs = 0;
      name = std::string(kSincePrefix) + chan;
      sta->Dynamic.setParameterInt(name.c_str(), secs);
    }
  }
}
