#ifndef QF_REFTEKPACKETAQ_H
#define QF_REFTEKPACKETAQ_H

#include "ReftekPacket.h"

// Acquisition status reply (subtype AQ).
class ReftekPacketAQ : public ReftekPacket {
public:
    static constexpr unsigned MIN_LENGTH = 60;  // last field: free memory, bytes 54-59

    ReftekPacketAQ();
    explicit ReftekPacketAQ(char* packet);

    // 1 only for an upper-case 'Y'.
    int getAcquisitionActive();
    int getRamTotalKilobytes();
    int getRamUsedKilobytes();
    int getRamAvailKilobytes();
};

#endif
