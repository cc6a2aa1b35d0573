// Splat list set-up: taps per second of BuildStreaks + Finish for glare
// kernels of a few image sizes, and of BuildRow + Finish for glow.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "VemoTracer/film/PixelSplatList.h"

namespace {

// Arguments: image side, streak count; breadth 5 % of the side.
void BM_SplatStreaks(benchmark::State& state) {
  const float side = static_cast<float>(state.range(0));
  const int32_t streaks = static_cast<int32_t>(state.range(1));
  const float widths[4] = {1.2f, 1.0f, 0.8f, 1.0f};
  int64_t taps = 0;
  for (auto _ : state) {
    PixelSplatList list;
    benchmark::DoNotOptimize(list.BuildStreaks(side, widths, side * 0.05f, 0.3f, streaks));
    list.Finish();
    taps += list.count;
    list.Free();
  }
  state.SetItemsProcessed(taps);
}
BENCHMARK(BM_SplatStreaks)->Args({512, 6})->Args({1920, 6})->Args({1920, 32})->Args({4096, 8})->Unit(benchmark::kMillisecond);

void BM_SplatRow(benchmark::State& state) {
  const float side = static_cast<float>(state.range(0));
  const float widths[4] = {1.2f, 1.0f, 0.8f, 1.0f};
  int64_t taps = 0;
  for (auto _ : state) {
    PixelSplatList list;
    benchmark::DoNotOptimize(list.BuildRow(side, widths));
    list.Finish();
    taps += list.count;
    list.Free();
  }
  state.SetItemsProcessed(taps);
}
BENCHMARK(BM_SplatRow)->Arg(1920)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace
