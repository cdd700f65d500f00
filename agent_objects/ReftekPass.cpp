// Reftek polling pass: every mapped unit asked for its status through the RTPD server.

#include "StationGroupEW.h"

#include "Earthworm.h"
#include "ParameterHash.h"
#include "Reftek.h"
#include "ReftekMap.h"
#include "StationDynamic_skel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A new malloc'd text of one character: the dynamic set frees it.
char *oneChar(char c) {
  // Two bytes hold the character and its NUL; a NUL character gives an empty text.
  char *t = static_cast<char *>(std::malloc(2));
  t[0] = c;
  t[1] = '\0';
  return t;
}

}  // namespace

// Finds or makes the record for a unit under the key NET "-" SITE, taken from the unit map. An
// unmapped unit has two empty names, so its key is "-", and every unmapped unit shares that key.
StationDynamic_skel *StationGroupEW::reftekStation(unsigned short unit) {
  const char *net = RefMap->getNetworkCode(unit);
  const char *site = RefMap->getSiteName(unit);
  if (!net) net = "";
  if (!site) site = "";
  std::string key = std::string(net) + "-" + site;
  StationDynamic_skel *sta = Stations.find(key.c_str());
  if (sta) return sta;

  // A new record declares its parameter types once; later passes only set values. The names are
  // copied into the group's own texts, which live as long as the group.
  sta = new StationDynamic_skel();
  Stations.insert(key.c_str(), sta);
  sta->setStationName(copyText(site));
  sta->setNetworkCode(copyText(net));
  ParameterHash &dyn = sta->Dynamic;
  dyn.setParameterTypeString("Reftek Time of Poll");
  dyn.setParameterTypeString("Reftek Unit Number");
  dyn.setParameterTypeInt("Reftek Unavailable");
  dyn.setParameterTypeInt("Reftek, Secs Since Last Available");
  // This entry lives in DynamicData rather than Dynamic, so it is not part of the DP message,
  // which getMessage builds from Dynamic alone.
  sta->DynamicData.setParameterTypeInt("Epoch Time Last Available");
  dyn.setParameterInt("Reftek, Secs Since Last Available", 0);
  // -1 marks a unit that has never answered; the unavailable branch then leaves Secs Since Last
  // Available at 0.
  sta->DynamicData.setParameterInt("Epoch Time Last Available", -1);
  char number[8];
  // %4hX pads to four characters with spaces, so unit 0x2A gives "  2A".
  std::snprintf(number, sizeof number, "%4hX", unit);
  dyn.setParameter("Reftek Unit Number", strdup(number));
  // -1 is the value the constructor gives UsageLevel, and it stays unless a setting changes it; in
  // that case no UsageLevel entry is made.
  if (UsageLevel != -1) {
    dyn.setParameterTypeInt("UsageLevel");
    dyn.setParameterInt("UsageLevel", UsageLevel);
  }
  return sta;
}

// Runs one polling pass. It sends a heartbeat, then walks the units in the map's ascending order.
// Each unit gets a US request, which decides whether the unit counts as available, and then XC,
// AQ, VS and DK requests, each passed 5 as its wait.
void StationGroupEW::gatherRefDP() {
  EW->sendHeartBeat();
  time_t lastBeat = std::time(nullptr);
  if (!Ref || !RefMap) return;  // only loggerscout's reader sets them up

  // A failed open leaves the client disconnected: every request below then
  // returns none at once and every unit shows unavailable.
  Ref->getConnection();

  // A reply shorter than the fields its class reads would be read from the
  // NULs behind it, as measurements of 0: it counts as no reply.
  auto whole = [this](auto *reply) {
    using Reply = std::remove_pointer_t<decltype(reply)>;
    // The reply length is read from the client inside the lambda, after the request in its
    // argument has run, so the length belongs to that reply.
    const unsigned length = Ref->getReplyLength();
    // A null reply passes through as it is. A reply below its class's MIN_LENGTH is dropped; for
    // example, a 60-byte DK reply is under 70.
    if (!reply || length >= Reply::MIN_LENGTH) return reply;
    const unsigned short sub = reply->getSubType();
    char line[128];
    // The subtype's two bytes are printed as two characters, high byte first.
    std::snprintf(line, sizeof line, "Reftek unit %4hX: %c%c reply of %u bytes is too short, ignored",
                  reply->getUnit(), static_cast<char>(sub >> 8), static_cast<char>(sub & 0xff), length);
    debugMsg(line, 1);
    // The short reply is deleted here, so the caller sees only nullptr and has nothing to free.
    delete reply;
    return static_cast<Reply *>(nullptr);
  };

  RefMap->startLoop();
  // getNextUnit returns 0 at the end of the map. Because the map is in ascending order, a mapped
  // unit 0 would come first and end the pass before any unit is polled.
  for (unsigned short unit = RefMap->getNextUnit(); unit != 0; unit = RefMap->getNextUnit()) {
    time_t now = std::time(nullptr);
    // Silent units cost at least 5 seconds each: keep the ring's heartbeat.
    if (now - lastBeat > DPPollTimeout) {
      EW->sendHeartBeat();
      lastBeat = std::time(nullptr);
    }
    StationDynamic_skel *sta = reftekStation(unit);
    ParameterHash &dyn = sta->Dynamic;
    // The poll time is set for every unit, whether or not it answers.
    dyn.setParameter("Reftek Time of Poll", localTimeText(now));

    ReftekPacketUS *us = whole(Ref->getReftekUSPacket(unit, 5));
    // A missing or short US reply marks the unit unavailable and skips its other four requests;
    // the fields from earlier passes keep their last values.
    if (!us) {
      dyn.setParameterInt("Reftek Unavailable", 1);
      int last = sta->DynamicData.getParameterInt("Epoch Time Last Available");
      // The gap is now minus the stored epoch; for example, a last answer 900 seconds ago gives
      // 900. A unit that has never answered stays at 0.
      if (last != -1)
        dyn.setParameterInt("Reftek, Secs Since Last Available", static_cast<int>(now - last));
      continue;
    }
    // The epoch is kept as an int, so the time_t value is narrowed.
    sta->DynamicData.setParameterInt("Epoch Time Last Available", static_cast<int>(now));
    dyn.setParameterInt("Reftek, Secs Since Last Available", 0);
    // Whether Input Volts exists tells whether this group's types were already declared, so each
    // group is typed only on its first answer.
    if (!dyn.parameterExists("Reftek Input Volts")) {
      dyn.setParameterTypeDouble("Reftek Input Volts");
      dyn.setParameterTypeDouble("Reftek Backup Volts");
      dyn.setParameterTypeDouble("Reftek Temperature Celsius");
      dyn.setParameterTypeString("Reftek Unit Status observed at");
    }
    dyn.setParameterDouble("Reftek Input Volts", us->getInputVolts());
    dyn.setParameterDouble("Reftek Backup Volts", us->getBackupVolts());
    dyn.setParameterDouble("Reftek Temperature Celsius", us->getTemperatureCelsius());
    dyn.setParameter("Reftek Unit Status observed at", us->getTimeString());
    dyn.setParameterInt("Reftek Unavailable", 0);
    delete us;

    if (ReftekPacketXC *xc = whole(Ref->getReftekXCPacket(unit, 5))) {
      // The US branch has already set this to 0; each later answering request sets it again.
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek GPS Clock Status observed at")) {
        dyn.setParameterTypeString("Reftek GPS Clock Status observed at");
        dyn.setParameterTypeString("Reftek GPS Status");
        dyn.setParameterTypeString("Reftek GPS Mode");
        dyn.setParameterTypeString("Reftek GPS On");
        dyn.setParameterTypeDouble("Reftek GPS Latitude");
        dyn.setParameterTypeDouble("Reftek GPS Longitude");
        dyn.setParameterTypeInt("Reftek GPS Elevation in meters");
        dyn.setParameterTypeInt("Reftek GPS Secs Since Last Lock");
        dyn.setParameterTypeInt("Reftek GPS Satellites Used");
      }
      dyn.setParameterDouble("Reftek GPS Latitude", xc->getLatitude());
      dyn.setParameterDouble("Reftek GPS Longitude", xc->getLongitude());
      dyn.setParameterInt("Reftek GPS Elevation in meters", xc->getElevation());
      dyn.setParameterInt("Reftek GPS Secs Since Last Lock", xc->getSecsSinceLastLockTime());
      dyn.setParameterInt("Reftek GPS Satellites Used", xc->getSatelliteVehicleCount());
      dyn.setParameter("Reftek GPS Clock Status observed at", xc->getTimeString());
      // oneChar turns each one-character status into a malloc'd text for the dynamic set.
      dyn.setParameter("Reftek GPS Status", oneChar(xc->getGPSLockStatus()));
      dyn.setParameter("Reftek GPS Mode", oneChar(xc->getGPSMode()));
      dyn.setParameter("Reftek GPS On", oneChar(xc->getGPSOn()));
      delete xc;
    }

    if (ReftekPacketAQ *aq = whole(Ref->getReftekAQPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Acquisition Status observed at")) {
        dyn.setParameterTypeString("Reftek Acquisition Status observed at");
        dyn.setParameterTypeInt("Reftek Acquisition Active");
        dyn.setParameterTypeInt("Reftek RAM Total Kb");
        dyn.setParameterTypeInt("Reftek RAM Used Kb");
        dyn.setParameterTypeInt("Reftek RAM Available Kb");
      }
      dyn.setParameter("Reftek Acquisition Status observed at", aq->getTimeString());
      dyn.setParameterInt("Reftek RAM Total Kb", aq->getRamTotalKilobytes());
      dyn.setParameterInt("Reftek RAM Used Kb", aq->getRamUsedKilobytes());
      dyn.setParameterInt("Reftek RAM Available Kb", aq->getRamAvailKilobytes());
      dyn.setParameterInt("Reftek Acquisition Active", aq->getAcquisitionActive());
      delete aq;
    }

    if (ReftekPacketVS *vs = whole(Ref->getReftekVSPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Version Status observed at")) {
        dyn.setParameterTypeString("Reftek Version Status observed at");
        dyn.setParameterTypeString("Reftek CPU Version");
      }
      dyn.setParameter("Reftek Version Status observed at", vs->getTimeString());
      dyn.setParameter("Reftek CPU Version", vs->getCPUVersion());
      delete vs;
    }

    if (ReftekPacketDK *dk = whole(Ref->getReftekDKPacket(unit, 5))) {
      dyn.setParameterInt("Reftek Unavailable", 0);
      if (!dyn.parameterExists("Reftek Disk Status observed at")) {
        dyn.setParameterTypeString("Reftek Disk Status observed at");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Total");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Used");
        dyn.setParameterTypeInt("Reftek Disk 1 Megs Available");
        dyn.setParameterTypeInt("Reftek Disk Wrap Enabled");
      }
      dyn.setParameter("Reftek Disk Status observed at", dk->getTimeString());
      dyn.setParameterInt("Reftek Disk 1 Megs Total", dk->getDisk1TotalMegs());
      dyn.setParameterInt("Reftek Disk 1 Megs Used", dk->getDisk1UsedMegs());
      dyn.setParameterInt("Reftek Disk 1 Megs Available", dk->getDisk1AvailMegs());
      dyn.setParameterInt("Reftek Disk Wrap Enabled", dk->getWrapEnabled());
      delete dk;
    }
  }
  // With the socket-drop setting the connection closes after every pass, and the getConnection at
  // the start of the next pass opens it again.
  if (dropSocket) Ref->closeConnection();
}
