#ifndef QF_PUSHAGENT_STATIC_IMPL_H
#define QF_PUSHAGENT_STATIC_IMPL_H

#include <omniORB4/CORBA.h>
#include <COS/CosEventComm.hh>

class StationGroupEW;
class PushAgent_Dynamic_impl;

// The supplier of the static channel. It never pushes there: a request handed
// to it is logged and answered with the identity on the dynamic channel.
class PushAgent_Static_impl : public POA_CosEventComm::PushSupplier {
public:
  // Refuses a nil proxy with CORBA::BAD_PARAM.
  PushAgent_Static_impl(CosEventComm::PushConsumer_ptr consumer, StationGroupEW* sg,
                        PushAgent_Dynamic_impl* dp);
  ~PushAgent_Static_impl() override;

  void disconnect_push_supplier() override;

  // Always 0.
  int sendInfo(const char* s);

private:
  CosEventComm::PushConsumer_var consumer_;
  StationGroupEW* stationGrp;
  PushAgent_Dynamic_impl* DPsupplier;
};

#endif
