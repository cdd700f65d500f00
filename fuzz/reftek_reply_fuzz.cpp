// Reply decoders over arbitrary bytes, placed as the client places a packet:
// at the start of its 1024-byte receive buffer, the rest NUL.

#include "Reftek.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Inputs longer than BUFFER_SIZE are cut, and the tail is zeroed so no bytes of an earlier
    // input remain.
    static char buffer[Reftek::BUFFER_SIZE];
    std::size_t n = size < sizeof buffer ? size : sizeof buffer;
    std::memcpy(buffer, data, n);
    std::memset(buffer + n, 0, sizeof buffer - n);

    // The volatile sink keeps the getter results from being dropped.
    volatile double sink = 0;
    ReftekPacket header(buffer);
    sink = sink + header.getUnit() + header.getType() + header.getSubType();
    // The time string is released with free.
    std::free(header.getTimeString());
    // _convert4 and _convert6 are called directly on fixed offsets of the raw buffer.
    sink = sink + header._convert4(buffer + 14) + header._convert6(buffer + 20);

    // Every packet class is built over the same bytes whatever their type, so each decoder sees
    // every input.
    ReftekPacketUS us(buffer);
    sink = sink + us.getInputVolts() + us.getBackupVolts() + us.getTemperatureCelsius() + us.getChargerVolts();

    ReftekPacketXC xc(buffer);
    sink = sink + xc.getSecsSinceLastLockTime() + xc.getGPSLockStatus() + xc.getSatelliteVehicleCount() +
           xc.getLatitude() + xc.getLongitude() + xc.getElevation() + xc.getGPSOn() + xc.getGPSMode();

    ReftekPacketAQ aq(buffer);
    sink = sink + aq.getAcquisitionActive() + aq.getRamTotalKilobytes() + aq.getRamUsedKilobytes() +
           aq.getRamAvailKilobytes();

    ReftekPacketVS vs(buffer);
    // The CPU version may be NULL; when it is not NULL, it must be at most 16 characters long.
    char* version = vs.getCPUVersion();
    if (version && std::strlen(version) > 16)
        std::abort();
    std::free(version);

    // The disk getters are read the same way, into the sink.
    ReftekPacketDK dk(buffer);
    sink = sink + dk.getDisk1TotalMegs() + dk.getDisk1UsedMegs() + dk.getDisk1AvailMegs() + dk.getDisk2TotalMegs() +
           dk.getDisk2UsedMegs() + dk.getDisk2AvailMegs() + dk.getCurrentDisk() + dk.getWrapEnabled();
    (void)sink;
    return 0;
}
