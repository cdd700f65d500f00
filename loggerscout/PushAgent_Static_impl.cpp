#include "PushAgent_Static_impl.h"

#include <cstdio>
#include <iostream>

#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

PushAgent_Static_impl::PushAgent_Static_impl(CosEventComm::PushConsumer_ptr consumer,
                                             StationGroupEW* sg, PushAgent_Dynamic_impl* dp)
    : consumer_(CosEventComm::PushConsumer::_duplicate(consumer)), stationGrp(sg),
      DPsupplier(dp) {
  if (CORBA::is_nil(consumer)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
}

PushAgent_Static_impl::~PushAgent_Static_impl() {
  std::cerr << "~PushSupplier_Static_impl() called, disconnecting from consumer " << std::endl;
  if (CORBA::is_nil(consumer_)) return;
  try {
    consumer_->disconnect_push_consumer();
  } catch (CORBA::Exception&) {
    // The channel may be gone already; nothing more to undo.
  }
}

void PushAgent_Static_impl::disconnect_push_supplier() {
  std::cerr << "disconnect_push_supplier() called" << std::endl;
  consumer_ = CosEventComm::PushConsumer::_nil();
}

int PushAgent_Static_impl::sendInfo(const char* s) {
  char tmp_str[1024];  // keeps the first 976 characters of a request
  std::snprintf(tmp_str, sizeof tmp_str, "PushAgent_Static_impl::sendInfo() got message: %s", s);
  stationGrp->debugMsg(tmp_str, 1);
  DPsupplier->pushAgentID();
  return 0;
}
