// Blue-noise tile generation (one full tile of 4,194,304 pair tests) by
// thread count, one pair-test energy kernel, and xoroshiro128+ throughput.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "VemoTracer/util/BlueNoise.h"
#include "VemoTracer/util/Random.h"

namespace {

void BM_BlueNoiseTile1D(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(1);
  for (auto _ : state) {
    BlueNoiseGenerator generator(1, 0.0f, 1.0f);
    benchmark::DoNotOptimize(generator.Generate1D(&rng, 0, threads, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kBlueNoiseIterations);
}
BENCHMARK(BM_BlueNoiseTile1D)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BlueNoiseTile2D(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(2);
  for (auto _ : state) {
    BlueNoiseGenerator generator(2, 0.0f, 1.0f);
    float* second = nullptr;
    benchmark::DoNotOptimize(generator.Generate2D(&second, &rng, 0, threads, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kBlueNoiseIterations);
}
BENCHMARK(BM_BlueNoiseTile2D)->Arg(16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One full-tile pixel energy: 16,384 terms.
void BM_BlueNoisePixelEnergy(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(3);
  BlueNoiseGenerator generator(1, 0.0f, 1.0f);
  generator.Randomize(&rng);
  int32_t pixel = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(generator.PixelEnergy1D(pixel, 1));
    pixel = (pixel + 4099) & (kBlueNoisePixels - 1);
  }
  state.SetItemsProcessed(state.iterations() * kBlueNoisePixels);
}
BENCHMARK(BM_BlueNoisePixelEnergy);

void BM_Xoroshiro128PlusNext(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(4);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; ++k) sum += rng.Next();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Xoroshiro128PlusNext);

void BM_Xoroshiro128PlusFloat(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(5);
  float sum = 0.0f;
  for (auto _ : state) {
    for (int k = 0; k < 1024; ++k) sum += rng.NextFloat();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Xoroshiro128PlusFloat);

}  // namespace
