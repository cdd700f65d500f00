#include "PushAgent_Static_impl.h"

#include <cstdio>
#include <cstring>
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

namespace {

// Appends text to line (used characters so far) in a visible form: a request
// must not start lines of its own in the log or steer a terminal. Line ends
// show as \n and \r, other control characters but the tab as \xHH, and the
// backslash is doubled so that the form reads back unambiguously. What does
// not fit before the NUL is cut, never inside an escape.
void appendVisible(char* line, size_t used, size_t size, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    char piece[5] = {static_cast<char>(*p), '\0'};
    if (*p == '\\')
      std::strcpy(piece, "\\\\");
    else if (*p == '\n')
      std::strcpy(piece, "\\n");
    else if (*p == '\r')
      std::strcpy(piece, "\\r");
    else if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
      std::snprintf(piece, sizeof piece, "\\x%02x", *p);
    const size_t n = std::strlen(piece);
    if (used + n >= size) break;
    std::memcpy(line + used, piece, n);
    used += n;
  }
  line[used] = '\0';
}

}  // namespace

int PushAgent_Static_impl::sendInfo(const char* s) {
  // The prefix takes 47 characters: at most 976 of the request's (escaped)
  // characters follow it.
  char tmp_str[1024];
  const int prefix =
      std::snprintf(tmp_str, sizeof tmp_str, "PushAgent_Static_impl::sendInfo() got message: ");
  appendVisible(tmp_str, static_cast<size_t>(prefix), sizeof tmp_str, s);
  stationGrp->debugMsg(tmp_str, 1);
  DPsupplier->pushAgentID();
  return 0;
}
