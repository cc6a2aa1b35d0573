// Contribution accumulation with 0, 4 and 16 render elements, plain and
// spectral, with clamping in force; and adaptation samples from 1 to 16
// threads into one shared emitter table, each sample at a fresh position so
// that the inserts reach the whole table as a pass's do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/render/Accumulate.h"
#include "VemoTracer/render/AdaptationSamples.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/util/Random.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

// The element kinds and masks of a typical set: beauty parts split by lobe
// class and light group.
AovChannel Element(int i) {
  static const int32_t kinds[] = {AovChannelType::XYZ,      AovChannelType::DIRECT,   AovChannelType::INDIRECT,
                                  AovChannelType::RAW,      AovChannelType::EMISSION, AovChannelType::ENV,
                                  AovChannelType::ALBEDO,   AovChannelType::NRM};
  AovChannel r{};
  r.type = kinds[i % 8];
  r.ChannelEnabled = 1;
  r.PrimaryPass = 1;
  r.Diffuse = (i & 1) != 0;
  r.Reflection = (i & 2) != 0;
  r.SSS = (i % 5) == 0;
  r.IncludeID = (i & 4) ? 0x3u : 0u;
  return r;
}

struct Accumulation {
  std::unique_ptr<camtest::SettingsScope> scope = std::make_unique<camtest::SettingsScope>();
  std::unique_ptr<camtest::TestCameraSampler> camera;
  ThreadWorkspace* ws = nullptr;

  Accumulation(int elements, bool spectral) {
    gSettings.SaveAOV = 1;
    gSettings.NumChannels = elements;
    for (int i = 0; i < elements; ++i) gSettings.Channels[i] = Element(i);
    gFrame.SpectralMode = spectral ? 1 : 0;
    gFrame.ClampIndirectScaled = 4.0f;
    gFrame.ClampIndirectSpecularScaled = 2.0f;
    camera = camtest::MakeSampler(*camtest::MakeRecord());
    ws = CreateThreadWorkspace(camera.get());
    if (ws) ws->InitFlags(0, camera.get());
  }
  ~Accumulation() {
    DestroyThreadWorkspace(ws);
    camera.reset();
    scope.reset();
  }
};

// Arguments: render elements, spectral (0/1).
void BM_Accumulate(benchmark::State& state) {
  Accumulation a(int(state.range(0)), state.range(1) != 0);
  if (!a.ws) {
    state.SkipWithError("no workspace");
    return;
  }
  constexpr int kValues = 256;
  struct Input {
    Spectrum8 value;
    int32_t kind;
    uint32_t idMask, flags;
  };
  std::vector<Input> inputs(kValues);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(5);
  for (Input& in : inputs) {
    const float s = 8.0f * g.NextFloat();
    in.value = Spectrum8(s, 0.5f * s, 0.25f * s, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
    in.kind = int32_t(g.Next() % 5);
    in.idMask = uint32_t(1) << (g.Next() % 3);
    in.flags = uint32_t(g.Next() % 0x80) | ((g.Next() & 7) == 0 ? PathFlag::Escaped : 0);
  }
  Spectrum8 mainSum = Spectrum8::Zero();
  Spectrum8 sums[kMaxRenderElements];
  for (Spectrum8& s : sums) s = Spectrum8::Zero();
  int i = 0;
  for (auto _ : state) {
    const Input& in = inputs[i];
    AccumulateClampedContribution(*a.ws, in.value, in.kind, in.idMask, in.flags, mainSum, sums);
    i = (i + 1) & (kValues - 1);
  }
  benchmark::DoNotOptimize(mainSum);
  benchmark::DoNotOptimize(sums);
  state.SetItemsProcessed(state.iterations());
}

AdaptationState& SharedState() {
  static AdaptationState adaptation;
  return adaptation;
}

// Every thread its own workspace and path, all into the one emitter table.
void BM_AdaptationSample(benchmark::State& state) {
  if (state.thread_index() == 0) {
    SharedState().Prepare(true, true, false, 64);
    gAdaptationState = &SharedState();
  }
  ThreadWorkspace* ws = CreateThreadWorkspace(nullptr);
  if (!ws) {
    state.SkipWithError("no workspace");
    return;
  }
  ws->emitterAdaptation = ws->pathAdaptation = 1;
  ws->pathVertexCount = 4;
  PathState& path = ws->pathRecords[0];
  PathResult& result = ws->results[0];
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(uint64_t(state.thread_index()) + 11);
  const Spectrum8 c(0.3f, 0.5f, 0.2f, 0, 0, 0, 0, 0);
  float shift = 0.0f;
  for (auto _ : state) {
    const Float4 p{100.0f * g.NextFloat() + shift, 100.0f * g.NextFloat(), 100.0f * g.NextFloat(), 1.0f};
    path.depth = int32_t(g.Next() & 7);
    RecordAdaptationSample(*ws, path, result, c, int32_t(g.Next() & 63) << 8, p, CellCredit::AllButNewest);
    shift += 1e-3f;
  }
  state.SetItemsProcessed(state.iterations());
  DestroyThreadWorkspace(ws);
}

BENCHMARK(BM_Accumulate)->ArgsProduct({{0, 4, 16}, {0, 1}})->ArgNames({"elements", "spectral"});
BENCHMARK(BM_AdaptationSample)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
