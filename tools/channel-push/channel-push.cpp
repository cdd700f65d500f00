// channel-push REF TEXT | channel-push REF --long N
// Pushes one event into the event channel REF (a corbaloc or IOR text):
// TEXT as a CORBA string, or N as a CORBA long. omniORB's -ORB options
// may be given as well. Status 0 when the channel took the event, 1 else
// (a bad command line is named on one line before the usage).
// --help (or -h) prints the usage on stdout.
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
    "usage: channel-push REF TEXT\n"
    "       channel-push REF --long N\n"
    "Pushes TEXT as a CORBA string, or N as a CORBA long, into the channel REF.\n"
    "Status: 0 the channel took the event; 1 else.\n";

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

    // A reference never starts with '-': there it is an option, known or
    // not. TEXT may be anything.
    if (argc >= 2 && argv[1][0] == '-') {
        orb->destroy();
        if (std::strcmp(argv[1], "--long") == 0)
            return usage(prog, "missing REF, the channel's reference");
        return usage(prog, (std::string("unknown option: ") + argv[1]).c_str());
    }

    CORBA::Any event;
    if (argc == 3 && std::strcmp(argv[2], "--long") != 0) {
        event <<= argv[2];
    } else if (argc == 4 && std::strcmp(argv[2], "--long") == 0) {
        CORBA::Long v = 0;
        if (!parseLong(argv[3], v)) {
            std::fprintf(stderr, "%s: not a 32-bit integer: %s\n", prog, argv[3]);
            orb->destroy();
            return 1;
        }
        event <<= v;
    } else {
        orb->destroy();
        if (argc < 2)
            return usage(prog, "missing REF, the channel's reference");
        if (argc < 3)
            return usage(prog, "missing TEXT (or --long N), the event to push");
        if (argc == 3)
            return usage(prog, "missing N after --long");
        return usage(prog, "too many arguments");
    }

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
