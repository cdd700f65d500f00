// silent-listener ADDR PORT [--raw-bind | --close-for SECONDS]
// Listens on the IPv4 address ADDR, port PORT, and never answers: a stand-in
// for a service that is up but stuck, until a signal ends it. With
// --raw-bind the socket is bound by the system call itself, past a bind()
// that a preloaded library replaces. With --close-for, connections made in
// the first SECONDS are closed at once, so calls fail fast before they
// start to hang. Status 1 with a line on stderr when it cannot listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    const bool raw = argc == 4 && std::strcmp(argv[3], "--raw-bind") == 0;
    const bool closing = argc == 5 && std::strcmp(argv[3], "--close-for") == 0;
    if (argc != 3 && !raw && !closing) {
        std::fprintf(stderr, "usage: silent-listener ADDR PORT [--raw-bind | --close-for SECONDS]\n");
        return 1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) {
        std::fprintf(stderr, "silent-listener: bad address %s\n", argv[1]);
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Beside the port the test holds, as omniORB does.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bound = raw ? static_cast<int>(syscall(SYS_bind, fd, &a, sizeof a))
                          : bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (fd < 0 || bound != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "silent-listener: cannot listen on %s:%s: %s\n", argv[1], argv[2],
                     std::strerror(errno));
        return 1;
    }
    if (closing) {
        const time_t until = time(nullptr) + std::atoi(argv[4]);
        while (time(nullptr) < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1)
                close(accept(fd, nullptr, nullptr));
        }
    }
    // Connections wait in the backlog, unanswered.
    for (;;)
        pause();
}
