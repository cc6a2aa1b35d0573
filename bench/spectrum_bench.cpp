// Colour-to-spectrum conversion per kind, spectral parameter evaluation, and
// the eight-lane elementary functions against the C library.
#include <benchmark/benchmark.h>

#include <cmath>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/ColorToSpectrum.h"
#include "VemoTracer/util/Math8.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "VemoTracer/util/SplineCurve.h"
#include "shared/records/RenderSettings.h"

namespace {

void ToSpectrumBench(benchmark::State& state) {
  static RenderSettings s;
  InitRenderSettings(s);
  s.EnableSpectralMode = 1;
  s.RGBtoXYZ = static_cast<int32_t>(state.range(0));
  BuildSpectralTables(gFrame, s);
  const ColorToSpectrumConverter* conv = gFrame.Converter;
  alignas(32) float u[8] = {0.03f, 0.16f, 0.28f, 0.41f, 0.53f, 0.66f, 0.78f, 0.91f};
  Spectrum8 w = Spectrum8::Load(u);
  float colour[3] = {0.8f, 0.3f, 0.1f};
  for (auto _ : state) {
    Spectrum8 r = conv->ToSpectrum(colour, 3, w, true);
    benchmark::DoNotOptimize(r);
    colour[1] += 1e-7f;
    w = w + 1e-7f;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(ToSpectrumBench)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("kind");

void SpectralParamBench(benchmark::State& state) {
  static SpectralParam p;
  const float seg[8] = {380, 1.5f, 600, 1.9f, 450, 1.2f, 780, 1.4f};
  StoreCurveSegment(p.Curve.Segments[0], seg);
  if (state.range(0)) p.Cache.InitEightLane(65536);
  else p.Cache.Release();
  alignas(32) float w[8] = {400, 450, 500, 550, 600, 650, 700, 750};
  Spectrum8 lanes = Spectrum8::Load(w);
  Spectrum8 out;
  int i = 0;
  for (auto _ : state) {
    // A few distinct wavelength sets, as paths repeat them through the cache.
    EvaluateSpectralParam(p, out, RotateLanesLeft(lanes + float(i & 15), i & 7));
    benchmark::DoNotOptimize(out);
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(SpectralParamBench)->Arg(0)->Arg(1)->ArgName("cached");

template <__m256 (*F)(__m256)>
void Math8Bench(benchmark::State& state) {
  __m256 x = _mm256_setr_ps(0.1f, 0.7f, 1.3f, 1.9f, 2.5f, 3.1f, 3.7f, 4.3f);
  const __m256 step = _mm256_set1_ps(1e-6f);
  for (auto _ : state) {
    __m256 r = F(x);
    benchmark::DoNotOptimize(r);
    x = _mm256_add_ps(x, step);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

template <float (*F)(float)>
void LibmBench(benchmark::State& state) {
  alignas(32) float x[8] = {0.1f, 0.7f, 1.3f, 1.9f, 2.5f, 3.1f, 3.7f, 4.3f};
  alignas(32) float r[8];
  for (auto _ : state) {
    for (int k = 0; k < 8; ++k) r[k] = F(x[k]);
    benchmark::DoNotOptimize(r);
    for (float& v : x) v += 1e-6f;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

float LibExp(float x) { return std::exp(x); }
float LibLog(float x) { return std::log(x); }
float LibSin(float x) { return std::sin(x); }
float LibTanh(float x) { return std::tanh(x); }
float LibAtan(float x) { return std::atan(x); }
float LibPow(float x) { return std::pow(x, 2.4f); }
__m256 Pow24(__m256 x) { return Math8::Pow(x, _mm256_set1_ps(2.4f)); }

BENCHMARK(Math8Bench<Math8::Exp>)->Name("Math8/Exp");
BENCHMARK(LibmBench<LibExp>)->Name("libm/exp");
BENCHMARK(Math8Bench<Math8::Log>)->Name("Math8/Log");
BENCHMARK(LibmBench<LibLog>)->Name("libm/log");
BENCHMARK(Math8Bench<Math8::Sin>)->Name("Math8/Sin");
BENCHMARK(LibmBench<LibSin>)->Name("libm/sin");
BENCHMARK(Math8Bench<Math8::Tanh>)->Name("Math8/Tanh");
BENCHMARK(LibmBench<LibTanh>)->Name("libm/tanh");
BENCHMARK(Math8Bench<Math8::Atan>)->Name("Math8/Atan");
BENCHMARK(LibmBench<LibAtan>)->Name("libm/atan");
BENCHMARK(Math8Bench<Pow24>)->Name("Math8/Pow2.4");
BENCHMARK(LibmBench<LibPow>)->Name("libm/pow2.4");

}  // namespace
