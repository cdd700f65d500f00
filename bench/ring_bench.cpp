// Put plus tport_copyfrom of 1 KB messages through one ring, beside a plain
// memcpy of the same bytes. items_per_second is messages per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "ew.h"
#include "ew_ring_testing.h"

namespace {

const long kMessage = 1024;

void BM_MemcpyOneKilobyte(benchmark::State& state) {
  std::vector<char> src(kMessage, 'm'), dst(kMessage);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kMessage);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMessage);
}
BENCHMARK(BM_MemcpyOneKilobyte);

void BM_RingPutAndCopyfrom(benchmark::State& state) {
  long key = 0x48000000L | (static_cast<long>(getpid() & 0xffffff));
  SHM_INFO region;
  tport_create(&region, 1024 * 1024, key);
  tport_reset_process();  // each run's ring is new; a position of the last run's would be stale
  std::vector<char> src(kMessage, 'm'), dst(kMessage);
  MSG_LOGO logo{20, 90, 51}, want{20, 0, 0}, got;
  long len = 0;
  unsigned char seq;
  for (auto _ : state) {
    tport_putmsg(&region, &logo, kMessage, src.data());
    int rc = tport_copyfrom(&region, &want, 1, &got, &len, dst.data(), kMessage, &seq);
    if (rc != GET_OK) {
      state.SkipWithError("read did not return GET_OK");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kMessage);
  tport_destroy(&region);
}
BENCHMARK(BM_RingPutAndCopyfrom);

}  // namespace
