// Microfacet terms per eight-lane call, and visible-normal sampling by view
// angle for both distributions.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cmath>

#include "VemoTracer/materials/Microfacet.h"
#include "VemoTracer/util/Random.h"

namespace {

MicrofacetParams MakeBlock(bool ggx, bool aniso) {
  MicrofacetParams p{};
  const float ax[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  for (int l = 0; l < 8; ++l) {
    p.alphaX.SetLane(l, ax[l]);
    p.alphaY.SetLane(l, aniso ? 0.9f - ax[l] : ax[l]);
    p.cosRotation.SetLane(l, std::cos(0.3f * l));
    p.sinRotation.SetLane(l, std::sin(0.3f * l));
  }
  p.scalarAlphaX = 0.3f;
  p.scalarAlphaY = aniso ? 0.6f : 0.3f;
  p.scalarCosRotation = std::cos(0.5f);
  p.scalarSinRotation = std::sin(0.5f);
  p.isGGX = ggx ? 1 : 0;
  return p;
}

// Eight directions in the upper hemisphere, nudged every call so the work
// is not hoisted out of the loop.
struct Dirs {
  Spectrum8 x, y, z, c;
  Dirs() {
    alignas(32) float fx[8], fy[8], fz[8], fc[8];
    for (int l = 0; l < 8; ++l) {
      const float t = 0.15f * l, f = 0.7f * l;
      fx[l] = std::sin(t) * std::cos(f);
      fy[l] = std::sin(t) * std::sin(f);
      fz[l] = std::cos(t);
      fc[l] = 0.8f;
    }
    x = Spectrum8::Load(fx), y = Spectrum8::Load(fy), z = Spectrum8::Load(fz), c = Spectrum8::Load(fc);
  }
};

// Beckmann's exponential reaches denormal values in the tails; render
// threads run with flush-to-zero and denormals-are-zero, so the second
// argument shows both regimes.
void EightLaneD(benchmark::State& state) {
  const MicrofacetParams p = MakeBlock(state.range(0) != 0, true);
  const unsigned savedCsr = _mm_getcsr();
  if (state.range(1) != 0) _mm_setcsr(savedCsr | 0x8040u);
  Dirs d;
  for (auto _ : state) {
    Spectrum8 r = MicrofacetD(p, d.x, d.y, d.z);
    benchmark::DoNotOptimize(r);
    d.x = d.x + 1e-9f;
  }
  _mm_setcsr(savedCsr);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(EightLaneD)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"ggx", "ftz"});

void EightLaneG1(benchmark::State& state) {
  const MicrofacetParams p = MakeBlock(state.range(0) != 0, state.range(1) != 0);
  Dirs d;
  for (auto _ : state) {
    Spectrum8 r = MicrofacetG1(p, d.x, d.y, d.z, d.c);
    benchmark::DoNotOptimize(r);
    d.x = d.x + 1e-9f;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(EightLaneG1)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"ggx", "aniso"});

void SampleVisibleNormal(benchmark::State& state) {
  const MicrofacetParams p = MakeBlock(state.range(0) != 0, true);
  const float theta = static_cast<float>(state.range(1)) * 0.017453292f;
  const Float4 v{std::sin(theta), 0.0f, std::cos(theta), 0.0f};
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(1);
  for (auto _ : state) {
    const Float2 u{rng.NextFloat(), rng.NextFloat()};
    Float4 w;
    Float4 m = SampleMicrofacetNormal(p, v, u, &w);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SampleVisibleNormal)->ArgsProduct({{0, 1}, {0, 30, 60, 80, 89}})->ArgNames({"ggx", "deg"});

}  // namespace
