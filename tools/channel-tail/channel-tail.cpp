// channel-tail REF [--count N] [--timeout S] [--raw]
// Connects a push consumer to the event channel REF (a corbaloc or IOR text)
// and writes every event on stdout as it arrives:
//   default  one line per event; a string event with \ shown as \\, line
//            ends as \n and \r, other control bytes as \xHH
//   --raw    the exact bytes of a string event, then a NUL byte
// An event that holds no string is written as "[non-string event: KIND]"
// ("[non-string event: long N]" for a CORBA long).
// Once connected, "channel-tail: connected" goes to stderr. Ends after N
// events, after S seconds, on SIGINT/SIGTERM or when the channel drops the
// consumer, and disconnects from the channel on the way out.
// Status: 0 done; 1 error, dropped by the channel or output closed; 2 time
// ran out before N events. Without -ORBendPoint the consumer listens on
// 127.0.0.1 only.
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
#include <mutex>
#include <string>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) { stopRequested = 1; }

std::string escaped(const char* s) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if ((*p < 0x20 && *p != '\t') || *p == 0x7f) {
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
    // arrives or the deadline passes. Returns the exit status.
    int wait(double seconds) {
        using Clock = std::chrono::steady_clock;
        const bool timed = seconds > 0;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(timed ? seconds : 0));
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

int usage(const char* prog) {
    std::fprintf(stderr, "usage: %s REF [--count N] [--timeout S] [--raw]\n", prog);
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
        if (std::strcmp(argv[i], "--raw") == 0) {
            raw = true;
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::strtol(argv[++i], &end, 10);
            if (*end || count < 1)
                return orb->destroy(), usage(prog);
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout = std::strtod(argv[++i], &end);
            if (*end || !(timeout > 0) || !std::isfinite(timeout))
                return orb->destroy(), usage(prog);
        } else if (!ref && argv[i][0] != '-') {
            ref = argv[i];
        } else {
            return orb->destroy(), usage(prog);
        }
    }
    if (!ref)
        return orb->destroy(), usage(prog);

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
            status = consumer->wait(timeout);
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

    if (!CORBA::is_nil(proxy) && !consumer->dropped()) {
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
