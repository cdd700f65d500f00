/*
 * Turns the property set into omniORB option pairs and starts the ORB with them. The list begins
 * with the two threading options. It then gains one InitRef for each usable ooc.service entry and
 * one endPointPublish for each ooc.boa.numeric entry, in entry order. It is then copied into a
 * table of C string pointers that point into the list's strings, so the list must stay unchanged
 * until ORB_init returns.
 */
#include "OBORB_init.h"

#include "OBProperties.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kServicePrefix[] = "ooc.service.";
const char kNumeric[] = "ooc.boa.numeric";

}  // namespace

CORBA::ORB_ptr OBORB_init(int& argc, char** argv, const OBProperties& props) {
    // Thread per client: every incoming connection gets a thread of its
    // own, and the requests of one connection run one after the other.
    std::vector<std::pair<std::string, std::string>> opts = {
        {"threadPerConnectionPolicy", "1"},
        {"maxServerThreadPerConnection", "1"},
    };
    const std::size_t prefixLen = std::strlen(kServicePrefix);
    for (const OBProperties::Entry& e : props.entries()) {
        // Matches keys that begin with the prefix: "ooc.service.X" gives name "X". A key of just
        // the prefix gives an empty name and is skipped.
        if (e.first.compare(0, prefixLen, kServicePrefix) == 0) {
            std::string name = e.first.substr(prefixLen);
            if (!name.empty() && !e.second.empty())
                opts.emplace_back("InitRef", name + "=" + e.second);
        } else if (e.first == kNumeric) {
            // Only the exact texts count, so "TRUE" or "1" reaches the error branch.
            if (e.second == "true") {
                opts.emplace_back("endPointPublish", "all(addr)");
            } else if (e.second == "false") {
                // "name" would need a reverse lookup and fails without one.
                opts.emplace_back("endPointPublish", "fqdn");
            } else {
                std::fprintf(stderr, "%s must be true or false, not \"%s\"\n", kNumeric,
                             e.second.c_str());
                throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
            }
        }
    }

    // One row more than options: the final null pair marks the end of the table for ORB_init.
    std::unique_ptr<const char* [][2]> table(new const char* [opts.size() + 1][2]);
    for (std::size_t i = 0; i < opts.size(); ++i) {
        table[i][0] = opts[i].first.c_str();
        table[i][1] = opts[i].second.c_str();
    }
    table[opts.size()][0] = nullptr;
    table[opts.size()][1] = nullptr;
    return CORBA::ORB_init(argc, argv, "omniORB4", table.get());
}
