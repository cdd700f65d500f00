#include "PushAgent_Dynamic_impl.h"

#include <cstdarg>
#include <cstdio>

#include "AgentText.h"
#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "ew_time.h"
#include "printSystemException.h"

namespace {

// A restarted event service leaves our connection to its predecessor behind,
// and the first push over it fails. Every push of the agent goes through the
// proxy, so its handler tries each failed push once more, on a fresh
// connection; a status message that arrives twice does no harm. A service
// that is down fails the second try as well, and the push fails as before.
CORBA::Boolean retryOnce(void*, CORBA::ULong retries, const CORBA::COMM_FAILURE&) {
  return retries == 0;
}

}  // namespace

PushAgent_Dynamic_impl::PushAgent_Dynamic_impl(CosEventComm::PushConsumer_ptr consumer,
                                               StationGroupEW* sg, const AgentProfile& profile)
    : consumer_(CosEventComm::PushConsumer::_duplicate(consumer)), stationGrp(sg),
      profile_(profile) {
  if (CORBA::is_nil(consumer)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  omniORB::installCommFailureExceptionHandler(consumer_, nullptr, retryOnce);
}

PushAgent_Dynamic_impl::~PushAgent_Dynamic_impl() {
  if (CORBA::is_nil(consumer_)) return;
  try {
    consumer_->disconnect_push_consumer();
  } catch (CORBA::Exception&) {
    // The channel may be gone already; nothing more to undo.
  }
}

void PushAgent_Dynamic_impl::disconnect_push_supplier() {
  std::lock_guard<std::mutex> hold(pushLock_);
  consumer_ = CosEventComm::PushConsumer::_nil();
}

void PushAgent_Dynamic_impl::debugf(int level, const char* format, ...) {
  char text[8192];  // longer texts are cut to fit
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  stationGrp->debugMsg(text, level);
}

void PushAgent_Dynamic_impl::pushText(const char* text) {
  CORBA::Any event;
  event <<= text;
  consumer_->push(event);
}

// Only the main thread ends the program, so only it runs the clean-up.
void PushAgent_Dynamic_impl::failed(const CORBA::SystemException& e, bool endsProgram) {
  if (endsProgram) stationGrp->cleanup();
  printSystemException(e);
}

int PushAgent_Dynamic_impl::pushAgentID() { return pushIdentity(false); }

int PushAgent_Dynamic_impl::pushIdentity(bool failureEndsProgram) {
  try {
    std::lock_guard<std::mutex> hold(pushLock_);
    AgentText m(stationGrp->getAgentIDmessage());
    if (!m) return 0;
    if (profile_.logsIdentity) debugf(1, "PushAgent_Dynamic_impl::run() Id Message: %s", m.get());
    pushText(m.get());
  } catch (CORBA::SystemException& e) {
    failed(e, failureEndsProgram);
    return 1;
  }
  return 0;
}

int PushAgent_Dynamic_impl::pushStationMessage(StationDynamic_skel* sta, bool logMessage) {
  AgentText m(stationGrp->getMessageDP(sta));
  if (!m) {
    debugf(1, "No DP message for station %s obtained", sta->getStationName());
    return -1;
  }
  if (logMessage) debugf(1, "DP message='%s'", m.get());
  try {
    std::lock_guard<std::mutex> hold(pushLock_);
    pushText(m.get());
  } catch (CORBA::SystemException& e) {
    failed(e, true);
    return 1;
  }
  return 0;
}

int PushAgent_Dynamic_impl::run() { return profile_.loop(*this); }

int PushAgent_Dynamic_impl::runPolling(void (*pass)(StationGroupEW* sg)) {
  const int pauseMs = stationGrp->getTimeout(1) / 1000;  // truncates toward zero
  const int pollInterval = stationGrp->getTimeout(3);
  const bool identityEnds = profile_.identityFailureEndsLoop;
  for (int cycle = 0;;) {
    debugf(1, "PushAgent_Dynamic_impl::run() Cycle %d", cycle);
    if (pushIdentity(identityEnds) != 0 && identityEnds) return 1;
    ++cycle;
    pass(stationGrp);
    stationGrp->startStationIteration();
    while (StationDynamic_skel* sta = stationGrp->getNextStation()) {
      const int pushed = pushStationMessage(sta, true);
      if (pushed == 1) return 1;
      if (pushed == 0 && pauseMs > 0) sleep_ew(pauseMs);
    }
    debugf(1, "Sleeping in between gatherDP() for %d secs", pollInterval);
    stationGrp->sleepBetweenPoll();
  }
}
