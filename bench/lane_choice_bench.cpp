// Hero-lane choice and chromatic phase factor, once per medium event.
#include <benchmark/benchmark.h>

#include <vector>

#include "VemoTracer/render/LaneChoice.h"
#include "VemoTracer/util/Random.h"

namespace {

constexpr int kInputs = 1024;

struct Inputs {
  std::vector<Spectrum8> weights, coords;
  std::vector<float> u;
  explicit Inputs(bool nearEqual) {
    Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(42);
    for (int k = 0; k < kInputs; ++k) {
      alignas(32) float w[8], c[8];
      const float u0 = rng.NextFloat();
      for (int i = 0; i < 8; ++i) {
        w[i] = nearEqual ? 1.0f + 1e-4f * rng.NextFloat() : (rng.NextFloat() < 0.1f ? 0.0f : rng.NextFloat());
        const float t = u0 + i * 0.125f;
        c[i] = t >= 1.0f ? t - 1.0f : t;
      }
      weights.push_back(Spectrum8::Load(w));
      coords.push_back(Spectrum8::Load(c));
      u.push_back(rng.NextFloat());
    }
  }
};

void BM_PickLane(benchmark::State& state) {
  const bool spectral = state.range(0) != 0;
  const Inputs in(state.range(1) != 0);
  int k = 0;
  for (auto _ : state) {
    LanePick r = PickLane(in.weights[k], in.coords[k], in.u[k], spectral);
    benchmark::DoNotOptimize(r);
    k = (k + 1) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickLane)->ArgNames({"spectral", "nearEqual"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

void BM_ChromaticPhaseFactor(benchmark::State& state) {
  const Spectrum8 g(-0.2f, 0.0f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.8f);
  const Spectrum8 p(0.125f);
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(7);
  std::vector<float> cs(kInputs);
  for (float& c : cs) c = 2.0f * rng.NextFloat() - 1.0f;
  int k = 0;
  for (auto _ : state) {
    Spectrum8 f = ChromaticPhaseFactor(g, cs[k], p);
    benchmark::DoNotOptimize(f);
    k = (k + 1) & (kInputs - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChromaticPhaseFactor);

}  // namespace
