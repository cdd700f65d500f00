/*
 * Reads the fields of a DK reply: six-digit megabyte counts for two disks at bytes 32 to 67, then
 * a current-disk character at 68 and a wrap flag at 69.
 */
#include "ReftekPacketDK.h"

ReftekPacketDK::ReftekPacketDK() = default;

ReftekPacketDK::ReftekPacketDK(char* packet) : ReftekPacket(packet) {}

int ReftekPacketDK::getDisk1TotalMegs() { return readInt(32, 6); }

int ReftekPacketDK::getDisk1UsedMegs() { return readInt(38, 6); }

int ReftekPacketDK::getDisk1AvailMegs() { return readInt(44, 6); }

int ReftekPacketDK::getDisk2TotalMegs() { return readInt(50, 6); }

int ReftekPacketDK::getDisk2UsedMegs() { return readInt(56, 6); }

int ReftekPacketDK::getDisk2AvailMegs() { return readInt(62, 6); }

// Any character other than '1' reads as disk 2, and a NUL does too.
int ReftekPacketDK::getCurrentDisk() { return readChar(68) == '1' ? 1 : 2; }

int ReftekPacketDK::getWrapEnabled() { return readChar(69) == 'Y' ? 1 : 0; }
