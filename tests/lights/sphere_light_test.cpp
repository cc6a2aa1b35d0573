// Sphere lights: the irradiance a point receives by next-event estimation
// and by rays that hit the shell, against closed forms (a sphere facing the
// point gives c S^2 / d^2 whatever its radius; inside it c S^2 / (2 r^2))
// and against quadrature where the horizon cuts the sphere; the three
// sampling strategies against their density; the cone and its penumbra;
// turned projector maps and IES profiles; the ray test with its two
// crossings, the model record and the radiance along world rays.
#include "VemoTracer/lights/SphereLight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "tests/lights/LightHarness.h"
#include "tests/util/TempFolder.h"

using namespace lightharness;

namespace {

constexpr float kHalfTurnCone = 3.14159265f;  // a full cone angle of pi

Float4 Plus(const Float4& a, const Float4& b, float s = 1.0f) {
  return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z, a.w};
}

// Where a test puts the sphere: its frame, and whether it also moves along
// world x by 4 over the shutter [0, 1].
enum class Place { Identity, Turned, Moving };

struct Placement {
  Matrix3x4 m;
  std::vector<TrackOpRecord> ops;
  Float4 shift{0, 0, 0, 0};
};

constexpr float kTestTime = 0.6f;

Placement PlaceSphere(Place p) {
  Placement out;
  const Float4 offset{-0.5f, 1.5f, 0.25f, 0.0f};
  switch (p) {
    case Place::Identity:
      out.m = kIdentityMatrix3x4;
      break;
    case Place::Turned:
      out.m = RotationMatrix(Unit({3, -1, 2, 0}), 2.1f, offset);
      break;
    case Place::Moving:
      out.m = RotationMatrix(Unit({1, 1, -1, 0}), 0.9f, offset);
      out.shift = {4.0f * kTestTime, 0, 0, 0};
      break;
  }
  out.ops = {MatrixOp(out.m)};
  if (p == Place::Moving) out.ops.push_back(MovingOp(TrackOpKind::TranslateX, 0.0f, 4.0f));
  return out;
}

Float4 WorldPoint(const Placement& p, const Float4& local) { return Plus(Transform(p.m, local, 1.0f), p.shift); }
Float4 WorldDirection(const Placement& p, const Float4& local) { return Transform(p.m, local, 0.0f); }

struct Scene {
  LightFrame frame;
  HostLight light;
  std::unique_ptr<LightScene> scene;
  float time;
  Scene(float metric, Place place, float radius, const LightLook& look, const std::u16string& ies = {})
      : frame(metric, 0.0f, place == Place::Moving ? 1.0f : 0.0f),
        light(SphereLightDesc(radius, look, PlaceSphere(place).ops, ies)),
        scene(std::make_unique<LightScene>(std::vector<const bridgeLight*>{&light})),
        time(place == Place::Moving ? kTestTime : 0.0f) {}
  const SphereLightRecord& Record() const {
    return SphereLight::RecordOf(scene->State(), scene->State().Lights()[0]);
  }
};

LightLook Coloured() {
  LightLook look;
  look.colour[0] = 1.0f, look.colour[1] = 0.25f, look.colour[2] = 3.0f;
  return look;
}

// --- Irradiance against the closed forms ------------------------------------------------

// A receiver at distance d from the centre facing it: E = c S^2 / d^2 for
// any radius, a point light included (the cross-section's radiance times
// its solid angle). A Lambertian sphere (radiance times the cosine to the
// axis) seen along its axis gives c S^2 / (pi r^2) 2 pi (1 - cos^3 a) / 3.
// One query's samples (1, 4, 9, 16) share the light between them.
TEST(SphereLight, FacingReceiversGetCS2OverD2ByBothWays) {
  const struct {
    const char* name;
    Place place;
    float metric, radius, distance;
    bool lambertian;
    uint32_t samples;
    bool hits;  // cosine rays meet the sphere often enough to measure
  } cases[] = {
      {"small", Place::Identity, 1.0f, 0.1f, 1.0f, false, 1, true},
      {"large and near", Place::Turned, 1.0f, 1.8f, 2.0f, false, 1, true},
      {"metric 2", Place::Turned, 2.0f, 0.5f, 1.5f, false, 1, true},
      {"point light", Place::Turned, 0.5f, 0.0f, 1.5f, false, 1, false},
      {"tiny and far", Place::Identity, 1.0f, 1e-3f, 1e5f, false, 1, false},
      {"moving", Place::Moving, 1.0f, 0.6f, 1.7f, false, 1, true},
      {"4 samples", Place::Turned, 1.0f, 0.6f, 1.7f, false, 4, true},
      {"9 samples", Place::Moving, 1.5f, 0.6f, 1.7f, false, 9, true},
      {"16 samples", Place::Identity, 1.0f, 1.2f, 1.3f, false, 16, true},
      {"lambertian", Place::Turned, 1.0f, 0.8f, 1.6f, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LightLook look = Coloured();
    look.hemisphere = c.lambertian;
    if (c.lambertian) look.falloff = look.hotspot = kHalfTurnCone;
    Scene s(c.metric, c.place, c.radius, look);
    ASSERT_EQ(s.scene->buildLevel, 0);
    ASSERT_EQ(s.scene->LightCount(), 1u);
    const Placement p = PlaceSphere(c.place);
    // On the emission axis (local -z), facing the centre.
    const Float4 x = WorldPoint(p, {0, 0, -c.distance, 1});
    const Float4 n = Unit(WorldDirection(p, {0, 0, 1, 0}));
    const double s2 = double(c.metric) * c.metric, d = c.distance, r = c.radius;
    double scale = s2 / (d * d);
    if (c.lambertian) {
      const double cosA = std::sqrt(1.0 - r * r / (d * d));
      scale = s2 / (kPi * r * r) * 2.0 * kPi * (1.0 - cosA * cosA * cosA) / 3.0;
    }
    const double want[3] = {scale * look.colour[0], scale * look.colour[1], scale * look.colour[2]};
    const Estimate nee = IrradianceByNee(x, n, 20000 / c.samples, c.samples, 7, s.time);
    EXPECT_TRUE(Agrees(nee, want));
    if (c.hits) {
      const Estimate hits = IrradianceByHits(*s.scene, x, n, 100000, 8, s.time);
      EXPECT_TRUE(Agrees(hits, want));
    }
  }
}

// Cutting the shutter into k bounding slices changes where rays look for
// the moving light, not what it gives: at any time every crossing lies in
// that time's slice box, and E stays c S^2 / d^2.
TEST(SphereLight, MotionSlicesLeaveTheLightUnchanged) {
  for (int32_t slices : {1, 3, 9}) {
    for (float time : {0.05f, 0.5f, 0.97f}) {
      SCOPED_TRACE(::testing::Message() << slices << " slices at " << time);
      LightFrame frame(1.0f, 0.0f, 1.0f);
      gSettings.BoundingIntervalsPerFrame = slices;
      gSettings.BoundingEstimationSubsampling = 1;
      const LightLook look = Coloured();
      const Placement p = PlaceSphere(Place::Moving);
      HostLight light = SphereLightDesc(0.6f, look, p.ops);
      LightScene scene({&light});
      ASSERT_EQ(scene.Model(0)->sliceCount, slices);
      const Float4 at = Plus(Transform(p.m, {0, 0, -1.5f, 1}, 1.0f), Float4{4.0f * time, 0, 0, 0});
      const Float4 n = Unit(WorldDirection(p, {0, 0, 1, 0}));
      const double scale = 1.0 / (1.5 * 1.5);
      const double want[3] = {scale * look.colour[0], scale * look.colour[1], scale * look.colour[2]};
      EXPECT_TRUE(Agrees(IrradianceByNee(at, n, 4000, 1, 23, time), want));
      EXPECT_TRUE(Agrees(IrradianceByHits(scene, at, n, 40000, 24, time), want));
    }
  }
}

// Inside the sphere every direction sees one crossing of radiance c S^2 /
// (2 pi r^2): E = c S^2 / (2 r^2) on any receiver, by both ways.
TEST(SphereLight, ReceiversInsideTheSphereSeeOneCrossingEverywhere) {
  for (Place place : {Place::Identity, Place::Turned, Place::Moving}) {
    SCOPED_TRACE(int(place));
    const LightLook look = Coloured();
    Scene s(1.5f, place, 1.2f, look);
    const Placement p = PlaceSphere(place);
    const Float4 x = WorldPoint(p, {0.3f, -0.5f, 0.4f, 1});
    const Float4 n = Unit({0.2f, 0.9f, -0.4f, 0});
    const double scale = 1.5 * 1.5 / (2.0 * 1.2 * 1.2);
    const double want[3] = {scale * look.colour[0], scale * look.colour[1], scale * look.colour[2]};
    EXPECT_TRUE(Agrees(IrradianceByNee(x, n, 40000, 1, 9, s.time), want));
    EXPECT_TRUE(Agrees(IrradianceByHits(*s.scene, x, n, 40000, 10, s.time), want));
  }
}

// E = L * integral of max(0, n . w) over the sphere's cone, in double by a
// midpoint rule over (cos theta, phi) about the direction to the centre.
double ClippedIrradianceFactor(const Float4& toCentre, double d, double r, const Float4& n) {
  Float4 t, b;
  const Float4 w = Unit(toCentre);
  Basis(w, &t, &b);
  const double cosMax = std::sqrt(1.0 - r * r / (d * d));
  const int k = 1000;
  double sum = 0.0;
  for (int i = 0; i < k; ++i) {
    const double z = 1.0 - (i + 0.5) / k * (1.0 - cosMax), s = std::sqrt(1.0 - z * z);
    for (int j = 0; j < k; ++j) {
      const double phi = (j + 0.5) / k * 2.0 * kPi;
      const double cx = s * std::cos(phi), cy = s * std::sin(phi);
      const double dx = cx * t.x + cy * b.x + z * w.x, dy = cx * t.y + cy * b.y + z * w.y,
                   dz = cx * t.z + cy * b.z + z * w.z;
      sum += std::max(0.0, dx * n.x + dy * n.y + dz * n.z);
    }
  }
  return sum * (1.0 - cosMax) / k * 2.0 * kPi / k;
}

// Where the receiver's horizon cuts the sphere, light samples come from
// the clipped cap; a sphere that only touches the horizon from above is
// sampled by its cone, one wholly below it gives nothing. Both ways match
// the quadrature to 1%.
TEST(SphereLight, HorizonClippedSpheresMatchQuadratureByBothWays) {
  const float radius = 1.0f, distance = 2.0f;
  const struct {
    const char* name;
    float tilt;  // of the normal away from the direction to the centre
    Place place;
  } cases[] = {
      {"touching from above", 1.0471976f, Place::Identity},
      {"axis above the horizon", 1.3f, Place::Turned},
      {"axis on the horizon", 1.5707964f, Place::Moving},
      {"axis below the horizon", 1.95f, Place::Turned},
      {"nearly below", 2.05f, Place::Identity},
      {"wholly below", 2.8f, Place::Turned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LightLook look = Coloured();
    Scene s(1.0f, c.place, radius, look);
    const Placement p = PlaceSphere(c.place);
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    const Float4 toCentre = Unit(WorldDirection(p, {0.6f, 0.0f, -0.8f, 0}));
    const Float4 x = Plus(centre, toCentre, -distance);
    // Turn the normal from the direction to the centre about an axis across it.
    Float4 t, b;
    Basis(toCentre, &t, &b);
    const Float4 n = Unit(Plus(Plus(Float4{0, 0, 0, 0}, toCentre, std::cos(c.tilt)), t, std::sin(c.tilt)));
    const double factor = ClippedIrradianceFactor(toCentre, distance, radius, n);
    const double radiance = 1.0 / (kPi * radius * radius);
    const double want[3] = {radiance * factor * look.colour[0], radiance * factor * look.colour[1],
                            radiance * factor * look.colour[2]};
    EXPECT_TRUE(Agrees(IrradianceByNee(x, n, 40000, 1, 13, s.time), want, 5.0, 0.01));
    EXPECT_TRUE(Agrees(IrradianceByHits(*s.scene, x, n, 100000, 14, s.time), want, 5.0, 0.01));
  }
}

// A cone with a penumbra: exactly c S^2 f / d^2 for a point light (f the
// penumbra's s^e, times the cosine to the axis when Lambertian), and the
// same light by both ways for a sphere.
TEST(SphereLight, ConesAndPenumbrasShapeTheLight) {
  const float outerHalf = 0.6f, innerHalf = 0.25f;
  for (float angle : {0.1f, 0.4f, 0.7f}) {
    for (float exponent : {1.0f, 3.0f}) {
      for (bool lambertian : {false, true}) {
        SCOPED_TRACE(::testing::Message() << angle << " " << exponent << " " << lambertian);
        LightLook look = Coloured();
        look.falloff = 2 * outerHalf, look.hotspot = 2 * innerHalf, look.exponent = exponent;
        look.hemisphere = lambertian;
        Scene s(2.0f, Place::Turned, 0.0f, look);
        const Placement p = PlaceSphere(Place::Turned);
        const double d = 1.3;
        const Float4 x = WorldPoint(p, {float(d * std::sin(angle)), 0, float(-d * std::cos(angle)), 1});
        const Float4 n = Unit(Plus(WorldPoint(p, {0, 0, 0, 1}), x, -1.0f));
        const double cosA = std::cos(angle);
        double f = 1.0;
        if (cosA < std::cos(outerHalf)) {
          f = 0.0;
        } else if (cosA < std::cos(innerHalf)) {
          f = std::pow((cosA - std::cos(outerHalf)) / (std::cos(innerHalf) - std::cos(outerHalf)), exponent);
        }
        if (lambertian) f *= cosA;
        const SphereLightRecord& r = s.Record();
        const double scale = 4.0 * f / (d * d);
        const double want[3] = {scale * r.colour[0], scale * r.colour[1], scale * r.colour[2]};
        EXPECT_TRUE(Agrees(IrradianceByNee(x, n, 3, 1, 5), want, 0.0, 2e-4));
      }
    }
  }
  LightLook look = Coloured();
  look.falloff = 2.2f, look.hotspot = 1.0f, look.exponent = 2.0f;
  Scene s(1.0f, Place::Moving, 0.5f, look);
  const Placement p = PlaceSphere(Place::Moving);
  const Float4 x = WorldPoint(p, {0.9f, 0.3f, -1.2f, 1});
  const Float4 n = Unit(Plus(WorldPoint(p, {0, 0, 0, 1}), x, -1.0f));
  const Estimate nee = IrradianceByNee(x, n, 40000, 1, 15, s.time);
  EXPECT_GT(nee.mean[0], 0.0);
  EXPECT_TRUE(AgreeWithEachOther(nee, IrradianceByHits(*s.scene, x, n, 200000, 16, s.time)));
}

// --- Sampling against its density -------------------------------------------------------

// The samples' shell points against the shares Pdf gives cells of equal
// area on the shell (each point holds half its direction's density: a
// direction has two crossings), every stored density is Pdf of its point,
// and E[1/pdf] is the solid angle sampled: the cone from outside, the part
// of it above the horizon where that cuts it; from inside the density
// counts a crossing behind the point, so E[1/pdf] is half the sphere.
TEST(SphereLight, SamplesFollowPdfAndCoverTheSolidAngle) {
  const float radius = 0.8f;
  const struct {
    const char* name;
    Place place;
    Float4 local;  // receiver, light frame
    float tilt;    // of its normal from the direction to the centre; < 0: no horizon
    double omega;  // 0: the cone of the sphere; < 0: computed by quadrature
  } cases[] = {
      {"outside", Place::Identity, {0.2f, 0.5f, -1.6f, 1}, -1.0f, 0.0},
      {"outside, moving", Place::Moving, {-1.1f, 0.4f, 0.7f, 1}, -1.0f, 0.0},
      {"near the shell", Place::Turned, {0.0f, 0.0f, -0.95f, 1}, -1.0f, 0.0},
      {"clipped, axis above", Place::Turned, {0.9f, -0.9f, -0.6f, 1}, 1.25f, -1.0},
      {"clipped, axis below", Place::Moving, {0.9f, 0.6f, -1.1f, 1}, 1.9f, -1.0},
      {"inside", Place::Turned, {0.2f, -0.3f, 0.1f, 1}, -1.0f, 2.0 * kPi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(1.3f, c.place, radius, LightLook{});
    const Placement p = PlaceSphere(c.place);
    const Float4 x = WorldPoint(p, c.local);
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    const Float4 c0 = Unit(WorldDirection(p, {1, 0, 0, 0})), c1 = Unit(WorldDirection(p, {0, 1, 0, 0}));
    const Float4 c2 = Unit(WorldDirection(p, {0, 0, 1, 0}));
    const Float4 toCentre = Unit(Plus(centre, x, -1.0f));
    std::unique_ptr<ShadingContext> context;
    const ShadingContext* ctx = nullptr;
    if (c.tilt >= 0.0f) {
      Float4 t, b;
      Basis(toCentre, &t, &b);
      context = ContextWithNormal(Unit(Plus(Plus(Float4{0, 0, 0, 0}, toCentre, std::cos(c.tilt)), b, std::sin(c.tilt))));
      ctx = context.get();
    }
    const std::vector<DrawnSample> samples = DrawSamples(0, x, ctx, 200000, 17, s.time);
    Accumulator inverse;
    std::vector<Float4> points;
    for (const DrawnSample& d : samples) {
      ASSERT_TRUE(d.ok);
      ASSERT_NEAR(d.pdfAgain, d.pdf, 2e-4f * d.pdf);
      ASSERT_NEAR(std::sqrt(Dot3(Plus(d.point, centre, -1.0f), Plus(d.point, centre, -1.0f))), radius, 2e-4);
      points.push_back(d.point);
      const double v[3] = {1.0 / d.pdf, 0, 0};
      inverse.Add(v);
    }
    const double dc = std::sqrt(Dot3(Plus(centre, x, -1.0f), Plus(centre, x, -1.0f)));
    double omega = c.omega;
    if (omega == 0.0) omega = 2.0 * kPi * (1.0 - std::sqrt(1.0 - double(radius) * radius / (dc * dc)));
    if (omega < 0.0) {
      // The cone's directions above the horizon.
      const Float4 n = ctx->geometricNormal;
      Float4 t, b;
      Basis(toCentre, &t, &b);
      const double cosMax = std::sqrt(1.0 - double(radius) * radius / (dc * dc));
      const int k = 1000;
      omega = 0.0;
      for (int i = 0; i < k; ++i) {
        const double z = 1.0 - (i + 0.5) / k * (1.0 - cosMax), sz = std::sqrt(1.0 - z * z);
        for (int j = 0; j < k; ++j) {
          const double phi = (j + 0.5) / k * 2.0 * kPi;
          const Float4 w = FromBasis(t, b, toCentre, sz * std::cos(phi), sz * std::sin(phi), z);
          omega += Dot3(w, n) > 0.0 ? 1.0 : 0.0;
        }
      }
      omega *= (1.0 - cosMax) / k * 2.0 * kPi / k;
    }
    const double want[3] = {omega, 0, 0};
    EXPECT_TRUE(Agrees(inverse.Result(), want, 4.0, 2e-3));

    // Cells of equal area over (cos theta, phi) of the shell in the
    // sphere's own axes; the density peaks sharply towards a near receiver,
    // so cos theta is sampled finely.
    const int rings = 12, sectors = 16, subZ = 48, subPhi = 8;
    auto at = [&](double z, double phi) {
      const double sz = std::sqrt(std::max(0.0, 1.0 - z * z));
      return Plus(centre, FromBasis(c0, c1, c2, sz * std::cos(phi), sz * std::sin(phi), z), radius);
    };
    auto cellOf = [&](const Float4& q) {
      const Float4 v = Plus(q, centre, -1.0f);
      const double z = std::clamp(Dot3(v, c2) / radius, -1.0, 1.0);
      double phi = std::atan2(Dot3(v, c1), Dot3(v, c0));
      if (phi < 0) phi += 2 * kPi;
      return std::min(rings - 1, int((1.0 - z) / 2.0 * rings)) * sectors +
             std::min(sectors - 1, int(phi / (2 * kPi) * sectors));
    };
    auto share = [&](int cell) {
      const int i = cell / sectors, j = cell % sectors;
      double sum = 0.0;
      for (int a = 0; a < subZ; ++a) {
        for (int b = 0; b < subPhi; ++b) {
          const double z = 1.0 - 2.0 * (i + (a + 0.5) / subZ) / rings;
          const Float4 q = at(z, (j + (b + 0.5) / subPhi) / sectors * 2 * kPi);
          const Float4 v = Plus(q, x, -1.0f);
          const double d2 = Dot3(v, v);
          const double cosS = std::fabs(Dot3(v, Plus(q, centre, -1.0f))) / (std::sqrt(d2) * radius);
          // Half the direction's density: from outside a direction has two
          // crossings, from inside Pdf counts two for the one it has.
          sum += 0.5 * PdfOfPoint(0, x, q, ctx, s.time) * cosS / d2;
        }
      }
      return sum * (2.0 / (rings * subZ)) * (2 * kPi / (sectors * subPhi)) * double(radius) * radius;
    };
    const ChiSquare chi = PointChiSquare(points, rings * sectors, cellOf, share);
    EXPECT_LT(chi.statistic, chi.threshold) << chi.dof;
    EXPECT_EQ(chi.outside, 0u);
  }
}

// u1 up to 0.5 takes the entry crossing, above it the exit; a point light
// stands at its centre with density 0.5 d^2 / S^2 and weight 0.5.
TEST(SphereLight, CrossingChoiceAndPointLights) {
  Scene s(2.0f, Place::Turned, 0.5f, LightLook{});
  const Placement p = PlaceSphere(Place::Turned);
  const Float4 x = WorldPoint(p, {0, 0, -2.0f, 1});
  PathSampler path;
  alignas(32) LightSampleRecord r;
  const struct {
    float u1;
    float distance;
  } cases[] = {{0.5f, 1.5f}, {std::nextafter(0.5f, 1.0f), 2.5f}, {0.0f, 1.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u1);
    path.pendingLight[0] = 0.999999f, path.pendingLight[1] = c.u1;  // along the axis
    FillSampleRecord(r, x, &path, nullptr, 0.0f, 0);
    uint32_t id = LightIdOf(0);
    ASSERT_TRUE(SampleLight(r, &id));
    EXPECT_NEAR(r.distance, c.distance, 1e-3f);
    EXPECT_EQ(r.flags & (lightsample::kNoMerge | lightsample::kStratifiedDensity),
              lightsample::kNoMerge | lightsample::kStratifiedDensity);
  }
  Scene point(2.0f, Place::Turned, 0.0f, LightLook{});
  FillSampleRecord(r, x, &path, nullptr, 0.0f, 0);
  uint32_t id = LightIdOf(0);
  ASSERT_TRUE(SampleLight(r, &id));
  EXPECT_NEAR(r.pdf, 0.5f * 4.0f / 4.0f, 1e-6f);
  EXPECT_NEAR(r.radiance[0], 0.5f, 1e-6f);
  EXPECT_EQ(r.flags & lightsample::kNoMerge, 0u);
  const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
  EXPECT_NEAR(r.point.x, centre.x, 1e-6f);
  EXPECT_NEAR(r.point.z, centre.z, 1e-6f);
}

// A stratified call draws a shell point, stores its direction, distance
// and the area weight, and returns false with the shape summary (centre
// with code 2, two half axes of length r); Pdf answers the same weight.
TEST(SphereLight, StratifiedCallsLeaveTheShapeAndTheAreaWeight) {
  Scene s(2.0f, Place::Moving, 0.5f, LightLook{});
  const Placement p = PlaceSphere(Place::Moving);
  const Float4 x = WorldPoint(p, {0.3f, 0.2f, -1.5f, 1});
  const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
  const std::vector<DrawnSample> samples = DrawSamples(0, x, nullptr, 40, 3, s.time, lightsample::kStratified);
  for (const DrawnSample& d : samples) {
    EXPECT_FALSE(d.ok);
    EXPECT_NEAR(d.pdf, 4.0 / (kPi * 0.25) / 4.0, 1e-5);
    EXPECT_NEAR(std::sqrt(Dot3(Plus(d.point, centre, -1.0f), Plus(d.point, centre, -1.0f))), 0.5, 1e-5);
    EXPECT_NEAR(d.distance, std::sqrt(Dot3(Plus(d.point, x, -1.0f), Plus(d.point, x, -1.0f))), 1e-5);
  }
  PathSampler path;
  alignas(32) LightSampleRecord r;
  FillSampleRecord(r, x, &path, nullptr, s.time, lightsample::kStratified);
  uint32_t id = LightIdOf(0);
  EXPECT_FALSE(SampleLight(r, &id));
  EXPECT_NEAR(r.shape[0], centre.x, 1e-5f);
  EXPECT_NEAR(r.shape[1], centre.y, 1e-5f);
  EXPECT_EQ(r.shape[3], 2.0f);
  EXPECT_EQ(r.shape[7], 0.5f);
  EXPECT_EQ(r.shape[11], 0.5f);
  const Float4 h0{r.shape[4], r.shape[5], r.shape[6], 0}, h1{r.shape[8], r.shape[9], r.shape[10], 0};
  EXPECT_NEAR(Dot3(h0, h0), 0.25, 1e-5);
  EXPECT_NEAR(Dot3(h0, h1), 0.0, 1e-5);
  EXPECT_NEAR(LightPdf(LightIdOf(0), r), r.pdf, 1e-6f);
  EXPECT_TRUE(r.flags & lightsample::kStratifiedDensity);
}

// --- Projector maps and IES profiles on turned spheres ----------------------------------

TEST(SphereLight, TurnedProjectorsAndProfilesLightAlikeByBothWays) {
  testutil::TempFolder folder;
  ASSERT_TRUE(folder.Ok());
  const std::u16string ies = WriteAsymmetricIes(folder);
  ProjectorMaps maps(6);
  const struct {
    const char* name;
    Place place;
    bool projector, profile;
  } cases[] = {
      {"projector, turned", Place::Turned, true, false},
      {"projector, moving", Place::Moving, true, false},
      {"profile, turned", Place::Turned, false, true},
      {"both, moving", Place::Moving, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LightLook look;
    look.falloff = look.hotspot = c.projector ? 1.8f : kHalfTurnCone;
    look.projector = c.projector ? 6 : -1;
    Scene s(1.0f, c.place, 0.3f, look, c.profile ? ies : std::u16string());
    ASSERT_EQ(s.scene->buildLevel, 0);
    ASSERT_EQ(s.Record().projectorTexmap, c.projector ? 6 : -1);
    const Placement p = PlaceSphere(c.place);
    for (const Float4 local : {Float4{0.45f, 0.2f, -1.1f, 1}, Float4{-0.3f, -0.5f, -1.0f, 1}}) {
      const Float4 x = WorldPoint(p, local);
      const Float4 n = Unit(Plus(WorldPoint(p, {0, 0, 0, 1}), x, -1.0f));
      const Estimate nee = IrradianceByNee(x, n, 30000, 1, 43, s.time);
      EXPECT_GT(nee.mean[0], 0.0);
      EXPECT_TRUE(AgreeWithEachOther(nee, IrradianceByHits(*s.scene, x, n, 200000, 44, s.time)));
    }
  }
}

// --- Ray test ---------------------------------------------------------------------------

SphereLightRecord BareSphere(float radius, float cosOuter) {
  SphereLightRecord r{};
  r.radius = radius;
  r.cosOuter = r.cosInner = cosOuter;
  r.exponent = 1.0f;
  r.axis[2] = -1.0f;
  r.aovIndex = 0x10007;
  r.projectorTexmap = r.spectrumIndex = r.trackIndex = r.iesIndex = -1;
  return r;
}

// Both crossings from outside (entry first), the exit alone from inside or
// when the entry is ignored or out of the interval, nothing outside the
// cone or off the sphere; distances count in the direction's length.
TEST(SphereLight, RayTestReportsTheCrossingsARayCanUse) {
  const IgnoreKey entry = PrimitiveKey(5, 0), exit = PrimitiveKey(5, 1);
  const struct {
    const char* name;
    float cosOuter;
    Float4 origin, direction;
    float tmin, tmax;
    IgnoreKey ignore;
    int crossings;  // 0 none, 1 the exit alone, 2 both
    float first, second;
  } cases[] = {
      {"from outside", -1.0f, {0.3f, 0, -3, 1}, {0, 0, 1, 0}, 0, 10, kNoKey, 2, 3 - 0.9539392f, 3 + 0.9539392f},
      {"long direction", -1.0f, {0.3f, 0, -3, 1}, {0, 0, 2, 0}, 0, 10, kNoKey, 2, 1.5f - 0.4769696f,
       1.5f + 0.4769696f},
      {"from inside", -1.0f, {0, 0, 0.5f, 1}, {0, 0, 1, 0}, 0, 10, kNoKey, 1, 0.5f, 0},
      {"entry ignored", -1.0f, {0.3f, 0, -3, 1}, {0, 0, 1, 0}, 0, 10, entry, 1, 3 + 0.9539392f, 0},
      {"exit ignored", -1.0f, {0.3f, 0, -3, 1}, {0, 0, 1, 0}, 0, 10, exit, 2, 3 - 0.9539392f, -1},
      {"ends inside", -1.0f, {0.3f, 0, -3, 1}, {0, 0, 1, 0}, 0, 3.0f, kNoKey, 2, 3 - 0.9539392f, -1},
      {"misses", -1.0f, {1.1f, 0, -3, 1}, {0, 0, 1, 0}, 0, 10, kNoKey, 0, 0, 0},
      {"behind the ray", -1.0f, {0, 0, 3, 1}, {0, 0, 1, 0}, 0, 10, kNoKey, 0, 0, 0},
      {"outside the cone", 0.5f, {0, -3, 0, 1}, {0, 1, 0, 0}, 0, 10, kNoKey, 0, 0, 0},
      {"inside the cone", 0.5f, {0, -2, -2, 1}, {0, 0.6f, 0.8f, 0}, 0, 10, kNoKey, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SphereLightRecord r = BareSphere(1.0f, c.cosOuter);
    const LocalRay ray = RayAlong(c.origin, c.direction, c.tmin, c.tmax);
    alignas(32) HitRecord hit;
    std::memset(static_cast<void*>(&hit), 0xCD, sizeof(hit));
    hit.instanceIndex = 5;
    hit.ignore[0] = c.ignore;
    hit.ignore[1] = kNoKey;
    const bool got = SphereLight::Intersect(r, &ray, &hit);
    ASSERT_EQ(got, c.crossings > 0);
    if (!got) continue;
    EXPECT_EQ(hit.hitKind, HitKind::LightPassing);
    EXPECT_EQ(hit.instanceWord, 7u);
    EXPECT_EQ(hit.objectIdOverride, 0);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(hit.instanceP[i], 1.0f);
      EXPECT_EQ(hit.instanceQ[i], 0.0f);
    }
    if (c.first == 0.0f && c.crossings == 2) continue;  // only that it is hit
    EXPECT_NEAR(hit.distance[0], c.first, 1e-5f);
    EXPECT_EQ(hit.distance[7], hit.distance[0]);
    if (c.crossings == 1) {
      EXPECT_EQ(hit.hitKey, exit);
      EXPECT_EQ(hit.secondKey, kNoKey);
      EXPECT_EQ(hit.side, -1.0f);
    } else {
      EXPECT_EQ(hit.hitKey, entry);
      if (c.second > 0.0f) {
        EXPECT_EQ(hit.secondKey, exit);
        EXPECT_NEAR(hit.secondDistance[3], c.second, 1e-5f);
        EXPECT_EQ(hit.side, -1.0f);
      } else {
        EXPECT_EQ(hit.secondKey, kNoKey);
        EXPECT_EQ(hit.side, 1.0f);
      }
      EXPECT_NEAR(hit.primitiveParameter, 0.09f, 1e-6f);
    }
  }
}

// --- Model record -----------------------------------------------------------------------

TEST(SphereLight, ModelRecordsHoldTheSphereAndTakeWorldIntoItsFrame) {
  {
    LightLook look;
    look.aov = 12;
    Scene s(1.0f, Place::Turned, 0.7f, look);
    ASSERT_EQ(s.scene->ModelCount(), 1u);
    const ModelRecord& m = *s.scene->Model(0);
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.emission, 0xFFFF);
    EXPECT_EQ(m.objectId, 12);
    EXPECT_FLOAT_EQ(m.cost, 2.0f * 3.14159274f * 0.49f);
    EXPECT_EQ(m.sliceCount, 1);
    const Placement p = PlaceSphere(Place::Turned);
    Matrix3x4 w;
    GetTransformAt(&w, LightScene::WorldToLight(m), 0.0f);
    const Float4 c = Transform(w, WorldPoint(p, {0, 0, 0, 1}), 1.0f);
    const Float4 a = Transform(w, WorldDirection(p, {0, 0, -1, 0}), 0.0f);
    EXPECT_NEAR(c.x, 0.0f, 1e-5f);
    EXPECT_NEAR(c.y, 0.0f, 1e-5f);
    EXPECT_NEAR(a.z, -1.0f, 1e-5f);
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    EXPECT_NEAR(m.Slices()[0].min[1], centre.y - 0.7f, 1e-5f);
    EXPECT_NEAR(m.Slices()[0].max[2], centre.z + 0.7f, 1e-5f);
  }
  {
    Scene point(1.0f, Place::Turned, 0.0f, LightLook{});
    EXPECT_EQ(point.scene->buildLevel, 0);
    EXPECT_EQ(point.scene->ModelCount(), 0u);
  }
  // Moving: one box per slice, each holding the sphere from its slice's
  // start to its end (a turning track carries it off the chord between
  // sampled times), enlarged by the setting.
  for (int32_t slices : {1, 4}) {
    SCOPED_TRACE(slices);
    LightFrame frame(1.0f, 0.0f, 1.0f);
    gSettings.BoundingIntervalsPerFrame = slices;
    gSettings.BoundingEstimationSubsampling = 0;
    gSettings.EnlargeBoundingBox = 0.1f;
    // Swung around the world origin by 2 radians over the shutter, at
    // distance 3: sampled at slice ends only, the chord cuts the arc.
    TrackOpRecord swing{};
    swing.Kind = int32_t(TrackOpKind::RotateZ);
    swing.StartTime = 0.0f, swing.EndTime = 1.0f;
    const float curve[6] = {1.0f / 3, 2.0f / 3, 0.0f, 2.0f, 2.0f / 3, 4.0f / 3};
    std::memcpy(swing.Payload, curve, sizeof(curve));
    HostLight light = SphereLightDesc(0.5f, LightLook{}, {TranslateOp(3, 0, 0), swing});
    LightScene scene({&light});
    ASSERT_EQ(scene.ModelCount(), 1u);
    const ModelRecord& m = *scene.Model(0);
    ASSERT_EQ(m.sliceCount, slices);
    for (int32_t j = 0; j < slices; ++j) {
      const BoundingSlice& b = m.Slices()[j];
      for (int k = 0; k <= 16; ++k) {
        const float t = b.start + (b.end - b.start) * float(k) / 16.0f;
        const Float4 centre{3.0f * std::cos(2.0f * t), 3.0f * std::sin(2.0f * t), 0, 1};
        EXPECT_LE(b.min[0], centre.x - 0.6f + 1e-4f) << t;
        EXPECT_GE(b.max[0], centre.x + 0.6f - 1e-4f) << t;
        EXPECT_LE(b.min[1], centre.y - 0.6f + 1e-4f) << t;
        EXPECT_GE(b.max[1], centre.y + 0.6f - 1e-4f) << t;
        EXPECT_LE(b.min[2], -0.6f + 1e-4f);
        EXPECT_GE(b.max[2], 0.6f - 1e-4f);
      }
    }
  }
}

// --- Radiance along world rays ------------------------------------------------------------

// Along a world ray through the sphere: both crossings' radiance, as a ray
// that goes on through the shell gathers it; a zero-angle cone gives every
// ray from its side the value along the axis.
TEST(SphereLight, RadianceAlongWorldRaysHoldsBothCrossings) {
  for (Place place : {Place::Turned, Place::Moving}) {
    for (bool lambertian : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int(place) << " " << lambertian);
      LightLook look = Coloured();
      look.falloff = 2.4f, look.hotspot = 1.5f;
      look.hemisphere = lambertian;
      Scene s(1.5f, place, 0.5f, look);
      const Placement p = PlaceSphere(place);
      const Float4 x = WorldPoint(p, {0.2f, -0.1f, -1.5f, 1});
      int lit = 0;
      for (const Float4 target : {Float4{0.1f, 0.1f, 0, 1}, Float4{-0.3f, 0.2f, 0.1f, 1}, Float4{0.2f, -0.3f, 0, 1}}) {
        const Float4 d = Unit(Plus(WorldPoint(p, target), x, -1.0f));
        const RayGather g = GatherAlong(*s.scene, 0, x, d, s.time);
        ASSERT_EQ(g.crossings, 2);
        alignas(32) EmitterHitContext context{};
        context.wavelengths = Spectrum8::Zero();
        context.time = s.time;
        const Spectrum8 along = EvaluateLightRadiance(LightIdOf(0), context, x, d);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(along[ch], g.radiance[ch], 1e-4 * g.radiance[ch]);
        lit += g.radiance[0] > 0.0;
      }
      EXPECT_GT(lit, 0);
    }
  }
  LightLook look;
  look.falloff = look.hotspot = 0.0f;
  Scene s(2.0f, Place::Identity, 0.5f, look);
  ASSERT_EQ(s.Record().cosOuter, 1.0f);
  alignas(32) EmitterHitContext context{};
  context.wavelengths = Spectrum8::Zero();
  const Spectrum8 lit = EvaluateLightRadiance(LightIdOf(0), context, {0.1f, 0, -2, 1}, Unit({0.2f, 0.1f, 1, 0}));
  EXPECT_NEAR(lit[0], 4.0 / (kPi * 0.25), 1e-4);
  EXPECT_TRUE(EvaluateLightRadiance(LightIdOf(0), context, {0.1f, 0, 2, 1}, Unit({0.2f, 0.1f, -1, 0})).IsZero());
}

}  // namespace
