#ifndef QF_REFTEKPACKETUS_H
#define QF_REFTEKPACKETUS_H

#include "ReftekPacket.h"

// Unit status reply (subtype US): supply voltages and temperature.
class ReftekPacketUS : public ReftekPacket {
public:
    static constexpr unsigned MIN_LENGTH = 50;  // last field: charger volts, bytes 46-49

    ReftekPacketUS();
    explicit ReftekPacketUS(char* packet);

    double getInputVolts();
    double getBackupVolts();
    double getTemperatureCelsius();
    double getChargerVolts();
};

#endif
