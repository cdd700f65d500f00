#include "ReftekPacketXC.h"

ReftekPacketXC::ReftekPacketXC() = default;

ReftekPacketXC::ReftekPacketXC(char* packet) : ReftekPacket(packet) {}

// The last-lock field at 32 is 8 characters; days are its first two, hours its
// fourth and minutes its sixth character.
int ReftekPacketXC::getSecsSinceLastLockTime()
{
    return readInt(32, 2) * 86400 + readInt(35, 1) * 3600 + readInt(37, 1) * 60;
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
