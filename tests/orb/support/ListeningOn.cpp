/*
 * Finds the listening sockets in two passes: the socket inodes that pid's descriptors link to, as
 * "socket:[N]", then the rows of /proc/net/tcp and tcp6 in state LISTEN whose inode is among them.
 * A pid whose descriptors cannot be read gives an empty set.
 */
#include "ListeningOn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

std::set<std::string> listeningOn(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A link that cannot be read gives an empty target, which is skipped.
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // "socket:[12345]" gives "12345": from index 8, without the closing ']'.
        if (target.compare(0, 8, "socket:[") == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> found;
    for (const int family : {AF_INET, AF_INET6}) {
        std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::string line;
        std::getline(table, line);  // column titles
        while (std::getline(table, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state != "0A" || !inodes.count(inode))  // 0A: LISTEN
                continue;
            // The address is the kernel's 32-bit words, each printed in host order.
            const std::string hex = local.substr(0, local.find(':'));
            unsigned char addr[16] = {};
            // IPv4 has one word of 8 hex digits, IPv6 four. Each is parsed as a number and copied
            // in host memory order, which gives the address bytes in network order: on
            // little-endian, "0100007F" is 0x0100007F, stored as 7F 00 00 01, that is 127.0.0.1.
            for (size_t w = 0; w * 8 < hex.size() && w < 4; ++w) {
                const uint32_t word = uint32_t(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
                std::memcpy(addr + 4 * w, &word, 4);
            }
            // An IPv4 address served by a dual-stack socket shows in its IPv4 form.
            const bool mapped = family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(addr);
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(mapped ? AF_INET : family, mapped ? addr + 12 : addr, text, sizeof text);
            // The port is hex after the colon: "1F90" gives 8080.
            const unsigned long port = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
            const std::string host = family == AF_INET || mapped ? text : "[" + std::string(text) + "]";
            found.insert(host + ":" + std::to_string(port));
        }
    }
    return found;
}
