#include "ReftekMap.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace {

// Finds the next column of a line: a run of characters other than white space.
bool nextColumn(const char*& p, const char** begin, std::size_t* len)
{
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return false;
    *begin = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    *len = static_cast<std::size_t>(p - *begin);
    return true;
}

// Reads "UNIT c2 c3 SITE c5 NET ..." as the pattern "%4hX %*s %*s %s %*s %s"
// does, with each text cut to its limit instead of running past it.
bool parseLine(const char* line, unsigned short* unit, std::string* site, std::string* network)
{
    int used = 0;
    if (std::sscanf(line, "%4hX%n", unit, &used) != 1)
        return false;
    const char* p = line + used;
    const char* begin = nullptr;
    std::size_t len = 0;
    for (int column = 2; column <= 6; ++column) {
        if (!nextColumn(p, &begin, &len))
            return false;
        if (column == 4)
            site->assign(begin, len < ReftekMap::SITE_MAX ? len : ReftekMap::SITE_MAX);
        else if (column == 6)
            network->assign(begin, len < ReftekMap::NETWORK_MAX ? len : ReftekMap::NETWORK_MAX);
    }
    return true;
}

}  // namespace

ReftekMap::ReftekMap() : loop_iterator(UnitNumber2SiteName.end()), initialized(false) {}

ReftekMap::ReftekMap(const char* path) : ReftekMap() { init(path); }

bool ReftekMap::init(const char* path)
{
    initialized = false;
    if (!path) {
        errno = EINVAL;
        return false;
    }
    std::FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    // A directory opens for reading but has no lines; it is no unit map.
    struct stat st;
    const int why = fstat(fileno(file), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (why != 0) {
        std::fclose(file);
        errno = why;
        return false;
    }
    // A longer line is read in pieces, each piece as a line of its own.
    char line[MaxLineLength + 2];
    while (std::fgets(line, static_cast<int>(MaxLineLength) + 1, file)) {
        if (line[0] == '#')
            continue;
        unsigned short unit = 0;
        std::string site, network;
        if (!parseLine(line, &unit, &site, &network))
            continue;
        if (UnitNumber2SiteName.count(unit))
            continue;
        UnitNumber2SiteName.emplace(unit, site);
        UnitNumber2NetworkCode.emplace(unit, network);
    }
    std::fclose(file);
    initialized = true;
    return true;
}

bool ReftekMap::isInitialized() const { return initialized; }

const char* ReftekMap::getSiteName(unsigned short unit) const
{
    if (!initialized)
        return nullptr;
    auto it = UnitNumber2SiteName.find(unit);
    return it == UnitNumber2SiteName.end() ? nullptr : it->second.c_str();
}

const char* ReftekMap::getNetworkCode(unsigned short unit) const
{
    if (!initialized)
        return nullptr;
    auto it = UnitNumber2NetworkCode.find(unit);
    return it == UnitNumber2NetworkCode.end() ? nullptr : it->second.c_str();
}

void ReftekMap::startLoop() { loop_iterator = UnitNumber2SiteName.begin(); }

unsigned short ReftekMap::getNextUnit()
{
    if (loop_iterator == UnitNumber2SiteName.end())
        return 0;
    return (loop_iterator++)->first;
}
