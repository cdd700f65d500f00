#include <cstdio>

#include "AgentShell.h"
#include "PushAgent_Dynamic_impl.h"
#include "StationGroupEW.h"

namespace {

// Each gap found pushes the identity and the one station; the start of a new
// analysis day pushes the identity and every station that has had a gap.
int gapLoop(PushAgent_Dynamic_impl& supplier) {
  StationGroupEW* sg = supplier.getStationGroup();
  for (int lapping = 0;;) {
    StationDynamic_skel* sta = sg->gatherGapDP();
    supplier.pushAgentID();
    if (sta) {
      if (supplier.pushStationMessage(sta, false) == 1) return 1;
      continue;
    }
    ++lapping;
    char text[8192];
    std::snprintf(text, sizeof text,
                  "VOIDMARK DAY LAPPING: cycle %d, reset day counters, send out all Gap Messages",
                  lapping);
    sg->debugMsg(text, 1);
    sg->startStationIteration();
    while ((sta = sg->getNextStation())) {
      if (!sg->isStationGappy(sta)) continue;
      if (supplier.pushStationMessage(sta, false) == 1) return 1;
    }
  }
}

const AgentProfile voidscout = {
    "voidscout", "0.12a",
    /*usageShowsVersion=*/false,
    /*setsNumericProperty=*/true,
    /*reportsProgress=*/false,
    /*logsIdentity=*/false,
    /*identityFailureEndsLoop=*/false,
    gapLoop,
};

}  // namespace

int main(int argc, char** argv) { return agentMain(argc, argv, voidscout); }
