/*
 * Holds one station's names, its channels and three parameter sets named DP_MSG, SP_MSG and
 * DP_DATA, and builds its push messages from the first two of these. Each channel goes into a hash
 * map, which serves lookup and refuses duplicates, and into a vector that keeps first-added order.
 * The walk cursor indexes that vector, so a channel added during a walk is still reached.
 */
#include "StationDynamic_skel.h"

namespace {
// This is the largest size_t, beyond any vector size. Once the cursor holds it, getNextChannel
// keeps returning NULL until startChannelIterator sets the cursor to 0 again.
const std::size_t WalkDone = static_cast<std::size_t>(-1);
}

StationDynamic_skel::StationDynamic_skel()
    : Dynamic("DP_MSG"), Static("SP_MSG"), DynamicData("DP_DATA"), StationName(nullptr), NetworkCode(nullptr),
      ChannelIterator(0)
{
    Dynamic.setOrder(true);
    Dynamic.setIsDynamic(true);
    DynamicData.setIsDynamic(true);
}

void StationDynamic_skel::setStationName(const char* name) { StationName = name; }
const char* StationDynamic_skel::getStationName() const { return StationName; }
void StationDynamic_skel::setNetworkCode(const char* code) { NetworkCode = code; }
const char* StationDynamic_skel::getNetworkCode() const { return NetworkCode; }

char* StationDynamic_skel::getMessageDP(const char* agent) { return getMessage(MessageDynamic, agent); }
char* StationDynamic_skel::getMessageSP(const char* agent) { return getMessage(MessageStatic, agent); }

char* StationDynamic_skel::getMessage(int kind, const char* agent)
{
    switch (kind) {
    case MessageStatic:
        return Static.buildPushString(NetworkCode, StationName, agent);
    case MessageDynamic:
        return Dynamic.buildPushString(NetworkCode, StationName, agent);
    default:
        return nullptr;
    }
}

void StationDynamic_skel::addChannel(const char* channel)
{
    // emplace reports a duplicate as not inserted, so each channel enters the walk only once.
    if (Channels.emplace(channel, 1).second)
        ChannelWalk.push_back(channel);
}

bool StationDynamic_skel::hasChannel(const char* channel) const
{
    return Channels.find(channel) != Channels.end();
}

void StationDynamic_skel::startChannelIterator() { ChannelIterator = 0; }

const char* StationDynamic_skel::getNextChannel()
{
    if (ChannelIterator >= ChannelWalk.size()) {
        ChannelIterator = WalkDone;
        return nullptr;
    }
    return ChannelWalk[ChannelIterator++];
}
