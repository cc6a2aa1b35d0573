// Disc lights: the irradiance a point receives by next-event estimation and
// by rays that hit the disc, against the closed forms of a Lambertian and of
// a uniform-intensity disc (one- and two-sided, static, turned, scaled,
// moving, any number of samples); the cone and its penumbra; the sampling
// against its own density; turned projector maps and IES profiles; the ray
// test, the model record and the radiance along world rays.
#include "VemoTracer/lights/DiscLight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "tests/lights/LightHarness.h"
#include "tests/util/TempFolder.h"

using namespace lightharness;

namespace {

constexpr float kNoCone = 6.2831853f;
constexpr float kHemisphere = 3.14159265f;  // a full cone angle of pi

// Where a test puts the disc: its frame, and whether it also moves along
// world x by 4 over the shutter [0, 1] (the receiver follows it).
enum class Place { Identity, Turned, AxisAlongX, Scaled, Moving };

struct Placement {
  Matrix3x4 m;
  std::vector<TrackOpRecord> ops;
  Float4 shift{0, 0, 0, 0};  // where the motion has taken the light at the test time
};

constexpr float kTestTime = 0.3f;

Placement PlaceDisc(Place p) {
  Placement out;
  const Float4 offset{0.5f, -1.0f, 2.0f, 0.0f};
  switch (p) {
    case Place::Identity:
      out.m = kIdentityMatrix3x4;
      break;
    case Place::Turned:
      out.m = RotationMatrix(Unit({1, 2, 3, 0}), 1.1f, offset);
      break;
    case Place::AxisAlongX:
      // Local -z (the emission axis) onto world +x exactly.
      out.m = {{{0, 0, -1, offset.x}, {0, 1, 0, offset.y}, {1, 0, 0, offset.z}}};
      break;
    case Place::Scaled:
      // A moving track that stretches the disc into an ellipse of 1.2 times
      // its area (a static light keeps its radius: its frame is normalised).
      out.m = {{{1.5f, 0, 0, offset.x}, {0, 0.8f, 0, offset.y}, {0, 0, 1, offset.z}}};
      out.shift = {4.0f * kTestTime, 0, 0, 0};
      break;
    case Place::Moving:
      out.m = RotationMatrix(Unit({-2, 1, 1, 0}), 0.7f, offset);
      out.shift = {4.0f * kTestTime, 0, 0, 0};
      break;
  }
  out.ops = {MatrixOp(out.m)};
  if (p == Place::Moving || p == Place::Scaled) out.ops.push_back(MovingOp(TrackOpKind::TranslateX, 0.0f, 4.0f));
  return out;
}

Float4 WorldPoint(const Placement& p, const Float4& local) {
  const Float4 w = Transform(p.m, local, 1.0f);
  return {w.x + p.shift.x, w.y + p.shift.y, w.z + p.shift.z, 1.0f};
}

const DiscLightRecord& RecordOfLight(const LightScene& scene, uint32_t index = 0) {
  return DiscLight::RecordOf(scene.State(), scene.State().Lights()[index]);
}

// --- Irradiance against the closed forms ------------------------------------------------

// A receiver on the axis at distance h, facing the disc. A Lambertian disc
// (hemisphere switch) has radiance c S^2 / (pi r^2), so E = c S^2 / (r^2 +
// h^2); without the switch every direction of the cone gets the intensity
// c, so E = c S^2 Omega / (pi r^2) on the axis. A two-sided disc doubles
// both on both faces; a one-sided one (cone of pi) leaves its back dark.
TEST(DiscLight, IrradianceOnTheAxisByBothWaysMatchesTheClosedForms) {
  const struct {
    const char* name;
    Place place;
    float metric, radius, height;
    bool twoSided, lambertian, behind;
    uint32_t samples;
  } cases[] = {
      {"lambertian", Place::Identity, 1.0f, 0.5f, 1.0f, false, true, false, 1},
      {"lambertian, metric 2", Place::Identity, 2.0f, 0.5f, 1.0f, false, true, false, 1},
      {"lambertian, large and near", Place::Turned, 0.5f, 3.0f, 0.4f, false, true, false, 1},
      {"uniform intensity", Place::Identity, 1.0f, 0.5f, 1.0f, false, false, false, 1},
      {"uniform intensity, turned", Place::Turned, 1.5f, 0.7f, 2.0f, false, false, false, 1},
      {"two-sided front", Place::Turned, 1.0f, 0.5f, 1.0f, true, true, false, 1},
      {"two-sided back", Place::Turned, 1.0f, 0.5f, 1.0f, true, true, true, 1},
      {"one-sided back", Place::Turned, 1.0f, 0.5f, 1.0f, false, true, true, 1},
      {"axis along x", Place::AxisAlongX, 1.0f, 0.5f, 1.0f, false, true, false, 1},
      {"moving", Place::Moving, 1.0f, 0.5f, 1.0f, false, true, false, 1},
      {"4 samples", Place::Turned, 1.0f, 0.5f, 1.0f, false, false, false, 4},
      {"9 samples", Place::Turned, 1.0f, 0.5f, 1.0f, true, true, true, 9},
      {"16 samples", Place::Moving, 1.0f, 0.5f, 1.0f, false, true, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool moving = c.place == Place::Moving;
    LightFrame frame(c.metric, 0.0f, moving ? 1.0f : 0.0f);
    LightLook look;
    look.colour[0] = 1.0f, look.colour[1] = 0.5f, look.colour[2] = 2.0f;
    look.falloff = look.hotspot = kHemisphere;
    look.hemisphere = c.lambertian;
    const Placement p = PlaceDisc(c.place);
    HostLight light = DiscLightDesc(c.radius, c.twoSided, look, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.buildLevel, 0);
    ASSERT_EQ(scene.LightCount(), 1u);
    ASSERT_EQ(scene.ModelCount(), 1u);

    const float side = c.behind ? 1.0f : -1.0f;
    const Float4 x = WorldPoint(p, {0, 0, side * c.height, 1});
    const Float4 n = Unit(Transform(p.m, {0, 0, -side, 0}, 0.0f));
    const double h = c.height, r = c.radius, s2 = double(c.metric) * c.metric;
    double scale = c.lambertian ? s2 / (r * r + h * h)
                                : s2 * 2.0 * kPi * (1.0 - h / std::sqrt(h * h + r * r)) / (kPi * r * r);
    if (c.twoSided) scale *= 2.0;
    if (c.behind && !c.twoSided) scale = 0.0;
    const double want[3] = {scale * look.colour[0], scale * look.colour[1], scale * look.colour[2]};

    const float time = moving ? kTestTime : 0.0f;
    const Estimate nee = IrradianceByNee(x, n, 20000 / c.samples, c.samples, 11, time);
    const Estimate hits = IrradianceByHits(scene, x, n, 100000, 12, time);
    EXPECT_TRUE(Agrees(nee, want));
    EXPECT_TRUE(Agrees(hits, want));
  }
}

// A point receiver off the axis of a stretched or turned disc, with a cone
// and a penumbra: no closed form, but the two ways must agree.
TEST(DiscLight, OffAxisReceiversGetTheSameLightByBothWays) {
  const struct {
    const char* name;
    Place place;
    float falloff, hotspot, exponent;
    bool twoSided, lambertian;
    Float4 local;  // receiver in the disc's frame
  } cases[] = {
      {"scaled moving track, no cone", Place::Scaled, kNoCone, kNoCone, 1.0f, false, true, {0.8f, -0.3f, -0.9f, 1}},
      {"penumbra, linear", Place::Turned, 2.0f, 1.0f, 1.0f, false, false, {0.9f, 0.2f, -1.0f, 1}},
      {"penumbra, exponent 3", Place::Moving, 2.0f, 0.6f, 3.0f, false, true, {-0.7f, 0.6f, -1.2f, 1}},
      {"two-sided seen from behind", Place::Turned, kHemisphere, kHemisphere, 1.0f, true, false,
       {0.6f, 0.6f, 0.8f, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool moving = c.place == Place::Moving || c.place == Place::Scaled;
    LightFrame frame(1.3f, 0.0f, moving ? 1.0f : 0.0f);
    LightLook look;
    look.colour[0] = 0.7f, look.colour[1] = 1.1f, look.colour[2] = 0.4f;
    look.falloff = c.falloff, look.hotspot = c.hotspot, look.exponent = c.exponent;
    look.hemisphere = c.lambertian;
    const Placement p = PlaceDisc(c.place);
    HostLight light = DiscLightDesc(0.6f, c.twoSided, look, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.LightCount(), 1u);
    const Float4 x = WorldPoint(p, c.local);
    // Facing the centre of the disc.
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    const Float4 n = Unit({centre.x - x.x, centre.y - x.y, centre.z - x.z, 0});
    const float time = moving ? kTestTime : 0.0f;
    const Estimate nee = IrradianceByNee(x, n, 40000, 1, 21, time);
    const Estimate hits = IrradianceByHits(scene, x, n, 200000, 22, time);
    EXPECT_GT(nee.mean[1], 0.0);
    EXPECT_TRUE(AgreeWithEachOther(nee, hits));
  }
}

// A disc of radius 0 is a point emitter: one sample gives exactly c S^2 f
// cos / d^2, f the penumbra s^e between the cones (1 inside the inner cone,
// 0 outside the outer), times the cosine to the axis for a Lambertian one.
// It makes no model record.
TEST(DiscLight, PointDiscFollowsTheConeAndPenumbraExactly) {
  const float outerHalf = 0.7853982f, innerHalf = 0.3490659f;  // 45 and 20 degrees
  const struct {
    float angle;  // of the receiver from the axis, radians
    float exponent;
    bool lambertian;
  } cases[] = {{0.1f, 1.0f, false}, {0.5f, 1.0f, false}, {0.5f, 2.5f, false},
               {0.5f, 2.5f, true},  {0.9f, 1.0f, false}, {0.7f, 1.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.angle << " " << c.exponent << " " << c.lambertian);
    LightFrame frame(2.0f);
    LightLook look;
    look.colour[0] = 1.0f, look.colour[1] = 3.0f, look.colour[2] = 0.5f;
    look.falloff = 2 * outerHalf, look.hotspot = 2 * innerHalf, look.exponent = c.exponent;
    look.hemisphere = c.lambertian;
    const Placement p = PlaceDisc(Place::Turned);
    HostLight light = DiscLightDesc(0.0f, false, look, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.LightCount(), 1u);
    EXPECT_EQ(scene.ModelCount(), 0u);
    const DiscLightRecord& r = RecordOfLight(scene);
    const double d = 1.7;
    const Float4 x = WorldPoint(p, {float(d * std::sin(c.angle)), 0, float(-d * std::cos(c.angle)), 1});
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    const Float4 n = Unit({centre.x - x.x, centre.y - x.y, centre.z - x.z, 0});
    const double cosL = std::cos(c.angle);
    double f = 1.0;
    if (cosL < std::cos(outerHalf)) {
      f = 0.0;
    } else if (cosL < std::cos(innerHalf)) {
      f = std::pow((cosL - std::cos(outerHalf)) / (std::cos(innerHalf) - std::cos(outerHalf)), c.exponent);
    }
    if (c.lambertian) f *= cosL;
    const double scale = 4.0 * f / (d * d);
    const double want[3] = {scale * r.colour[0], scale * r.colour[1], scale * r.colour[2]};
    const Estimate nee = IrradianceByNee(x, n, 3, 1, 5);
    EXPECT_TRUE(Agrees(nee, want, 0.0, 2e-4));
  }
}

// --- Sampling against its density -------------------------------------------------------

// Uniform points over the disc: Pearson over cells of equal area of the
// disc itself against the shares Pdf gives them (Pdf |cos| / d^2 over each
// cell), every sample's stored density is Pdf of its point, and E[1/pdf] is
// the disc's solid angle. A scaled track stretches the disc into an
// ellipse, which the samples and the density follow.
TEST(DiscLight, SamplesFollowPdfAndCoverTheSolidAngle) {
  const struct {
    const char* name;
    Place place;
    bool twoSided;
    Float4 local;
  } cases[] = {
      {"on the axis", Place::Identity, false, {0, 0, -1.2f, 1}},
      {"turned, off the axis", Place::Turned, false, {0.9f, -0.4f, -0.7f, 1}},
      {"axis along x", Place::AxisAlongX, false, {0.3f, 0.5f, -0.8f, 1}},
      {"scaled track", Place::Scaled, false, {0.4f, 0.3f, -0.6f, 1}},
      {"moving, two-sided, behind", Place::Moving, true, {-0.5f, 0.2f, 0.9f, 1}},
  };
  const float radius = 0.5f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool moving = c.place == Place::Moving || c.place == Place::Scaled;
    LightFrame frame(1.7f, 0.0f, moving ? 1.0f : 0.0f);
    const Placement p = PlaceDisc(c.place);
    HostLight light = DiscLightDesc(radius, c.twoSided, LightLook{}, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.LightCount(), 1u);
    const float time = moving ? kTestTime : 0.0f;
    const Float4 x = WorldPoint(p, c.local);
    const std::vector<DrawnSample> samples = DrawSamples(0, x, nullptr, 200000, 31, time);

    // The disc at the time: centre + r (a c0 + b c1) over a^2 + b^2 <= 1.
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    const Float4 c0 = Transform(p.m, {radius, 0, 0, 0}, 0.0f), c1 = Transform(p.m, {0, radius, 0, 0}, 0.0f);
    const Float4 normal = Unit({c0.y * c1.z - c0.z * c1.y, c0.z * c1.x - c0.x * c1.z, c0.x * c1.y - c0.y * c1.x, 0});
    const double jacobian = std::sqrt(Dot3(c0, c0) * Dot3(c1, c1));  // c0 and c1 are orthogonal
    auto at = [&](double rho2, double phi) {
      const double rho = std::sqrt(rho2), a = rho * std::cos(phi), b = rho * std::sin(phi);
      return Float4{float(centre.x + a * c0.x + b * c1.x), float(centre.y + a * c0.y + b * c1.y),
                    float(centre.z + a * c0.z + b * c1.z), 1.0f};
    };
    auto solidAngleDensity = [&](const Float4& q) {  // |cos| / d^2
      const Float4 v{q.x - x.x, q.y - x.y, q.z - x.z, 0};
      const double d2 = Dot3(v, v);
      return std::fabs(Dot3(v, normal)) / (d2 * std::sqrt(d2));
    };

    Accumulator inverse;
    std::vector<Float4> points;
    for (const DrawnSample& s : samples) {
      ASSERT_TRUE(s.ok);
      ASSERT_NEAR(s.pdfAgain, s.pdf, 2e-4f * s.pdf);
      ASSERT_EQ(s.flags & lightsample::kNoMerge, lightsample::kNoMerge);
      points.push_back(s.point);
      const double v[3] = {1.0 / s.pdf, 0, 0};
      inverse.Add(v);
    }
    // Omega by a midpoint rule over (rho^2, phi): dA = |c0 x c1| / 2 d(rho^2) dphi.
    const int k = 400;
    double omega = 0.0;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) omega += solidAngleDensity(at((i + 0.5) / k, (j + 0.5) / k * 2 * kPi));
    omega *= 0.5 * jacobian * (1.0 / k) * (2 * kPi / k);
    const double want[3] = {omega, 0, 0};
    EXPECT_TRUE(Agrees(inverse.Result(), want, 4.0, 1e-3));

    const int rings = 8, sectors = 16, sub = 8;
    auto cellOf = [&](const Float4& q) {
      const Float4 v{q.x - centre.x, q.y - centre.y, q.z - centre.z, 0};
      const double a = Dot3(v, c0) / Dot3(c0, c0), b = Dot3(v, c1) / Dot3(c1, c1);
      double phi = std::atan2(b, a);
      if (phi < 0) phi += 2 * kPi;
      const double rho2 = a * a + b * b;
      if (rho2 > 1.0 + 1e-4) return -1;
      return std::min(rings - 1, int(rho2 * rings)) * sectors + std::min(sectors - 1, int(phi / (2 * kPi) * sectors));
    };
    auto share = [&](int cell) {
      const int i = cell / sectors, j = cell % sectors;
      double sum = 0.0;
      for (int a = 0; a < sub; ++a) {
        for (int b = 0; b < sub; ++b) {
          const Float4 q = at((i + (a + 0.5) / sub) / rings, (j + (b + 0.5) / sub) / sectors * 2 * kPi);
          sum += PdfOfPoint(0, x, q, nullptr, time) * solidAngleDensity(q);
        }
      }
      return sum * 0.5 * jacobian * (1.0 / (rings * sub)) * (2 * kPi / (sectors * sub));
    };
    const ChiSquare chi = PointChiSquare(points, rings * sectors, cellOf, share);
    EXPECT_LT(chi.statistic, chi.threshold) << chi.dof;
    EXPECT_EQ(chi.outside, 0u);
    EXPECT_LT(chi.expectedOutside, 1e-3 * double(points.size()));
  }
}

// A stratified call gives the area density and the shape summary (centre
// with code 1, the two half axes with the radius) and succeeds wherever the
// point is; Pdf answers the same density.
TEST(DiscLight, StratifiedCallsGiveTheAreaDensityAndTheShape) {
  LightFrame frame(2.0f);
  const Placement p = PlaceDisc(Place::Turned);
  LightLook look;
  look.falloff = look.hotspot = kHemisphere;
  HostLight light = DiscLightDesc(0.5f, false, look, p.ops);
  LightScene scene({&light});
  ASSERT_EQ(scene.LightCount(), 1u);
  const Float4 behind = WorldPoint(p, {0.1f, 0.2f, 1.0f, 1});
  const std::vector<DrawnSample> s = DrawSamples(0, behind, nullptr, 50, 3, 0.0f, lightsample::kStratified);
  const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
  for (const DrawnSample& d : s) {
    EXPECT_TRUE(d.ok);
    EXPECT_NEAR(d.pdf, 1.0 / (kPi * 0.25), 1e-5);
    EXPECT_NEAR(d.pdfAgain, d.pdf, 1e-6);
    EXPECT_TRUE(d.flags & lightsample::kStratifiedDensity);
  }
  alignas(32) LightSampleRecord r;
  PathSampler path;
  FillSampleRecord(r, behind, &path, nullptr, 0.0f, lightsample::kStratified);
  uint32_t id = LightIdOf(0);
  ASSERT_TRUE(SampleLight(r, &id));
  EXPECT_NEAR(r.shape[0], centre.x, 1e-5);
  EXPECT_NEAR(r.shape[2], centre.z, 1e-5);
  EXPECT_EQ(r.shape[3], 1.0f);
  EXPECT_EQ(r.shape[7], 0.5f);
  EXPECT_EQ(r.shape[11], 0.5f);
  const Float4 h0{r.shape[4], r.shape[5], r.shape[6], 0}, h1{r.shape[8], r.shape[9], r.shape[10], 0};
  const Float4 normal = Transform(p.m, {0, 0, -1, 0}, 0.0f);
  EXPECT_NEAR(Dot3(h0, h0), 0.25, 1e-5);
  EXPECT_NEAR(Dot3(h0, h1), 0.0, 1e-5);
  EXPECT_NEAR(Dot3(h0, normal), 0.0, 1e-5);
  EXPECT_NEAR(r.summary[3], 0.0f, 1e-6);  // the cone's cosine
  EXPECT_NEAR(r.summary[6], normal.z, 1e-5);
}

// --- Projector maps and IES profiles on turned discs -------------------------------------

// The image and the profile keep their place on a turned or moving disc:
// light samples orient them by the light's own axes, hits by the frame the
// rays meet the disc in, and both must give the same light.
TEST(DiscLight, TurnedProjectorsAndProfilesLightAlikeByBothWays) {
  testutil::TempFolder folder;
  ASSERT_TRUE(folder.Ok());
  const std::u16string ies = WriteAsymmetricIes(folder);
  ProjectorMaps maps(4);
  const struct {
    const char* name;
    Place place;
    bool projector, profile;
  } cases[] = {
      {"projector, turned", Place::Turned, true, false},
      {"projector, moving", Place::Moving, true, false},
      {"profile, turned", Place::Turned, false, true},
      {"profile, axis along x", Place::AxisAlongX, false, true},
      {"both, moving", Place::Moving, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool moving = c.place == Place::Moving;
    LightFrame frame(1.0f, 0.0f, moving ? 1.0f : 0.0f);
    LightLook look;
    look.falloff = look.hotspot = c.projector ? 1.8f : kHemisphere;
    look.projector = c.projector ? 4 : -1;
    look.hemisphere = true;
    const Placement p = PlaceDisc(c.place);
    HostLight light = DiscLightDesc(0.4f, false, look, p.ops, c.profile ? ies : std::u16string());
    LightScene scene({&light});
    ASSERT_EQ(scene.buildLevel, 0);
    ASSERT_EQ(scene.LightCount(), 1u);
    ASSERT_EQ(RecordOfLight(scene).projectorTexmap, c.projector ? 4 : -1);
    const float time = moving ? kTestTime : 0.0f;
    // Receivers off the axis on two sides, where the image and the profile
    // differ from their mirror images.
    for (const Float4 local : {Float4{0.5f, 0.15f, -1.0f, 1}, Float4{-0.2f, -0.45f, -0.9f, 1}}) {
      const Float4 x = WorldPoint(p, local);
      const Float4 n = Unit(Transform(p.m, {0, 0, 1, 0}, 0.0f));
      const Estimate nee = IrradianceByNee(x, n, 30000, 1, 41, time);
      const Estimate hits = IrradianceByHits(scene, x, n, 200000, 42, time);
      EXPECT_GT(nee.mean[0], 0.0);
      EXPECT_TRUE(AgreeWithEachOther(nee, hits));
    }
  }
}

// --- Ray test ---------------------------------------------------------------------------

DiscLightRecord BareDisc(float radius, float cosOuter, bool twoSided) {
  DiscLightRecord r{};
  r.radius = radius;
  r.cosOuter = r.cosInner = cosOuter;
  r.exponent = 1.0f;
  r.axis[2] = -1.0f;
  r.twoSided = twoSided ? 1 : 0;
  r.aovIndex = 0x12345;
  r.projectorTexmap = r.spectrumIndex = r.trackIndex = r.iesIndex = -1;
  return r;
}

// Rays that travel with the emission, or see the disc from outside its
// cone (|z| for a two-sided disc), pass through it; so do parallel rays and
// rays whose crossing lies outside the radius or the ray's interval; a
// crossing exactly at the ray's end counts.
TEST(DiscLight, RayTestByConeSideRadiusAndInterval) {
  const struct {
    const char* name;
    float cosOuter;
    bool twoSided;
    Float4 origin, direction;
    float tmax;
    bool hit;
  } cases[] = {
      {"against the emission", 0.5f, false, {0.1f, 0, -2, 1}, {0, 0, 1, 0}, 10, true},
      {"with the emission", 0.5f, false, {0.1f, 0, 2, 1}, {0, 0, -1, 0}, 10, false},
      {"two-sided from behind", 0.5f, true, {0.1f, 0, 2, 1}, {0, 0, -1, 0}, 10, true},
      {"outside the cone", 0.5f, false, {-0.9f, 0, -0.436f, 1}, {0.9f, 0, 0.436f, 0}, 10, false},
      {"inside the cone", 0.5f, false, {-0.6f, 0, -0.8f, 1}, {0.6f, 0, 0.8f, 0}, 10, true},
      {"two-sided, outside the cone behind", 0.5f, true, {-0.9f, 0, 0.436f, 1}, {0.9f, 0, -0.436f, 0}, 10, false},
      {"parallel", -1.0f, true, {0, 0, 0, 1}, {1, 0, 1e-7f, 0}, 10, false},
      {"beyond the radius", -1.0f, false, {0.9f, 0, -1, 1}, {0, 0, 1, 0}, 10, false},
      {"exactly at the end", -1.0f, false, {0.1f, 0.1f, -2, 1}, {0, 0, 1, 0}, 2.0f, true},
      {"short of the disc", -1.0f, false, {0.1f, 0.1f, -2, 1}, {0, 0, 1, 0}, 1.999f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscLightRecord r = BareDisc(0.5f, c.cosOuter, c.twoSided);
    const LocalRay ray = RayAlong(c.origin, c.direction, 0.0f, c.tmax);
    alignas(32) HitRecord hit;
    std::memset(static_cast<void*>(&hit), 0, sizeof(hit));
    hit.instanceIndex = 77;
    EXPECT_EQ(DiscLight::Intersect(r, &ray, &hit), c.hit);
  }
  // What a hit reports.
  const DiscLightRecord r = BareDisc(0.5f, -1.0f, false);
  const LocalRay ray = RayAlong({0.3f, -0.2f, -1.0f, 1}, {0, 0, 1, 0}, 0.0f, 5.0f);
  alignas(32) HitRecord hit;
  std::memset(static_cast<void*>(&hit), 0xAB, sizeof(hit));
  hit.instanceIndex = 77;
  ASSERT_TRUE(DiscLight::Intersect(r, &ray, &hit));
  for (float d : hit.distance) EXPECT_FLOAT_EQ(d, 1.0f);
  EXPECT_EQ(hit.hitKey, WholeInstanceKey(77));
  EXPECT_EQ(hit.secondKey, kNoKey);
  EXPECT_EQ(hit.hitKind, HitKind::LightPassing);
  EXPECT_EQ(hit.instanceWord, 0x2345u);
  EXPECT_EQ(hit.objectIdOverride, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(hit.instanceP[i], 1.0f);
    EXPECT_EQ(hit.instanceQ[i], 0.0f);
  }
  EXPECT_FLOAT_EQ(hit.primitiveParameter, 0.13f);
  EXPECT_FLOAT_EQ(hit.side, 1.0f);
}

// --- Model record -----------------------------------------------------------------------

// The record hands the scene tree: light kind, the object value, the
// surface measure, one box per slice holding the disc over its slice, and
// the world-to-light track. A disc of radius 0 makes none; a disc squashed
// flat along its axis gets a translation alone.
TEST(DiscLight, ModelRecordsHoldTheDiscAndTakeWorldIntoItsFrame) {
  {
    LightFrame frame(1.0f);
    LightLook look;
    look.aov = 9;
    const Placement p = PlaceDisc(Place::Turned);
    HostLight light = DiscLightDesc(0.5f, false, look, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.ModelCount(), 1u);
    const ModelRecord& m = *scene.Model(0);
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.emission, 0);
    EXPECT_EQ(m.objectId, 9);
    EXPECT_FLOAT_EQ(m.cost, 2.0f * 3.14159274f * 0.25f);
    EXPECT_EQ(m.sliceCount, 1);
    EXPECT_EQ(m.lightKey, int32_t(LightKeyOfDataIndex(scene.State().Lights()[0].dataIndex)));
    Matrix3x4 w;
    GetTransformAt(&w, LightScene::WorldToLight(m), 0.0f);
    // World centre to the origin, the world axis to local -z.
    const Float4 c = Transform(w, WorldPoint(p, {0, 0, 0, 1}), 1.0f);
    const Float4 a = Transform(w, Transform(p.m, {0, 0, -1, 0}, 0.0f), 0.0f);
    EXPECT_NEAR(c.x, 0.0f, 1e-5f);
    EXPECT_NEAR(c.z, 0.0f, 1e-5f);
    EXPECT_NEAR(a.z, -1.0f, 1e-5f);
    const Float4 centre = WorldPoint(p, {0, 0, 0, 1});
    for (int i = 0; i < 3; ++i) {
      const float at = i == 0 ? centre.x : i == 1 ? centre.y : centre.z;
      EXPECT_NEAR(m.Slices()[0].min[i], at - 0.5f, 1e-5f);
      EXPECT_NEAR(m.Slices()[0].max[i], at + 0.5f, 1e-5f);
    }
  }
  {
    LightFrame frame(1.0f);
    HostLight point = DiscLightDesc(0.0f, false, LightLook{});
    LightScene scene({&point});
    EXPECT_EQ(scene.buildLevel, 0);
    EXPECT_EQ(scene.ModelCount(), 0u);
  }
  {
    LightFrame frame(1.0f);
    const Matrix3x4 flat = {{{1, 0, 0, 3}, {0, 1, 0, 4}, {0, 0, 0, 5}}};
    HostLight light = DiscLightDesc(0.5f, false, LightLook{}, {MatrixOp(flat)});
    LightScene scene({&light});
    ASSERT_EQ(scene.ModelCount(), 1u);
    Matrix3x4 w;
    GetTransformAt(&w, LightScene::WorldToLight(*scene.Model(0)), 0.0f);
    const float want[3][4] = {{1, 0, 0, -3}, {0, 1, 0, -4}, {0, 0, 1, -5}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(w.m[i][j], want[i][j], 1e-6f) << i << j;
  }
}

// With motion blur the shutter is cut into the setting's slices; each box
// holds the moving disc at its slice's start, sub-steps and end, enlarged
// by the setting on every side.
TEST(DiscLight, MovingDiscsGetOneBoxPerSlice) {
  for (int32_t slices : {1, 3, 8}) {
    SCOPED_TRACE(slices);
    LightFrame frame(1.0f, 0.0f, 1.0f);
    gSettings.BoundingIntervalsPerFrame = slices;
    gSettings.BoundingEstimationSubsampling = 2;
    gSettings.EnlargeBoundingBox = 0.25f;
    const Placement p = PlaceDisc(Place::Moving);
    HostLight light = DiscLightDesc(0.5f, false, LightLook{}, p.ops);
    LightScene scene({&light});
    ASSERT_EQ(scene.ModelCount(), 1u);
    const ModelRecord& m = *scene.Model(0);
    ASSERT_EQ(m.sliceCount, slices);
    for (int32_t j = 0; j < slices; ++j) {
      const BoundingSlice& s = m.Slices()[j];
      EXPECT_FLOAT_EQ(s.start, float(j) / float(slices));
      EXPECT_FLOAT_EQ(s.end, float(j + 1) / float(slices));
      for (float t : {s.start, 0.5f * (s.start + s.end), s.end}) {
        const Float4 centre = Transform(p.m, {0, 0, 0, 1}, 1.0f);
        const float cx = centre.x + 4.0f * t;
        EXPECT_LE(s.min[0], cx - 0.5f - 0.25f + 1e-4f);
        EXPECT_GE(s.max[0], cx + 0.5f + 0.25f - 1e-4f);
        EXPECT_LE(s.min[1], centre.y - 0.75f + 1e-4f);
        EXPECT_GE(s.max[2], centre.z + 0.75f - 1e-4f);
      }
    }
  }
}

// --- Radiance along world rays ------------------------------------------------------------

// Along a world ray the disc gives the radiance of a hit times the cosine
// to its axis; a zero-angle cone gives every front ray the value along the
// axis.
TEST(DiscLight, RadianceAlongWorldRaysIsTheHitsTimesTheCosine) {
  for (Place place : {Place::Turned, Place::Moving}) {
    for (bool lambertian : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int(place) << " " << lambertian);
      const bool moving = place == Place::Moving;
      LightFrame frame(1.5f, 0.0f, moving ? 1.0f : 0.0f);
      LightLook look;
      look.colour[0] = 0.3f, look.colour[1] = 0.6f, look.colour[2] = 0.9f;
      look.falloff = 2.0f, look.hotspot = 1.2f;
      look.hemisphere = lambertian;
      const Placement p = PlaceDisc(place);
      HostLight light = DiscLightDesc(0.5f, false, look, p.ops);
      LightScene scene({&light});
      const float time = moving ? kTestTime : 0.0f;
      const Float4 x = WorldPoint(p, {0.3f, -0.2f, -1.0f, 1});
      const Float4 normal = Unit(Transform(p.m, {0, 0, -1, 0}, 0.0f));
      int checked = 0;
      for (const Float4 target : {Float4{0.1f, 0.1f, 0, 1}, Float4{-0.3f, 0.2f, 0, 1}, Float4{0.2f, -0.4f, 0, 1}}) {
        const Float4 y = WorldPoint(p, target);
        const Float4 d = Unit({y.x - x.x, y.y - x.y, y.z - x.z, 0});
        const RayGather g = GatherAlong(scene, 0, x, d, time);
        ASSERT_EQ(g.crossings, 1);
        alignas(32) EmitterHitContext context{};
        context.wavelengths = Spectrum8::Zero();
        context.time = time;
        const Spectrum8 along = EvaluateLightRadiance(LightIdOf(0), context, x, d);
        const double cosine = std::fabs(Dot3(d, normal));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(along[ch], g.radiance[ch] * cosine, 1e-4 * g.radiance[ch]);
        checked += g.radiance[1] > 0.0;
      }
      EXPECT_GT(checked, 0);
    }
  }
  LightFrame frame(2.0f);
  LightLook look;
  look.falloff = look.hotspot = 0.0f;
  look.hemisphere = true;
  HostLight light = DiscLightDesc(0.5f, false, look, {TranslateOp(1, 2, 3)});
  LightScene scene({&light});
  ASSERT_EQ(RecordOfLight(scene).cosOuter, 1.0f);
  alignas(32) EmitterHitContext context{};
  context.wavelengths = Spectrum8::Zero();
  const Spectrum8 front = EvaluateLightRadiance(LightIdOf(0), context, {1.2f, 2, 1, 1}, Unit({0.3f, -0.4f, 1, 0}));
  EXPECT_NEAR(front[0], 4.0 / (kPi * 0.25), 1e-4);
  const Spectrum8 back = EvaluateLightRadiance(LightIdOf(0), context, {1.2f, 2, 5, 1}, Unit({0.3f, -0.4f, -1, 0}));
  EXPECT_TRUE(back.IsZero());
}

}  // namespace
