// rtpd-sim: a simulated RTPD server on 127.0.0.1 that answers "SS" status
// commands for the units of a units file, with options that make it slow,
// noisy or hostile. See README.md in this folder.

#include "rtp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// Set only by on_signal; run tests it once per loop, and it takes effect there because SIGTERM and
// SIGINT are unblocked only while ppoll waits.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

// ---- options ---------------------------------------------------------------

struct Options {
    // 0 lets the kernel pick a free port; start reads the real one back with getsockname.
    unsigned port = 0;
    std::string port_file;
    std::string units_file;
    std::string log_file;
    // The wait added to each reply before it is queued; it is not used with --lag, which holds
    // replies instead.
    long delay_ms = 0;
    bool lag = false;
    // How many noise messages on_command puts in front of each answered command.
    unsigned noise = 0;
    // 0 turns the periodic noise off; the parser only accepts 1 or more, so 0 means the option was
    // not given.
    long tick_ms = 0;
    // -1 never drops; 0 closes right after the handshake reply; N closes on the Nth command of a
    // connection.
    long drop_after = -1;
    long refuse_s = 0;
    std::uint16_t reply_with = 0;  // a control message type in place of every reply
    std::string handshake = "ok";
    unsigned big = 0;
    std::uint16_t flood = 0;  // a control message streamed without end after the handshake
    long timeout_s = 600;
    bool help = false;  // --help or -h: the usage on standard output, nothing else
};

const char* const usage =
    "usage: rtpd-sim --units FILE [--port N] [--port-file FILE] [--log FILE]\n"
    "                [--delay MS] [--lag] [--noise N] [--tick MS] [--drop-after N]\n"
    "                [--refuse SECS] [--reply-with busy|fault|break]\n"
    "                [--handshake ok|busy|fault|silent] [--big BYTES]\n"
    "                [--flood nop|soh|echo] [--timeout SECS]\n"
    "       rtpd-sim --help\n";

// Accepts only a whole decimal string inside [min, max]. Empty text, trailing characters, overflow
// (errno set) or a value out of range all give false and leave *out unchanged.
bool parse_long(const char* text, long min, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Pairs an option word with the RTP message type it selects.
struct Kind {
    const char* name;
    std::uint16_t type;
};

// The message type an option value names; 0 for none of kinds.
template <std::size_t N>
std::uint16_t type_named(const std::string& name, const Kind (&kinds)[N])
{
    // A linear scan of the table; the first name that matches wins.
    for (const Kind& k : kinds)
        if (name == k.name)
            return k.type;
    return 0;
}

const Kind control_kinds[] = {{"busy", RTP_MSG_BUSY}, {"fault", RTP_MSG_FAULT}, {"break", RTP_MSG_BREAK}};
const Kind flood_kinds[] = {{"nop", RTP_MSG_NOP}, {"soh", RTP_MSG_SOH}, {"echo", RTP_MSG_CMDECHO}};

std::uint16_t control_type(const std::string& kind) { return type_named(kind, control_kinds); }

std::uint16_t flood_type(const std::string& kind) { return type_named(kind, flood_kinds); }

// False, with one line on stderr that names what is wrong, on a command line
// that cannot run.
bool parse_options(int argc, char** argv, Options* o)
{
    // Arguments are handled in order, and a value-taking option consumes the next argument by
    // advancing i inside the lambdas.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --help returns at once, so later arguments are not checked and --units is not required.
        if (a == "--help" || a == "-h") {
            o->help = true;
            return true;
        }
        bool missing = false;
        std::string takes;  // what the option's value may be, for the line that refuses one
        // Sets takes before anything else so the refusal line can name the range even when the
        // value is bad; a missing value is reported apart from a bad one.
        auto value = [&](long min, long max, const char* unit, long* out) {
            takes = std::to_string(min) + " to " + std::to_string(max) + unit;
            if (i + 1 >= argc) {
                missing = true;
                return false;
            }
            return parse_long(argv[++i], min, max, out);
        };
        auto text = [&](std::string* out) {
            if (i + 1 >= argc) {
                missing = true;
                return false;
            }
            *out = argv[++i];
            return true;
        };
        long v = 0;
        bool ok = true;
        if (a == "--port") {
            // v is copied into o->port even when parsing fails, but a failure ends parsing before
            // the value is used.
            ok = value(0, 65535, "", &v);
            o->port = static_cast<unsigned>(v);
        } else if (a == "--port-file") {
            ok = text(&o->port_file);
        } else if (a == "--units") {
            ok = text(&o->units_file);
        } else if (a == "--log") {
            ok = text(&o->log_file);
        } else if (a == "--delay") {
            ok = value(0, 3600000, " milliseconds", &o->delay_ms);
        } else if (a == "--lag") {
            o->lag = true;
        } else if (a == "--noise") {
            ok = value(0, 1000, " messages", &v);
            o->noise = static_cast<unsigned>(v);
        } else if (a == "--tick") {
            ok = value(1, 3600000, " milliseconds", &o->tick_ms);
        } else if (a == "--drop-after") {
            ok = value(0, 1000000, " commands", &o->drop_after);
        } else if (a == "--refuse") {
            ok = value(0, 3600, " seconds", &o->refuse_s);
        } else if (a == "--reply-with") {
            std::string kind;
            takes = "busy, fault or break";
            // The value is accepted only if control_type finds it in control_kinds; any other word
            // makes ok false.
            ok = text(&kind) && (o->reply_with = control_type(kind)) != 0;
        } else if (a == "--handshake") {
            takes = "ok, busy, fault or silent";
            // ok and silent are handled by on_message; any other accepted word must name a control
            // message, which is then sent in place of the handshake reply.
            ok = text(&o->handshake) &&
                 (o->handshake == "ok" || o->handshake == "silent" || control_type(o->handshake) != 0);
        } else if (a == "--big") {
            ok = value(1, RTP_MAX_PAYLOAD, " bytes", &v);
            o->big = static_cast<unsigned>(v);
        } else if (a == "--flood") {
            std::string kind;
            takes = "nop, soh or echo";
            ok = text(&kind) && (o->flood = flood_type(kind)) != 0;
        } else if (a == "--timeout") {
            ok = value(1, 86400, " seconds", &o->timeout_s);
        } else {
            std::fprintf(stderr, "rtpd-sim: unknown option %s\n", a.c_str());
            return false;
        }
        if (missing) {
            std::fprintf(stderr, "rtpd-sim: %s needs a value\n", a.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "rtpd-sim: %s takes %s, not \"%s\"\n", a.c_str(), takes.c_str(), argv[i]);
            return false;
        }
    }
    // Checked only after every argument parses, so an earlier bad option is what gets reported
    // first.
    if (o->units_file.empty()) {
        std::fputs("rtpd-sim: --units is required\n", stderr);
        return false;
    }
    return true;
}

// ---- units -----------------------------------------------------------------

struct Unit {
    // Each field holds a default value; a units-file key overrides only the field it names, and
    // put_body prints these values into the reply body.
    std::string site, network;
    double volts = 12.5, backup = 3.3, charger = 13.8, temp = 21.5;
    int lock_days = 0, lock_hours = 0, lock_minutes = 0;
    char lock = 'L', gpson = 'Y', mode = 'A';
    int sats = 7;
    char lat_hemi = 'N', lon_hemi = 'W';
    int lat_deg = 45, lon_deg = 120;
    double lat_min = 30.0, lon_min = 15.5;
    int elev = 1234;
    char acq = 'Y';
    int ram[3] = {4096, 1024, 3072};
    int disk1[3] = {2048, 512, 1536};
    int disk2[3] = {2048, 0, 2048};
    char curdisk = '1', wrap = 'Y';
    std::string cpu = "2.9.1";
    // Applied after the CRC is appended, so any cut below the full length also removes some or all
    // of the CRC trailer.
    std::size_t cut = 0;  // replies cut to this many bytes; 0 leaves them whole
    // The SS subtypes this unit answers; on_command drops, without a reply, any subtype that is
    // not listed.
    std::vector<std::string> answers = {"US", "XC", "AQ", "VS", "DK"};
};

// Needs exactly three integers split by sep with nothing after them, e.g. "4096/1024/3072" with
// '/'. On failure out may already be partly written, but read_units then rejects the whole line.
bool parse_triple(const std::string& v, char sep, int out[3])
{
    char s1, s2;
    std::istringstream in(v);
    return (in >> out[0] >> s1 >> out[1] >> s2 >> out[2]) && s1 == sep && s2 == sep && in.peek() == EOF;
}

// The first character is the hemisphere and the rest is degrees:minutes, e.g. "N45:30.0" gives
// 'N', 45 and 30.0; an underscore in place of the hemisphere gives a blank.
bool parse_position(const std::string& v, char* hemi, int* deg, double* min)
{
    char colon;
    // A one-character or empty value gives an empty stream, so the extraction below fails.
    std::istringstream in(v.size() > 1 ? v.substr(1) : "");
    if (v.empty() || !(in >> *deg >> colon >> *min) || colon != ':')
        return false;
    *hemi = v[0] == '_' ? ' ' : v[0];
    return true;
}

// An underscore or an empty value stands for a blank, because the unit line is split on
// whitespace.
char one_char(const std::string& v) { return v == "_" || v.empty() ? ' ' : v[0]; }

// Returns false for an unknown key or a bad value. std::stod, stoi and stoul throw on bad or
// out-of-range text, and the catch turns that into false.
bool set_unit_value(Unit& u, const std::string& key, const std::string& v)
{
    try {
        int t[3];
        if (key == "volts") u.volts = std::stod(v);
        else if (key == "backup") u.backup = std::stod(v);
        else if (key == "charger") u.charger = std::stod(v);
        else if (key == "temp") u.temp = std::stod(v);
        else if (key == "lastlock") {
            if (!parse_triple(v, ':', t)) return false;
            u.lock_days = t[0], u.lock_hours = t[1], u.lock_minutes = t[2];
        } else if (key == "lock") u.lock = one_char(v);
        else if (key == "sats") u.sats = std::stoi(v);
        else if (key == "lat") return parse_position(v, &u.lat_hemi, &u.lat_deg, &u.lat_min);
        else if (key == "lon") return parse_position(v, &u.lon_hemi, &u.lon_deg, &u.lon_min);
        else if (key == "elev") u.elev = std::stoi(v);
        else if (key == "gpson") u.gpson = one_char(v);
        else if (key == "mode") u.mode = one_char(v);
        else if (key == "acq") u.acq = one_char(v);
        else if (key == "ram") return parse_triple(v, '/', u.ram);
        else if (key == "disk1") return parse_triple(v, '/', u.disk1);
        else if (key == "disk2") return parse_triple(v, '/', u.disk2);
        else if (key == "curdisk") u.curdisk = one_char(v);
        else if (key == "wrap") u.wrap = one_char(v);
        else if (key == "cpu") u.cpu = v;
        else if (key == "cut") u.cut = std::stoul(v);
        else if (key == "answers") {
            // Replaces the default list; entries equal to none are skipped, so answers=none leaves
            // the unit answering nothing.
            u.answers.clear();
            std::istringstream in(v);
            for (std::string s; std::getline(in, s, ',');)
                if (s != "none")
                    u.answers.push_back(s);
        } else
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Each line is a hex unit id, a site, a network, then key=value settings. Blank lines and lines
// that start with # are skipped, and a repeated id replaces the earlier unit.
bool read_units(const std::string& path, std::map<std::uint16_t, Unit>* units)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "rtpd-sim: cannot open units file %s\n", path.c_str());
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id[0] == '#')
            continue;
        Unit u;
        char* end = nullptr;
        // Base 16, so a 0x prefix is also accepted; any id above 0xFFFF is refused by the check
        // below.
        unsigned long n = std::strtoul(id.c_str(), &end, 16);
        bool ok = *end == '\0' && n <= 0xFFFF && (words >> u.site >> u.network);
        // Parsing stops at the first bad setting; a setting without '=' is also bad.
        for (std::string kv; ok && words >> kv;) {
            auto eq = kv.find('=');
            ok = eq != std::string::npos && set_unit_value(u, kv.substr(0, eq), kv.substr(eq + 1));
        }
        // Any bad line fails the whole file, so main exits before a server starts.
        if (!ok) {
            std::fprintf(stderr, "rtpd-sim: %s:%d: bad unit line\n", path.c_str(), number);
            return false;
        }
        (*units)[static_cast<std::uint16_t>(n)] = u;
    }
    return true;
}

// ---- packets ---------------------------------------------------------------

// Writes text into the packet at offset, cut or blank-padded to width.
void put(Bytes& p, std::size_t at, std::size_t width, const std::string& text)
{
    // Grows the packet with blanks when the field reaches past its end, so fields may be written
    // in any order.
    if (p.size() < at + width)
        p.resize(at + width, ' ');
    for (std::size_t i = 0; i < width; ++i)
        p[at + i] = i < text.size() ? text[i] : ' ';
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Output longer than 127 characters is cut to fit buf; the fields formatted here are all much
// shorter.
std::string fmt(const char* format, ...)
{
    char buf[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}


// UTC as year:day-of-year:hour:minute:second plus a trailing blank, 18 characters in all, which is
// exactly the time field width in reply.
std::string time_text()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_yday counts from 0, so 1 January is printed as day 001.
    return fmt("%04d:%03d:%02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_yday + 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Body fields of each subtype at their offsets.
void put_body(Bytes& p, const std::string& subtype, const Unit& u)
{
    // An unknown subtype adds no body, so its reply is only the 32-byte head.
    if (subtype == "US") {
        put(p, 32, 4, fmt("%4.1f", u.volts));
        put(p, 36, 4, fmt("%4.1f", u.backup));
        put(p, 40, 4, fmt("%4.1f", u.temp));
        put(p, 44, 2, "");
        put(p, 46, 4, fmt("%4.1f", u.charger));
    } else if (subtype == "XC") {
        // The modulo keeps each value to two digits, so a lastlock of 123:4:5 prints as 23:04:05.
        put(p, 32, 8, fmt("%02d:%02d:%02d", u.lock_days % 100, u.lock_hours % 100, u.lock_minutes % 100));
        put(p, 40, 11, "");
        put(p, 51, 1, std::string(1, u.lock));
        put(p, 52, 2, fmt("%02d", u.sats % 100));
        put(p, 54, 1, std::string(1, u.lat_hemi));
        put(p, 56, 2, fmt("%02d", u.lat_deg % 100));
        put(p, 58, 1, ":");
        put(p, 59, 7, fmt("%07.4f", u.lat_min));
        put(p, 66, 1, std::string(1, u.lon_hemi));
        put(p, 67, 3, fmt("%03d", u.lon_deg % 1000));
        put(p, 70, 1, ":");
        put(p, 71, 7, fmt("%07.4f", u.lon_min));
        put(p, 78, 6, fmt("%4d", u.elev));
        put(p, 84, 1, std::string(1, u.gpson));
        put(p, 85, 1, std::string(1, u.mode));
    } else if (subtype == "AQ") {
        put(p, 32, 1, "");
        put(p, 33, 1, std::string(1, u.acq));
        put(p, 34, 8, "");
        for (int i = 0; i < 3; ++i)
            put(p, 42 + 6 * i, 6, fmt("%6d", u.ram[i]));
    } else if (subtype == "VS") {
        put(p, 32, 16, u.cpu);
    } else if (subtype == "DK") {
        for (int i = 0; i < 3; ++i) {
            put(p, 32 + 6 * i, 6, fmt("%6d", u.disk1[i]));
            put(p, 50 + 6 * i, 6, fmt("%6d", u.disk2[i]));
        }
        put(p, 68, 1, std::string(1, u.curdisk));
        put(p, 69, 1, std::string(1, u.wrap));
    }
}

// A reflected CRC-16 using polynomial 0xA001, an initial value of 0xFFFF and no final XOR,
// computed over bytes [from, to).
unsigned short crc16(const Bytes& p, std::size_t from, std::size_t to)
{
    unsigned short crc = 0xFFFF;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= static_cast<unsigned char>(p[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : static_cast<unsigned short>(crc >> 1);
    }
    return crc;
}

// A reply: 0x85, 0x00, unit, length, command, subtype, time text, body, CRC, CR LF.
Bytes reply(std::uint16_t unit, const std::string& command, const std::string& subtype, const Unit& u)
{
    // The head is 32 blanks, so the fields not written here (and the gaps between body fields)
    // stay blank.
    Bytes p(32, ' ');
    p[0] = static_cast<char>(0x85);
    p[1] = 0;
    put(p, 2, 4, fmt("%04X", unit));
    put(p, 10, 2, command);
    put(p, 12, 2, subtype);
    put(p, 14, 18, time_text());
    put_body(p, subtype, u);
    // Written after the body so the size is known. For US the body ends at 50, so the field is
    // 50-10+6 = 46, printed as "0046".
    put(p, 6, 4, fmt("%04zu", p.size() - 10 + 6));
    // The CRC covers everything from offset 2 up to the length field and body, and is added after
    // it, so a US reply ends up 56 bytes long.
    p += fmt("%04X\r\n", crc16(p, 2, p.size()));
    return p;
}

// Frames a payload behind an RTP header that carries the type and the payload length; the default
// empty payload gives a header-only message.
Bytes message(std::uint16_t type, const Bytes& payload = Bytes())
{
    std::uint8_t head[RTP_HEADER_LEN];
    rtp_put_header(head, type, static_cast<std::uint32_t>(payload.size()));
    return Bytes(reinterpret_cast<char*>(head), sizeof head) + payload;
}

// One message of the --flood kind.
Bytes flood_message(std::uint16_t type)
{
    // The same message every time, so the flood buffer built in the constructor is one message
    // repeated.
    if (type == RTP_MSG_SOH)
        return message(type, "rtpd soh: 1 client, 0 errors");
    if (type == RTP_MSG_CMDECHO)
        return message(type, Bytes("\x84", 1) + '\0' + "9A3C0010SSUS0000\r\n");
    return message(type);
}

// ---- server ----------------------------------------------------------------

struct Pending {
    // The time from which run may move bytes into the connection's output.
    Clock::time_point due;
    Bytes bytes;
};

// Per-client state. in collects partial frames until they are whole, and out holds bytes not yet
// accepted by send.
struct Conn {
    int fd = -1;
    bool handshaken = false;
    bool closing = false;  // close once out is sent
    Bytes in, out;
    // Stays ordered by due because each entry is either now or now plus the fixed --delay; run
    // only looks at the front.
    std::deque<Pending> scheduled;
    // Released into scheduled when the next command arrives, so a client always gets the answer to
    // its previous command.
    Bytes held;  // with --lag: the reply waiting for the next command
    long commands = 0;
    // Set by the last SS command that named a known unit; noise uses it. Before any such command
    // it is 1, with the default Unit if unit 1 is not in the file.
    std::uint16_t last_unit = 1;
    std::string last_subtype = "US";
    // Steps through the eight noise kinds in turn, per connection.
    unsigned noise_kind = 0;
};

class Server {
public:
    Server(const Options& o, std::map<std::uint16_t, Unit> units);

    bool start();
    int run();

private:
    void log(const std::string& line);
    void accept_one();
    void on_readable(Conn& c);
    void on_message(Conn& c, std::uint16_t type, const Bytes& payload);
    void on_command(Conn& c, const Bytes& payload);
    Bytes noise(Conn& c);
    void flush(Conn& c);
    // Closing connections get no more flood, so a pending control message can drain and the close
    // can happen.
    bool flooding(const Conn& c) const { return !flood.empty() && c.handshaken && !c.closing; }
    void close_conn(Conn& c, const char* why);

    Options opt;
    std::map<std::uint16_t, Unit> units;
    int listen_fd = -1;
    bool listening = false;
    std::vector<std::unique_ptr<Conn>> conns;
    std::FILE* log_fp = nullptr;
    Bytes flood;  // with --flood: whole messages, topped up on every send
};

// Fills the buffer with whole flood messages until it holds at least 16384 bytes, so every top-up
// appends complete frames.
Server::Server(const Options& o, std::map<std::uint16_t, Unit> u) : opt(o), units(std::move(u))
{
    // Kept small: flush moves what is left down after every send.
    if (opt.flood)
        while (flood.size() < 16384)
            flood += flood_message(opt.flood);
}

// Each line is flushed at once, so the log can be read while the server runs.
void Server::log(const std::string& line)
{
    if (!log_fp)
        return;
    std::fprintf(log_fp, "%s\n", line.c_str());
    std::fflush(log_fp);
}

// Prints PORT N on standard output only after the port file is written and, without --refuse,
// after listen succeeds, so a client waiting for either can connect right away.
bool Server::start()
{
    if (!opt.log_file.empty() && !(log_fp = std::fopen(opt.log_file.c_str(), "a"))) {
        std::fprintf(stderr, "rtpd-sim: cannot open log %s\n", opt.log_file.c_str());
        return false;
    }
    // Non-blocking, so accept4 in accept_one returns instead of waiting when ppoll reported a
    // connection that is gone.
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(opt.port));
    socklen_t len = sizeof addr;
    // A failed socket call also ends up here; errno then names that failure.
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::fprintf(stderr, "rtpd-sim: cannot bind 127.0.0.1:%u: %s\n", opt.port, std::strerror(errno));
        return false;
    }
    unsigned port = ntohs(addr.sin_port);
    // With --refuse the socket stays bound but not listening, so connections
    // are refused until the time is up; otherwise listen before telling the port.
    if (opt.refuse_s == 0) {
        if (listen(listen_fd, 16) < 0) {
            std::perror("rtpd-sim: listen");
            return false;
        }
        listening = true;
    }
    // Written to a .tmp file and renamed, so a reader never sees a half-written port file.
    if (!opt.port_file.empty()) {
        std::string tmp = opt.port_file + ".tmp";
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f || std::fprintf(f, "%u\n", port) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), opt.port_file.c_str()) != 0) {
            std::fprintf(stderr, "rtpd-sim: cannot write %s\n", opt.port_file.c_str());
            return false;
        }
    }
    std::printf("PORT %u\n", port);
    std::fflush(stdout);
    return true;
}

void Server::accept_one()
{
    // Failures such as EAGAIN are ignored; the next ppoll reports any further connections.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    conns.push_back(std::move(c));
}

// Sets fd to -1 so that run removes the connection, and a second call does nothing; any unsent
// output is discarded.
void Server::close_conn(Conn& c, const char* why)
{
    if (c.fd < 0)
        return;
    close(c.fd);
    c.fd = -1;
    log(std::string("close ") + why);
}

void Server::flush(Conn& c)
{
    // A flooded connection is never left with nothing to send, so the client
    // never finds the stream idle; a few top-ups per call keep the loop (and
    // its signals) turning while a client reads as fast as it is sent to.
    for (int topUps = 0;;) {
        // At most eight top-ups per call, so a client that keeps reading cannot hold flush, and
        // the signal check in run, forever.
        if (flooding(c) && c.out.size() < flood.size() && topUps++ < 8)
            c.out += flood;
        if (c.fd < 0 || c.out.empty())
            break;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR retries, EAGAIN leaves the
        // rest for POLLOUT, and any other error closes the connection.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close_conn(c, "send-failed");
            return;
        }
        // Partial sends are normal on a non-blocking socket; the unsent tail stays at the front of
        // out.
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // A connection marked closing is closed only once all of out is sent, so a control message
    // sent before closing reaches the client.
    if (c.fd >= 0 && c.out.empty() && c.closing)
        close_conn(c, "server");
}

Bytes Server::noise(Conn& c)
{
    // Used when last_unit is not in the units file, so noise can always build a reply.
    static const Unit fallback;
    auto found = units.find(c.last_unit);
    const Unit& u = found == units.end() ? fallback : found->second;
    std::string other_subtype = c.last_subtype == "US" ? "DK" : "US";
    // Kinds, in turn: status text, NOP, a data packet of filler bytes, an SS reply for the
    // neighbouring unit (last_unit ^ 1, e.g. 0x0A3C gives 0x0A3D), an SS reply of the other
    // subtype, an empty packet, an SC reply, and a default ATTR.
    switch (c.noise_kind++ % 8) {
    case 0:
        return message(RTP_MSG_SOH, "rtpd soh: 1 client, 0 errors");
    case 1:
        return message(RTP_MSG_NOP);
    case 2: {
        Bytes data = "DT" + fmt("%04X", c.last_unit) + std::string(58, '\x7f');
        return message(RTP_MSG_PKT, data);
    }
    case 3:
        return message(RTP_MSG_PKT, reply(static_cast<std::uint16_t>(c.last_unit ^ 1), "SS", c.last_subtype, u));
    case 4:
        return message(RTP_MSG_PKT, reply(c.last_unit, "SS", other_subtype, u));
    case 5:
        return message(RTP_MSG_PKT);
    case 6:
        return message(RTP_MSG_PKT, reply(c.last_unit, "SC", c.last_subtype, u));
    default: {
        std::uint8_t attr[RTP_ATTR_LEN];
        rtp_put_attr(attr, &RTP_DEFAULT_ATTR);
        return message(RTP_MSG_ATTR, Bytes(reinterpret_cast<char*>(attr), sizeof attr));
    }
    }
}

// Each command is echoed (unless flooding), counted toward --drop-after, then answered with a
// control message or a reply packet, depending on the options and the unit file.
void Server::on_command(Conn& c, const Bytes& payload)
{
    // unit (2), length (2), then the command packet
    if (payload.size() < 4)
        return;
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(payload[i]); };
    // The unit and the length are big-endian 16-bit values.
    std::uint16_t unit = static_cast<std::uint16_t>(u8(0) << 8 | u8(1));
    std::size_t len = static_cast<std::size_t>(u8(2) << 8 | u8(3));
    // substr stops at the end of the payload, so a length larger than the bytes that came only
    // yields a shorter packet.
    Bytes pkt = payload.substr(4, len);
    ++c.commands;
    std::string text, crc = "bad";
    // The text lies between a 10-byte head and the 6-byte CRC trailer, so a 20-byte packet has 4
    // bytes of text such as SSUS. Packets without the 0x84 lead byte are logged with empty text
    // and crc=bad.
    if (pkt.size() >= 16 && static_cast<unsigned char>(pkt[0]) == 0x84) {
        text = pkt.substr(10, pkt.size() - 16);
        // The trailer must equal the CRC of bytes 2 up to the trailer, as four upper-case hex
        // digits followed by CR LF.
        if (pkt.compare(pkt.size() - 6, 6, fmt("%04X\r\n", crc16(pkt, 2, pkt.size() - 6))) == 0)
            crc = "ok";
    }
    log(fmt("command %04X ", unit) + text + " crc=" + crc);
    if (opt.flood)
        return;  // nothing but the flood ever comes
    // The echo comes before every check below, so even an unanswered or refused command is echoed.
    c.out += message(RTP_MSG_CMDECHO, pkt);

    // The fd is closed at once, so the echo just queued and anything scheduled or held are never
    // sent.
    if (opt.drop_after >= 0 && c.commands >= opt.drop_after) {
        close_conn(c, "dropped");
        return;
    }
    auto now = Clock::now();
    // The control message replaces every reply, and a held --lag reply is not released; a BREAK
    // also closes the connection once it is sent.
    if (opt.reply_with) {
        c.out += message(opt.reply_with);
        if (opt.reply_with == RTP_MSG_BREAK)
            c.closing = true;
        return;
    }
    // A held reply is released at the next command even if that command gets no answer of its own.
    if (!c.held.empty()) {
        c.scheduled.push_back({now, c.held});
        c.held.clear();
    }
    auto found = units.find(unit);
    // Only four-character SS commands for a unit in the file are answered; others are echoed and
    // otherwise ignored.
    if (text.size() != 4 || text.compare(0, 2, "SS") != 0 || found == units.end())
        return;
    std::string subtype = text.substr(2);
    c.last_unit = unit;
    c.last_subtype = subtype;
    const auto& answers = found->second.answers;
    // last_unit and last_subtype are already updated, so noise follows the latest command even
    // when this subtype gets no reply.
    if (std::find(answers.begin(), answers.end(), subtype) == answers.end())
        return;
    Bytes out;
    for (unsigned i = 0; i < opt.noise; ++i)
        out += noise(c);
    // --big values below the reply's length cut it instead of padding it; either way this packet
    // is sent before the real answer.
    if (opt.big) {
        // The reply's own header, padded past any reasonable buffer.
        Bytes big = reply(unit, "SS", subtype, found->second);
        big.resize(opt.big, 'X');
        out += message(RTP_MSG_PKT, big);
    }
    Bytes answer = reply(unit, "SS", subtype, found->second);
    if (found->second.cut && found->second.cut < answer.size())
        answer.resize(found->second.cut);
    out += message(RTP_MSG_PKT, answer);
    // With --lag, --delay is not applied: the held bytes are scheduled for the time of the next
    // command.
    if (opt.lag)
        c.held = out;
    else
        c.scheduled.push_back({now + std::chrono::milliseconds(opt.delay_ms), out});
}

void Server::on_message(Conn& c, std::uint16_t type, const Bytes& payload)
{
    // The first message must be an ATTR of exactly RTP_ATTR_LEN bytes that rtp_get_attr decodes;
    // anything else closes the connection.
    if (!c.handshaken) {
        rtp_attr attr;
        if (type != RTP_MSG_ATTR || payload.size() != RTP_ATTR_LEN ||
            !rtp_get_attr(reinterpret_cast<const std::uint8_t*>(payload.data()), &attr)) {
            close_conn(c, "bad-handshake");
            return;
        }
        // The connection stays not handshaken, so each later ATTR is again accepted with no reply,
        // and any other message closes it.
        if (opt.handshake == "silent")
            return;
        if (opt.handshake != "ok") {
            c.out += message(control_type(opt.handshake));
            c.closing = true;
            return;
        }
        // Without --flood, no noise and no commands are handled until this flag is set; run's
        // ticks and flush's top-ups test it too.
        c.handshaken = true;
        log(fmt("connect dasid=%04X pmask=%04X smask=%02X timeo=%d block=%d", attr.at_dasid, attr.at_pmask,
                attr.at_smask, attr.at_timeo, attr.at_block));
        // Answers with the client's own attribute payload unchanged.
        c.out += message(RTP_MSG_ATTR, payload);
        // With --drop-after 0 the connection closes once the ATTR reply is sent.
        if (opt.drop_after == 0)
            c.closing = true;
        return;
    }
    // Other message types after the handshake are ignored.
    if (type == RTP_MSG_CMD)
        on_command(c, payload);
    else if (type == RTP_MSG_BREAK) {
        log("break");
        close_conn(c, "client");
    }
}

void Server::on_readable(Conn& c)
{
    char buf[4096];
    // EINTR and EAGAIN keep the connection and try again at the next ppoll; zero bytes or any
    // other error means the client is gone.
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        close_conn(c, "client");
        return;
    }
    if (n < 0)
        return;
    c.in.append(buf, static_cast<std::size_t>(n));
    // Handles every whole frame in the buffer; the fd check stops it once a message has closed the
    // connection.
    while (c.fd >= 0 && c.in.size() >= RTP_HEADER_LEN) {
        std::uint16_t type;
        std::uint32_t len;
        rtp_get_header(reinterpret_cast<const std::uint8_t*>(c.in.data()), &type, &len);
        // Checked before the wait for the payload, so a huge declared length closes the connection
        // instead of buffering without end.
        if (len > RTP_MAX_PAYLOAD) {
            close_conn(c, "bad-length");
            return;
        }
        if (c.in.size() < RTP_HEADER_LEN + len)
            break;
        Bytes payload = c.in.substr(RTP_HEADER_LEN, len);
        c.in.erase(0, RTP_HEADER_LEN + len);
        on_message(c, type, payload);
    }
}

// One loop: check the stop conditions, open listening after --refuse, add tick noise, move due
// scheduled bytes into the output, flush, drop closed connections, then ppoll until the earliest
// deadline. Returns 1 only if a delayed listen fails.
int Server::run()
{
    auto started = Clock::now();
    auto stop_at = started + std::chrono::seconds(opt.timeout_s);
    auto listen_at = started + std::chrono::seconds(opt.refuse_s);
    auto next_tick = started + std::chrono::milliseconds(opt.tick_ms);

    // SIGTERM and SIGINT stay blocked except during ppoll, so a signal that comes after the
    // stop_requested check still wakes ppoll instead of being missed until the next timeout.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    while (!stop_requested) {
        auto now = Clock::now();
        if (now >= stop_at) {
            // A client that loses its server then knows why.
            std::fprintf(stderr, "rtpd-sim: --timeout of %ld s reached: stopping\n", opt.timeout_s);
            break;
        }
        // The socket was bound in start; calling listen now is what makes connections succeed.
        if (!listening && now >= listen_at) {
            if (listen(listen_fd, 16) < 0) {
                std::perror("rtpd-sim: listen");
                return 1;
            }
            listening = true;
        }
        // Noise goes to every connection that has finished the handshake, independently of
        // commands.
        if (opt.tick_ms > 0 && now >= next_tick) {
            for (auto& c : conns)
                if (c->fd >= 0 && c->handshaken)
                    c->out += noise(*c);
            next_tick = now + std::chrono::milliseconds(opt.tick_ms);
        }
        auto wake = stop_at;
        if (!listening)
            wake = std::min(wake, listen_at);
        if (opt.tick_ms > 0)
            wake = std::min(wake, next_tick);
        // Each timeout below is in the future after these checks, so the ppoll wait is never
        // negative.
        for (auto& c : conns) {
            while (!c->scheduled.empty() && c->scheduled.front().due <= now) {
                c->out += c->scheduled.front().bytes;
                c->scheduled.pop_front();
            }
            if (!c->scheduled.empty())
                wake = std::min(wake, c->scheduled.front().due);
            flush(*c);
        }
        // Closed connections are removed here, before fds is built, so fds and conns line up one
        // to one.
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& c) { return c->fd < 0; }), conns.end());

        std::vector<pollfd> fds;
        if (listening)
            fds.push_back({listen_fd, POLLIN, 0});
        for (auto& c : conns)
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() && !flooding(*c) ? 0 : POLLOUT)), 0});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // A failure such as EINTR from a signal goes back to the loop head, where stop_requested
        // is checked.
        int rc = ppoll(fds.data(), fds.size(), &ts, &waiting);
        if (rc < 0)
            continue;
        std::size_t i = 0;
        // When listening, the listening socket is always fds[0], so i starts past it.
        if (listening && (fds[i++].revents & POLLIN))
            accept_one();
        // accept_one may append a connection, but the loop stops at the end of fds, so a new
        // connection is first polled on the next pass.
        for (std::size_t k = 0; i < fds.size(); ++i, ++k) {
            Conn& c = *conns[k];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                on_readable(c);
            if (c.fd >= 0 && (fds[i].revents & POLLOUT))
                flush(c);
        }
    }
    // Closes every connection, even ones with output still queued.
    for (auto& c : conns)
        close_conn(*c, "shutdown");
    close(listen_fd);
    if (log_fp)
        std::fclose(log_fp);
    return 0;
}

}  // namespace

// Exits 2 for a bad command line or units file, 1 when the server cannot start, and otherwise with
// run's result.
int main(int argc, char** argv)
{
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (opt.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    std::map<std::uint16_t, Unit> units;
    if (!read_units(opt.units_file, &units))
        return 2;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Ignored here as well as suppressed per send, so a write to a closed socket gives an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    Server server(opt, std::move(units));
    if (!server.start())
        return 1;
    return server.run();
}
