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
    // error() telling why: the tool's status and standard error, that it
    // did not finish within its bound, or that no service runs although it
    // said so.
    bool start();
    // Starts again a service that died, from the state it left.
    bool restart();
    // False also when the tool said it stopped the service but the service
    // still runs or its state is still there.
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

    // The tool's result checked against what it claims: "" when a service
    // of dir runs (up) or none runs and its state is gone (!up), else what
    // is wrong. Found by the processes' command lines, not the tool's files.
    static std::string check(const std::string& dir, bool up);
    // The process that runs omniEvents on dir's state, -1 when none runs.
    static pid_t serviceIn(const std::string& dir);
    static bool runsIn(const std::string& dir) { return serviceIn(dir) > 0; }

private:
    std::string ref(const char* name) const;

    std::string parent_;
    std::string dir_;
    std::string error_;
    std::string output_;
    ReservedPort port_;
};

#endif
