// accelscout: the event-channel shell over the K2 pass. Each turn waits on
// the ring until a K2 packet of type 1, 3 or 4 has been applied, then
// pushes the identity and that one station's message; no pauses.
#include "AgentShell.h"
#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

namespace {

int k2Loop(PushAgent_Dynamic_impl& supplier) {
  StationGroupEW* sg = supplier.getStationGroup();
  for (;;) {
    StationDynamic_skel* station = sg->gatherK2DP();
    supplier.pushAgentID();  // a failed identity push leaves the loop running
    if (supplier.pushStationMessage(station, true) == 1) return 1;
  }
}

const AgentProfile accelscout = {
    "accelscout", "0.03",
    /*usageShowsVersion=*/false,
    /*setsNumericProperty=*/true,
    /*reportsProgress=*/true,
    /*logsIdentity=*/false,
    /*identityFailureEndsLoop=*/false,
    k2Loop,
};

}  // namespace

int main(int argc, char** argv) { return agentMain(argc, argv, accelscout); }
