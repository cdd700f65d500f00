/*
 * Reads the fields of an AQ reply: a Y/N acquisition flag at byte 33, and three six-digit kilobyte
 * counts at bytes 42, 48 and 54.
 */
#include "ReftekPacketAQ.h"

ReftekPacketAQ::ReftekPacketAQ() = default;

ReftekPacketAQ::ReftekPacketAQ(char* packet) : ReftekPacket(packet) {}

int ReftekPacketAQ::getAcquisitionActive() { return readChar(33) == 'Y' ? 1 : 0; }

int ReftekPacketAQ::getRamTotalKilobytes() { return readInt(42, 6); }

int ReftekPacketAQ::getRamUsedKilobytes() { return readInt(48, 6); }

int ReftekPacketAQ::getRamAvailKilobytes() { return readInt(54, 6); }
