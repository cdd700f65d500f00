#ifndef QF_TESTS_EVENTSERVICE_H
#define QF_TESTS_EVENTSERVICE_H

#include <sys/types.h>

#include <string>

#include "ReservedPort.h"

// A private event service for a test: the event-service tool run in a temp
// dir of its own on a loopback port reserved for it, with this process as
// its owner.
// Stopped, and its dir removed, when destroyed.
class EventService {
public:
    EventService();  // reserves the port; starts nothing
    ~EventService();
    EventService(const EventService&) = delete;
    EventService& operator=(const EventService&) = delete;

    // Starts the service, also again after stop(). False on failure, with
    // error() telling why: the tool's status and standard error, or that it
    // did not finish within its bound.
    bool start();
    // Starts again a service that died, from the state it left.
    bool restart();
    bool stop();

    int port() const { return port_.port(); }
    // corbaloc references of the channels: DynChan, StatChan, ReqChan.
    std::string dynamicChannel() const { return ref("DynChan"); }
    std::string staticChannel() const { return ref("StatChan"); }
    std::string requestChannel() const { return ref("ReqChan"); }
    // The directory the tool keeps its state in (gone after stop).
    const std::string& dir() const { return dir_; }
    // The omniEvents process, -1 when not started.
    pid_t pid() const;
    const std::string& error() const { return error_; }
    // What the last successful start printed: one "KEYWORD REF" line per channel.
    const std::string& output() const { return output_; }

    // Path of a built tool: BUILD/bin/name.
    static std::string tool(const std::string& name);

private:
    std::string ref(const char* name) const;

    std::string parent_;
    std::string dir_;
    std::string error_;
    std::string output_;
    ReservedPort port_;
};

#endif
