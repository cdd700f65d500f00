#ifndef QF_REFTEKMAP_H
#define QF_REFTEKMAP_H

#include <cstddef>
#include <map>
#include <string>

// The unit map: for each Reftek unit number, the site name and network code
// of the station it serves, read from a text file with one unit per line:
//   UNIT col2 col3 SITE col5 NET [col7 [col8]]
// "#" in the first column starts a comment. A site name is cut to 7
// characters and a network code to 2. The first line of a unit holds.
class ReftekMap {
public:
    static constexpr std::size_t SITE_MAX = 7;
    static constexpr std::size_t NETWORK_MAX = 2;
    static constexpr std::size_t MaxLineLength = 1022;

    ReftekMap();
    // init(path); its result is not kept beyond isInitialized().
    explicit ReftekMap(const char* path);

    // Reads the file into the map; false when it cannot be opened or is a
    // directory, with errno telling why (the map is then left as it was).
    bool init(const char* path);
    bool isInitialized() const;

    // Owned by the map; NULL before a successful init or for an unknown unit.
    const char* getSiteName(unsigned short unit) const;
    const char* getNetworkCode(unsigned short unit) const;

    // Iteration in ascending unit order: startLoop, then getNextUnit until it
    // returns 0 (the end, and every call after it). A unit 0 ends it at once.
    void startLoop();
    unsigned short getNextUnit();

private:
    std::map<unsigned short, std::string> UnitNumber2SiteName;
    std::map<unsigned short, std::string> UnitNumber2NetworkCode;
    std::map<unsigned short, std::string>::const_iterator loop_iterator;
    bool initialized;
};

#endif
