// The gap pass over a ring of trace headers: each iteration puts a run of
// packets that follow on (30 channels of 10 stations) and one late packet,
// then one call of the pass reads them all and returns at the gap, as
// voidscout's loop does. items_per_second is headers per second; each call
// also puts the pass's heartbeat and writes the Earthworm log line after it.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "StationDynamic_skel.h"
#include "StationGroupEW.h"
#include "ew.h"
#include "ew_ring_testing.h"

namespace {

void writeFile(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

void putHeader(SHM_INFO* ring, const char* sta, const char* chan, double start) {
  TRACE_HEADER h;
  std::memset(&h, 0, sizeof h);
  std::strncpy(h.sta, sta, sizeof h.sta - 1);
  std::strncpy(h.net, "QF", sizeof h.net - 1);
  std::strncpy(h.chan, chan, sizeof h.chan - 1);
  std::memcpy(h.datatype, "i4", 3);
  h.starttime = start;
  h.endtime = start + 0.99;
  h.samprate = 100;
  MSG_LOGO logo{20, 90, 51};
  tport_putmsg(ring, &logo, sizeof h, reinterpret_cast<char*>(&h));
}

void BM_GapPassHeaders(benchmark::State& state) {
  char dirTemplate[] = "/tmp/qf-gapbench-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = dirTemplate;
  const long key = 0x47000000L | (static_cast<long>(getpid()) & 0xffffff);
  writeFile(dir + "/earthworm_global.d",
            "Message TYPE_ERROR 2\nMessage TYPE_HEARTBEAT 3\nMessage TYPE_TRACEBUF 20\n"
            "Installation INST_WILDCARD 0\nInstallation INST_TEST 51\nModule MOD_WILDCARD 0\n");
  writeFile(dir + "/earthworm.d",
            "Ring BENCH_RING " + std::to_string(key) + "\nRing FLAG_RING " +
                std::to_string(key | 0x00800000L) + "\nModule MOD_VOIDSCOUT 62\n");
  writeFile(dir + "/voidscout.d",
            "AGENTNAME bench\nREGION here\nINSTALLATION INST_TEST\nMODULENAME MOD_VOIDSCOUT\n"
            "RINGNAME BENCH_RING\nDEBUGMODE 0\nLOGGINGLEVEL 2\nPOLLDURATION 60\n");
  setenv("EW_PARAMS", dir.c_str(), 1);
  setenv("EW_INSTALLATION", "INST_TEST", 1);
  setenv("EW_LOG", dir.c_str(), 1);
  ew_params_reload();
  SHM_INFO ring;
  tport_create(&ring, 4 * 1024 * 1024, key);
  tport_reset_process();  // each run's agent starts afresh on a new ring

  static char type[] = "voidscout", version[] = "0.12a";
  std::string conf = dir + "/voidscout.d";
  StationGroupEW* sg = new StationGroupEW(type, version, &conf[0]);

  const char* stations[] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
  const char* channels[] = {"HHZ", "HHN", "HHE"};
  const int run = 4;  // packets per channel that follow on
  double t = 1000000000.0;
  // Two packets create and arm every channel; the late channel's packets
  // come 10 s apart, so each one ends a call of the pass.
  double late = t;
  for (int p = 0; p < 2; ++p, t += 1.0)
    for (const char* s : stations)
      for (const char* c : channels) putHeader(&ring, s, c, t);
  putHeader(&ring, "LATE", "HHZ", late);
  putHeader(&ring, "LATE", "HHZ", late += 1.0);
  putHeader(&ring, "LATE", "HHZ", late += 10.0);
  sg->gatherGapDP();

  int64_t headers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int p = 0; p < run; ++p, t += 1.0)
      for (const char* s : stations)
        for (const char* c : channels) putHeader(&ring, s, c, t);
    putHeader(&ring, "LATE", "HHZ", late += 10.0);
    state.ResumeTiming();
    StationDynamic_skel* sta = sg->gatherGapDP();
    if (!sta || std::strcmp(sta->getStationName(), "LATE") != 0) {
      state.SkipWithError("the pass stopped before the late packet");
      break;
    }
    headers += run * 30 + 1;
  }
  state.SetItemsProcessed(headers);

  delete sg;
  tport_destroy(&ring);
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_GapPassHeaders);

}  // namespace
