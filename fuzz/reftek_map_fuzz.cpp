// The unit map reader over arbitrary file contents.

#include "ReftekMap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One memory-backed file serves the whole process; each input truncates and rewrites it, and
    // init opens it through its /proc/self/fd path.
    static int fd = memfd_create("unitmap", 0);
    static char path[64];
    if (fd < 0)
        std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    ReftekMap map;
    // init must succeed whatever the contents are.
    if (!map.init(path))
        std::abort();
    map.startLoop();
    // getNextUnit returns 0 at the end, and every listed unit must have a site and network no
    // longer than the limits.
    for (unsigned short unit; (unit = map.getNextUnit()) != 0;) {
        const char* site = map.getSiteName(unit);
        const char* network = map.getNetworkCode(unit);
        if (!site || !network || std::strlen(site) > ReftekMap::SITE_MAX ||
            std::strlen(network) > ReftekMap::NETWORK_MAX)
            std::abort();
    }
    return 0;
}
