// Emitter rays on small built scenes: the irradiance of a real sphere light
// gathered by cosine-distributed rays (alone, and weighed against light
// samples by the balance heuristic), the closed-form emission of a
// homogeneous slab, and what each hit kind, hit mode, lobe flag and form
// does to the walk, the density shares, the nearest hit and the escape.
#include "VemoTracer/render/EmitterRays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightSampling.h"
#include "VemoTracer/render/PathFlags.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "tests/lights/LightHarness.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/HitSceneSupport.h"
#include "tests/render/MediumFakes.h"
#include "tests/render/RayWalkFixture.h"

namespace {

using hitscene::Vec3;
using mediatest::Homogeneous;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kEmissionOnly = 0x4;
constexpr uint32_t kMediumEmissionLobe = 0x40;

// A thin surface that lets `pass` through (the walk crosses it with
// probability `density`) and, with `flags` 0x4, emits `emission` through
// its material alone. A boundary form leaves the medium the ray is in.
class EmitterSheet : public FakeFeature {
 public:
  EmitterSheet(uint32_t flags, float emission, float pass, float density = 1.0f)
      : FakeFeature(flags | lobe::kPassThrough), emission_(emission), pass_(pass), density_(density) {}
  Spectrum8* Evaluate(Spectrum8* value, BsdfQuery&, LayerStack*, Spectrum8* density, EvalMode mode) const override {
    *value = Spectrum8::Splat(mode == EvalMode::PassThrough ? pass_ : 0.0f);
    *density = Spectrum8::Splat(density_);
    ++evaluations;
    return value;
  }
  Spectrum8 GetEmission(const BsdfQuery&) const override { return Spectrum8::Splat(emission_); }
  bool TestShadowPass(BsdfQuery& q, LayerStack*) const override {
    if (!leavesMedium || q.media->count == 0) return false;
    q.media->count -= 1;
    return true;
  }
  bool leavesMedium = false;
  mutable int evaluations = 0;

 private:
  float emission_, pass_, density_;
};

const Vec3 kOrigin = {0.3f, -0.2f, 0.0f};
const Vec3 kUp = {0.0f, 0.0f, 1.0f};

enum class Routine { Full, NextHit, NoMediumEmission };

// Mean and standard error of a run of values.
struct Mean {
  double sum = 0.0, squares = 0.0;
  int n = 0;
  void Add(double v) { sum += v, squares += v * v, ++n; }
  double Value() const { return sum / n; }
  double Error() const { return std::sqrt(std::max(0.0, squares / n - Value() * Value()) / n); }
};

class EmitterRayTest : public raywalk::RayWalkTest {
 protected:
  EmitterRayTest() : RayWalkTest(4.0f) {}
  void SetUp() override {
    RayWalkTest::SetUp();
    Path().Init(ws_);
    Path().Start(CameraRay{}, 1, 0);
    Path().depth = 1;
    Result().Clear(0);
    lanes_ = PathLanes{Spectrum8::Splat(1.0f), Spectrum8::Splat(0.5f)};
    frame_.media = &stack_;
    stack_.Clear();
  }

  // The contribution one ray adds to the main accumulator.
  Spectrum8 Emit(const Vec3& origin, const Vec3& direction, Spectrum8 throughput = Spectrum8::Splat(1.0f),
                 Routine routine = Routine::Full, float length = 1e30f, ShadingPoint* nearest = nullptr,
                 int32_t* answer = nullptr) {
    const Spectrum8 before = Path().mainAccumulator;
    Ray ray = hitscene::MakeRay(origin, direction, 0.25f);
    ray.maxDistance = length;
    traversal_.Reset(0);
    int32_t r = 0;
    switch (routine) {
      case Routine::Full:
        r = BounceRoutine_EmitterMIS(tree_, frame_, lightQuery_, Path(), Result(), throughput, traversal_, ray);
        break;
      case Routine::NextHit:
        r = BounceRoutine_EmitterMISNextHit(tree_, frame_, lightQuery_, Path(), Result(), throughput, traversal_, ray,
                                            nearest);
        break;
      case Routine::NoMediumEmission:
        r = BounceRoutine_EmitterMISNoMediumEmission(tree_, frame_, lightQuery_, Path(), Result(), throughput,
                                                     traversal_, ray);
        break;
    }
    if (answer) *answer = r;
    return Path().mainAccumulator - before;
  }

  MediumStack stack_;
  LightSelectionQuery lightQuery_{};
};

// --- A real sphere light seen from a receiver ---------------------------------------------

// A sphere light of radius r around (0, 0, d) over a receiver at the origin
// facing +z, whose irradiance is pi L (r / d)^2.
class SphereLightTest : public EmitterRayTest {
 protected:
  static constexpr float kRadius = 0.5f;
  static constexpr float kDistance = 3.0f;

  void SetUp() override {
    EmitterRayTest::SetUp();
    frameGuard_ = std::make_unique<lightharness::LightFrame>(1.0f);
    lightharness::LightLook look;
    look.colour[0] = 2.0f, look.colour[1] = 1.0f, look.colour[2] = 0.5f;
    desc_ = lightharness::SphereLightDesc(kRadius, look, {lightharness::TranslateOp(0.0f, 0.0f, kDistance)});
    lights_ = std::make_unique<lightharness::LightScene>(std::vector<const bridgeLight*>{&desc_});
    ASSERT_EQ(lights_->LightCount(), 1u);
    ASSERT_NE(lights_->Model(0), nullptr);
    ASSERT_TRUE(scene_->AddLightModel(*lights_->Model(0), 0, 50));
    Build();
    // The radiance straight at the centre.
    radiance_ = Emit({0, 0, 0}, kUp);
    ASSERT_GT(radiance_[0], 0.0f);
    Path().mainAccumulator = Spectrum8::Zero();
  }
  void TearDown() override {
    lights_.reset();
    frameGuard_.reset();
    EmitterRayTest::TearDown();
  }

  double Irradiance(int lane) const { return kPi * radiance_[lane] * (kRadius / kDistance) * (kRadius / kDistance); }

  // A cosine-distributed direction about +z and its density.
  static Float4 Cosine(Xoroshiro128Plus& rng, double* pdf) {
    const double u = rng.NextFloat(), v = rng.NextFloat();
    const double r = std::sqrt(u), phi = 2.0 * kPi * v;
    const double z = std::sqrt(std::max(0.0, 1.0 - u));
    *pdf = z / kPi;
    return {float(r * std::cos(phi)), float(r * std::sin(phi)), float(z), 0.0f};
  }
  // Where the ray from the origin meets the sphere first, or false.
  static bool SphereHit(const Float4& d, Float4* point) {
    const double b = double(d.z) * kDistance;
    const double c = double(kDistance) * kDistance - double(kRadius) * kRadius;
    const double disc = b * b - c;
    if (disc < 0.0) return false;
    const double t = b - std::sqrt(disc);
    *point = {float(t * d.x), float(t * d.y), float(t * d.z), 1.0f};
    return true;
  }

  lightharness::HostLight desc_;
  std::unique_ptr<lightharness::LightFrame> frameGuard_;
  std::unique_ptr<lightharness::LightScene> lights_;
  Spectrum8 radiance_;
};

TEST_F(SphereLightTest, CosineRaysWithoutMisGatherTheIrradiance) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(17);
  Mean mean[3];
  constexpr int kRays = 40000;
  for (int i = 0; i < kRays; ++i) {
    double pdf = 0.0;
    const Float4 d = Cosine(rng, &pdf);
    // L cos / pdf = pi L for every ray that hits.
    const Spectrum8 e = Emit({0, 0, 0}, {d.x, d.y, d.z}, Spectrum8::Splat(float(kPi)));
    for (int c = 0; c < 3; ++c) mean[c].Add(e[c]);
  }
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(mean[c].Value(), Irradiance(c), 5.0 * mean[c].Error() + 1e-6) << "channel " << c;
  // The ray passes the sphere: its exit side adds nothing of its own.
  EXPECT_NEAR(Irradiance(0) / Irradiance(2), 4.0, 1e-3);
}

// n light samples weighted n pL / (n pL + n p) and n cosine rays weighted
// by the routine with the shares pA = (n - 1) q and pB = q: together they
// count the light once. The routine's pL is the light's selection
// probability, so the shares carry the BSDF density over the light's own
// density of that direction.
TEST_F(SphereLightTest, MisHalvesSumToTheIrradiance) {
  auto context = lightharness::ContextWithNormal({0, 0, 1, 0});
  const Float4 x{0, 0, 0, 1};
  for (uint32_t n : {1u, 4u, 9u, 16u}) {
    Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(100 + n);
    PathSampler lightPath;
    lightPath.generator = Xoroshiro128Plus::FromHash(200 + n);
    auto q = std::make_unique<DirectLightQuery>();
    Mean lightHalf, rayHalf, total;
    constexpr int kQueries = 8000;
    Path().pathFlags = 0x200;
    for (int i = 0; i < kQueries; ++i) {
      q->Reset();
      q->position = x;
      std::fill(std::begin(q->wavelengths), std::end(q->wavelengths), 0.0f);
      q->context = context.get();
      q->hitInfo = nullptr;
      q->time = 0.25f;
      q->sampleCount = n;
      SampleDirectLight(*q, lightPath);
      double l = 0.0;
      for (uint32_t k = 0; k < q->requestCount; ++k) {
        const ShadowRayRequest& r = q->requests[k];
        const double cosine = r.direction.z;
        if (cosine <= 0.0 || !(r.pdf[0] > 0.0f)) continue;
        const double own = lightharness::PdfOfPoint(0, x, r.point, context.get(), 0.25f);
        const double w = own / (own + cosine / kPi);
        l += double(r.radiance[0]) * cosine / double(r.pdf[0]) * w;
      }
      double b = 0.0;
      for (uint32_t k = 0; k < n; ++k) {
        double pdf = 0.0;
        const Float4 d = Cosine(rng, &pdf);
        Float4 y;
        const double own = SphereHit(d, &y) ? lightharness::PdfOfPoint(0, x, y, context.get(), 0.25f) : 0.0;
        const float share = own > 0.0 ? float(pdf / own) : 0.0f;
        Path().sampleState.extraSampleDensity = Spectrum8::Splat(float(n - 1) * share);
        Path().sampleState.pathSampleDensity = Spectrum8::Splat(share);
        Path().sampleState.lightSampleCount = float(n);
        b += Emit({0, 0, 0}, {d.x, d.y, d.z}, Spectrum8::Splat(float(kPi / n)))[0];
      }
      lightHalf.Add(l), rayHalf.Add(b), total.Add(l + b);
    }
    EXPECT_NEAR(total.Value(), Irradiance(0), 5.0 * total.Error() + 1e-6) << n << " samples";
    // Both techniques take part.
    EXPECT_GT(lightHalf.Value(), 0.05 * Irradiance(0)) << n << " samples";
    EXPECT_GT(rayHalf.Value(), 0.01 * Irradiance(0)) << n << " samples";
  }
}

// A light whose hit-mode byte is positive is reached by light samples only.
TEST_F(SphereLightTest, HitModeAboveZeroAddsNothing) {
  gRenderState->MutableLights()[0].selectionGroup = 1;
  EXPECT_TRUE(Emit({0, 0, 0}, kUp).IsZero());
  gRenderState->MutableLights()[0].selectionGroup = 0;
  EXPECT_GT(Emit({0, 0, 0}, kUp)[0], 0.0f);
}

// Emitter adaptation and path adaptation take samples of a light's hits.
TEST_F(SphereLightTest, LightHitsFileAdaptationSamples) {
  ws_->pathAdaptation = 1;
  ws_->pathVertexCount = 2;
  ws_->pathVertices[0][0].value = 0.0f;
  ws_->pathVertices[0][1].value = 0.0f;
  const Spectrum8 e = Emit({0, 0, 0}, kUp);
  EXPECT_FLOAT_EQ(ws_->pathVertices[0][0].value, e[0]) << "the older cell is credited";
  EXPECT_EQ(ws_->pathVertices[0][1].value, 0.0f) << "the newest cell waits for the path to stop";
  Path().pathFlags |= PathFlag::StopAfterNextVertex;
  Emit({0, 0, 0}, kUp);
  EXPECT_FLOAT_EQ(ws_->pathVertices[0][1].value, e[0]);
}

// --- Homogeneous emission -------------------------------------------------------------------

// The ray starts in an emissive homogeneous medium whose boundary (flagged
// as worth following for medium emission) it leaves at distance d.
TEST_F(EmitterRayTest, HomogeneousSlabEmitsInClosedForm) {
  auto* boundary = Material(3, new EmitterSheet(kMediumEmissionLobe, 0.0f, 1.0f));
  boundary->leavesMedium = true;
  AddSheet(4.0f, 3);
  Build();
  struct Case {
    const char* name;
    float metric;
    Spectrum8 sigma;
  };
  const Spectrum8 eps(1.0f, 2.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  const Case cases[] = {
      {"absorbing", 1.0f, Spectrum8(0.5f, 0.25f, 2.0f, 0, 0, 0, 0, 0)},
      {"absorbing, two units per metre", 2.0f, Spectrum8(0.5f, 0.25f, 2.0f, 0, 0, 0, 0, 0)},
      {"clear", 2.0f, Spectrum8::Zero()},
  };
  const double d = 4.0;
  for (const Case& c : cases) {
    gFrame.Metric = c.metric;
    for (Routine r : {Routine::Full, Routine::NextHit, Routine::NoMediumEmission}) {
      stack_.Clear();
      MediumRecord m = Homogeneous(c.sigma, Spectrum8::Zero());
      m.emission = eps;
      stack_.Push(m);
      const Spectrum8 e = Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), r);
      for (int l = 0; l < 3; ++l) {
        const double k = 1.0 / c.metric, s = c.sigma[l];
        const double want = r == Routine::NoMediumEmission ? 0.0
                            : s > 0.0                       ? eps[l] * (1.0 - std::exp(-s * d * k)) / s
                                                            : eps[l] * d * k;
        EXPECT_NEAR(e[l], want, 1e-5 * std::max(1.0, want)) << c.name << " form " << int(r) << " lane " << l;
      }
    }
  }
}

// --- The walk's cases ----------------------------------------------------------------------

TEST_F(EmitterRayTest, EmptySceneReturnsAtTheEarlyTest) {
  gFrame.BackgroundColor[0] = 1.0f;
  ws_->emitterPoint.context.hitDistance = -7.0f;
  const int32_t rays = ws_->passRayCount;
  for (Routine r : {Routine::Full, Routine::NextHit, Routine::NoMediumEmission})
    EXPECT_TRUE(Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), r).IsZero());
  EXPECT_EQ(ws_->passRayCount, rays + 3);
  EXPECT_EQ(ws_->emitterPoint.context.hitDistance, -7.0f) << "no hit was set up";
}

// Stand-in lights of both kinds in front of an emitting sheet: passing
// light geometry lets the ray on, stopping geometry ends it.
TEST_F(EmitterRayTest, PassingLightsLetTheRayOnAndStoppingLightsEndIt) {
  for (HitKind kind : {HitKind::LightPassing, HitKind::LightBlocking}) {
    NewScene();
    Material(4, new EmitterSheet(kEmissionOnly, 3.0f, 1.0f));
    AddSheet(6.0f, 4);
    scene_->AddLight({kOrigin[0], kOrigin[1], 3.0f}, 0.5f, kind, 1.0f, 60);
    Build();
    Path().mainAccumulator = Spectrum8::Zero();
    const Spectrum8 e = Emit(kOrigin, kUp);
    EXPECT_FLOAT_EQ(e[0], kind == HitKind::LightPassing ? 3.0f : 0.0f) << int(kind);
  }
}

// Of the surfaces met: an opaque non-emitter ends the walk; an emitter
// through its material alone gets no MIS weight and files no sample; a
// surface passes its straight-through part on.
TEST_F(EmitterRayTest, SurfacesOnTheRay) {
  Material(4, new EmitterSheet(kEmissionOnly, 3.0f, 0.5f));
  Material(5, new FakeFeature(0));  // opaque
  AddSheet(2.0f, 4);
  AddSheet(4.0f, 4);
  AddSheet(6.0f, 5);
  AddSheet(8.0f, 4);
  Build();
  ws_->pathAdaptation = 1;
  ws_->pathVertexCount = 2;
  ws_->pathVertices[0][0].value = 0.0f;
  // MIS in force with both shares 0: a weighted contribution would be 0.
  Path().pathFlags = 0x200;
  Path().sampleState.lightSampleCount = 4.0f;
  const Spectrum8 e = Emit(kOrigin, kUp);
  EXPECT_FLOAT_EQ(e[0], 3.0f + 0.5f * 3.0f) << "two sheets before the wall, none behind it";
  EXPECT_EQ(ws_->pathVertices[0][0].value, 0.0f);
  // The same without the wall's blocking: the sheet behind it adds too.
  const Spectrum8 near = Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), Routine::Full, 5.0f);
  EXPECT_FLOAT_EQ(near[0], 3.0f + 0.5f * 3.0f);
}

// Only the full form multiplies the path's own share: by the pass density
// of a surface and by the pass factor of a homogeneous segment that the
// walk could scatter in (here e^-sigma d, free paths over an unbounded
// range).
TEST_F(EmitterRayTest, OnlyTheFullFormChangesThePathShare) {
  Material(4, new EmitterSheet(kEmissionOnly, 1.0f, 1.0f, 0.5f));
  AddSheet(2.0f, 4);
  Build();
  const double sigma = 0.3, d = 2.0;
  for (Routine r : {Routine::Full, Routine::NextHit, Routine::NoMediumEmission}) {
    stack_.Clear();
    stack_.Push(Homogeneous(Spectrum8::Splat(0.1f), Spectrum8::Splat(0.2f), 0,
                            kMediumCoefficients | kMediumTracked | 0x100));
    Path().sampleState.pathSampleDensity = Spectrum8::Splat(0.8f);
    Path().sampleState.extraSampleDensity = Spectrum8::Splat(0.6f);
    const Spectrum8 e = Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), r);
    // The form for light geometry stops at the first other surface.
    EXPECT_NEAR(e[0], r == Routine::NoMediumEmission ? 0.0 : std::exp(-sigma * d), 1e-5) << int(r);
    const double want = r == Routine::Full ? 0.8 * 0.5 * std::exp(-sigma * d) : 0.8;
    EXPECT_NEAR(Path().sampleState.pathSampleDensity[0], want, 1e-5) << int(r);
    EXPECT_EQ(Path().sampleState.extraSampleDensity[0], 0.6f) << int(r);
  }
}

// Without an environment light the background is added when the ray
// escapes, in every colour lane, dimmed by the media it crossed but not by
// those at its end.
TEST_F(EmitterRayTest, EscapeAddsTheBackground) {
  Material(4, new EmitterSheet(kEmissionOnly, 0.0f, 1.0f));
  AddSheet(2.0f, 4);
  Build();
  const float bg[4] = {0.2f, 0.3f, 0.4f, 0.0f};
  std::memcpy(gFrame.BackgroundColor, bg, sizeof(bg));
  stack_.Push(Homogeneous(Spectrum8(0.5f, 0, 0, 0, 0, 0, 0, 0), Spectrum8::Zero()));
  Path().lightGroupMask = 0x4;
  const Spectrum8 e = Emit(kOrigin, kUp, Spectrum8::Splat(2.0f));
  EXPECT_NEAR(e[0], 2.0 * 0.2 * std::exp(-1.0), 1e-6);
  EXPECT_NEAR(e[1], 2.0 * 0.3, 1e-6);
  EXPECT_NEAR(e[2], 2.0 * 0.4, 1e-6);
  for (int l = 3; l < 8; ++l) EXPECT_EQ(e[l], 0.0f);
  EXPECT_EQ(FrameEnvironmentLightId(), -1);
}

// The next-hit form: the nearest recorded hit is copied whole, the first
// recorded of equal distances wins, and passing light geometry alone gives
// 0 with the point untouched.
TEST_F(EmitterRayTest, NextHitStoresTheNearestHitWhole) {
  Material(4, new EmitterSheet(kEmissionOnly, 1.0f, 1.0f));
  Material(5, new EmitterSheet(kEmissionOnly, 1.0f, 1.0f));
  AddSheet(3.0f, 4);
  AddSheet(3.0f, 5);
  AddSheet(5.0f, 4);
  Build();
  alignas(32) ShadingPoint nearest;
  nearest.Reset();
  std::memset(static_cast<void*>(&nearest.hit), 0xAB, sizeof(nearest.hit));
  int32_t answer = 0;
  Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), Routine::NextHit, 1e30f, &nearest, &answer);
  EXPECT_EQ(answer, 1);
  int first = -1;
  for (int i = 0; i < 3 && first < 0; ++i)
    if (std::fabs(ws_->hitBuffer[i].distance[0] - 3.0f) < 1e-4f) first = i;
  ASSERT_GE(first, 0);
  EXPECT_EQ(std::memcmp(&nearest.hit, &ws_->hitBuffer[first], sizeof(HitRecord)), 0) << "every word copied";
  EXPECT_NEAR(nearest.context.hitDistance, 3.0f, 1e-5f);
  EXPECT_NEAR(nearest.context.position.z, 3.0f, 1e-5f);
  EXPECT_EQ(nearest.material, gMaterialLibrary->GetMaterial(ws_->hitBuffer[first].material));
  Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), Routine::Full, 1e30f, &nearest, &answer);
  EXPECT_EQ(answer, -1);

  NewScene();
  scene_->AddLight({kOrigin[0], kOrigin[1], 3.0f}, 0.5f, HitKind::LightPassing, 1.0f, 60);
  Build();
  nearest.context.hitDistance = -3.0f;
  Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), Routine::NextHit, 1e30f, &nearest, &answer);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(nearest.context.hitDistance, -3.0f);
  Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), Routine::NextHit, 1e30f, nullptr, &answer);
  EXPECT_EQ(answer, -1);
}

// 31 emitting sheets are each added and the ray escapes to the background;
// with 33 the buffer fills: the 32 nearest are added, nothing past them and
// no background. The next-hit form still finds the nearest surface.
TEST_F(EmitterRayTest, AFullHitBufferCountsAsBlocked) {
  for (int sheets : {31, 33}) {
    NewScene();
    gFrame.BackgroundColor[0] = 100.0f;
    Material(4, new EmitterSheet(kEmissionOnly, 1.0f, 1.0f));
    for (int z = 1; z <= sheets; ++z) AddSheet(float(z), 4);
    Build();
    for (Routine r : {Routine::Full, Routine::NextHit}) {
      alignas(32) ShadingPoint nearest;
      nearest.Reset();
      int32_t answer = 0;
      const Spectrum8 e = Emit(kOrigin, kUp, Spectrum8::Splat(1.0f), r, 1e30f,
                               r == Routine::NextHit ? &nearest : nullptr, &answer);
      EXPECT_FLOAT_EQ(e[0], sheets == 31 ? 131.0f : 32.0f) << sheets << " sheets";
      if (r == Routine::NextHit) {
        EXPECT_EQ(answer, 1);
        EXPECT_NEAR(nearest.context.hitDistance, 1.0f, 1e-5f) << sheets << " sheets";
        EXPECT_EQ(nearest.hit.material, 4);
      }
    }
  }
}

// Lanes that are not finite never reach the sums.
TEST_F(EmitterRayTest, NonFiniteContributionsAreDropped) {
  Material(4, new EmitterSheet(kEmissionOnly, 1.0f, 1.0f));
  AddSheet(2.0f, 4);
  Build();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Spectrum8 e = Emit(kOrigin, kUp, Spectrum8(inf, nan, 2.0f, 0, 0, 0, 0, 0));
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(e[1], 0.0f);
  EXPECT_FLOAT_EQ(e[2], 2.0f);
}

}  // namespace
