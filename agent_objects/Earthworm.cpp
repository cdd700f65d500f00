/*
 * Wraps one Earthworm transport ring for an agent. The constructor resolves the reading logo.
 * initEW, which needs the ring, module, logging and location-code settings made first, resolves
 * the module's own logo, opens the Earthworm log, attaches and flushes. Reads then poll the ring
 * until a message, a time-out or the terminate flag: a trace read copies the message's header into
 * trh or trh2 and computes its latency, while a K2 read returns the raw buffer. Heartbeats and the
 * exit error message go out with the module's logo, and a copied EarthwormProfile picks how
 * several of these steps behave.
 */
#include "Earthworm.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

const char* const Earthworm::TransportMsgs[5] = {
    "ew transport: GET_MISS: Missed some trace_buf messages",
    "ew transport: GET_NOTRACK: NTRACK_GET parameter was exceeded",
    "ew transport: GET_TOOBIG: buffer size was too small for a message",
    "ew transport: GET_MISS_LAPPED: some messages were overwritten, ring lapping",
    "ew transport: GET_MISS_SEQGAP: missed messages in ring",
};

// A NaN end time fails d != d and gives 0. The clamps keep the cast defined, since converting an
// out-of-range double to int is undefined. For example, read time 1000 and end time 997.6 give d =
// 2.4 and a result of 2, while an end time of 1e300 gives INT_MIN.
int Earthworm::latencySeconds(long readTime, double endtime) {
  double d = static_cast<double>(readTime) - endtime;
  if (d != d) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

const EarthwormProfile& EarthwormProfile::library() {
  // Built once on the first call; every caller shares the same object.
  static const EarthwormProfile p = {
      true,   // checkLookups
      true,   // logNamedAfterConfig
      true,   // logVersion
      false,  // readWithGetmsg
      true,   // warnOnProblems
      100,    // pollStepMs
      false,  // detachOnFinalize
      "%s: exiting (finalizeEW() called)\n",
      false,  // heartbeatLine
      Earthworm::kDefaultWaitMs,
  };
  return p;
}

const EarthwormProfile& EarthwormProfile::ringscout() {
  static const EarthwormProfile p = {
      false,  // checkLookups
      false,  // logNamedAfterConfig
      false,  // logVersion
      true,   // readWithGetmsg
      false,  // warnOnProblems
      200,    // pollStepMs
      true,   // detachOnFinalize
      "%s: exiting \n",
      false,  // heartbeatLine
      -1,     // defaultWaitMs
  };
  return p;
}

const EarthwormProfile& EarthwormProfile::ringAgent() {
  // Derived from library() rather than written out, so the two forms differ only in the heartbeat
  // line.
  static const EarthwormProfile p = [] {
    EarthwormProfile q = library();
    q.heartbeatLine = true;
    return q;
  }();
  return p;
}

namespace {

// Writes to the standard error stream: the constructor and initEW's first checks run before
// logit_init opens the Earthworm log.
[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::exit(-1);
}

// Copies the header of a message of `length` bytes into `h` in host byte
// order and returns its end time. Bytes past a short message read as zero,
// and the texts are cut to their fields so the getters never run past them.
template <typename H>
double copyHeader(H* h, const char* msg, long length, int (*makeLocal)(H*)) {
  // The copy length is clamped to 0..sizeof *h, so a negative length copies nothing and a message
  // shorter than the header leaves the rest of the zeroed header in place.
  size_t n = length < 0 ? 0 : (length < long(sizeof *h) ? size_t(length) : sizeof *h);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h, msg, n);
  makeLocal(h);
  h->sta[sizeof h->sta - 1] = '\0';
  h->net[sizeof h->net - 1] = '\0';
  h->chan[sizeof h->chan - 1] = '\0';
  return h->endtime;
}

}  // namespace

Earthworm::Earthworm(const char* program_name, const char* config_filename, const char* version,
                     const EarthwormProfile& prof)
    : profile(prof) {
  // Zeroed so the getters return empty texts and zero values before any read, and so region.addr
  // stays NULL until tport_attach, which finalizeEW tests.
  std::memset(&trh, 0, sizeof trh);
  std::memset(&trh2, 0, sizeof trh2);
  std::memset(msg, 0, sizeof msg);
  std::memset(&getlogo, 0, sizeof getlogo);
  std::memset(&logo, 0, sizeof logo);
  std::memset(&mylogo, 0, sizeof mylogo);
  std::memset(&region, 0, sizeof region);
  unsigned char errType = 0;
  // The && chain stops at the first failed lookup; errType is only checked, never kept.
  bool found = GetType("TYPE_TRACEBUF", &getlogo.type) == 0 &&
               (!profile.checkLookups || GetType("TYPE_ERROR", &errType) == 0) &&
               GetModId("MOD_WILDCARD", &getlogo.mod) == 0 &&
               GetInst("INST_WILDCARD", &getlogo.instid) == 0;
  // Even the form that skips TYPE_ERROR here cannot go on with a partial
  // reading logo: a zero type would read every message as a trace header.
  if (!found) fatal("Fatal Error, TYPE_ 's and INST_'s could not be found in earthworm.d file");
  ProgName = program_name;
  ProgVersion = version;
  ConfigFile = config_filename;
  MyPID = getpid();
  InRingName = nullptr;
  MyModuleName = nullptr;
  RingKey = -1;
  LoggingLevel = 0;
  MsgReturnCode = GET_NONE;
  errMsgReturnCode = 0;
  DataLatency = 0;
  LastReturnSize = 0;
  TypeHB = 0;
  TypeErr = 0;
  // Stays 0 until initEW has attached, which keeps ringFlush off an unattached region.
  initialized = 0;
  UseLocationCodes = false;
  detached = false;
}

Earthworm::~Earthworm() {
  // Unmaps this process's view only; the ring itself stays.
  tport_detach(&region);
}

void Earthworm::setRing(const char* name) { InRingName = name; }
char* Earthworm::getRing() { return const_cast<char*>(InRingName); }
void Earthworm::setModule(const char* name) { MyModuleName = name; }
char* Earthworm::getModule() { return const_cast<char*>(MyModuleName); }

void Earthworm::setLogging(int lev) {
  if (lev < 0 || lev > 2) {
    std::fprintf(stderr, "Warning, logging level must be 0, 1,or 2! Setting it to default value\n");
    return;
  }
  LoggingLevel = lev;
}

void Earthworm::setUseLocationCodes(bool ulflag) { UseLocationCodes = ulflag; }
bool Earthworm::getUseLocationCodes() { return UseLocationCodes; }

int Earthworm::initEW(int type) {
  if (!InRingName) fatal("Fatal Error, Input Ring Name must be provided in config file");
  if (!MyModuleName) fatal("Fatal Error, Module Name must be provided in config file");
  // The module id is looked up before logit_init, which takes it as an argument.
  if (GetModId(MyModuleName, &mylogo.mod) == -1)
    fatal("Fatal Error, Module Name not found in earthworm.d file");
  logit_init(profile.logNamedAfterConfig ? ConfigFile : ProgName, mylogo.mod, 256, LoggingLevel);
  if (profile.logVersion)
    logit("t", "%s: starting version %s.\n", ProgName, ProgVersion);
  else
    logit("t", "%s: starting.\n", ProgName);
  if (GetLocalInst(&mylogo.instid) == -1) {
    logit("et", "Invalid Installation; exiting!\n");
    std::exit(-1);
  }
  // TypeHB and TypeErr are the values message_send compares a type against to pick the text it
  // puts.
  if (GetType("TYPE_HEARTBEAT", &TypeHB) != 0) {
    logit("et", "Could not get HEARTBEAT type; exiting!\n");
    std::exit(-1);
  }
  if (GetType("TYPE_ERROR", &TypeErr) != 0) {
    logit("et", "Could not get ERROR type; exiting!\n");
    std::exit(-1);
  }
  RingKey = GetKey(InRingName);
  if (RingKey == -1) {
    logit("et", "Invalid RingName; exiting!\n");
    std::exit(-1);
  }
  tport_attach(&region, RingKey);
  if (type == 2 && GetType("TYPE_K2INFO_PACKET", &getlogo.type) != 0)
    fatal("Fatal Error, could not find TYPE_K2INFO_PACKET message type in earthworm.d file");
  // Runs after the K2 lookup, so with location codes on, type 2 still ends up reading
  // TYPE_TRACEBUF2.
  if (UseLocationCodes && GetType("TYPE_TRACEBUF2", &getlogo.type) != 0)
    fatal("Fatal Error, could not find TYPE_TRACEBUF2 message type in earthworm.d file");
  // Set before the flush, which does nothing while initialized is not 1.
  initialized = 1;
  ringFlush();
  return 0;
}

int Earthworm::readOnce() {
  if (profile.readWithGetmsg)
    return tport_getmsg(&region, &getlogo, 1, &logo, &LastReturnSize, msg, kMsgSize);
  unsigned char seq;
  return tport_copyfrom(&region, &getlogo, 1, &logo, &LastReturnSize, msg, kMsgSize, &seq);
}

void Earthworm::ringFlush() {
  if (initialized != 1 || detached) return;
  // Drains tport_getmsg's position. The reads of this form use
  // tport_copyfrom, whose position is separate, so what the next read
  // returns stays in place: a pass that flushes still sees what came in
  // since the last one.
  while (tport_getmsg(&region, &getlogo, 1, &logo, &LastReturnSize, msg, kMsgSize) == GET_OK) {
  }
  logit("t", "%s: Ring %s flushed.\n", ProgName, InRingName);
}

int Earthworm::nextMessage(int* warn_flag, int wait_msecs, long* readTime, bool bounded) {
  *warn_flag = 0;
  if (detached) return -1;
  // Only sleeps on an empty ring add to waited; reads that return problems or too-big messages do
  // not. With wait_msecs 1000 and a 100 ms step, the time-out test passes after the eleventh empty
  // poll, when waited is 1100.
  long long waited = 0;  // wide: a wait near INT_MAX must not overflow
  for (;;) {
    if (tport_getflag(&region) == TERMINATE) return -1;
    if (bounded && waited > wait_msecs) {
      *warn_flag = -1;
      return 0;
    }
    MsgReturnCode = readOnce();
    *readTime = static_cast<long>(std::time(nullptr));
    const char* problem = nullptr;
    switch (MsgReturnCode) {
      case GET_NONE:
        waited += profile.pollStepMs;
        sleep_ew(static_cast<unsigned>(profile.pollStepMs));
        continue;
      case GET_TOOBIG:
        logit("t", "%s: got a message too big %d for msg\n", ProgName, static_cast<int>(LastReturnSize));
        if (profile.warnOnProblems) {
          *warn_flag = 1;
          errMsgReturnCode = MsgReturnCode;
        }
        // The too-big message is passed over in every form; only the warning form records it.
        continue;
      case GET_NOTRACK:
        problem = "%s: got a message NTRACK_GET exceeded for msg\n";
        break;
      case GET_MISS_LAPPED:
        problem = "%s: got a message GET_MISS_LAPPED for msg\n";
        break;
      case GET_MISS_SEQGAP:
        problem = "%s: got a message GET_MISS_SEQGAP for msg\n";
        break;
      default:
        break;
    }
    // In the warning form these reads are logged and passed over; otherwise the message they
    // delivered is taken like GET_OK.
    if (problem && profile.warnOnProblems) {
      logit("t", problem, ProgName);
      *warn_flag = 1;
      errMsgReturnCode = MsgReturnCode;
      continue;
    }
    // GET_OK and every code not handled above count as a message taken.
    return 1;
  }
}

void Earthworm::takeHeader(long now) {
  // The location-code flag chooses the header here and in every getter, so the two stay in step.
  if (UseLocationCodes) {
    DataLatency = latencySeconds(now, copyHeader(&trh2, msg, LastReturnSize, WaveMsg2MakeLocal));
    // Cut again because loc is a field that only TRACE2_HEADER has.
    trh2.loc[sizeof trh2.loc - 1] = '\0';
  } else {
    DataLatency = latencySeconds(now, copyHeader(&trh, msg, LastReturnSize, WaveMsgMakeLocal));
  }
}

int Earthworm::readTrace(int* warn_flag, int wait_msecs, bool bounded) {
  int local = 0;
  // A NULL warn_flag is swapped for a local so that nextMessage can always write it.
  if (!warn_flag) warn_flag = &local;
  long now = 0;
  int rc = nextMessage(warn_flag, wait_msecs, &now, bounded);
  if (rc < 0) return -1;
  if (rc == 1) takeHeader(now);
  return 0;
}

int Earthworm::getNextTraceBuf(int* warn_flag, int wait_msecs) {
  return readTrace(warn_flag, wait_msecs, true);
}

int Earthworm::getNextTraceBuf() {
  int warn = 0;
  // A negative default wait turns the bound off instead of timing out at once.
  return readTrace(&warn, profile.defaultWaitMs, profile.defaultWaitMs >= 0);
}

char* Earthworm::getNextK2InfoBuf(int* warn_flag, int wait_msecs) {
  int local = 0;
  if (!warn_flag) warn_flag = &local;
  long now = 0;
  // Unlike the trace read, no header is copied and no latency is computed; the packet is returned
  // as read.
  return nextMessage(warn_flag, wait_msecs, &now) == 1 ? msg : nullptr;
}

bool Earthworm::checkForTerminate() { return tport_getflag(&region) != TERMINATE; }

const char* Earthworm::getErrorMsg() {
  // A stored code c in -1..-5 selects entry -c - 1, so -3 gives the third text; any other code
  // gives NULL.
  if (errMsgReturnCode <= -1 && errMsgReturnCode >= -5) return TransportMsgs[-errMsgReturnCode - 1];
  return nullptr;
}

char* Earthworm::getStationName() { return UseLocationCodes ? trh2.sta : trh.sta; }
char* Earthworm::getChannelName() { return UseLocationCodes ? trh2.chan : trh.chan; }
char* Earthworm::getNetworkCode() { return UseLocationCodes ? trh2.net : trh.net; }
// TRACE_HEADER has no location field, hence NULL.
char* Earthworm::getLocationCode() { return UseLocationCodes ? trh2.loc : nullptr; }
int Earthworm::getPinNo() { return UseLocationCodes ? trh2.pinno : trh.pinno; }
double Earthworm::getSampleRate() { return UseLocationCodes ? trh2.samprate : trh.samprate; }
double Earthworm::getStartTime() { return UseLocationCodes ? trh2.starttime : trh.starttime; }
double Earthworm::getEndTime() { return UseLocationCodes ? trh2.endtime : trh.endtime; }
int Earthworm::getDataLatency() { return DataLatency; }

char* Earthworm::convertDoubleTime2String(double t) {
  // 24 bytes hold the 23-character date and its NUL. A failed conversion leaves an empty text, and
  // a failed allocation returns NULL.
  char* text = static_cast<char*>(std::malloc(24));
  if (text && !datestr23(t, text, 24)) text[0] = '\0';
  return text;
}

char* Earthworm::getTimeStringStart() { return convertDoubleTime2String(getStartTime()); }
char* Earthworm::getTimeStringEnd() { return convertDoubleTime2String(getEndTime()); }

void Earthworm::logItToEW(const char* message) {
  if (message) logit("t", "%s", message);
}

void Earthworm::message_send(unsigned char type, short ierr, const char* note) {
  // The logo is formed here for this one message: finalizeEW may run on
  // another thread than the heartbeats.
  if (detached) return;
  MSG_LOGO out = mylogo;
  out.type = type;
  long t = static_cast<long>(std::time(nullptr));
  char text[256];
  if (type == TypeHB) {
    // The heartbeat text is the time and the process id; for example, time 100 and pid 42 give
    // "100 42\n".
    std::snprintf(text, sizeof text, "%ld %ld\n", t, static_cast<long>(MyPID));
  } else if (type == TypeErr) {
    if (!note) note = "";
    // The error text adds the code and the note, and the note is also written to the log.
    std::snprintf(text, sizeof text, "%ld %hd %s\n", t, ierr, note);
    logit("et", "%s: %s\n", ProgName, note);
  } else {
    return;  // only heartbeats and error messages are ever sent
  }
  // The length leaves out the NUL, so the ring carries only the text.
  if (tport_putmsg(&region, &out, static_cast<long>(std::strlen(text)), text) != PUT_OK) {
    if (type == TypeHB)
      logit("et", "%s:  Error sending heartbeat.\n", ProgName);
    else
      logit("et", "%s:  Error sending error:%d.\n", ProgName, ierr);
  }
  // Written whether or not the put went through.
  if (type == TypeHB && profile.heartbeatLine) logit("et", "%s: DEBUG sent hrtbt\n", ProgName);
}

void Earthworm::sendHeartBeat() { message_send(TypeHB, 0, ""); }

void Earthworm::finalizeEW() {
  // detached is set only in the detaching form; in the other forms a second call puts the error
  // message again.
  if (detached) return;  // the exit was put and logged once
  message_send(TypeErr, 1, "exiting program");
  // region.addr is NULL unless initEW attached, so the exit line is logged only after an attach.
  if (region.addr) {
    logit("e", profile.exitFormat, ProgName);
    if (profile.detachOnFinalize) {
      tport_detach(&region);
      detached = true;
    }
  }
}
