#ifndef QF_STATIONDYNAMIC_SKEL_H
#define QF_STATIONDYNAMIC_SKEL_H

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "ParameterHash.h"
#include "eqstr.h"

// The record of one station: its names, the channels seen for it and its
// three parameter sets. Names and channel names are held by pointer and must
// outlive the record.
class StationDynamic_skel {
public:
    StationDynamic_skel();
    StationDynamic_skel(const StationDynamic_skel&) = delete;
    StationDynamic_skel& operator=(const StationDynamic_skel&) = delete;

    void setStationName(const char* name);
    const char* getStationName() const;
    void setNetworkCode(const char* code);
    const char* getNetworkCode() const;

    // The Dynamic (resp. Static) set as a station message for the key
    // NetworkCode "-" StationName; malloc'd, the caller frees it. NULL while
    // either name is unset.
    char* getMessageDP(const char* agent);
    char* getMessageSP(const char* agent);

    void addChannel(const char* channel);
    bool hasChannel(const char* channel) const;
    // One cursor per station. The walk follows the order in which channels
    // were first added, so adding a channel during a walk is safe; once the
    // cursor has passed the end it stays there until the next start.
    void startChannelIterator();
    const char* getNextChannel();

    ParameterHash Dynamic;
    ParameterHash Static;
    ParameterHash DynamicData;

private:
    enum { MessageStatic = 1, MessageDynamic = 2 };
    char* getMessage(int kind, const char* agent);

    const char* StationName;
    const char* NetworkCode;
    std::unordered_map<const char*, int, hashstr, eqstr> Channels;
    std::vector<const char*> ChannelWalk;
    std::size_t ChannelIterator;
};

#endif
