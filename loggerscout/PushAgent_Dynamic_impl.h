#ifndef QF_PUSHAGENT_DYNAMIC_IMPL_H
#define QF_PUSHAGENT_DYNAMIC_IMPL_H

#include <mutex>

#include <omniORB4/CORBA.h>
#include <COS/CosEventComm.hh>

#include "AgentProfile.h"

class StationGroupEW;
class StationDynamic_skel;

// The one supplier of the dynamic channel: pushes the identity message and
// every station's message. Connected to its proxy without a supplier
// reference, so no channel calls back into it.
class PushAgent_Dynamic_impl : public POA_CosEventComm::PushSupplier {
public:
  // Refuses a nil proxy with CORBA::BAD_PARAM.
  PushAgent_Dynamic_impl(CosEventComm::PushConsumer_ptr consumer, StationGroupEW* sg,
                         const AgentProfile& profile);
  ~PushAgent_Dynamic_impl() override;

  void disconnect_push_supplier() override;

  // 0 when pushed, 1 after a CORBA system exception (printed). The caller
  // goes on, so there is no clean-up and no exit report.
  int pushAgentID();
  // The program's gather/push loop (its profile's).
  int run();

  // Building blocks of the loop forms.
  // The polling form: identity, pass, every station, sleep; endless.
  int runPolling(void (*pass)(StationGroupEW* sg));
  // One station's message: 0 pushed, -1 none obtained, 1 failed push (the
  // program ends: clean-up run, exception printed).
  int pushStationMessage(StationDynamic_skel* sta, bool logMessage);
  StationGroupEW* getStationGroup() { return stationGrp; }

private:
  void pushText(const char* text);
  // The identity push; before a failure that ends the program is printed,
  // the clean-up runs.
  int pushIdentity(bool failureEndsProgram);
  void failed(const CORBA::SystemException& e, bool endsProgram);
  void debugf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  CosEventComm::PushConsumer_var consumer_;
  StationGroupEW* stationGrp;
  const AgentProfile& profile_;
  std::mutex pushLock_;  // one push, and one identity rendering, at a time
};

#endif
