#ifndef QF_REFTEKPACKETAQ_H
#define QF_REFTEKPACKETAQ_H

#include "ReftekPacket.h"

// Acquisition status reply (subtype AQ).
class ReftekPacketAQ : public ReftekPacket {
public:
    ReftekPacketAQ();
    explicit ReftekPacketAQ(char* packet);

    // 1 only for an upper-case 'Y'.
    int getAcquisitionActive();
    int getRamTotalKilobytes();
    int getRamUsedKilobytes();
    int getRamAvailKilobytes();
};

#endif
