#ifndef QF_TESTS_RESERVEDPORT_H
#define QF_TESTS_RESERVEDPORT_H

// A port on 127.0.0.1 held for one test for as long as this object lives.
// The socket is bound with SO_REUSEADDR and never listens: the kernel then
// gives the port to no other bind(0) or outgoing connection, a connection to
// it is refused while no server of ours runs, and a server that sets
// SO_REUSEADDR (omniORB does) can still listen on it, also again after a
// restart. So no test depends on a port staying free after it was probed.
class ReservedPort {
public:
    ReservedPort();  // port() is -1 when no port could be had
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

#endif
