// Direction guide per call: the density at a direction (six levels of four
// 56-term dot products and the arcsine), a sample from the guide (the same
// descent and a sine/cosine pair), and the decode of a cell's half floats.
// The directions and targets vary per call so that the descent visits the
// whole node table, as a pass's vertices do.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <immintrin.h>

#include <cmath>
#include <vector>

#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/render/DirectionGuide.h"
#include "VemoTracer/util/Random.h"

namespace {

constexpr size_t kCount = 1 << 12;

// A guide with random coefficients and a dominant constant term, so that the
// descent runs all six levels.
GuideCoefficients MakeGuide(uint64_t seed) {
  FillShTables();
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  AdaptationGuideCell cell{};
  for (int i = 0; i < kShCoefficients; ++i) {
    const float v = i == 0 ? 6.0f : 2.0f * g.NextFloat() - 1.0f;
    cell.coefficients[i] = _cvtss_sh(v, 0);
  }
  cell.total = 6.0f * std::sqrt(4.0f * 3.14159265f);
  GuideCoefficients out;
  DecodeGuideCell(cell, out);
  return out;
}

void BM_DirectionTreePdf(benchmark::State& st) {
  const GuideCoefficients guide = MakeGuide(1);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(2);
  std::vector<Float4> dirs(kCount);
  for (Float4& d : dirs) {
    const float z = 2.0f * g.NextFloat() - 1.0f, phi = 6.2831853f * g.NextFloat();
    const float s = std::sqrt(1.0f - z * z);
    d = {s * std::cos(phi), s * std::sin(phi), z, 0.0f};
  }
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(DirectionTreePdf(CellIntegralTable, dirs[i], guide));
    i = (i + 1) & (kCount - 1);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DirectionTreePdf);

void BM_SampleDirectionGuide(benchmark::State& st) {
  const GuideCoefficients guide = MakeGuide(3);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(4);
  std::vector<Float2> targets(kCount);
  for (Float2& u : targets) u = {g.NextFloat(), g.NextFloat()};
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(SampleDirectionGuide(CellIntegralTable, guide, targets[i].x, targets[i].y));
    i = (i + 1) & (kCount - 1);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SampleDirectionGuide);

void BM_DecodeGuideCell(benchmark::State& st) {
  AdaptationGuideCell cell{};
  for (int i = 0; i < kShCoefficients; ++i) cell.coefficients[i] = _cvtss_sh(0.1f * i, 0);
  cell.total = 1.0f;
  GuideCoefficients out;
  for (auto _ : st) {
    benchmark::DoNotOptimize(&cell);
    DecodeGuideCell(cell, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeGuideCell);

}  // namespace
