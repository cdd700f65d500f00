#ifndef QF_AGENTTEXT_H
#define QF_AGENTTEXT_H

#include <cstdlib>
#include <memory>

// A text built by the agent library (malloc'd), freed when it goes.
struct AgentTextFree {
  void operator()(char* p) const { std::free(p); }
};
using AgentText = std::unique_ptr<char, AgentTextFree>;

#endif
