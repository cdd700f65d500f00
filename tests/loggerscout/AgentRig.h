#ifndef QF_TEST_AGENTRIG_H
#define QF_TEST_AGENTRIG_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ReservedPort.h"
#include "ew_transport.h"

// Everything one loggerscout run needs, private to one test: a temporary
// folder, Earthworm name tables with a ring of its own, an event service on
// a port reserved for the rig's life, an RTPD simulator, the agent and a tail on the dynamic
// channel. The destructor stops every process and removes ring and folder.
class AgentRig {
public:
  struct RingMessage {
    int type;
    int module;
    std::string text;
  };

  AgentRig();
  ~AgentRig();
  AgentRig(const AgentRig&) = delete;
  AgentRig& operator=(const AgentRig&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string program(const std::string& name);
  // Environment of the programs: the Earthworm name tables and log folder,
  // and an ORB that serves on 127.0.0.1 only.
  std::vector<std::string> env() const;

  // Event service on eventPort(): start, kill -9, and start again on the
  // state the first start left (channels as before).
  int eventPort() const { return eventPort_.port(); }
  std::string channel(const std::string& keyword) const;  // e.g. "DynamicEventChannel"
  std::string factory() const;  // the service's channel factory: no channel
  void startEventService();
  void killEventService();
  void restartEventService();

  // RTPD simulator answering for these units; writes the unit map of the
  // same units (network QF).
  struct Unit {
    std::string number;    // hexadecimal
    std::string site;
    std::string settings;  // the simulator's key=value settings, e.g. "answers=none"
  };
  void startSimulator(const std::vector<Unit>& units);
  int simulatorPort() const { return simPort_; }

  // A configuration with the required keywords, this rig's ring, channels,
  // simulator and unit map, then `extra` lines; `channels` false leaves the
  // three channel keywords out.
  std::string writeConfig(const std::string& extra = "", bool channels = true);

  ChildProcess agent;
  void startAgent(const std::vector<std::string>& args);  // after the program name
  std::string agentOut() const { return read(path("agent.out")); }
  std::string agentErr() const { return read(path("agent.err")); }

  ChildProcess tail;
  // channel-tail on the dynamic channel; returns once it is connected.
  void startTail(int count, int timeoutSeconds);
  std::vector<std::string> tailLines() const;
  // True once the tail has printed n events, waiting at most limit.
  bool tailHas(size_t n, std::chrono::milliseconds limit) const;

  // Pushes TEXT (or, with asLong, a CORBA long) into the request channel.
  int pushRequest(const std::string& text, bool asLong = false);

  // Every message put into the ring so far, oldest first.
  const std::vector<RingMessage>& ringMessages();
  int ringType(const char* name) const;
  // The texts of the ring's error messages seen so far, one after another.
  std::string ringErrors();
  // Every Earthworm log file the agent wrote, one after another.
  std::string earthwormLog() const;

  static std::string read(const std::string& file);
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
  std::string dir_;
  long ringKey_;
  SHM_INFO ring_{};
  bool ringMade_ = false;
  ReservedPort eventPort_;
  int simPort_ = 0;
  bool eventServiceStarted_ = false;
  ChildProcess sim_;
  std::vector<RingMessage> ringSeen_;
};

#endif
