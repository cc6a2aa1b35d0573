// Shadow-ray transmittance on small built scenes: vacuum, homogeneous media
// under the metric factor, cut-out layers found out of order, the 32-hit
// buffer, a medium sphere entered and left through its boundary material,
// lights inside emitting media, and the pass probability of the MIS form
// (applied only while the path's walk may still scatter, on every segment,
// under the free-flight range rules).
#include "VemoTracer/render/ShadowRays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"
#include "tests/render/MediumFakes.h"
#include "tests/render/RayWalkFixture.h"

namespace {

using hitscene::TriangleSpec;
using hitscene::Vec3;
using mediatest::Homogeneous;

// A thin surface that lets `value` of the light through and that the
// path's own walk crosses with probability `density` (a cut-out leaf, a
// sheet of paper). Remembers where it was asked and over which segment.
class PassSheet : public FakeFeature {
 public:
  PassSheet(float value, float density) : FakeFeature(lobe::kPassThrough), value_(value), density_(density) {}
  Spectrum8* Evaluate(Spectrum8* value, BsdfQuery& q, LayerStack*, Spectrum8* density, EvalMode mode) const override {
    if (mode != EvalMode::PassThrough) {
      *value = Spectrum8::Zero();
      return value;
    }
    positions.push_back(q.context->position.z);
    segments.push_back(q.context->hitDistance);
    if (order) order->push_back(this);
    *value = Spectrum8::Splat(value_);
    *density = Spectrum8::Splat(density_);
    return value;
  }
  mutable std::vector<float> positions;
  mutable std::vector<float> segments;
  std::vector<const PassSheet*>* order = nullptr;  // shared by the sheets of a scene

 private:
  float value_, density_;
};

// The boundary of a homogeneous medium that refracts nothing: light passes
// whole. A particle's frame faces outwards on both sides of the sphere, so
// the ray enters where it comes from outside (the outgoing direction points
// out) and leaves where it comes from inside.
class ClearBoundary : public mediatest::MediumBoxMaterial {
 public:
  using MediumBoxMaterial::MediumBoxMaterial;
  Spectrum8* Evaluate(Spectrum8* value, BsdfQuery&, LayerStack*, Spectrum8* density, EvalMode mode) const override {
    *value = Spectrum8::Splat(mode == EvalMode::PassThrough ? 1.0f : 0.0f);
    *density = *value;
    return value;
  }
  bool TestShadowPass(BsdfQuery& q, LayerStack*) const override {
    ++crossings;
    if (q.outgoing.z > 0.0f) return q.media->Push(medium);
    q.media->Remove(this, medium.groupId);
    return true;
  }
};

const Spectrum8 kWavelengths(0.05f, 0.15f, 0.25f, 0.35f, 0.45f, 0.55f, 0.65f, 0.75f);
// Rays run along +z off the sheets' diagonals.
const Vec3 kOrigin = {0.3f, -0.2f, 0.0f};
const Vec3 kUp = {0.0f, 0.0f, 1.0f};

void ExpectLanes(const Spectrum8& got, const std::function<double(int)>& want, const char* what) {
  for (int l = 0; l < 8; ++l) {
    const double w = want(l);
    EXPECT_NEAR(got[l], w, 2e-6 * std::max(1.0, std::fabs(w))) << what << " lane " << l;
  }
}
void ExpectLanes(const Spectrum8& got, double want, const char* what) {
  ExpectLanes(got, [want](int) { return want; }, what);
}

struct Traced {
  Spectrum8 transmittance;
  Spectrum8 pass;
};

class ShadowRayTest : public raywalk::RayWalkTest {
 protected:
  ShadowRayTest() : RayWalkTest(2.0f) {}
  void SetUp() override {
    RayWalkTest::SetUp();
    Path().giEvents = 0;
    Path().medium.Clear();
    lanes_ = PathLanes{Spectrum8::Splat(1.0f), kWavelengths};
    frame_.media = &Path().medium;
    frame_.threadIndex = 2;
  }

  Traced Trace(float length, bool mis = true, bool infinite = false, const ShadowRayRequest* target = nullptr,
               const Vec3& origin = kOrigin, Spectrum8 pass = Spectrum8::Splat(1.0f)) {
    ShadowQuery q;
    q.traversal = &traversal_;
    q.transmittance = Spectrum8::Splat(1.0f);
    q.passProbability = pass;
    Ray ray = hitscene::MakeRay(origin, kUp, 0.25f);
    ray.maxDistance = length;
    if (mis)
      TraceShadowTransmittanceMIS(Path(), tree_, frame_, q, ray, infinite, target);
    else
      TraceShadowTransmittance(Path(), tree_, frame_, q, ray, infinite, target);
    return {q.transmittance, q.passProbability};
  }

};

TEST_F(ShadowRayTest, VacuumPassesEverything) {
  for (bool mis : {false, true}) {
    const int32_t rays = ws_->passRayCount;
    const Traced empty = Trace(10.0f, mis);
    ExpectLanes(empty.transmittance, 1.0, "no scene");
    ExpectLanes(empty.pass, 1.0, "no scene");
    EXPECT_EQ(ws_->passRayCount, rays + 1);
  }

  // Clear sheets in a vacuum entry: every surface is asked, nothing is lost.
  auto* clear = Material(3, new PassSheet(1.0f, 1.0f));
  AddSheet(2.0f, 3);
  AddSheet(6.0f, 3);
  Build();
  Path().medium.Push(mediatest::Vacuum());
  const Traced t = Trace(10.0f);
  ExpectLanes(t.transmittance, 1.0, "clear sheets");
  ExpectLanes(t.pass, 1.0, "clear sheets");
  EXPECT_EQ(clear->positions.size(), 2u);
}

TEST_F(ShadowRayTest, HomogeneousMediumFollowsTheMetricFactor) {
  struct Case {
    const char* name;
    float metric;
    bool infinite;
    float scale;  // of sigma_t = 0.1 per metre
    double want;
  };
  const Case cases[] = {
      {"one unit per metre", 1.0f, false, 1.0f, std::exp(-1.0)},
      {"ten units per metre", 10.0f, false, 1.0f, std::exp(-0.1)},
      {"infinite ray through extinction", 1.0f, true, 1.0f, 0.0},
      {"infinite ray without extinction", 1.0f, true, 0.0f, 1.0},
  };
  for (const Case& c : cases) {
    gFrame.Metric = c.metric;
    Path().medium.Clear();
    // The extinction is absorption plus scattering.
    Path().medium.Push(Homogeneous(Spectrum8::Splat(0.04f * c.scale), Spectrum8::Splat(0.06f * c.scale)));
    const Traced t = Trace(10.0f, true, c.infinite);
    ExpectLanes(t.transmittance, c.want, c.name);
    ExpectLanes(t.pass, c.want > 0.0 ? 1.0 : 0.0, c.name);
    EXPECT_EQ(Path().medium.count, 1);
  }
}

// The layers are one mesh whose triangles come in shuffled order, so that
// the traversal reports them out of order; they must still be evaluated
// from the origin outwards, each over the segment from the one before.
TEST_F(ShadowRayTest, CutoutLayersAreCrossedInDistanceOrder) {
  for (int k : {2, 4, 5, 9}) {
    NewScene();
    auto* cutout = Material(5, new PassSheet(0.5f, 0.5f));
    std::vector<int> order(size_t(k), 0);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(k)));
    std::vector<TriangleSpec> layers;
    for (int z : order)
      for (const TriangleSpec& t : raywalk::Sheet(float(z), sheetHalf_)) layers.push_back(t);
    meshes_.push_back(std::make_unique<hitscene::TriangleMesh>(layers, 0, kIdentityMatrix3x4, 5, 1));
    ASSERT_TRUE(scene_->Add(*meshes_.back()));
    Build();
    // A medium between the layers: an evaluation out of order would also
    // attenuate over the wrong segments.
    Path().medium.Clear();
    Path().medium.Push(Homogeneous(Spectrum8::Splat(0.1f), Spectrum8::Zero()));

    const Traced t = Trace(float(k) + 0.5f);
    std::vector<float> found;
    for (int i = 0; i < k; ++i) found.push_back(ws_->hitBuffer[i].distance[0]);
    EXPECT_FALSE(std::is_sorted(found.begin(), found.end())) << k << " layers: the traversal found them in order";

    const double want = std::pow(0.5, k) * std::exp(-0.1 * (k + 0.5));
    ExpectLanes(t.transmittance, want, "cut-outs");
    ExpectLanes(t.pass, std::pow(0.5, k), "cut-outs");
    ASSERT_EQ(cutout->positions.size(), size_t(k));
    for (int i = 0; i < k; ++i) {
      EXPECT_NEAR(cutout->positions[size_t(i)], float(i + 1), 1e-5f) << k << " layers, evaluation " << i;
      EXPECT_NEAR(cutout->segments[size_t(i)], 1.0f, 1e-5f) << k << " layers, evaluation " << i;
    }
  }
}

// Two coincident sheets (a leaf card lying on another) between nearer and
// farther ones: the tied hits are evaluated in the order the traversal
// found them, by the small ordering and by the sort.
TEST_F(ShadowRayTest, CoincidentSurfacesAreEachCrossedOnce) {
  for (int others : {1, 4}) {
    NewScene();
    std::vector<const PassSheet*> evaluated;
    auto* a = Material(5, new PassSheet(0.5f, 0.5f));
    auto* b = Material(6, new PassSheet(0.25f, 0.25f));
    a->order = b->order = &evaluated;
    AddSheet(2.0f, 5);
    AddSheet(2.0f, 6);
    for (int i = 0; i < others; ++i) AddSheet(i == 0 ? 1.0f : 2.5f + float(i), 5);
    Build();
    const Traced t = Trace(10.0f);
    const int n = others + 2;
    ExpectLanes(t.transmittance, 0.25 * std::pow(0.5, n - 1), "coincident");
    ASSERT_EQ(evaluated.size(), size_t(n)) << n << " hits";
    int first = -1;
    for (int i = 0; i < n && first < 0; ++i) {
      if (std::fabs(ws_->hitBuffer[i].distance[0] - 2.0f) < 1e-4f) first = ws_->hitBuffer[i].material;
    }
    ASSERT_TRUE(first == 5 || first == 6);
    if (n <= 4) {
      EXPECT_EQ(evaluated[1], first == 5 ? a : b) << "the tie keeps the traversal's order";
    }
    EXPECT_NE(evaluated[1], evaluated[2]);
    EXPECT_TRUE(evaluated[1] == a || evaluated[1] == b);
  }
}

TEST_F(ShadowRayTest, ThirtyTwoPassThroughSurfacesBlock) {
  auto* leaf = Material(4, new PassSheet(1.0f, 1.0f));
  for (int z = 1; z <= kWorkspaceHitRecords; ++z) AddSheet(float(z), 4);
  Build();
  const Traced t31 = Trace(31.5f);
  ExpectLanes(t31.transmittance, 1.0, "31 surfaces");
  ExpectLanes(t31.pass, 1.0, "31 surfaces");
  EXPECT_EQ(leaf->positions.size(), 31u);

  // The 32nd surface fills the buffer: blocked before any material is asked.
  leaf->positions.clear();
  for (bool mis : {false, true}) {
    const Traced t32 = Trace(32.5f, mis, false, nullptr, kOrigin, Spectrum8::Splat(0.75f));
    ExpectLanes(t32.transmittance, 0.0, "32 surfaces");
    ExpectLanes(t32.pass, mis ? 0.0 : 0.75, "32 surfaces");
  }
  EXPECT_TRUE(leaf->positions.empty());
}

TEST_F(ShadowRayTest, OpaqueSurfaceBlocksAndOnlyTheMisFormTouchesThePassProbability) {
  Material(6, new PassSheet(0.5f, 0.25f));
  Material(7, new FakeFeature(0));  // cannot pass light
  AddSheet(2.0f, 6);
  AddSheet(4.0f, 7);
  Build();
  const Traced before = Trace(3.0f, false, false, nullptr, kOrigin, Spectrum8::Splat(0.75f));
  ExpectLanes(before.transmittance, 0.5, "plain form, before the wall");
  ExpectLanes(before.pass, 0.75, "plain form, before the wall");
  const Traced mis = Trace(3.0f, true, false, nullptr, kOrigin, Spectrum8::Splat(0.75f));
  ExpectLanes(mis.transmittance, 0.5, "MIS form, before the wall");
  ExpectLanes(mis.pass, 0.75 * 0.25, "MIS form, before the wall");
  for (bool m : {false, true}) {
    const Traced wall = Trace(5.0f, m, false, nullptr, kOrigin, Spectrum8::Splat(0.75f));
    ExpectLanes(wall.transmittance, 0.0, "through the wall");
    ExpectLanes(wall.pass, m ? 0.0 : 0.75, "through the wall");
  }
}

// A region medium of two slabs (z in [0, 3) and [3, 7)) with the same
// extinction in every lane, so that the tracker's closed-form part is the
// whole answer; a clear sheet at 4 splits the ray. Each tracked segment
// starts at the surface before it, and no pass factor follows one.
TEST_F(ShadowRayTest, TrackedMediaAreWalkedSegmentBySegment) {
  Material(3, new PassSheet(1.0f, 1.0f));
  AddSheet(4.0f, 3);
  Build();
  mediatest::SlabMedium slabs;
  slabs.edges = {0.0f, 3.0f, 7.0f};
  slabs.absorption = {Spectrum8::Splat(0.04f), Spectrum8::Splat(0.1f)};
  slabs.scattering = {Spectrum8::Splat(0.06f), Spectrum8::Splat(0.2f)};
  Path().medium.Push(slabs.Record(0x100));
  const double depth = 0.1 * 3.0 + 0.3 * 4.0;
  for (bool sheet : {true, false}) {
    const void* scene = tree_;
    if (!sheet) tree_ = nullptr;
    const Traced t = Trace(10.0f);
    tree_ = scene;
    ExpectLanes(t.transmittance, std::exp(-depth), sheet ? "two segments" : "no surface");
    ExpectLanes(t.pass, 1.0, sheet ? "two segments" : "no surface");
  }
}

// A sphere of radius 2 around (0, 0, 5), crossed by rays along +z at
// distance b from its centre line.
class MediumSphereTest : public ShadowRayTest {
 protected:
  void SetUp() override {
    ShadowRayTest::SetUp();
    sigmaA_ = Spectrum8(0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f);
    sigmaS_ = Spectrum8::Splat(0.1f);
    boundary_ = Material(kBoundary, new ClearBoundary(Homogeneous(sigmaA_, sigmaS_, 1,
                                                                   kMediumCoefficients | kMediumTracked, kGroup)));
    AddSphere({0, 0, 5}, 2.0f, kBoundary);
    Build();
  }
  double Sigma(int lane) const { return double(sigmaA_[lane]) + double(sigmaS_[lane]); }
  static double HalfChord() { return std::sqrt(4.0 - (0.3 * 0.3 + 0.2 * 0.2)); }

  static constexpr int32_t kBoundary = 9;
  static constexpr int32_t kGroup = 5;
  Spectrum8 sigmaA_, sigmaS_;
  ClearBoundary* boundary_ = nullptr;
};

TEST_F(MediumSphereTest, AbsorbsAlongTheChordItIsEnteredAndLeftBy) {
  struct Case {
    const char* name;
    float metric;
    float length;
    double inside;  // scene units of the ray inside the sphere
  };
  const double h = HalfChord();
  const Case cases[] = {
      {"through", 1.0f, 10.0f, 2.0 * h},
      {"through, two units per metre", 2.0f, 10.0f, 2.0 * h},
      {"ending inside", 1.0f, 5.5f, 0.5 + h},
  };
  for (const Case& c : cases) {
    gFrame.Metric = c.metric;
    const Traced t = Trace(c.length);
    ExpectLanes(t.transmittance, [&](int l) { return std::exp(-Sigma(l) * c.inside / c.metric); }, c.name);
    ExpectLanes(t.pass, 1.0, c.name);
    EXPECT_EQ(Path().medium.count, 0) << "the path's own stack stays as it was";
  }
  EXPECT_EQ(boundary_->crossings, 5);

  // A ray that starts inside leaves the medium at the back of the sphere.
  gFrame.Metric = 1.0f;
  Path().medium.Push(boundary_->medium);
  const Traced out = Trace(10.0f, true, false, nullptr, {0.3f, -0.2f, 5.0f});
  ExpectLanes(out.transmittance, [&](int l) { return std::exp(-Sigma(l) * h); }, "from inside");
  ASSERT_EQ(Path().medium.count, 1);
  EXPECT_EQ(Path().medium.entries[0].feature, boundary_);
}

TEST_F(MediumSphereTest, LightInsideAnEmittingMediumArrivesOnlyWhereTheRayEndsInIt) {
  ShadowRayRequest target{};
  target.flags = kShadowRequestInMedium;
  target.lightKey = (uint64_t{0xABCD} << 32) | uint32_t(kGroup);
  const double h = HalfChord();

  const Traced inside = Trace(5.5f, true, false, &target);
  ExpectLanes(inside.transmittance, [&](int l) { return std::exp(-Sigma(l) * (0.5 + h)); }, "ends inside");
  const Traced beyond = Trace(10.0f, true, false, &target, kOrigin, Spectrum8::Splat(0.75f));
  ExpectLanes(beyond.transmittance, 0.0, "ends beyond the medium");
  ExpectLanes(beyond.pass, 0.75, "ends beyond the medium");

  target.lightKey = uint32_t(kGroup + 1);
  ExpectLanes(Trace(5.5f, true, false, &target).transmittance, 0.0, "another medium");
  target.flags = 0;
  EXPECT_GT(Trace(5.5f, true, false, &target).transmittance[0], 0.0f) << "a light outside any medium";
}

// The pass probability of the MIS form: a scattering medium around the path
// (flags of the bounce routines' own walk), one clear sheet at 4, rays of
// length 10, so there are two segments of 4 and 6.
TEST_F(ShadowRayTest, PassFactorOnlyWhileTheWalkCanScatterOnEverySegment) {
  Material(3, new PassSheet(1.0f, 1.0f));
  AddSheet(4.0f, 3);
  Build();
  constexpr uint16_t kWalk = kMediumCoefficients | kMediumTracked | 0x100;
  constexpr uint16_t kHalfPass = 0x2000;
  const double sigma = 0.2;
  auto rangeFactor = [&](double d, double range) {
    const double pass = 1.0 - (1.0 - std::exp(-sigma * d)) / (1.0 - std::exp(-sigma * range));
    return std::max(pass, 0.0);
  };
  struct Case {
    const char* name;
    uint16_t flags;
    int32_t giEvents, maxEventsGI, maxVolumetricScatter;
    float far;
    double want;
  };
  const double far = 25.0;
  const double farPass = rangeFactor(4, far) * rangeFactor(6, far);
  const Case cases[] = {
      {"may scatter", kWalk, 0, 4, 8, 25.0f, farPass},
      {"last GI event left", kWalk, 3, 4, 8, 25.0f, farPass},
      {"GI events used up", kWalk, 4, 4, 8, 25.0f, 1.0},
      {"no volumetric scattering", kWalk, 0, 4, 0, 25.0f, 1.0},
      {"neither", kWalk, 5, 4, 0, 25.0f, 1.0},
      {"medium walked by the kernel", kMediumCoefficients | kMediumTracked, 0, 4, 8, 25.0f, 1.0},
      {"medium not tracked", kMediumCoefficients | 0x100, 0, 4, 8, 25.0f, 1.0},
      {"unbounded range", kWalk, 1, 4, 8, 1e30f, std::exp(-sigma * 10)},
      {"near range", kWalk | kMediumShortSegments, 0, 4, 8, 25.0f,
       rangeFactor(4, 4.5) * rangeFactor(6, 6.75)},
      {"near range needs a first segment", kWalk | kMediumShortSegments, 1, 4, 8, 25.0f, farPass},
      {"near range within the far distance", kWalk | kMediumShortSegments, 0, 4, 8, 5.0f,
       rangeFactor(4, 4.5) * rangeFactor(6, 5)},
      {"half pass", kWalk | kHalfPass, 0, 4, 8, 25.0f, 0.25},
      {"near range before half pass", kWalk | kHalfPass | kMediumShortSegments, 0, 4, 8, 25.0f,
       rangeFactor(4, 4.5) * rangeFactor(6, 6.75)},
      {"half pass after the first segment", kWalk | kHalfPass | kMediumShortSegments, 2, 4, 8, 25.0f, 0.25},
  };
  for (const Case& c : cases) {
    Path().medium.Clear();
    Path().medium.Push(Homogeneous(Spectrum8::Splat(0.05f), Spectrum8::Splat(0.15f), 0, c.flags));
    Path().giEvents = c.giEvents;
    ws_->maxEventsGI = c.maxEventsGI;
    ws_->maxVolumetricScatter = c.maxVolumetricScatter;
    ws_->defaultSegmentLength = c.far;
    const Traced t = Trace(10.0f);
    ExpectLanes(t.transmittance, std::exp(-sigma * 10), c.name);
    ExpectLanes(t.pass, c.want, c.name);
  }

  // Without surfaces the whole ray is the last segment.
  NewScene();
  Path().medium.Clear();
  Path().medium.Push(Homogeneous(Spectrum8::Splat(0.05f), Spectrum8::Splat(0.15f), 0, kWalk));
  Path().giEvents = 0;
  ws_->maxEventsGI = 4;
  ws_->maxVolumetricScatter = 8;
  ws_->defaultSegmentLength = 25.0f;
  ExpectLanes(Trace(10.0f).pass, rangeFactor(10, far), "one segment");
  // A segment beyond the walk's range is never crossed unscattered.
  ws_->defaultSegmentLength = 8.0f;
  const Traced beyond = Trace(10.0f);
  ExpectLanes(beyond.transmittance, std::exp(-sigma * 10), "beyond the range");
  ExpectLanes(beyond.pass, 0.0, "beyond the range");
}

}  // namespace
