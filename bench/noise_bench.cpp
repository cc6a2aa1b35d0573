// Blue-noise generation: one tile of 4,194,304 pair tests on one thread, the
// camera's whole block of 18 tiles by thread count, the window energy a pair
// test sums four times against the whole-tile energy it stands for, and
// xoroshiro128+ throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "VemoTracer/util/BlueNoise.h"
#include "VemoTracer/util/Random.h"

namespace {

void BM_BlueNoiseTile1D(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(1);
  for (auto _ : state) {
    BlueNoiseGenerator generator(1, 0.0f, 1.0f);
    benchmark::DoNotOptimize(generator.Generate1D(&rng, 0, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kBlueNoiseIterations);
}
BENCHMARK(BM_BlueNoiseTile1D)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BlueNoiseTile2D(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(2);
  for (auto _ : state) {
    BlueNoiseGenerator generator(2, 0.0f, 1.0f);
    float* second = nullptr;
    benchmark::DoNotOptimize(generator.Generate2D(&second, &rng, 0, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kBlueNoiseIterations);
}
BENCHMARK(BM_BlueNoiseTile2D)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The first frame's wait: every tile of the block, as many side by side as
// there are threads.
void BM_BlueNoiseBlock(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  auto block = std::make_unique<BlueNoiseBlock>();
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(6);
  for (auto _ : state) benchmark::DoNotOptimize(GenerateBlueNoiseBlock(block.get(), nullptr, threads, &rng));
  state.SetItemsProcessed(state.iterations() * (kBlueNoiseTiles1D + kBlueNoiseTiles2D) * int64_t{kBlueNoiseIterations});
}
BENCHMARK(BM_BlueNoiseBlock)->Arg(16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One whole-tile pixel energy: 16,384 terms.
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

// The same pixel's window energy: 449 terms.
void BM_BlueNoiseWindowEnergy(benchmark::State& state) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(3);
  BlueNoiseGenerator generator(1, 0.0f, 1.0f);
  generator.Randomize(&rng);
  int32_t pixel = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(generator.WindowEnergy1D(pixel));
    pixel = (pixel + 4099) & (kBlueNoisePixels - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlueNoiseWindowEnergy);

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
