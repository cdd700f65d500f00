#ifndef QF_REFTEKPACKETDK_H
#define QF_REFTEKPACKETDK_H

#include "ReftekPacket.h"

// Disk status reply (subtype DK); sizes in megabytes.
class ReftekPacketDK : public ReftekPacket {
public:
    static constexpr unsigned MIN_LENGTH = 70;  // last field: wrap flag, byte 69

    ReftekPacketDK();
    explicit ReftekPacketDK(char* packet);

    int getDisk1TotalMegs();
    int getDisk1UsedMegs();
    int getDisk1AvailMegs();
    int getDisk2TotalMegs();
    int getDisk2UsedMegs();
    int getDisk2AvailMegs();
    // 1 when the character is '1', else 2.
    int getCurrentDisk();
    // 1 only for an upper-case 'Y'.
    int getWrapEnabled();
};

#endif
