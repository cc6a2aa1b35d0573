// Diffuse features through their iBSDF operations: ns per Sample, Evaluate
// and Pdf for the ideal feature and each rough model, with a layer stack
// built once per hit and without one (the lobe data made on every call).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/materials/Features.h"
#include "shared/records/MaterialRecord.h"

namespace {

// -1: the ideal feature; 0 to 3: the rough models.
const iBSDF* MakeFeature(int model) {
  auto r = std::make_unique<MaterialRecord>();
  InitMaterialRecord(*r);
  MaterialDiffuse& d = r->Diffuse;
  const float front[3] = {0.8f, 0.6f, 0.4f}, back[3] = {0.5f, 0.7f, 0.9f};
  for (int i = 0; i < 3; ++i) d.FrontColor[i] = front[i], d.BackColor[i] = back[i], d.TranslucenceColor[i] = 0.3f;
  d.FrontMap = d.BackMap = d.TranslucenceMap = d.RoughnessMap = -1;
  d.RoughnessType = model < 0 ? 0 : model;
  d.RoughnessValue = 0.5f;
  if (model < 0) return MaterialFeature_IdealDiffuse::ConstructFromDesc(0, r->IdealDiffuse);
  return MaterialFeature_RoughDiffuse::ConstructFromDesc(0, d);
}

struct Bench {
  alignas(32) BsdfQuery q;
  alignas(32) PathLanes lanes;
  alignas(32) ShadingContext context;
  PathSampler sampler;
  alignas(32) Spectrum8 area[16];
  LayerStack stack{area, 16, 0};
  const iBSDF* f;

  explicit Bench(int model) : f(MakeFeature(model)) {
    gFrame.SpectralMode = 0;
    std::memset(static_cast<void*>(&q), 0, sizeof(q));
    context.Reset();
    lanes.throughput = Spectrum8(1, 0.8f, 0.6f, 0, 0, 0, 0, 0);
    lanes.wavelengths = Spectrum8::Splat(0.5f);
    q.outgoing = Float4{0.3f, 0.2f, 0.93f, 0.0f};
    q.incoming = Float4{-0.4f, 0.1f, 0.91f, 0.0f};
    q.geometricNormal = Float4{0, 0, 1, 0};
    q.lanes = &lanes;
    q.context = &context;
    q.sampler = &sampler;
    for (int l = 0; l < 8; ++l) {
      q.laneMask[l] = -1;
      q.laneOutX.SetLane(l, 0.1f * l), q.laneOutY.SetLane(l, 0.2f), q.laneOutZ.SetLane(l, 0.9f);
      q.laneInX.SetLane(l, -0.1f * l), q.laneInY.SetLane(l, 0.3f), q.laneInZ.SetLane(l, l % 2 ? 0.8f : -0.8f);
    }
    f->BuildLayerStack(q, &stack);
  }
  ~Bench() { f->Release(); }
  LayerStack* Stack(bool with) { return with ? &stack : nullptr; }
};

void BM_Sample(benchmark::State& state) {
  Bench b(int(state.range(0)));
  const bool with = state.range(1) != 0;
  Spectrum8 w, d;
  for (auto _ : state) benchmark::DoNotOptimize(b.f->Sample(&w, b.q, b.Stack(with), &d));
}

void BM_Evaluate(benchmark::State& state) {
  Bench b(int(state.range(0)));
  const bool with = state.range(1) != 0;
  Spectrum8 v, d;
  const Float4 wi = b.q.incoming;
  for (auto _ : state) {
    b.q.incoming = wi;
    benchmark::DoNotOptimize(b.f->Evaluate(&v, b.q, b.Stack(with), &d, EvalMode::Ordinary));
  }
}

void BM_Pdf(benchmark::State& state) {
  Bench b(int(state.range(0)));
  const bool with = state.range(1) != 0;
  Spectrum8 v, d;
  for (auto _ : state) benchmark::DoNotOptimize(b.f->Pdf(&v, b.q, b.Stack(with), &d));
}

// Models: -1 ideal, 0 LAMBERT, 1 OREN_NAYAR, 2 DISNEY, 3 HAMMON; stack 1/0.
#define DIFFUSE_ARGS ArgsProduct({{-1, 0, 1, 2, 3}, {1, 0}})
BENCHMARK(BM_Sample)->DIFFUSE_ARGS;
BENCHMARK(BM_Evaluate)->DIFFUSE_ARGS;
BENCHMARK(BM_Pdf)->DIFFUSE_ARGS;

}  // namespace
