// Emitter rays: rays that leave at the early test (nothing on them emits),
// rays that hit a light's geometry with MIS in force, and rays that cross
// pass-through layers before an emitting surface.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/EmitterRays.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"

namespace {

class Sheet : public FakeFeature {
 public:
  Sheet(uint32_t flags, float emission) : FakeFeature(flags | lobe::kPassThrough), emission_(emission) {}
  Spectrum8* Evaluate(Spectrum8* value, BsdfQuery&, LayerStack*, Spectrum8* density, EvalMode mode) const override {
    *value = Spectrum8::Splat(mode == EvalMode::PassThrough ? 0.9f : 0.0f);
    *density = *value;
    return value;
  }
  Spectrum8 GetEmission(const BsdfQuery&) const override { return Spectrum8::Splat(emission_); }

 private:
  float emission_;
};

constexpr int32_t kLayer = 3;
constexpr int32_t kEmitter = 4;

std::vector<hitscene::TriangleSpec> SheetAt(float z) {
  hitscene::TriangleSpec a, b;
  const float h = 4.0f;
  a.p[0] = {-h, -h, z}, a.p[1] = {h, -h, z}, a.p[2] = {h, h, z};
  b.p[0] = {-h, -h, z}, b.p[1] = {h, h, z}, b.p[2] = {-h, h, z};
  for (int k = 0; k < 3; ++k) a.n[k] = b.n[k] = {0, 0, 1};
  return {a, b};
}

// `layers` pass-through sheets at z = 1 .. layers, an emitting sheet behind
// them, and a light below the origin.
struct EmitterScene {
  hitscene::HitScene scene;
  std::unique_ptr<hitscene::TriangleMesh> layerMesh, emitterMesh;
  const void* tree = nullptr;
  ThreadWorkspace* ws = nullptr;
  BsdfQuery frame;
  PathLanes lanes{Spectrum8::Splat(1.0f), Spectrum8::Splat(0.5f)};
  PathSampler sampler;
  TraversalContext traversal;
  LightSelectionQuery lightQuery{};

  explicit EmitterScene(int layers) {
    scene.Library().SetFeature(kLayer, new Sheet(0, 0.0f));
    scene.Library().SetFeature(kEmitter, new Sheet(0x4, 1.0f));
    std::vector<hitscene::TriangleSpec> tris;
    for (int z = 1; z <= layers; ++z)
      for (const auto& t : SheetAt(float(z))) tris.push_back(t);
    if (!tris.empty()) {
      layerMesh = std::make_unique<hitscene::TriangleMesh>(tris, 0, kIdentityMatrix3x4, kLayer, 1);
      scene.Add(*layerMesh);
    }
    emitterMesh = std::make_unique<hitscene::TriangleMesh>(SheetAt(float(layers) + 1.0f), 0, kIdentityMatrix3x4,
                                                           kEmitter, 2);
    scene.Add(*emitterMesh);
    scene.AddLight({0.3f, -0.2f, -3.0f}, 0.5f, HitKind::LightPassing, 1.0f, 60);
    tree = scene.Build();
    gFrame.Metric = 1.0f;
    ws = CreateThreadWorkspace(nullptr);
    ws->maxEventsGI = 4;
    ws->maxVolumetricScatter = 8;
    ws->defaultSegmentLength = 1e30f;
    for (int32_t& l : ws->laneMask) l = -1;
    PathState& path = ws->pathRecords[0];
    path.Init(ws);
    path.Start(CameraRay{}, 1, 0);
    path.depth = 1;
    path.pathFlags = 0x200;
    path.sampleState.pathSampleDensity = Spectrum8::Splat(0.5f);
    ws->results[0].Clear(0);
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
    frame.lanes = &lanes;
    frame.sampler = &sampler;
    frame.media = &path.medium;
    for (int32_t& l : frame.laneMask) l = -1;
  }
  ~EmitterScene() { DestroyThreadWorkspace(ws); }

  void Run(benchmark::State& state, const Ray& ray) {
    if (!tree || !ws) {
      state.SkipWithError("scene set-up failed");
      return;
    }
    PathState& path = ws->pathRecords[0];
    for (auto _ : state) {
      Spectrum8 throughput = Spectrum8::Splat(1.0f);
      traversal.Reset(0);
      BounceRoutine_EmitterMIS(tree, frame, lightQuery, path, ws->results[0], throughput, traversal, ray);
      benchmark::DoNotOptimize(path.mainAccumulator);
    }
    state.SetItemsProcessed(state.iterations());
  }
};

// Through the layers, ending before the emitter.
void EmitterRayEarlyExit(benchmark::State& state) {
  EmitterScene s(int(state.range(0)));
  Ray ray = hitscene::MakeRay({0.3f, -0.2f, 0.0f}, {0.0f, 0.0f, 1.0f});
  ray.maxDistance = float(state.range(0)) + 0.5f;
  s.Run(state, ray);
}
BENCHMARK(EmitterRayEarlyExit)->Arg(0)->Arg(4)->Arg(16)->ArgName("layers");

void EmitterRayHitsLight(benchmark::State& state) {
  EmitterScene s(4);
  s.Run(state, hitscene::MakeRay({0.3f, -0.2f, 0.0f}, {0.0f, 0.0f, -1.0f}));
}
BENCHMARK(EmitterRayHitsLight);

// Through the layers to the emitter behind them.
void EmitterRayThroughLayers(benchmark::State& state) {
  EmitterScene s(int(state.range(0)));
  s.Run(state, hitscene::MakeRay({0.3f, -0.2f, 0.0f}, {0.0f, 0.0f, 1.0f}));
}
BENCHMARK(EmitterRayThroughLayers)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->ArgName("layers");

}  // namespace
