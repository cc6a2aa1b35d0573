// Transmittance of one segment through the media of a path: a homogeneous
// medium (closed form plus a few null collisions) and a region medium of
// slabs, answered per slab or as one loose region that must be
// ratio-tracked.
#include <benchmark/benchmark.h>

#include <memory>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "tests/render/MediumFakes.h"

namespace {

struct Walk {
  std::unique_ptr<ShadingPoint> point = std::make_unique<ShadingPoint>();
  std::unique_ptr<MediumStack> stack = std::make_unique<MediumStack>();
  std::unique_ptr<ActiveMedia> media = std::make_unique<ActiveMedia>();
  Xoroshiro128Plus random = Xoroshiro128Plus::FromHash(99);

  explicit Walk(const std::vector<MediumRecord>& records) {
    gFrame.Metric = 1.0f;
    point->Reset();
    stack->Clear();
    for (const MediumRecord& r : records) stack->Push(r);
    MergeMediumStack(*stack, *media);
  }
  void Run(benchmark::State& state, float length) {
    const __m256 lanes = mediatest::LeadingLanes(8);
    const MediaContext context{&random, point.get()};
    const Float4 origin = {0.0f, 0.0f, 0.0f, 1.0f}, direction = {0.0f, 0.6f, 0.8f, 0.0f};
    for (auto _ : state) {
      Spectrum8 t = TrackMediumStack(context, lanes, lanes, origin, direction, length, *media);
      benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations());
  }
};

void TrackHomogeneous(benchmark::State& state) {
  // Lanes differ, so the lanes above the lowest are ratio-tracked.
  const Spectrum8 a(0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.45f, 0.5f, 0.55f);
  Walk w({mediatest::Homogeneous(a, a * 0.5f)});
  w.Run(state, float(state.range(0)));
}
BENCHMARK(TrackHomogeneous)->Arg(1)->Arg(10)->ArgName("length");

void TrackRegion(benchmark::State& state) {
  const int slabs = int(state.range(0));
  mediatest::SlabMedium m;
  m.coarse = state.range(1) != 0;
  for (int i = 0; i <= slabs; ++i) m.edges.push_back(4.0f * float(i) / float(slabs));
  for (int i = 0; i < slabs; ++i) {
    const float s = 0.1f + 0.05f * float(i % 7);
    m.absorption.push_back(Spectrum8(s, s * 1.1f, s * 1.2f, s * 1.3f, s * 1.4f, s * 1.5f, s * 1.6f, s * 1.7f));
    m.scattering.push_back(Spectrum8::Splat(0.5f * s));
  }
  Walk w({m.Record()});
  w.Run(state, 6.0f);
}
BENCHMARK(TrackRegion)->ArgsProduct({{4, 64}, {0, 1}})->ArgNames({"slabs", "loose"});

}  // namespace
