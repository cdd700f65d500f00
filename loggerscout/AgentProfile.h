#ifndef QF_AGENTPROFILE_H
#define QF_AGENTPROFILE_H

class PushAgent_Dynamic_impl;

// What one agent program adds to the shared event-channel shell: its names,
// the few texts and switches where the programs part ways, and its
// gather/push loop.
struct AgentProfile {
  const char* agentType;  // station group's agent type, usage and version texts
  const char* version;
  bool usageShowsVersion;        // second usage line " Version <version>"
  bool setsNumericProperty;      // "ooc.boa.numeric" from USENUMERICIPS
  bool reportsProgress;          // start-up progress lines on the standard output
  bool logsIdentity;             // "... Id Message: %s" debug line on each identity push
  // A failed identity push of a polling loop's turn ends the program, after
  // the clean-up (which lets go of the ring), as a failed station push does.
  // Elsewhere, and always on the request path, it is printed and passed over.
  bool identityFailureEndsLoop;
  // The gather/push loop; returns only after a push that ends the program.
  int (*loop)(PushAgent_Dynamic_impl& supplier);
};

#endif
