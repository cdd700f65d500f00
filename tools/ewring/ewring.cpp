// ewring: create, inspect, feed and read message rings from scripts.
// Exit status 0 on success; one line on stderr and a non-zero status on error.
// --help (or -h) prints the usage on stdout; a missing argument is named
// before the usage on stderr.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ew.h"

namespace {

// Printed on stdout for --help or -h, and on stderr after the one-line message when the command is
// missing, unknown or has no RING.
const char kUsage[] =
    "usage: ewring create RING [--size KB] [--replace]\n"
    "       ewring destroy RING [--force] | terminate RING | clear-flag RING | flag RING\n"
    "       ewring put-trace RING --net N --sta S --chan C [--loc L] --start T --end T --rate R\n"
    "                 [--type TYPE_TRACEBUF|TYPE_TRACEBUF2] [--datatype i4|s4|i2|s2]\n"
    "                 [--module MOD] [--count K] [--step SECS]\n"
    "       ewring put RING --type TYPE --module MOD (--text TEXT | --file PATH)\n"
    "       ewring tail RING [--type TYPE]... [--count N] [--timeout SECS]\n"
    "T is epoch seconds, now, now-SECS or now+SECS. Names come from $EW_PARAMS.\n";

// Every error goes through die, which exits with kFail; kTimedOut is returned only by tail when
// --count messages did not all arrive before --timeout.
const int kFail = 1;
const int kTimedOut = 3;

// Never returns, so callers need no error path. Both strings are always passed to fprintf; a
// format with one or no %s ignores the rest.
[[noreturn]] void die(const char* fmt, const std::string& a = "", const std::string& b = "") {
  std::fprintf(stderr, "ewring: ");
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
  std::exit(kFail);
}

// Options after the ring name: --name value pairs; --type may repeat.
struct Options {
  // The last value of each non-repeating option; a later --size overwrites an earlier one. The two
  // value-less options are stored as "yes".
  std::map<std::string, std::string> one;
  // Every --type value, in command-line order.
  std::vector<std::string> types;

  bool has(const char* k) const { return one.count(k) != 0; }
  // With no default, a missing option ends the program with "missing --NAME"; with a default, that
  // default is returned as given.
  std::string get(const char* k, const char* def = nullptr) const {
    auto it = one.find(k);
    if (it != one.end()) return it->second;
    if (!def) die("missing --%s", k);
    return def;
  }
};

// `from` is the first index after the ring name (3 from main). A bare word, "-x" or "--" alone is
// rejected, as is any name not in `allowed`. Example: "--size 64" sets one["size"] to "64" and
// skips past the value.
Options parseOptions(int argc, char** argv, int from, const std::vector<std::string>& allowed) {
  Options o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) die("unexpected argument %s", a);
    std::string k = a.substr(2);
    bool known = false;
    for (const std::string& x : allowed) known = known || x == k;
    if (!known) die("unknown option %s", a);
    if (k == "replace" || k == "force") {  // the options without a value
      o.one[k] = "yes";
      continue;
    }
    // A value option given last on the line is an error rather than a read past argv.
    if (i + 1 >= argc) die("option %s needs a value", a);
    std::string v = argv[++i];
    if (k == "type")
      o.types.push_back(v);
    else
      o.one[k] = v;
  }
  return o;
}

// The whole text must parse: "1x", "" and out-of-range values (errno set) are rejected, and
// isfinite also turns away inf and nan.
double number(const std::string& text, const char* what) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v))
    die("bad %s: %s", what, text);
  return v;
}

// Base 10 only, and min and max are inclusive; "0x10" stops at the 'x' and is rejected.
long wholeNumber(const std::string& text, const char* what, long min, long max) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
    die("bad %s: %s", what, text);
  return v;
}

// Wall-clock time with microsecond resolution, the same clock timeArg uses for "now".
double nowSeconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Epoch seconds, or now, now-SECS, now+SECS.
double timeArg(const std::string& text, const char* what) {
  // Text not starting with "now" is a plain number. "now-30" is thirty seconds before the current
  // time. "now" followed by anything other than '+' or '-' is rejected, and "now-" fails because
  // number rejects the empty rest.
  if (text.compare(0, 3, "now") != 0) return number(text, what);
  if (text.size() == 3) return nowSeconds();
  if (text[3] != '-' && text[3] != '+') die("bad %s: %s", what, text);
  double off = number(text.substr(4), what);
  return text[3] == '-' ? nowSeconds() - off : nowSeconds() + off;
}

unsigned char typeId(const std::string& name) {
  unsigned char v;
  if (GetType(name.c_str(), &v) != 0) die("unknown message type %s", name);
  return v;
}

unsigned char moduleId(const std::string& name) {
  unsigned char v;
  if (GetModId(name.c_str(), &v) != 0) die("unknown module %s", name);
  return v;
}

unsigned char localInst() {
  unsigned char v;
  if (GetLocalInst(&v) != 0) die("no local installation (set EW_INSTALLATION)");
  return v;
}

// GetKey answers -1 for a name its tables do not hold.
long ringKey(const std::string& ring) {
  long key = GetKey(ring.c_str());
  if (key == -1) die("unknown ring %s (not in the $EW_PARAMS tables)", ring);
  return key;
}

// Any non-zero answer from tport_tryattach is treated as "no ring here", and the program ends
// naming the ring and its key.
void attach(SHM_INFO* region, const std::string& ring) {
  long key = ringKey(ring);
  if (tport_tryattach(region, key) != 0)
    die("ring %s (key %s) does not exist or is not a ring", ring, std::to_string(key));
}

// Detaches and takes the pid out of the installation's flag region again:
// the first attach registered it twice (flag region and ring).
void release(SHM_INFO* region) {
  tport_detach(region);
  for (int i = 0; i < 2; ++i) tport_detachFromFlag(region, int(getpid()));
}

// The sequence number that follows the newest message of `logo` in the
// ring, 0 when there is none. Each run of the tool is a new process, whose
// own numbers would start at 0 again; readers would take every run after
// the first for a writer that missed messages.
unsigned char nextSeq(SHM_INFO* region, const MSG_LOGO& logo) {
  // The buffer is as large as the whole ring, so any stored message fits. The loop keeps reading
  // until GET_NONE and remembers the number after the last message whose type, module and
  // installation all equal `logo`. Because it is an unsigned char, 255 is followed by 0.
  std::vector<char> buf(size_t(tport_size(region)));
  MSG_LOGO want = logo, got;
  long len = 0;
  unsigned char seq = 0, next = 0;
  int rc;
  while ((rc = tport_copyfrom(region, &want, 1, &got, &len, buf.data(), long(buf.size()), &seq)) != GET_NONE)
    if (got.type == logo.type && got.mod == logo.mod && got.instid == logo.instid)
      next = static_cast<unsigned char>(seq + 1);
  return next;
}

void put(SHM_INFO* region, MSG_LOGO* logo, const std::vector<char>& bytes, unsigned char* seq) {
  // The current number is passed and then incremented, so packets put in one run are numbered
  // consecutively after the value from nextSeq.
  int rc = tport_copyto(region, logo, long(bytes.size()), const_cast<char*>(bytes.data()), (*seq)++);
  if (rc == PUT_TOOBIG) die("message of %s bytes does not fit the ring", std::to_string(bytes.size()));
  if (rc != PUT_OK) die("put failed");
}

int cmdCreate(const std::string& ring, const Options& o) {
  // The size is in kilobytes: 1024 by default, allowed from 1 to 4194304 (4 GiB). For example,
  // --size 64 creates a ring of 65536 bytes.
  long kb = wholeNumber(o.get("size", "1024"), "size", 1, 4L * 1024 * 1024);
  long key = ringKey(ring);
  // Creating replaces the ring under the key, which a live installation
  // may be using: only when asked to.
  if (tport_inuse(key) && !o.has("replace"))
    die("ring %s (key %s) already exists (--replace replaces it)", ring, std::to_string(key));
  // The ring is created and then detached at once, so it outlives this process for others to
  // attach.
  SHM_INFO region;
  tport_create(&region, kb * 1024, key);
  tport_detach(&region);
  return 0;
}

int cmdDestroy(const std::string& ring, const Options& o) {
  long key = ringKey(ring);
  // Processes still attached (a live installation's modules) keep writing
  // into memory nobody reads once the ring is gone.
  int users = tport_attached(key);
  if (users > 0 && !o.has("force"))
    die("ring %s is in use (%s attached); not destroyed without --force", ring, std::to_string(users));
  // The ring is attached only to fill `region` for tport_destroy, and released first so this
  // process is not left among its users.
  SHM_INFO region;
  attach(&region, ring);
  release(&region);
  tport_destroy(&region);
  // If the key is still in use after destroying, the failure is reported with errno.
  if (tport_inuse(key)) die("cannot destroy ring %s: %s", ring, std::strerror(errno));
  return 0;
}

enum FlagOp { kShow, kRaise, kClear };

// kShow prints the flag value as a decimal number on stdout; the other two change it without
// output.
int cmdFlag(const std::string& ring, FlagOp op) {
  SHM_INFO region;
  attach(&region, ring);
  if (op == kRaise)
    tport_putflag(&region, TERMINATE);
  else if (op == kClear)
    tport_clearflag(&region);
  else
    std::printf("%d\n", tport_getflag(&region));
  release(&region);
  return 0;
}

// Stores a field in the byte order the datatype names.
template <typename T>
void store(unsigned char* at, T value, bool bigEndian) {
  // The value's host bytes are reversed only when the host order differs from the requested one.
  // Example: int32 1 on a little-endian host with bigEndian set is stored as 00 00 00 01.
  unsigned char b[sizeof(T)];
  std::memcpy(b, &value, sizeof b);
  const uint16_t probe = 1;
  bool hostLittle = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  if (hostLittle == bigEndian)
    for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
  std::memcpy(at, b, sizeof b);
}

// `width` counts the terminating NUL, so a field of 7 takes at most 6 characters; the NUL is
// copied too.
void text(unsigned char* at, const std::string& value, size_t width, const char* what) {
  if (value.size() >= width) die("%s %s is too long", what, value);
  std::memcpy(at, value.c_str(), value.size() + 1);
}

int cmdPutTrace(const std::string& ring, const Options& o) {
  // TYPE_TRACEBUF is the default. Only one --type is allowed, checked after the last one is taken.
  std::string type = o.types.empty() ? "TYPE_TRACEBUF" : o.types.back();
  if (o.types.size() > 1) die("one --type only");
  bool two = type == "TYPE_TRACEBUF2";
  if (!two && type != "TYPE_TRACEBUF") die("put-trace puts TYPE_TRACEBUF or TYPE_TRACEBUF2, not %s", type);
  if (o.has("loc") && !two) die("--loc needs --type TYPE_TRACEBUF2");
  std::string datatype = o.get("datatype", "i4");
  if (datatype != "i4" && datatype != "s4" && datatype != "i2" && datatype != "s2")
    die("bad datatype %s (i4, s4, i2 or s2)", datatype);
  // An 's' datatype is stored big-endian and an 'i' datatype little-endian; the digit gives the
  // sample width in bytes.
  bool big = datatype[0] == 's';
  size_t sampleSize = datatype[1] == '4' ? 4 : 2;
  double start = timeArg(o.get("start"), "start");
  double end = timeArg(o.get("end"), "end");
  double rate = number(o.get("rate"), "rate");
  if (rate <= 0) die("bad rate %s", o.get("rate"));
  if (end < start) die("end %s is before start %s", o.get("end"), o.get("start"));
  long count = wholeNumber(o.get("count", "1"), "count", 1, 10000000);
  // The step is the gap between one packet's end time and the next packet's start. With the
  // default of one sample period at rate 100, start 0 and end 0.99, the packet holds round(99)+1 =
  // 100 samples and the next one starts at 1.00.
  double step = o.has("step") ? number(o.get("step"), "step") : 1.0 / rate;
  double span = end - start;
  // Counted in double first: a long span at a high rate passes any integer range.
  double samples = std::round(span * rate) + 1;
  // At most a million samples per packet; the count is printed with %.0f because it may be too
  // large for a long.
  if (!(samples <= 1000000)) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.0f", samples);
    die("too many samples in one packet: %s", shown);
  }
  long nsamp = long(samples);
  // A 64-byte header followed by the samples. The vector is zero-filled, so the sample data is all
  // zeros.
  size_t length = 64 + size_t(nsamp) * sampleSize;

  // The installation is always the local one; the module defaults to MOD_EWRING.
  MSG_LOGO logo{typeId(type), moduleId(o.get("module", "MOD_EWRING")), localInst()};
  SHM_INFO region;
  attach(&region, ring);
  unsigned char seq = nextSeq(&region, logo);
  std::vector<char> packet(length, 0);
  unsigned char* h = reinterpret_cast<unsigned char*>(packet.data());
  // Header layout: station at 32 (7 bytes), network at 39 (9 bytes), channel at 48, datatype at 57
  // (3 bytes). TYPE_TRACEBUF2 splits the 9 channel bytes into channel (4) and location (3),
  // followed by the characters '2' and '0' at 55 and 56.
  text(h + 32, o.get("sta"), 7, "station");
  text(h + 39, o.get("net"), 9, "network");
  if (two) {
    text(h + 48, o.get("chan"), 4, "channel");
    text(h + 52, o.get("loc", "--"), 3, "location");
    h[55] = '2';
    h[56] = '0';
  } else {
    text(h + 48, o.get("chan"), 9, "channel");
  }
  std::memcpy(h + 57, datatype.c_str(), 3);
  // The sample count and rate are the same for every packet; only the fields at offsets 0, 8 and
  // 16 change inside the loop.
  store<int32_t>(h + 4, int32_t(nsamp), big);
  store<double>(h + 24, rate, big);
  for (long i = 0; i < count; ++i) {
    // Offset 0 holds the packet's index within this run, from 0 to count-1.
    store<int32_t>(h + 0, int32_t(i), big);
    store<double>(h + 8, start, big);
    store<double>(h + 16, start + span, big);
    put(&region, &logo, packet, &seq);
    // Each packet covers the same span, so the next start is the previous end plus the step.
    start = start + span + step;
  }
  release(&region);
  return 0;
}

int cmdPut(const std::string& ring, const Options& o) {
  // Exactly one --type is required, and --module has no default here.
  if (o.types.size() != 1) die("put needs one --type");
  MSG_LOGO logo{typeId(o.types[0]), moduleId(o.get("module")), localInst()};
  std::vector<char> bytes;
  if (o.has("file")) {
    // Binary messages (K2 status packets) are put byte for byte.
    if (o.has("text")) die("put takes --text or --file, not both");
    // stdio reports a failed read (a directory opens, then cannot be read)
    // through ferror rather than an exception.
    std::string path = o.get("file");
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) die("cannot read %s: %s", path, std::strerror(errno));
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // errno is read before fclose can change it. A read error found by ferror ends the program
    // after the file is closed.
    int failed = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (failed) die("cannot read %s: %s", path, std::strerror(failed));
  } else {
    std::string t = o.get("text");
    // Text is put without a terminating NUL.
    bytes.assign(t.begin(), t.end());
  }
  SHM_INFO region;
  attach(&region, ring);
  unsigned char seq = nextSeq(&region, logo);
  put(&region, &logo, bytes, &seq);
  release(&region);
  return 0;
}

// A type, module or installation with no name in the tables is shown as its number.
std::string nameOr(const char* name, unsigned value) {
  return name ? std::string(name) : std::to_string(value);
}

// Backslash, newline and tab are escaped, printable ASCII is kept, and any other byte becomes
// \xHH; for example 0x07 becomes "\x07", whose four characters plus NUL fill b.
std::string escaped(const char* p, long n) {
  std::string out;
  for (long i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7f) out += char(c);
    else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// A trace header shown as NET.STA.CHAN[.LOC] and its times.
std::string traceSummary(const char* p, long n, bool two) {
  // A message shorter than the 64-byte header is shown escaped as it is. The header is copied into
  // a local struct, so WaveMsgMakeLocal works on the copy and leaves the buffer unchanged.
  if (n < 64) return escaped(p, n);
  char buf[256];
  if (two) {
    TRACE2_HEADER h;
    std::memcpy(&h, p, sizeof h);
    WaveMsg2MakeLocal(&h);
    // A NUL is forced at the last byte of each fixed field, so a header without terminators still
    // prints bounded strings.
    h.sta[6] = h.net[8] = h.chan[3] = h.loc[2] = h.datatype[2] = '\0';
    std::snprintf(buf, sizeof buf, "%s.%s.%s.%s start=%.3f end=%.3f rate=%g nsamp=%d datatype=%s",
                  h.net, h.sta, h.chan, h.loc, h.starttime, h.endtime, h.samprate, h.nsamp, h.datatype);
  } else {
    TRACE_HEADER h;
    std::memcpy(&h, p, sizeof h);
    WaveMsgMakeLocal(&h);
    h.sta[6] = h.net[8] = h.chan[8] = h.datatype[2] = '\0';
    std::snprintf(buf, sizeof buf, "%s.%s.%s start=%.3f end=%.3f rate=%g nsamp=%d datatype=%s",
                  h.net, h.sta, h.chan, h.starttime, h.endtime, h.samprate, h.nsamp, h.datatype);
  }
  // The result is escaped again, because header fields may hold non-printable bytes.
  return escaped(buf, long(std::strlen(buf)));
}

// These codes are reported on stderr, and the message that came with them is still printed. Any
// other code returns nullptr and adds nothing.
const char* problemName(int rc) {
  switch (rc) {
    case GET_MISS: return "GET_MISS";
    case GET_NOTRACK: return "GET_NOTRACK";
    case GET_MISS_LAPPED: return "GET_MISS_LAPPED";
    case GET_MISS_SEQGAP: return "GET_MISS_SEQGAP";
    default: return nullptr;
  }
}

int cmdTail(const std::string& ring, const Options& o) {
  // -1 means no limit on the count and no timeout.
  long count = o.has("count") ? wholeNumber(o.get("count"), "count", 1, 1L << 40) : -1;
  double timeout = o.has("timeout") ? number(o.get("timeout"), "timeout") : -1;
  std::vector<MSG_LOGO> want;
  // Each --type asks for that type with module and installation 0. Without --type, one logo with
  // every field 0 is used.
  for (const std::string& t : o.types) want.push_back(MSG_LOGO{typeId(t), 0, 0});
  if (want.empty()) want.push_back(MSG_LOGO{0, 0, 0});
  unsigned char tb = 0, tb2 = 0;
  // Trace types missing from the tables are simply not summarised; such messages are shown
  // escaped.
  bool haveTb = GetType("TYPE_TRACEBUF", &tb) == 0;
  bool haveTb2 = GetType("TYPE_TRACEBUF2", &tb2) == 0;
  SHM_INFO region;
  attach(&region, ring);
  std::vector<char> buf(size_t(tport_size(&region)) + 1);
  double until = timeout >= 0 ? nowSeconds() + timeout : 0;
  long seen = 0;
  while (count < 0 || seen < count) {
    MSG_LOGO logo;
    long len = 0;
    unsigned char seq;
    int rc = tport_copyfrom(&region, want.data(), short(want.size()), &logo, &len, buf.data(),
                            long(buf.size()), &seq);
    if (rc == GET_NONE || rc == GET_TOOBIG) {
      // The deadline is checked only while no message is waiting, so a steady stream of messages
      // is never cut off by --timeout.
      if (timeout >= 0 && nowSeconds() >= until) break;
      sleep_ew(20);
      continue;
    }
    if (const char* p = problemName(rc)) std::fprintf(stderr, "ewring: tail: %s\n", p);
    bool trace = (haveTb && logo.type == tb) || (haveTb2 && logo.type == tb2);
    std::string shown = trace ? traceSummary(buf.data(), len, haveTb2 && logo.type == tb2)
                              : escaped(buf.data(), len);
    // One line per message: type, module, installation, length, then the body. It is flushed at
    // once so a reading pipe sees each message as it arrives.
    std::printf("%s %s %s %ld %s\n", nameOr(GetTypeName(logo.type), logo.type).c_str(),
                nameOr(GetModIdName(logo.mod), logo.mod).c_str(),
                nameOr(GetInstName(logo.instid), logo.instid).c_str(), len, shown.c_str());
    std::fflush(stdout);
    ++seen;
  }
  release(&region);
  // Only with --count is a short run an error; without it, a timeout ends with status 0.
  if (count >= 0 && seen < count) {
    std::fprintf(stderr, "ewring: tail: timed out after %ld of %ld messages\n", seen, count);
    return kTimedOut;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // One table for dispatch and for naming what is missing or unknown.
  using Run = std::function<int(const std::string& ring)>;
  // The lambdas capture argc and argv by reference, so options are parsed only once a command is
  // chosen. The flag commands parse with an empty list so that any extra argument ends the
  // program, and the comma operator discards the parsed Options.
  const std::vector<std::pair<std::string, Run>> commands = {
      {"create", [&](const std::string& ring) {
         return cmdCreate(ring, parseOptions(argc, argv, 3, {"size", "replace"}));
       }},
      {"destroy", [&](const std::string& ring) { return cmdDestroy(ring, parseOptions(argc, argv, 3, {"force"})); }},
      {"terminate", [&](const std::string& ring) { return parseOptions(argc, argv, 3, {}), cmdFlag(ring, kRaise); }},
      {"clear-flag", [&](const std::string& ring) { return parseOptions(argc, argv, 3, {}), cmdFlag(ring, kClear); }},
      {"flag", [&](const std::string& ring) { return parseOptions(argc, argv, 3, {}), cmdFlag(ring, kShow); }},
      {"put-trace", [&](const std::string& ring) {
         return cmdPutTrace(ring, parseOptions(argc, argv, 3,
                                               {"net", "sta", "chan", "loc", "start", "end", "rate", "type",
                                                "datatype", "module", "count", "step"}));
       }},
      {"put", [&](const std::string& ring) {
         return cmdPut(ring, parseOptions(argc, argv, 3, {"type", "module", "text", "file"}));
       }},
      {"tail", [&](const std::string& ring) {
         return cmdTail(ring, parseOptions(argc, argv, 3, {"type", "count", "timeout"}));
       }},
  };
  // The command is checked before the ring, so each message names the first thing that is missing
  // or unknown.
  if (argc < 2) {
    std::fprintf(stderr, "ewring: missing the command\n");
    std::fputs(kUsage, stderr);
    return kFail;
  }
  const std::string cmd = argv[1];
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const auto& c) { return c.first == cmd; });
  if (found == commands.end()) {
    std::fprintf(stderr, "ewring: unknown command %s\n", cmd.c_str());
    std::fputs(kUsage, stderr);
    return kFail;
  }
  if (argc < 3) {
    std::fprintf(stderr, "ewring: missing RING after %s\n", cmd.c_str());
    std::fputs(kUsage, stderr);
    return kFail;
  }
  // argv[2] is the ring name; options start at argv[3], matching the `from` of 3 in each entry
  // above.
  return found->second(argv[2]);
}
