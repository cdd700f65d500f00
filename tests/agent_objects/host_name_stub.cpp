#include "host_name_stub.h"

#include <cstddef>
#include <cstring>

namespace {
HostNameAnswer answer = HostNameAnswer::Named;
}

void setHostNameAnswer(HostNameAnswer a) { answer = a; }

// Takes the place of the C library's gethostname for this test binary.
extern "C" int gethostname(char* name, std::size_t len)
{
    switch (answer) {
    case HostNameAnswer::Fails:
        return -1;
    case HostNameAnswer::Empty:
        name[0] = '\0';
        return 0;
    case HostNameAnswer::FillsWholeBuffer:
        std::memset(name, 'h', len); // a truncated name need not be terminated
        return 0;
    case HostNameAnswer::Named:
        break;
    }
    std::strncpy(name, "agenthost", len);
    return 0;
}
