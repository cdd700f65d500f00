/*
 * Gives the 16-character CPU version text at offset 32 of a VS reply.
 */
#include "ReftekPacketVS.h"

ReftekPacketVS::ReftekPacketVS() = default;

ReftekPacketVS::ReftekPacketVS(char* packet) : ReftekPacket(packet) {}

char* ReftekPacketVS::getCPUVersion() { return readText(32, 16); }
