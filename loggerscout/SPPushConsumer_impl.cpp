/*
 * Receives each event the request channel pushes. A string event is handed to the static
 * supplier's sendInfo, which logs it and answers with the identity on the dynamic channel. Any
 * other payload gets a protocol line on stderr and is dropped. Disconnecting deactivates the
 * object in the adapter given at construction.
 */
#include "SPPushConsumer_impl.h"

#include <iostream>

#include "PushAgent_Static_impl.h"

SPPushConsumer_impl::SPPushConsumer_impl(CORBA::ORB_ptr orb, PortableServer::POA_ptr boa,
                                         PushAgent_Static_impl* sp)
    : orb_(CORBA::ORB::_duplicate(orb)), boa_(PortableServer::POA::_duplicate(boa)), statp_(sp) {}

SPPushConsumer_impl::~SPPushConsumer_impl() = default;

void SPPushConsumer_impl::push(const CORBA::Any& event) {
  const char* text = nullptr;
  // The extracted text stays owned by the Any and is valid only during this call.
  if (!(event >>= text)) {
    std::cerr << "PROTOCOL ERROR: SP CONSUMER received a non string message!" << std::endl;
    return;
  }
  statp_->sendInfo(text);
}

void SPPushConsumer_impl::disconnect_push_consumer() {
  try {
    // A second disconnect finds no active servant and throws a user exception, which is passed
    // over below.
    PortableServer::ObjectId_var oid = boa_->servant_to_id(this);
    boa_->deactivate_object(oid);
  } catch (CORBA::UserException&) {
    // Already deactivated by an earlier disconnect.
  }
}
