#ifndef QF_AGENTSHELL_H
#define QF_AGENTSHELL_H

#include <omniORB4/CORBA.h>
#include <COS/CosEventChannelAdmin.hh>

#include "AgentProfile.h"

class PushAgent_Dynamic_impl;
class PushAgent_Static_impl;

// Start-up, channel wiring and hand-over to the profile's gather/push loop:
// the whole of an agent's main. Returns the exit status.
int agentMain(int argc, char** argv, const AgentProfile& profile);

// The initial reference ServiceName, owned by the caller, or nil after a
// line on the standard error stream. Other ORB exceptions pass through.
CORBA::Object_ptr myResolve(CORBA::ORB_ptr orb, const char* ServiceName);

// obj as an event channel, owned by the caller. Narrows again every timeout
// seconds while the channel's server cannot be reached; ends the process
// with status 1 when obj is no event channel.
CosEventChannelAdmin::EventChannel_ptr WaitForEventChannel(CORBA::Object_ptr obj, int timeout);

// Set by agentMain; live for the whole process.
extern const char* progname;
extern PushAgent_Dynamic_impl* DPsupplier;
extern PushAgent_Static_impl* SPsupplier;

#endif
