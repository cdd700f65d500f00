#include "AgentShell.h"
#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

namespace {

int readRing(PushAgent_Dynamic_impl& supplier) {
  return supplier.runPolling([](StationGroupEW* sg) { sg->gatherDP(); });
}

// A failed identity push of a turn ends the program as a station push does.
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
