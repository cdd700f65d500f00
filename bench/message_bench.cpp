// One station message of 100 channels x 5 parameters, against a baseline that
// writes the same text with snprintf into one buffer.
#include "ParameterHash.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One key=value pair of the expected text, rendered independently of ParameterHash so the snprintf
// baseline can rebuild the message.
struct Pair {
    std::string key;
    std::string value; // as rendered, quotes included
    // True when the key holds a space or tab; the baseline then wraps the key in double quotes.
    bool quotedKey;
};

struct Station {
    // The reserve of 500 below means push_back never reallocates, which keeps valid the c_str
    // pointers given to set.
    std::vector<std::string> keys; // the set keeps pointers into these
    ParameterHash set{"DP_MSG"};
    std::vector<Pair> pairs;
    std::string expected;

    Station()
    {
        set.setOrder(true);
        set.setIsDynamic(true);
        const char* bands = "BHLSE";
        const char* instruments = "HNLG";
        const char* orientations = "ZNE12";
        static const char* const prefixes[] = {"Secs of Latency for Chan ", "Epoch Time of Last Packet for Chan",
                                               "Packets for Chan ", "Data Flow for Chan ", "Clock Locked for Chan "};
        keys.reserve(500);
        for (int c = 0; c < 100; ++c) {
            // Builds a three-letter channel code from c; for example, c = 27 gives bands[1],
            // instruments[5 % 4], orientations[2], which is "HNE".
            char chan[4] = {bands[c / 20], instruments[(c / 5) % 4], orientations[c % 5], '\0'};
            for (const char* prefix : prefixes)
                keys.push_back(std::string(prefix) + chan);
        }
        for (int c = 0; c < 100; ++c) {
            // The five keys of channel c sit at c*5 to c*5+4, in prefix order.
            const char* latency = keys[c * 5].c_str();
            const char* last = keys[c * 5 + 1].c_str();
            const char* packets = keys[c * 5 + 2].c_str();
            const char* flow = keys[c * 5 + 3].c_str();
            const char* locked = keys[c * 5 + 4].c_str();
            set.setParameterDouble(latency, 1.25 + c);
            // Every tenth channel gets an unknown epoch, every seventh an unknown flow, and every
            // third is unlocked, so the message mixes known and unknown values across types.
            if (c % 10 == 0) {
                set.setParameterTypeDouble(last);
                set.setParameter(last, set.unknown_value);
            } else {
                set.setParameterDouble(last, 1734400000.5 + c);
            }
            set.setParameterInt(packets, 1000 * c + 7);
            set.setParameterTypeString(flow);
            set.setParameter(flow, c % 7 == 0 ? set.unknown_value : strdup("flowing"));
            set.setParameterBoolean(locked, c % 3 != 0);
        }
        // Renders each pair in key order from the stored value and type: an unknown value is a
        // quoted Unknown for type 3 and ? otherwise, and known values of types 2 and 3 are quoted.
        for (const std::string& k : keys) {
            const char* v = set.getParameterValue(k.c_str());
            int t = set.getParameterType(k.c_str());
            std::string value;
            if (v == set.unknown_value)
                value = t == 3 ? "\"Unknown\"" : "?";
            else if (t == 2 || t == 3)
                value = std::string("\"") + v + "\"";
            else
                value = v;
            pairs.push_back({k, value, k.find_first_of(" \t") != std::string::npos});
        }
        // The message is built once during setup and kept as the text the baseline must reproduce.
        char* msg = set.buildPushString("XX", "ST01", "AG1");
        expected = msg;
        std::free(msg);
    }
};

// A function-local static, so the setup runs once, on first use, outside both timed loops.
Station& station()
{
    static Station s;
    return s;
}

void BM_StationMessage(benchmark::State& state)
{
    Station& s = station();
    for (auto _ : state) {
        // Each iteration builds and frees a whole message, so the allocation is part of the
        // measured time.
        char* msg = s.set.buildPushString("XX", "ST01", "AG1");
        benchmark::DoNotOptimize(msg);
        std::free(msg);
    }
    state.counters["bytes"] = static_cast<double>(s.expected.size());
}
BENCHMARK(BM_StationMessage);

void BM_SnprintfBaseline(benchmark::State& state)
{
    Station& s = station();
    static char buf[65536];
    for (auto _ : state) {
        // Writes the header fields in the order DP_MSG, agent, network-station, then the pair
        // count of 500. Each snprintf return value advances len, which assumes the text fits in
        // the buffer.
        std::size_t len = static_cast<std::size_t>(
            std::snprintf(buf, sizeof buf, "%s:%s:%s-%s:%zu:", "DP_MSG", "AG1", "XX", "ST01", s.pairs.size()));
        for (const Pair& p : s.pairs)
            len += static_cast<std::size_t>(std::snprintf(buf + len, sizeof buf - len,
                                                          p.quotedKey ? "\"%s\"=%s;" : "%s=%s;", p.key.c_str(),
                                                          p.value.c_str()));
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    // Checked after the loop so that both benchmarks are known to time the same output text.
    if (s.expected != buf)
        state.SkipWithError("baseline text differs from the message");
}
BENCHMARK(BM_SnprintfBaseline);

} // namespace
