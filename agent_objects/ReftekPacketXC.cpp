#include "ReftekPacketXC.h"

#include <climits>

ReftekPacketXC::ReftekPacketXC() = default;

ReftekPacketXC::ReftekPacketXC(char* packet) : ReftekPacket(packet) {}

// The last-lock field at 32 is 8 characters, written by the units "DD:HH:MM":
// days, hours and minutes are its first three runs of digits, whatever
// separates them; a missing run counts 0. Where the field holds its days in
// the first two characters and the hours and minutes alone in the fourth and
// sixth, that is the same reading.
int ReftekPacketXC::getSecsSinceLastLockTime()
{
    enum { AT = 32, WIDTH = 8 };
    static const long long unitSeconds[3] = {86400, 3600, 60};
    if (!packetData)
        return 0;
    long long runs[3] = {0, 0, 0};
    int run = -1;
    bool inRun = false;
    for (int i = 0; i < WIDTH && packetData[AT + i] != '\0'; ++i) {
        const char c = packetData[AT + i];
        const bool digit = c >= '0' && c <= '9';
        if (digit && !inRun && ++run == 3)
            break;
        inRun = digit;
        if (digit)
            runs[run] = runs[run] * 10 + (c - '0');
    }
    const long long seconds = runs[0] * unitSeconds[0] + runs[1] * unitSeconds[1] + runs[2] * unitSeconds[2];
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

char ReftekPacketXC::getGPSLockStatus() { return readChar(51); }

int ReftekPacketXC::getSatelliteVehicleCount() { return readInt(52, 2); }

double ReftekPacketXC::getLatitude()
{
    double sign = readChar(54) == 'S' ? -1.0 : 1.0;
    return sign * (readInt(56, 2) + readDouble(59, 7) / 60.0);
}

double ReftekPacketXC::getLongitude()
{
    double sign = readChar(66) == 'W' ? -1.0 : 1.0;
    return sign * (readInt(67, 3) + readDouble(71, 7) / 60.0);
}

// Four characters at 78; 82 and 83 are not used.
int ReftekPacketXC::getElevation() { return readInt(78, 4); }

char ReftekPacketXC::getGPSOn() { return readChar(84); }

char ReftekPacketXC::getGPSMode()
{
    char mode = readChar(85);
    return mode == ' ' ? 'D' : mode;
}
