// The media a camera path starts in: forced by the settings, from the
// thread's cache, or probed through a built scene (open space, inside a
// closed medium box, under a flat medium surface far below the rest of the
// scene), with what is cached in each mode; and the per-path helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/StartMedium.h"
#include "tests/accel/MeshGenerators.h"
#include "tests/render/HitSceneSupport.h"
#include "tests/render/MediumFakes.h"

namespace {

using mediatest::Homogeneous;
using mediatest::MediumBoxMaterial;

const Spectrum8 kWavelengths(0.05f, 0.15f, 0.25f, 0.35f, 0.45f, 0.55f, 0.65f, 0.75f);

TEST(StartMediumHelpers, NonZeroSpectrum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(IsNonZeroSpectrum8(Spectrum8::Zero()));
  EXPECT_FALSE(IsNonZeroSpectrum8(Spectrum8::Splat(-0.0f)));
  EXPECT_TRUE(IsNonZeroSpectrum8(Spectrum8(0, 0, 0, 0, 0, 0, 0, nan)));
  EXPECT_TRUE(IsNonZeroSpectrum8(Spectrum8(0, 0, 0, 0, 1e-40f, 0, 0, 0)));
  EXPECT_TRUE(IsNonZeroSpectrum8(Spectrum8(-1, 0, 0, 0, 0, 0, 0, 0)));
}

TEST(StartMediumHelpers, SampleStateStartsEmptyWithUnitLightWeight) {
  EmitterSampleState s;
  std::memset(static_cast<void*>(&s), 0x5a, sizeof(s));
  InitSampleState(s);
  EmitterSampleState expected;
  std::memset(static_cast<void*>(&expected), 0, sizeof(expected));
  expected.lightWeight = 1.0f;
  expected.lightSampleCount = 1.0f;
  EXPECT_EQ(std::memcmp(&s, &expected, sizeof(s)), 0);
}

class StartMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLibrary_ = gMaterialLibrary;
    library_ = std::make_unique<TracerMaterialLibrary>();  // binds itself
    water_ = new MediumBoxMaterial(
        Homogeneous(Spectrum8::Splat(0.1f), Spectrum8::Splat(0.2f), 1, kMediumCoefficients | kMediumRefraction));
    water_->medium.indexA = Spectrum8::Splat(1.33f);
    ASSERT_TRUE(library_->SetFeature(kWater, water_));
    probe_ = std::make_unique<StartMediumProbe>();
    probe_->forceStartingMedium = false;
    probe_->startingMaterial = -1;
    probe_->dependsOnPixel = false;
    probe_->spectral = false;
    probe_->threadIndex = 3;
    probe_->passRayCount = &rays_;
    probe_->point.Reset();
    cache_ = std::make_unique<StartMediumCache>();
    cache_->Clear();
    stack_ = std::make_unique<MediumStack>();
    stack_->Clear();
  }
  void TearDown() override {
    library_.reset();
    gMaterialLibrary = savedLibrary_;
  }

  bool Prepare(const SceneTreeHeader* scene, const Float4& origin) {
    return PrepareBatchHits(*probe_, *cache_, scene, *stack_, origin, 0.25f, kWavelengths);
  }

  static constexpr int32_t kWater = 7;
  TracerMaterialLibrary* savedLibrary_ = nullptr;
  std::unique_ptr<TracerMaterialLibrary> library_;
  MediumBoxMaterial* water_ = nullptr;  // owned by the library
  std::unique_ptr<StartMediumProbe> probe_;
  std::unique_ptr<StartMediumCache> cache_;
  std::unique_ptr<MediumStack> stack_;
  int32_t rays_ = 0;
};

TEST_F(StartMediumTest, InitMediumStackEntersTheMaterialOrPushesVacuum) {
  probe_->point.context.objectId = 55;
  InitMediumStack(*stack_, water_, probe_->point, kWavelengths, 9);
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(stack_->entries[0].feature, water_);
  EXPECT_EQ(stack_->headers[0].flags, kMediumCoefficients | kMediumRefraction);
  EXPECT_TRUE(BitEqual(water_->lastWavelengths, kWavelengths));
  EXPECT_EQ(water_->lastThread, 9);
  const ShadingContext& c = probe_->point.context;
  EXPECT_EQ(c.side.x, 1.0f);
  EXPECT_EQ(c.side.w, 1.0f);
  EXPECT_EQ(c.filterOverride, kNoTextureOverride);
  EXPECT_EQ(c.tilingOverride, kNoTextureOverride);
  EXPECT_EQ(c.uvwChannelOverride, -1);
  EXPECT_EQ(c.auxiliaryWeight, 1.0f);
  EXPECT_EQ(c.objectId, -1);

  InitMediumStack(*stack_, nullptr, probe_->point, kWavelengths, 9);
  ASSERT_EQ(stack_->count, 1);
  const MediumRecord& v = stack_->entries[0];
  EXPECT_EQ(v.feature, nullptr);
  EXPECT_EQ(stack_->headers[0].flags, 0);
  EXPECT_EQ(stack_->headers[0].groupId, kNoMediumGroup);
  EXPECT_EQ(v.indexA[0], 1.0f);
  EXPECT_TRUE(v.absorption.IsZero());
  EXPECT_EQ(v.worldToMedium.m[2][2], 1.0f);
  auto active = std::make_unique<ActiveMedia>();
  MergeMediumStack(*stack_, *active);
  EXPECT_EQ(active->merged.flags, 0);
  EXPECT_EQ(active->count, 0);
}

TEST_F(StartMediumTest, ForcedStartingMedium) {
  probe_->forceStartingMedium = true;
  probe_->startingMaterial = -1;
  EXPECT_FALSE(Prepare(nullptr, {0, 0, 0, 1}));
  EXPECT_FALSE(cache_->valid);
  EXPECT_EQ(water_->crossings, 0);

  // Outside spectral mode the stack is kept for the pass.
  probe_->startingMaterial = kWater;
  EXPECT_TRUE(Prepare(nullptr, {0, 0, 0, 1}));
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(stack_->entries[0].feature, water_);
  ASSERT_TRUE(cache_->valid);
  EXPECT_EQ(cache_->stack.count, 1);
  EXPECT_TRUE(Prepare(nullptr, {5, 5, 5, 1}));
  EXPECT_EQ(water_->crossings, 1) << "served from the cache";
  EXPECT_EQ(rays_, 0);

  // In spectral mode the medium depends on the wavelengths.
  cache_->Clear();
  probe_->spectral = true;
  EXPECT_TRUE(Prepare(nullptr, {0, 0, 0, 1}));
  EXPECT_FALSE(cache_->valid);

  // An id the library does not hold: the default feature, no medium.
  probe_->startingMaterial = 12345;
  EXPECT_FALSE(Prepare(nullptr, {0, 0, 0, 1}));
  EXPECT_EQ(stack_->count, 0);
}

TEST_F(StartMediumTest, CachedStackIsCopiedWhole) {
  cache_->stack.Push(water_->medium);
  cache_->stack.Push(Homogeneous(Spectrum8::Splat(3), Spectrum8::Zero(), 2, kMediumCoefficients, 4));
  cache_->stack.heads[1].absorption = Spectrum8::Splat(9.0f);
  cache_->valid = true;
  stack_->Push(mediatest::Vacuum());
  stack_->Push(mediatest::Vacuum());
  stack_->Push(mediatest::Vacuum());
  EXPECT_TRUE(Prepare(nullptr, {0, 0, 0, 1}));
  ASSERT_EQ(stack_->count, 2);
  EXPECT_EQ(stack_->entries[0].feature, water_);
  EXPECT_EQ(stack_->headers[1].groupId, 4);
  EXPECT_EQ(stack_->entries[1].absorption[0], 3.0f);
  EXPECT_EQ(stack_->heads[1].absorption[0], 9.0f);

  cache_->stack.Clear();  // a cached empty stack: vacuum, no probe
  EXPECT_FALSE(Prepare(nullptr, {0, 0, 0, 1}));
  EXPECT_EQ(stack_->count, 0);
  EXPECT_EQ(rays_, 0);
}

// --- Probing built scenes ----------------------------------------------------------------

using hitscene::TriangleSpec;
using hitscene::Vec3;

std::vector<TriangleSpec> BoxTriangles(Vec3 lo, Vec3 hi) {
  const meshgen::TriMeshData box = meshgen::ClosedBox(lo.data(), hi.data());
  std::vector<TriangleSpec> tris;
  for (size_t t = 0; t < box.TriangleCount(); ++t) {
    TriangleSpec s;
    for (int k = 0; k < 3; ++k) {
      const float* v = box.Vertex(box.indices[3 * t + size_t(k)]);
      s.p[k] = {v[0], v[1], v[2]};
    }
    const Vec3 n = hitscene::Normalized(hitscene::Cross(hitscene::Sub(s.p[1], s.p[0]), hitscene::Sub(s.p[2], s.p[0])));
    s.n[0] = s.n[1] = s.n[2] = n;
    tris.push_back(s);
  }
  return tris;
}

// A flat surface at height z whose front faces up.
std::vector<TriangleSpec> Plane(float half, float z) {
  TriangleSpec a, b;
  a.p[0] = {-half, -half, z}, a.p[1] = {half, -half, z}, a.p[2] = {half, half, z};
  b.p[0] = {-half, -half, z}, b.p[1] = {half, half, z}, b.p[2] = {-half, half, z};
  for (int k = 0; k < 3; ++k) a.n[k] = b.n[k] = {0, 0, 1};
  return {a, b};
}

class ProbeStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t id : {kWater, kGlass}) {
      auto* m = new MediumBoxMaterial(Homogeneous(Spectrum8::Splat(0.1f * float(id)), Spectrum8::Zero(), 1,
                                                  kMediumCoefficients | kMediumRefraction, id));
      ASSERT_TRUE(scene_.Library().SetFeature(id, m));
      materials_.push_back(m);
    }
    probe_ = std::make_unique<StartMediumProbe>();
    std::memset(static_cast<void*>(probe_.get()), 0, sizeof(StartMediumProbe));
    probe_->startingMaterial = -1;
    probe_->threadIndex = 1;
    probe_->passRayCount = &rays_;
    probe_->point.Reset();
    cache_ = std::make_unique<StartMediumCache>();
    cache_->Clear();
    stack_ = std::make_unique<MediumStack>();
    stack_->Clear();
  }

  void Add(const std::vector<TriangleSpec>& tris, int32_t material) {
    meshes_.push_back(
        std::make_unique<hitscene::TriangleMesh>(tris, 0, kIdentityMatrix3x4, material, int32_t(meshes_.size()) + 1));
    ASSERT_TRUE(scene_.Add(*meshes_.back()));
  }
  const SceneTreeHeader* Build() { return static_cast<const SceneTreeHeader*>(scene_.Build()); }

  bool Prepare(const SceneTreeHeader* scene, const Float4& origin) {
    return PrepareBatchHits(*probe_, *cache_, scene, *stack_, origin, 0.5f, kWavelengths);
  }
  const iBSDF* Entry(int i) const { return stack_->entries[i].feature; }

  static constexpr int32_t kWater = 3, kGlass = 4;
  hitscene::HitScene scene_;
  std::vector<std::unique_ptr<hitscene::TriangleMesh>> meshes_;
  std::vector<const MediumBoxMaterial*> materials_;  // owned by the library
  std::unique_ptr<StartMediumProbe> probe_;
  std::unique_ptr<StartMediumCache> cache_;
  std::unique_ptr<MediumStack> stack_;
  int32_t rays_ = 0;
};

TEST_F(ProbeStartTest, OpenSpaceProbesSeventeenTimesAndKeepsTheEmptyStack) {
  Add(BoxTriangles({5, 5, 5}, {6, 6, 6}), kWater);
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  EXPECT_FALSE(Prepare(scene, {0, 0, 0, 1}));
  EXPECT_EQ(rays_, 1 + kProbeRetries);
  EXPECT_TRUE(cache_->valid);
  EXPECT_FALSE(Prepare(scene, {5.5f, 5.5f, 5.5f, 1})) << "every later path starts in vacuum";
  EXPECT_EQ(rays_, 1 + kProbeRetries);

  // The empty stack is kept in spectral mode too.
  cache_->Clear();
  probe_->spectral = true;
  EXPECT_FALSE(Prepare(scene, {0, 0, 0, 1}));
  EXPECT_TRUE(cache_->valid);
}

TEST_F(ProbeStartTest, CameraInsideClosedBoxStartsInItsMedium) {
  Add(BoxTriangles({-1, -1, -1}, {1, 1, 1}), kWater);
  Add(BoxTriangles({-3, -3, -3}, {-2, -2, -2}), kGlass);  // elsewhere
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  EXPECT_TRUE(Prepare(scene, {0.1f, -0.2f, 0.3f, 1}));
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(Entry(0), materials_[0]);
  EXPECT_EQ(rays_, 1);
  EXPECT_TRUE(BitEqual(materials_[0]->lastWavelengths, kWavelengths));
  EXPECT_EQ(materials_[0]->lastThread, 1);
  ASSERT_TRUE(cache_->valid);
  EXPECT_TRUE(Prepare(scene, {-2.5f, -2.5f, -2.5f, 1})) << "served from the cache";
  EXPECT_EQ(rays_, 1);

  // In spectral mode a medium is worked out again for every path.
  cache_->Clear();
  probe_->spectral = true;
  EXPECT_TRUE(Prepare(scene, {0, 0, 0, 1}));
  EXPECT_FALSE(cache_->valid);
  EXPECT_TRUE(Prepare(scene, {0, 0, 0, 1}));
  EXPECT_EQ(rays_, 3);
}

TEST_F(ProbeStartTest, PixelDependentStartProbesOnceAndKeepsNothing) {
  Add(BoxTriangles({-1, -1, -1}, {1, 1, 1}), kWater);
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  probe_->dependsOnPixel = true;
  EXPECT_TRUE(Prepare(scene, {0, 0, 0, 1}));
  EXPECT_FALSE(Prepare(scene, {0, 0, 3, 1}));
  EXPECT_EQ(rays_, 2) << "no retries";
  EXPECT_FALSE(cache_->valid);
}

TEST_F(ProbeStartTest, NestedMediaStackOutsideIn) {
  Add(BoxTriangles({-4, -4, -4}, {4, 4, 4}), kWater);
  Add(BoxTriangles({-1, -1, -1}, {1, 1, 1}), kGlass);
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  EXPECT_TRUE(Prepare(scene, {0, 0, 0, 1}));
  ASSERT_EQ(stack_->count, 2);
  EXPECT_EQ(Entry(0), materials_[0]);
  EXPECT_EQ(Entry(1), materials_[1]);
  // Between the two boxes only the water remains.
  cache_->Clear();
  EXPECT_TRUE(Prepare(scene, {0, 0, 2, 1}));
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(Entry(0), materials_[0]);
}

// A flat medium surface (an ocean) with the camera below it, alone and
// beside a small object that gives the scene some height: the probe must
// reach past the surface from wherever the camera is.
TEST_F(ProbeStartTest, CameraBelowAFlatSceneIsProbedToo) {
  Add(Plane(100.0f, 0.0f), kWater);
  const SceneTreeHeader* flat = Build();
  ASSERT_NE(flat, nullptr);
  EXPECT_TRUE(Prepare(flat, {3, -4, -5, 1}));
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(Entry(0), materials_[0]);
  cache_->Clear();
  EXPECT_FALSE(Prepare(flat, {3, -4, 5, 1})) << "above the surface";
}

TEST_F(ProbeStartTest, CameraFarBelowTheSceneBoxIsProbedToo) {
  Add(Plane(100.0f, 0.0f), kWater);
  Add(BoxTriangles({10, 10, 0}, {12, 12, 2}), kGlass);
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  EXPECT_TRUE(Prepare(scene, {0, 0, -50, 1}));
  ASSERT_EQ(stack_->count, 1);
  EXPECT_EQ(Entry(0), materials_[0]);
}

// Forty boxes around the camera: the probe lists 32 of the 40 crossings,
// and the walk back enters each listed medium once, outer ones first.
TEST_F(ProbeStartTest, MoreThanThirtyTwoCrossingsFillTheStackInOrder) {
  std::vector<MediumBoxMaterial*> shells;
  for (int i = 0; i < 40; ++i) {
    auto* m =
        new MediumBoxMaterial(Homogeneous(Spectrum8::Splat(0.01f), Spectrum8::Zero(), 1, kMediumCoefficients, 100 + i));
    ASSERT_TRUE(scene_.Library().SetFeature(100 + i, m));
    shells.push_back(m);
    const float h = 40.0f - float(i);
    Add(BoxTriangles({-h, -h, -h}, {h, h, h}), 100 + i);
  }
  const SceneTreeHeader* scene = Build();
  ASSERT_NE(scene, nullptr);
  EXPECT_TRUE(Prepare(scene, {0, 0, 0, 1}));
  ASSERT_EQ(stack_->count, kMaxMediumEntries);
  int previous = -1;
  for (int k = 0; k < kMaxMediumEntries; ++k) {
    const auto at = std::find(shells.begin(), shells.end(), Entry(k));
    ASSERT_NE(at, shells.end()) << k;
    EXPECT_GT(int(at - shells.begin()), previous) << k;
    previous = int(at - shells.begin());
  }
}

}  // namespace
