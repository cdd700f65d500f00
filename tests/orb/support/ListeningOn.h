#ifndef QF_TESTS_LISTENINGON_H
#define QF_TESTS_LISTENINGON_H

#include <sys/types.h>

#include <set>
#include <string>

// The TCP addresses that process pid listens on, as "ADDR:PORT" ("[ADDR]:PORT"
// for IPv6), read from its socket descriptors and /proc/net/tcp and tcp6.
std::set<std::string> listeningOn(pid_t pid);

#endif
