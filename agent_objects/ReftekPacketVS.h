#ifndef QF_REFTEKPACKETVS_H
#define QF_REFTEKPACKETVS_H

#include "ReftekPacket.h"

// Version status reply (subtype VS).
class ReftekPacketVS : public ReftekPacket {
public:
    static constexpr unsigned MIN_LENGTH = 48;  // last field: CPU version, bytes 32-47

    ReftekPacketVS();
    explicit ReftekPacketVS(char* packet);

    // The 16 characters of the CPU firmware version (fewer when a NUL comes
    // first), as a new malloc'd text the caller frees.
    char* getCPUVersion();
};

#endif
