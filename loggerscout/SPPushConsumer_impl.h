#ifndef QF_SPPUSHCONSUMER_IMPL_H
#define QF_SPPUSHCONSUMER_IMPL_H

#include <omniORB4/CORBA.h>
#include <COS/CosEventComm.hh>

class PushAgent_Static_impl;

// The consumer of the request channel: every string event is one request,
// handed to the static supplier whatever its text.
class SPPushConsumer_impl : public POA_CosEventComm::PushConsumer {
public:
  // boa: the adapter the consumer is activated in.
  SPPushConsumer_impl(CORBA::ORB_ptr orb, PortableServer::POA_ptr boa, PushAgent_Static_impl* sp);
  ~SPPushConsumer_impl() override;

  void push(const CORBA::Any& event) override;
  // Deactivates this object: no further request reaches it.
  void disconnect_push_consumer() override;

private:
  CORBA::ORB_var orb_;
  PortableServer::POA_var boa_;
  PushAgent_Static_impl* statp_;
};

#endif
