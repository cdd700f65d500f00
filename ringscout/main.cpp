#include "AgentShell.h"
#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

namespace {

int readRing(PushAgent_Dynamic_impl& supplier) {
  return supplier.runPolling([](StationGroupEW* sg) { sg->gatherDP(); });
}

// The clean-up lets go of the ring, so a failed identity push ends the loop.
const AgentProfile ringscout = {
    "ringscout", "0.06",
    /*usageShowsVersion=*/false,
    /*setsNumericProperty=*/false,
    /*reportsProgress=*/false,
    /*logsIdentity=*/true,
    /*identityFailureEndsLoop=*/true,
    readRing,
};

}  // namespace

int main(int argc, char** argv) { return agentMain(argc, argv, ringscout); }
