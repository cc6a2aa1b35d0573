// Finishing stages: megapixels per second through each finishing type, per
// tone operator, with saturation, gamma, contrast, vignette, a red curve and
// a 32-point 3-D table all on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "VemoTracer/film/FinishingStages.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"

namespace {

struct Setup {
  PostProcessBlock block{};
  explicit Setup(int32_t op) {
    static ToneSettings s;  // large; zeroed once
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.OperatorType = op;
    s.ReinhardFactor = 4.0f;
    s.Filmic_toeStrength = 0.5f, s.Filmic_toeLength = 0.5f, s.Filmic_shoulderStrength = 2.0f;
    s.Filmic_shoulderLength = 0.5f, s.Filmic_shoulderAngle = 0.1f, s.Filmic_gamma = 1.0f;
    s.ApplySaturation = 1, s.Saturation = 1.2f;
    s.ApplyGamma = 1, s.Gamma = 0.9f;
    s.ApplyContrast = 1, s.Contrast = 0.2f, s.ContrastPivot = 0.18f;
    s.ApplyVignette = 1, s.Vignette = 0.3f;
    s.ApplyCurvesRGB = 1;
    s.CurveSplineR.Segments[0] = CurveSegment{0, 0.3f, 0.6f, 1, 0, 0.4f, 0.8f, 1};
    s.CurveSplineR.Segments[1] = CurveSegment{1, 1, 0, 0, 0, 0, 0, 0};
    s.CurveSplineG.Segments[0] = s.CurveSplineB.Segments[0] = CurveSegment{0, 0, 1, 1, 0, 0, 1, 1};
    PostProcessCamera cam;
    cam.ImageWidth = 1920, cam.ImageHeight = 1080;
    BuildPostProcessBlock(block, s, cam);
    // A 32-point identity table, laid out as the set-up lays out .cube files.
    const int n = 5, size = 32;
    block.LutTable = static_cast<float*>(PoolAllocGlobal(uint64_t{16} << (3 * n), 1));
    for (int r = 0; r < size; ++r)
      for (int g = 0; g < size; ++g)
        for (int b = 0; b < size; ++b) {
          float* e = block.LutTable + 4 * ((b << (2 * n)) | ((g & ~1) << n) | (r << 1) | (g & 1));
          e[0] = r / 31.0f, e[1] = g / 31.0f, e[2] = b / 31.0f;
        }
    block.LutIndexBits = n, block.LutKind = 3;
    for (int c = 0; c < 4; ++c) block.LutScale[c] = 31.0f, block.LutOffset[c] = 0.0f, block.LutMaxIndex[c] = 31.0f;
  }
  ~Setup() { FreePostProcessResources(block); }
};

// Arguments: finishing type, operator.
void BM_FinishRow(benchmark::State& state) {
  const int32_t type = static_cast<int32_t>(state.range(0));
  Setup setup(static_cast<int32_t>(state.range(1)));
  const int32_t width = 1920;
  std::vector<float> source(4 * width), row(4 * width);
  for (int i = 0; i < width; ++i)
    for (int c = 0; c < 4; ++c) source[4 * i + c] = 0.002f * static_cast<float>((i * (c + 3)) % 700);
  const FinishRowPlace place{width, 1080, 0, 0, 1.5707964f / 1101.4f};
  int32_t y = 0;
  for (auto _ : state) {
    std::memcpy(row.data(), source.data(), row.size() * sizeof(float));
    FinishPixels(setup.block, row.data(), width, y, 0, place, type);
    benchmark::DoNotOptimize(row.data());
    y = (y + 1) % 1080;
  }
  state.SetItemsProcessed(state.iterations() * width);
  state.counters["MPix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * width * 1e-6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FinishRow)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({2, 3})
    ->Args({2, 4})
    ->Args({3, 1})
    ->Args({3, 2})
    ->Args({3, 3});

}  // namespace
