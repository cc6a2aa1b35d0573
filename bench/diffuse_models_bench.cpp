// Cost of the diffuse lobe kernels per call, for each reflectance model:
// one pair's evaluation, one sample (lobe choice, direction, weight) and the
// eight-pair density query. Argument: the model (0 LAMBERT, 1 OREN_NAYAR,
// 2 DISNEY, 3 HAMMON).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "VemoTracer/materials/DiffuseModels.h"

namespace {

constexpr int kCount = 1024;  // power of two
constexpr uint32_t kBoth = kDiffuseReflectionLobe | kDiffuseTransmissionLobe;

DiffuseLobeStack Stack() {
  DiffuseLobeStack s;
  s.reflectionAlbedo = Spectrum8(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f);
  s.translucency = Spectrum8(0.3f);
  s.transmissionAlbedo = Spectrum8(0.6f);
  s.reflectionProbability = Spectrum8(0.7f);
  s.transmissionProbability = Spectrum8(0.3f);
  s.roughness = Spectrum8(0.5f);
  return s;
}

std::vector<Float4> RandomDirections(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Float4> d(kCount);
  for (Float4& v : d) {
    float x, y, z, len2;
    do {
      x = u(rng), y = u(rng), z = u(rng);
      len2 = x * x + y * y + z * z;
    } while (len2 > 1.0f || len2 < 1e-3f || std::fabs(z) < 1e-3f);
    const float inv = 1.0f / std::sqrt(len2);
    v = {x * inv, y * inv, z * inv, 0.0f};
  }
  return d;
}

void BM_Evaluate(benchmark::State& state) {
  const DiffuseModel model = static_cast<DiffuseModel>(state.range(0));
  const DiffuseLobeStack s = Stack();
  const std::vector<Float4> wo = RandomDirections(1), wi = RandomDirections(2);
  const Float4 g = {0, 0, 1, 0};
  int i = 0;
  for (auto _ : state) {
    Spectrum8 v, d;
    const bool ok = EvaluateLobes(model, kBoth, wo[i], wi[i], g, false, 0, s, v, d);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
    i = (i + 1) & (kCount - 1);
  }
}

void BM_Sample(benchmark::State& state) {
  const DiffuseModel model = static_cast<DiffuseModel>(state.range(0));
  const DiffuseLobeStack s = Stack();
  const std::vector<Float4> wo = RandomDirections(3);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  std::vector<Float2> u(kCount);
  for (Float2& p : u) p = {uni(rng), uni(rng)};
  int i = 0;
  for (auto _ : state) {
    const DiffuseLobeDraw draw = PrepareDiffuseLobeDraw(kBoth, false, 0, 0, s);
    DiffuseLobeSample smp = SampleLobes(model, draw, u[i], wo[i], s);
    benchmark::DoNotOptimize(smp);
    i = (i + 1) & (kCount - 1);
  }
}

// Eight pairs per call; the counter reports the time per call.
void BM_Pdf8(benchmark::State& state) {
  const DiffuseModel model = static_cast<DiffuseModel>(state.range(0));
  const DiffuseLobeStack s = Stack();
  const std::vector<Float4> wo = RandomDirections(5), wi = RandomDirections(6);
  std::vector<Direction8> o(kCount / 8), n(kCount / 8);
  for (int b = 0; b < kCount / 8; ++b) {
    alignas(32) float a[6][8];
    for (int l = 0; l < 8; ++l) {
      const Float4 p = wo[b * 8 + l], q = wi[b * 8 + l];
      a[0][l] = p.x, a[1][l] = p.y, a[2][l] = p.z, a[3][l] = q.x, a[4][l] = q.y, a[5][l] = q.z;
    }
    o[b] = Direction8::Load(a[0], a[1], a[2]);
    n[b] = Direction8::Load(a[3], a[4], a[5]);
  }
  int i = 0;
  for (auto _ : state) {
    Spectrum8 v, d;
    const bool ok = PdfLobes(model, kBoth, 0xff, o[i], n[i], {0, 0, 1, 0}, s, v, d);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
    i = (i + 1) & (kCount / 8 - 1);
  }
}

BENCHMARK(BM_Evaluate)->DenseRange(0, 3);
BENCHMARK(BM_Sample)->DenseRange(0, 3);
BENCHMARK(BM_Pdf8)->DenseRange(0, 3);

}  // namespace
