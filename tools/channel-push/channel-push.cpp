// channel-push REF [--] TEXT | channel-push REF --long N
// Pushes one event into the event channel REF (a corbaloc or IOR text):
// TEXT as a CORBA string, or N as a CORBA long. Options come before TEXT;
// a TEXT that begins with '-' follows "--". omniORB's -ORB options may be
// given as well. Status 0 when the channel took the event, 1 else (a bad
// command line, an unknown option among them, is named on one line before
// the usage). --help (or -h) prints the usage on stdout.
#include "OBPrintException.h"

#include <COS/CosEventChannelAdmin.hh>
#include <omniORB4/CORBA.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: channel-push REF [--] TEXT\n"
    "       channel-push REF --long N\n"
    "Pushes TEXT as a CORBA string, or N as a CORBA long, into the channel REF.\n"
    "Options come before TEXT; a TEXT that begins with - follows --.\n"
    "Status: 0 the channel took the event; 1 else (an unknown option too).\n";

// Names what is wrong in one line, then the usage; status 1.
int usage(const char* prog, const char* what) {
    std::fprintf(stderr, "%s: %s\n%s", prog, what, kUsage);
    return 1;
}

bool parseLong(const char* s, CORBA::Long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<CORBA::Long>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argv[0];
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    CORBA::ORB_var orb;
    try {
        orb = CORBA::ORB_init(argc, argv, "omniORB4");
    } catch (const CORBA::Exception& ex) {
        OBPrintException(ex);
        return 1;
    }

    const auto bad = [&](const std::string& what) {
        orb->destroy();
        return usage(prog, what.c_str());
    };
    // A reference never starts with '-': there it is an option, known or
    // not.
    if (argc < 2 || std::strcmp(argv[1], "--long") == 0)
        return bad("missing REF, the channel's reference");
    if (argv[1][0] == '-')
        return bad(std::string("unknown option: ") + argv[1]);

    // After REF: --long N, or TEXT. A word that begins with '-' is an
    // option, so a mistyped one is named rather than pushed as the event.
    CORBA::Any event;
    int next = 2;
    if (next < argc && std::strcmp(argv[next], "--long") == 0) {
        if (next + 1 >= argc)
            return bad("missing N after --long");
        CORBA::Long v = 0;
        if (!parseLong(argv[next + 1], v)) {
            std::fprintf(stderr, "%s: not a 32-bit integer: %s\n", prog, argv[next + 1]);
            orb->destroy();
            return 1;
        }
        event <<= v;
        next += 2;
    } else {
        if (next < argc && std::strcmp(argv[next], "--") == 0)
            ++next;
        else if (next < argc && argv[next][0] == '-')
            return bad(std::string("unknown option: ") + argv[next]);
        if (next >= argc)
            return bad("missing TEXT (or --long N), the event to push");
        event <<= argv[next++];
    }
    if (next < argc)
        return bad("too many arguments");

    int status = 0;
    try {
        CORBA::Object_var obj = orb->string_to_object(argv[1]);
        CosEventChannelAdmin::EventChannel_var channel =
            CosEventChannelAdmin::EventChannel::_narrow(obj);
        if (CORBA::is_nil(channel)) {
            std::fprintf(stderr, "%s: %s is not an event channel\n", prog, argv[1]);
            status = 1;
        } else {
            CosEventChannelAdmin::SupplierAdmin_var admin = channel->for_suppliers();
            CosEventChannelAdmin::ProxyPushConsumer_var proxy = admin->obtain_push_consumer();
            proxy->connect_push_supplier(CosEventComm::PushSupplier::_nil());
            proxy->push(event);
            proxy->disconnect_push_consumer();
        }
    } catch (const CORBA::Exception& ex) {
        std::fprintf(stderr, "%s: ", prog);
        OBPrintException(ex);
        status = 1;
    }
    try {
        orb->destroy();
    } catch (const CORBA::Exception&) {
    }
    return status;
}
