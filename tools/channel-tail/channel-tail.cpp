// channel-tail REF [--count N] [--timeout S] [--raw]
// Connects a push consumer to the event channel REF (a corbaloc or IOR text)
// and writes every event on stdout as it arrives:
//   default  one line per event; a string event with \ shown as \\, line
//            ends as \n and \r, other control bytes (a tab too) as \xHH
//   --raw    the exact bytes of a string event, then a NUL byte
// An event that holds no string is written as "[non-string event: KIND]"
// ("[non-string event: long N]" for a CORBA long).
// Once connected, "channel-tail: connected" goes to stderr. Ends after N
// events, after S seconds, on SIGINT/SIGTERM, when the channel drops the
// consumer or when the channel is gone, and disconnects from the channel on
// the way out. The channel is gone when its proxy says it does not exist
// (the service started anew without it), or when its service refused or
// broke every connection for 15 s (stopped for good); checked every 3 s. A
// check that times out never counts: a stopped or busy service is slow, not
// gone, and a service restarted warm within 15 s brings the proxy back.
// Status: 0 done; 1 error, dropped by the channel or output closed; 2 time
// ran out before N events; 3 the channel is gone. Without -ORBendPoint the
// consumer listens on 127.0.0.1 only. --help (or -h) prints the usage on
// stdout.
#include "OBPrintException.h"

#include <COS/CosEventChannelAdmin.hh>
#include <COS/CosEventComm.hh>
#include <omniORB4/CORBA.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const int kChannelGone = 3;
// How often the proxy is asked whether it still exists, and how long one
// answer may take: a late answer proves nothing, and waiting for it holds
// up the tail's other ends (signals, --timeout).
const std::chrono::seconds kCheckEvery(3);
const CORBA::ULong kCheckMs = 5000;
// How long the service must refuse or break connections to count as gone:
// longer than a warm restart takes, short enough that a tail of a service
// stopped for good ends within 30 s.
const std::chrono::seconds kUnreachableFor(15);

// What one check of the proxy found.
enum class Check {
    There,
    NotThere,     // the service runs but has no such proxy
    Unreachable,  // connection refused or broken
    Unclear,      // timed out, or an answer that tells nothing
};

Check checkProxy(CORBA::Object_ptr proxy) {
    try {
        return proxy->_non_existent() ? Check::NotThere : Check::There;
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
        return Check::NotThere;
    } catch (const CORBA::TIMEOUT&) {
        return Check::Unclear;
    } catch (const CORBA::TRANSIENT& ex) {
        // With throwTransientOnTimeOut, a time-out comes as TRANSIENT.
        return ex.minor() == omni::TRANSIENT_CallTimedout ? Check::Unclear : Check::Unreachable;
    } catch (const CORBA::COMM_FAILURE&) {
        return Check::Unreachable;
    } catch (const CORBA::SystemException&) {
        return Check::Unclear;
    }
}

// Whether the channel is gone, given each check as it comes: at once when
// the proxy does not exist, else once checks found the service unreachable
// without a break for kUnreachableFor.
class GoneRule {
public:
    bool gone(Check found, Clock::time_point now) {
        if (found == Check::NotThere)
            return true;
        if (found != Check::Unreachable) {
            unreachable_ = false;
            return false;
        }
        if (!unreachable_) {
            unreachable_ = true;
            since_ = now;
        }
        return now - since_ >= kUnreachableFor;
    }

private:
    bool unreachable_ = false;
    Clock::time_point since_;
};

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) { stopRequested = 1; }

// A line holds no control byte at all: a tab written as is would look like
// blanks on a terminal and split a field for cut or awk.
std::string escaped(const char* s) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (*p < 0x20 || *p == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", *p);
                out += hex;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}

const char* kindName(CORBA::TCKind k) {
    static const char* const names[] = {
        "null", "void", "short", "long", "ushort", "ulong", "float", "double",
        "boolean", "char", "octet", "any", "TypeCode", "Principal", "objref",
        "struct", "union", "enum", "string", "sequence", "array", "alias",
        "except", "longlong", "ulonglong", "longdouble", "wchar", "wstring",
        "fixed", "value", "value_box", "native", "abstract_interface",
        "local_interface"};
    unsigned i = static_cast<unsigned>(k);
    return i < sizeof names / sizeof names[0] ? names[i] : "unknown";
}

class TailConsumer : public POA_CosEventComm::PushConsumer {
public:
    TailConsumer(bool raw, long limit) : raw_(raw), limit_(limit) {}

    void push(const CORBA::Any& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (limit_ > 0 && seen_ >= limit_)
            return;
        const char* text = nullptr;
        CORBA::Long number = 0;
        std::string marker;
        if (event >>= text) {
            if (raw_)
                std::fwrite(text, 1, std::strlen(text) + 1, stdout);
            else
                std::fprintf(stdout, "%s\n", escaped(text).c_str());
        } else {
            CORBA::TypeCode_var tc = event.type();
            if (event >>= number)
                marker = "[non-string event: long " + std::to_string(number) + "]";
            else
                marker = std::string("[non-string event: ") + kindName(tc->kind()) + "]";
            marker += raw_ ? '\0' : '\n';
            std::fwrite(marker.data(), 1, marker.size(), stdout);
        }
        if (std::fflush(stdout) != 0)
            outputGone_ = true;
        ++seen_;
        changed_.notify_all();
    }

    void disconnect_push_consumer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_ = true;
        changed_.notify_all();
    }

    // Waits until the limit is reached, the channel drops us, a stop signal
    // arrives, the deadline passes or channelThere() says no (asked every
    // kCheckEvery, without the lock). Returns the exit status.
    int wait(double seconds, const std::function<bool()>& channelThere) {
        const bool timed = seconds > 0;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(timed ? seconds : 0));
        Clock::time_point nextCheck = Clock::now() + kCheckEvery;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (limit_ > 0 && seen_ >= limit_)
                return 0;
            if (dropped_ || outputGone_)
                return 1;
            if (stopRequested)
                return 0;
            if (timed && Clock::now() >= deadline)
                return limit_ > 0 ? 2 : 0;
            if (Clock::now() >= nextCheck) {
                lock.unlock();
                const bool there = channelThere();
                lock.lock();
                if (!there)
                    return kChannelGone;
                nextCheck = Clock::now() + kCheckEvery;
                continue;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    bool dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    const bool raw_;
    const long limit_;
    long seen_ = 0;
    bool dropped_ = false;
    bool outputGone_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

const char kUsage[] =
    "usage: channel-tail REF [--count N] [--timeout S] [--raw]\n"
    "Writes each event of the channel REF on stdout as it arrives: one line\n"
    "each, or with --raw its bytes and a NUL. Ends after N events, after S\n"
    "seconds, on SIGINT/SIGTERM, or once the channel is gone: its proxy no\n"
    "longer exists, or its service refused connections for 15 s.\n"
    "Status: 0 done; 1 error, dropped by the channel or output closed;\n"
    "2 time ran out before N events; 3 the channel is gone (its service\n"
    "stopped or started anew).\n";

// Names what is wrong in one line, then the usage; status 1.
int usage(const char* prog, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n%s", prog, what.c_str(), kUsage);
    return 1;
}

bool hasEndPoint(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-ORBendPoint", 12) == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argv[0];
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    CORBA::ORB_var orb;
    try {
        const char* loopback[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
        orb = CORBA::ORB_init(argc, argv, "omniORB4", hasEndPoint(argc, argv) ? nullptr : loopback);
    } catch (const CORBA::Exception& ex) {
        OBPrintException(ex);
        return 1;
    }

    const char* ref = nullptr;
    long count = 0;
    double timeout = 0;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if ((arg == "--count" || arg == "--timeout") && i + 1 >= argc) {
            return orb->destroy(), usage(prog, "missing the value of " + arg);
        } else if (arg == "--count") {
            count = std::strtol(argv[++i], &end, 10);
            if (*end || count < 1)
                return orb->destroy(), usage(prog, "--count needs a whole number above 0: " + std::string(argv[i]));
        } else if (arg == "--timeout") {
            timeout = std::strtod(argv[++i], &end);
            if (*end || !(timeout > 0) || !std::isfinite(timeout))
                return orb->destroy(), usage(prog, "--timeout needs seconds above 0: " + std::string(argv[i]));
        } else if (!ref && argv[i][0] != '-') {
            ref = argv[i];
        } else {
            return orb->destroy(), usage(prog, "unexpected argument " + arg);
        }
    }
    if (!ref)
        return orb->destroy(), usage(prog, "missing REF, the channel's reference");

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int status = 1;
    TailConsumer* consumer = new TailConsumer(raw, count);
    PortableServer::ObjectId_var oid;
    bool active = false;
    PortableServer::POA_var poa;
    CosEventChannelAdmin::ProxyPushSupplier_var proxy;
    try {
        CORBA::Object_var obj = orb->string_to_object(ref);
        CosEventChannelAdmin::EventChannel_var channel =
            CosEventChannelAdmin::EventChannel::_narrow(obj);
        if (CORBA::is_nil(channel)) {
            std::fprintf(stderr, "%s: %s is not an event channel\n", prog, ref);
        } else {
            CORBA::Object_var rootObj = orb->resolve_initial_references("RootPOA");
            poa = PortableServer::POA::_narrow(rootObj);
            oid = poa->activate_object(consumer);
            active = true;
            PortableServer::POAManager_var manager = poa->the_POAManager();
            manager->activate();
            CosEventComm::PushConsumer_var self = consumer->_this();
            CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
            proxy = admin->obtain_push_supplier();
            proxy->connect_push_consumer(self);
            std::fprintf(stderr, "channel-tail: connected\n");
            std::fflush(stderr);
            omniORB::setClientCallTimeout(proxy, kCheckMs);
            GoneRule rule;
            const auto proxyThere = [&]() {
                const Check found = checkProxy(proxy);
                return !rule.gone(found, Clock::now());
            };
            status = consumer->wait(timeout, proxyThere);
            if (status == kChannelGone)
                std::fprintf(stderr, "%s: the channel %s is gone (its service stopped or started anew)\n",
                             prog, ref);
            if (status == 1)
                std::fprintf(stderr, "%s: %s\n", prog,
                             consumer->dropped() ? "the channel disconnected the consumer"
                                                 : "cannot write the output");
        }
    } catch (const CORBA::Exception& ex) {
        std::fprintf(stderr, "%s: ", prog);
        OBPrintException(ex);
        status = 1;
    }

    if (!CORBA::is_nil(proxy) && !consumer->dropped() && status != kChannelGone) {
        try {
            proxy->disconnect_push_supplier();
        } catch (const CORBA::Exception& ex) {
            std::fprintf(stderr, "%s: disconnect: ", prog);
            OBPrintException(ex);
        }
    }
    try {
        if (active)
            poa->deactivate_object(oid);
        orb->destroy();
    } catch (const CORBA::Exception&) {
    }
    consumer->_remove_ref();
    return status;
}
