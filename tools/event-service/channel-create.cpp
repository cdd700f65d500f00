// channel-create FACTORY NAME...
// Asks the event channel factory FACTORY (a corbaloc or IOR text of an
// omniEvents factory) for one new channel per NAME, each reachable as
// corbaloc::HOST:PORT/NAME on the factory's server. Status 0 when all were
// made, 1 otherwise. --help (or -h) prints the usage on stdout; a command
// line short of an argument names it before the usage on stderr.
#include "OBPrintException.h"

#include <COS/CosLifeCycle.hh>
#include <omniORB4/CORBA.h>

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: channel-create FACTORY NAME...\n"
    "Asks the event channel factory FACTORY (corbaloc or IOR of an omniEvents\n"
    "factory) for one new channel per NAME, reachable as\n"
    "corbaloc::HOST:PORT/NAME on the factory's server.\n"
    "Status: 0 every channel made; 1 otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argv[0];
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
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
    if (argc < 3) {
        std::fprintf(stderr, "%s: missing %s\n%s", prog, argc < 2 ? "FACTORY" : "NAME, a channel to make", kUsage);
        orb->destroy();
        return 1;
    }

    int status = 0;
    try {
        CORBA::Object_var obj = orb->string_to_object(argv[1]);
        CosLifeCycle::GenericFactory_var factory = CosLifeCycle::GenericFactory::_narrow(obj);
        if (CORBA::is_nil(factory)) {
            std::fprintf(stderr, "%s: %s is not a channel factory\n", prog, argv[1]);
            status = 1;
        }
        CosLifeCycle::Key key(1);
        key.length(1);
        key[0].id = "EventChannel";
        key[0].kind = "object interface";
        for (int i = 2; status == 0 && i < argc; ++i) {
            CosLifeCycle::Criteria criteria(1);
            criteria.length(1);
            criteria[0].name = "InsName";
            criteria[0].value <<= argv[i];
            CORBA::Object_var channel = factory->create_object(key, criteria);
            if (CORBA::is_nil(channel)) {
                std::fprintf(stderr, "%s: the factory made no channel %s\n", prog, argv[i]);
                status = 1;
            }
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
