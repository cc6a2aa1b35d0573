// Shadow rays by the number of pass-through surfaces they cross (cut-out
// sheets in one mesh), in vacuum and in a homogeneous medium, plain and with
// the walk's pass probability.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ShadowRays.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"
#include "tests/render/MediumFakes.h"

namespace {

class Cutout : public FakeFeature {
 public:
  Cutout() : FakeFeature(lobe::kPassThrough) {}
  Spectrum8* Evaluate(Spectrum8* value, BsdfQuery&, LayerStack*, Spectrum8* density, EvalMode mode) const override {
    *value = Spectrum8::Splat(mode == EvalMode::PassThrough ? 0.9f : 0.0f);
    *density = *value;
    return value;
  }
};

constexpr int kSheets = 16;
constexpr int32_t kMaterial = 3;

struct ShadowScene {
  hitscene::HitScene scene;
  std::unique_ptr<hitscene::TriangleMesh> mesh;
  const void* tree = nullptr;
  ThreadWorkspace* ws = nullptr;
  BsdfQuery frame;
  PathLanes lanes{Spectrum8::Splat(1.0f), Spectrum8::Splat(0.5f)};
  PathSampler sampler;
  TraversalContext traversal;

  explicit ShadowScene(bool medium) {
    scene.Library().SetFeature(kMaterial, new Cutout());
    std::vector<hitscene::TriangleSpec> tris;
    for (int z = 1; z <= kSheets; ++z) {
      hitscene::TriangleSpec a, b;
      const float h = 4.0f, fz = float(z);
      a.p[0] = {-h, -h, fz}, a.p[1] = {h, -h, fz}, a.p[2] = {h, h, fz};
      b.p[0] = {-h, -h, fz}, b.p[1] = {h, h, fz}, b.p[2] = {-h, h, fz};
      for (int k = 0; k < 3; ++k) a.n[k] = b.n[k] = {0, 0, 1};
      tris.push_back(a);
      tris.push_back(b);
    }
    mesh = std::make_unique<hitscene::TriangleMesh>(tris, 0, kIdentityMatrix3x4, kMaterial, 1);
    scene.Add(*mesh);
    tree = scene.Build();
    gFrame.Metric = 1.0f;
    ws = CreateThreadWorkspace(nullptr);
    ws->maxEventsGI = 4;
    ws->maxVolumetricScatter = 8;
    ws->defaultSegmentLength = 1e30f;
    for (int32_t& l : ws->laneMask) l = -1;
    PathState& path = ws->pathRecords[0];
    path.giEvents = 0;
    path.medium.Clear();
    if (medium)
      path.medium.Push(mediatest::Homogeneous(Spectrum8::Splat(0.01f), Spectrum8::Splat(0.02f), 0,
                                              kMediumCoefficients | kMediumTracked | 0x100));
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
    frame.lanes = &lanes;
    frame.sampler = &sampler;
    frame.media = &path.medium;
    for (int32_t& l : frame.laneMask) l = -1;
    traversal.Reset(0);
  }
  ~ShadowScene() { DestroyThreadWorkspace(ws); }
};

void ShadowRay(benchmark::State& state) {
  const int crossings = int(state.range(0));
  const bool medium = state.range(1) != 0;
  const bool mis = state.range(2) != 0;
  ShadowScene s(medium);
  if (!s.tree || !s.ws) {
    state.SkipWithError("scene set-up failed");
    return;
  }
  Ray ray = hitscene::MakeRay({0.3f, -0.2f, 0.0f}, {0.0f, 0.0f, 1.0f});
  ray.maxDistance = float(crossings) + 0.5f;
  ShadowQuery q;
  q.traversal = &s.traversal;
  PathState& path = s.ws->pathRecords[0];
  for (auto _ : state) {
    q.transmittance = Spectrum8::Splat(1.0f);
    q.passProbability = Spectrum8::Splat(1.0f);
    if (mis)
      TraceShadowTransmittanceMIS(path, s.tree, s.frame, q, ray, false, nullptr);
    else
      TraceShadowTransmittance(path, s.tree, s.frame, q, ray, false, nullptr);
    benchmark::DoNotOptimize(q.transmittance);
    benchmark::DoNotOptimize(q.passProbability);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ShadowRay)->ArgsProduct({{0, 1, 4, 16}, {0, 1}, {0, 1}})->ArgNames({"crossings", "medium", "mis"});

}  // namespace
