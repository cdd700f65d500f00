#ifndef QF_REFTEKPACKETXC_H
#define QF_REFTEKPACKETXC_H

#include "ReftekPacket.h"

// GPS clock status reply (subtype XC).
class ReftekPacketXC : public ReftekPacket {
public:
    static constexpr unsigned MIN_LENGTH = 86;  // last field: GPS mode, byte 85

    ReftekPacketXC();
    explicit ReftekPacketXC(char* packet);

    // days * 86400 + hours * 3600 + minutes * 60 of the last-lock field, read
    // as its first three runs of digits ("DD:HH:MM"); held at INT_MAX.
    int getSecsSinceLastLockTime();
    char getGPSLockStatus();
    int getSatelliteVehicleCount();
    // Decimal degrees, negative south and west.
    double getLatitude();
    double getLongitude();
    // Metres.
    int getElevation();
    char getGPSOn();
    // A blank reads as 'D'.
    char getGPSMode();
};

#endif
