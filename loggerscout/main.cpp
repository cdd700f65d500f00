/*
 * Runs the loggerscout agent: version 0.08 shown in its usage text, the numeric-IP property taken
 * from its configuration, and identity pushes logged. Its polling loop calls gatherRefDP on each
 * pass.
 */
#include "AgentShell.h"
#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

namespace {

int pollReftek(PushAgent_Dynamic_impl& supplier) {
  return supplier.runPolling([](StationGroupEW* sg) { sg->gatherRefDP(); });
}

const AgentProfile loggerscout = {
    "loggerscout", "0.08",
    /*usageShowsVersion=*/true,
    /*setsNumericProperty=*/true,
    /*reportsProgress=*/false,
    /*logsIdentity=*/true,
    /*identityFailureEndsLoop=*/false,
    pollReftek,
};

}  // namespace

int main(int argc, char** argv) { return agentMain(argc, argv, loggerscout); }
