/*
 * Reads the four-character decimal fields of a US reply at offsets 32, 36, 40 and 46; bytes 44 and
 * 45 lie between them.
 */
#include "ReftekPacketUS.h"

ReftekPacketUS::ReftekPacketUS() = default;

ReftekPacketUS::ReftekPacketUS(char* packet) : ReftekPacket(packet) {}

double ReftekPacketUS::getInputVolts() { return readDouble(32, 4); }

double ReftekPacketUS::getBackupVolts() { return readDouble(36, 4); }

double ReftekPacketUS::getTemperatureCelsius() { return readDouble(40, 4); }

double ReftekPacketUS::getChargerVolts() { return readDouble(46, 4); }
