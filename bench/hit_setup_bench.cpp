// Triangle hit set-up per hit on one thread: hits of camera-like rays on a
// sheared instance of a tessellated, smooth-shaded sheet with two texture
// channels, set up with differential rays (UVW derivatives, and with them
// the differential points a bump-mapped material asks for) and without.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "VemoTracer/render/HitSetup.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"

namespace {

using namespace hitscene;

// A material that reads maps, with or without the differential points.
struct Answers {
  bool differentials;
};
class BenchFeature : public FakeFeature {
 public:
  bool differentials = false;
  bool IsTextured() const override { return true; }
  bool NeedsHitDifferentials() const override { return differentials; }
};
BenchFeature* gFeature = nullptr;
const Answers kTextured = {false};
const Answers kBumped = {true};

struct Hits {
  std::unique_ptr<HitScene> scene = std::make_unique<HitScene>();
  std::unique_ptr<TriangleMesh> mesh;
  std::vector<ShadingPoint> points;
  std::vector<ShadingRay> rays;

  Hits() {
    // A 64 x 64 sheet of quads on a gentle wave, normals from the wave.
    const int n = 64;
    auto at = [&](int i, int j) -> Vec3 {
      const float x = float(i) / n * 4.0f - 2.0f, y = float(j) / n * 4.0f - 2.0f;
      return {x, y, 0.2f * std::sin(x) * std::cos(y)};
    };
    auto normal = [&](int i, int j) -> Vec3 {
      const Vec3 p = at(i, j);
      return Normalized({-0.2f * std::cos(p[0]) * std::cos(p[1]), 0.2f * std::sin(p[0]) * std::sin(p[1]), 1.0f});
    };
    std::vector<TriangleSpec> tris;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        tris.push_back({{at(i, j), at(i + 1, j), at(i + 1, j + 1)}, {normal(i, j), normal(i + 1, j), normal(i + 1, j + 1)}});
        tris.push_back({{at(i, j), at(i + 1, j + 1), at(i, j + 1)}, {normal(i, j), normal(i + 1, j + 1), normal(i, j + 1)}});
      }
    const Matrix3x4 m = ShearedScaled();
    mesh = std::make_unique<TriangleMesh>(tris, 2, m, 1, 5);
    gFeature = new BenchFeature;
    scene->Library().SetFeature(1, gFeature);
    if (!scene->Add(*mesh)) return;
    const void* tree = scene->Build();
    if (!tree) return;
    // A pinhole view of the sheet: 64 x 64 rays with pixel-sized differentials.
    const Vec3 eye = ApplyPoint(m, {0.0f, 0.0f, 6.0f});
    const int side = 64;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const Vec3 target = ApplyPoint(m, {(float(x) + 0.5f) / side * 3.0f - 1.5f, (float(y) + 0.5f) / side * 3.0f - 1.5f, 0});
        const Vec3 d = Sub(target, eye);
        ShadingRay r;
        r.origin = r.originDx = r.originDy = {eye[0], eye[1], eye[2], 1.0f};
        r.direction = {d[0], d[1], d[2], 0.0f};
        r.directionDx = {d[0] + 0.01f, d[1], d[2], 0.0f};
        r.directionDy = {d[0], d[1] + 0.01f, d[2], 0.0f};
        ShadingPoint p;
        if (Cast(tree, MakeRay(eye, d), &p) != 1) continue;
        points.push_back(p);
        rays.push_back(r);
      }
  }
};

// Built on first use and kept to the end of the process, past the other
// globals' teardown.
Hits& TheHits() {
  static Hits* hits = new Hits;
  return *hits;
}

template <bool kDifferentials>
void SetupTriangle(benchmark::State& state, const Answers* queries) {
  Hits& h = TheHits();
  if (h.points.empty()) {
    state.SkipWithError("no hits");
    return;
  }
  gFeature->differentials = queries->differentials;
  size_t i = 0;
  for (auto _ : state) {
    if (kDifferentials) benchmark::DoNotOptimize(SetupShadingPoint(&h.points[i], &h.rays[i]));
    else benchmark::DoNotOptimize(SetupShadingPointVariant(&h.points[i], &h.rays[i]));
    benchmark::ClobberMemory();
    if (++i == h.points.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_TriangleSetupWithoutDifferentials(benchmark::State& state) { SetupTriangle<false>(state, &kTextured); }
void BM_TriangleSetupWithUvwDerivatives(benchmark::State& state) { SetupTriangle<true>(state, &kTextured); }
void BM_TriangleSetupWithDifferentialPoints(benchmark::State& state) { SetupTriangle<true>(state, &kBumped); }

BENCHMARK(BM_TriangleSetupWithoutDifferentials);
BENCHMARK(BM_TriangleSetupWithUvwDerivatives);
BENCHMARK(BM_TriangleSetupWithDifferentialPoints);

}  // namespace
