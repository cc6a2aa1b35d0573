#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/camera/PerspectiveKernels.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/RecordCurves.h"
#include "tests/camera/SamplerFixture.h"

namespace {

using Sampler = CameraSampler_Perspective;
using Block = CameraSampleBlock<256>;

using camtest::FixedMap;
using camtest::MakeBlock;
using camtest::RecordLine;
using camtest::SetRecordCurve;

struct Config {
  int width = 64, height = 48;
  int filter = 0;  // reconstruction filter type: 1 gives a border of 1, 3 of 2
  float sensor = 36.0f, aspect = 1.0f, focal = 50.0f;
  float focus = 0.0f;  // 0: no depth of field
  float fnumber = 2.0f;
  float nearPlane = 0.0f, farPlane = 0.0f;
  int stereoType = 0;
  float stereoBase = 0.0f, stereoFocus = 0.0f;
  float catEyeDiameter = 0.0f, catEyeDistance = 0.0f;
  int blades = 0;
  float bladeCurvature = 1.0f;
  float distortion = 0.0f;
};

// Frame settings for one test; the sampler is built from a record by the
// camera's own constructor.
struct Fixture {
  camtest::SettingsScope scope;
  std::unique_ptr<Sampler> sampler;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  ShadingContext context;

  void Prepare(const Config& c) {
    gSettings.ImageSizeX = c.width;
    gSettings.ImageSizeY = c.height;
    gSettings.ReconstructionFilter = c.filter;
    gSettings.ReconstructionFilterDiameter = c.filter ? 2.0f : 0.0f;
    gSettings.RayDiameter = 1.0f;
    gSettings.EnableDOF = c.focus > 0.0f ? 1 : 0;
    gFrame.SpreadAA = 1.0f;
    gFrame.SpreadAAOffset = 0.0f;
    gFrame.SpectralMode = 0;
    gFrame.SpectralTable = nullptr;
    gFrame.MaxRayLength = 1e30f;
    CameraDesc& d = record->Desc;
    d.SensorSize = c.sensor;
    d.Aspect = c.aspect;
    InitConstantCurve(d.Perspective.FocalLength, c.focal);
    InitConstantCurve(d.Perspective.Zoom, 1.0f);
    InitConstantCurve(d.Perspective.FovX, 0.0f);
    d.Perspective.LensShiftX = d.Perspective.LensShiftY = 0.0f;
    d.Perspective.FocalCurvature = 0.0f;
    InitConstantCurve(d.FocusDistance, c.focus);
    InitConstantCurve(d.Fnumber, c.fnumber);
    d.NearPlane = c.nearPlane;
    d.FarPlane = c.farPlane;
    d.StereoType = c.stereoType;
    d.StereoBase = c.stereoBase;
    InitConstantCurve(d.StereoFocus, c.stereoFocus);
    d.CatEyeDiameter = c.catEyeDiameter;
    d.CatEyeDistance = c.catEyeDistance;
    d.NumBlades = c.blades;
    d.BladeCurvature = c.bladeCurvature;
    d.Distortion = c.distortion;
  }
  Sampler& Build() {
    int32_t level = 0;
    sampler = std::make_unique<Sampler>(*record, gSettings.Channels, gSettings.NumChannels, &level, true);
    context.Reset();
    return *sampler;
  }
  Sampler& Build(const Config& c) {
    Prepare(c);
    return Build();
  }
};

// Lane i samples pixel (x, y) with jitter (jx, jy) and a seeded generator.
template <int L>
void SetSample(CameraSampleBlock<L>& b, const Sampler& s, int i, int x, int y, float jx = 0.5f, float jy = 0.5f,
               uint64_t seed = 0) {
  b.pixelX[i] = static_cast<uint16_t>(x);
  b.pixelY[i] = static_cast<uint16_t>(y);
  b.pixelCornerU[i] = static_cast<float>(x) / static_cast<float>(s.FullWidth);
  b.pixelCornerV[i] = static_cast<float>(y) / static_cast<float>(s.FullHeight);
  b.lensX[i] = jx;
  b.lensY[i] = jy;
  b.lensU[i] = 0.5f;
  b.lensV[i] = 0.5f;
  b.time[i] = 0.5f;
  b.wavelengthU[i] = 0.5f;
  b.rngStartState0[i] = b.rngState0[i] = 0x9E3779B97F4A7C15ull * (seed + 1) + 12345;
  b.rngStartState1[i] = b.rngState1[i] = 0xD1B54A32D192ED03ull * (seed + 7) + 999;
  b.sampleIndex[i] = i;
}

template <int L>
std::vector<CameraRay> Trace(Fixture& fx, CameraSampleBlock<L>& b, int variant, int n, int eye = 0, bool cone = true,
                           const Matrix3x4* override = nullptr) {
  std::vector<CameraRay> rays(L);
  const int w = fx.sampler->RunVariant<L>(variant, b, 3, rays.data(), n, eye, fx.context, override, cone);
  rays.resize(w);
  return rays;
}

// Point of a ray at camera-space depth z (identity camera transform).
void AtDepth(const CameraRay& r, double z, double p[3]) {
  const double s = (-z - r.origin[2]) / r.direction[2];
  for (int k = 0; k < 3; ++k) p[k] = r.origin[k] + s * r.direction[k];
}

double Norm3(const float* v) { return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]); }

// Distance of point q from the ray's line.
double LineDistance(const CameraRay& r, const double q[3]) {
  double w[3], d[3];
  const double len = Norm3(r.direction);
  for (int k = 0; k < 3; ++k) w[k] = q[k] - r.origin[k], d[k] = r.direction[k] / len;
  const double c[3] = {w[1] * d[2] - w[2] * d[1], w[2] * d[0] - w[0] * d[2], w[0] * d[1] - w[1] * d[0]};
  return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

// --- Pinhole geometry -----------------------------------------------------

TEST(PerspectiveRays, PinholeRayThroughPixelCentreProjectsBackToIt) {
  struct Case {
    int w, h, filter;
    float sensor, aspect, focal;
  };
  const Case cases[] = {{64, 48, 0, 36.0f, 1.0f, 50.0f}, {31, 17, 1, 24.0f, 1.3f, 20.0f}, {40, 40, 3, 10.0f, 0.8f, 100.0f}};
  for (const Case& c : cases) {
    Fixture fx;
    Config cfg;
    cfg.width = c.w, cfg.height = c.h, cfg.filter = c.filter;
    cfg.sensor = c.sensor, cfg.aspect = c.aspect, cfg.focal = c.focal;
    Sampler& s = fx.Build(cfg);
    gFrame.SpreadAA = 0.0f;
    const int W = s.FullWidth, H = s.FullHeight;
    ASSERT_EQ(W, c.w + 2 * s.FilterBorder);
    auto b = MakeBlock<256>();
    std::vector<std::pair<int, int>> pixels;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) pixels.push_back({x, y});
    for (size_t start = 0; start < pixels.size(); start += 256) {
      const int n = static_cast<int>(std::min<size_t>(256, pixels.size() - start));
      for (int i = 0; i < n; ++i) SetSample(*b, s, i, pixels[start + i].first, pixels[start + i].second, 0.9f, 0.1f);
      const auto rays = Trace(fx, *b, 3, n);
      ASSERT_EQ(static_cast<int>(rays.size()), n);
      for (int i = 0; i < n; ++i) {
        const CameraRay& r = rays[i];
        EXPECT_NEAR(Norm3(r.direction), 1.0, 1e-6);
        double p[3];
        AtDepth(r, 3.0 * c.focal, p);
        const Float4 wp = {float(p[0]), float(p[1]), float(p[2]), 1.0f};
        const RasterProjection proj = s.ProjectToRaster(wp, 0.0f);
        const auto [x, y] = pixels[start + i];
        EXPECT_NEAR(proj.Raster.x, x + 0.5 - W / 2.0, 2e-3) << c.w << " " << x << "," << y;
        EXPECT_NEAR(proj.Raster.y, y + 0.5 - H / 2.0, 2e-3) << c.w << " " << x << "," << y;
        EXPECT_EQ(proj.Flags & 16, 0);
      }
    }
  }
}

TEST(PerspectiveRays, OuterEdgeRaysSpanTheFieldOfView) {
  const float sensors[] = {36.0f, 24.0f, 8.0f};
  const float focals[] = {50.0f, 12.0f, 100.0f};
  for (float sensor : sensors)
    for (float focal : focals) {
      Fixture fx;
      Config cfg;
      cfg.sensor = sensor, cfg.focal = focal;
      Sampler& s = fx.Build(cfg);
      auto b = MakeBlock<256>();
      // Left edge of the first column and right edge of the last, on the
      // horizontal centre line.
      SetSample(*b, s, 0, 0, s.FullHeight / 2, 0.0f, 0.0f);
      SetSample(*b, s, 1, s.FullWidth - 1, s.FullHeight / 2, 1.0f, 0.0f);
      const auto rays = Trace(fx, *b, 3, 2);
      ASSERT_EQ(rays.size(), 2u);
      const float* a = rays[0].direction;
      const float* c = rays[1].direction;
      const double dot = double(a[0]) * c[0] + double(a[1]) * c[1] + double(a[2]) * c[2];
      const double cr[3] = {double(a[1]) * c[2] - double(a[2]) * c[1], double(a[2]) * c[0] - double(a[0]) * c[2],
                            double(a[0]) * c[1] - double(a[1]) * c[0]};
      const double angle = std::atan2(std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]), dot);
      EXPECT_NEAR(angle, 2.0 * std::atan(sensor / (2.0 * focal)), 1e-5) << sensor << " " << focal;
    }
}

TEST(PerspectiveRays, PixelConesCoverTheImagePyramid) {
  struct Case {
    float sensor, aspect, focal;
  };
  for (const Case& c : {Case{36.0f, 1.0f, 20.0f}, Case{24.0f, 1.5f, 10.0f}}) {
    Fixture fx;
    Config cfg;
    cfg.sensor = c.sensor, cfg.aspect = c.aspect, cfg.focal = c.focal;
    Sampler& s = fx.Build(cfg);
    gFrame.SpreadAA = 0.0f;
    auto b = MakeBlock<256>();
    double sum = 0.0;
    int total = 0;
    std::vector<std::pair<int, int>> pixels;
    for (int y = 0; y < s.FullHeight; ++y)
      for (int x = 0; x < s.FullWidth; ++x) pixels.push_back({x, y});
    for (size_t start = 0; start < pixels.size(); start += 256) {
      const int n = static_cast<int>(std::min<size_t>(256, pixels.size() - start));
      for (int i = 0; i < n; ++i) SetSample(*b, s, i, pixels[start + i].first, pixels[start + i].second);
      for (const CameraRay& r : Trace(fx, *b, 4, n, 0, true)) {
        ASSERT_GT(r.pixelConeInvSolidAngle, 0.0f);
        EXPECT_GT(r.pixelConeTan, 0.0f);
        sum += 1.0 / r.pixelConeInvSolidAngle;
        ++total;
      }
    }
    ASSERT_EQ(total, s.FullWidth * s.FullHeight);
    const double a = std::atan(0.5 * c.sensor / c.focal);
    const double hb = 0.5 * c.sensor * s.FullHeight / (c.aspect * s.FullWidth);
    const double bb = std::atan(hb / c.focal);
    const double expected = 4.0 * std::asin(std::sin(a) * std::sin(bb));
    EXPECT_NEAR(sum / expected, 1.0, 1e-3);
  }
}

TEST(PerspectiveRays, BucketFormSkipsPixelConeUnlessWanted) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 10, 10);
  const auto rays = Trace(fx, *b, 4, 1, 0, false);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_EQ(rays[0].pixelConeInvSolidAngle, 0.0f);
  EXPECT_EQ(rays[0].pixelConeTan, 0.0f);
}

TEST(PerspectiveRays, SinglePixelFormUsesTheOverrideAndAlwaysComputesTheCone) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  auto b = MakeBlock<8>();
  SetSample(*b, s, 0, s.FullWidth / 2, s.FullHeight / 2, 0.0f, 0.0f);
  Matrix3x4 m = kIdentityMatrix3x4;
  m.m[0][3] = 5.0f, m.m[1][3] = -2.0f, m.m[2][3] = 1.0f;
  const auto rays = Trace<8>(fx, *b, 3, 1, 0, false, &m);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_FLOAT_EQ(rays[0].origin[0], 5.0f);
  EXPECT_FLOAT_EQ(rays[0].origin[1], -2.0f);
  EXPECT_FLOAT_EQ(rays[0].origin[2], 1.0f);
  EXPECT_NEAR(rays[0].direction[2], -1.0f, 1e-6);
  EXPECT_GT(rays[0].pixelConeInvSolidAngle, 0.0f);
}

// --- Depth of field -------------------------------------------------------

struct DofCase {
  const char* name;
  int variant;
  void (*edit)(Sampler&, float focus);
};

// Rays of one film point (SpreadAA 0) with drawn lens samples meet at the
// point where the pinhole ray of that film point meets the focus surface.
TEST(PerspectiveRays, LensRaysOfOneFilmPointMeetOnTheFocusSurface) {
  const float focal = 0.05f, focus = 3.0f;
  const DofCase cases[] = {
      {"constant", 4, nullptr},
      {"constant-open", 2, nullptr},
      {"target", 4,
       [](Sampler& s, float d) {
         s.Projection.FocusKind = FocusKind::Track;
         s.Projection.TargetTrackStatic = 1;
         s.Projection.TargetMatrix = kIdentityMatrix3x4;
         s.Projection.TargetMatrix.m[0][3] = 0.4f;
         s.Projection.TargetMatrix.m[2][3] = -d;
       }},
      {"target-open", 1,
       [](Sampler& s, float d) {
         s.Projection.FocusKind = FocusKind::Track;
         s.Projection.TargetTrackStatic = 1;
         s.Projection.TargetMatrix = kIdentityMatrix3x4;
         s.Projection.TargetMatrix.m[2][3] = -d;
       }},
  };
  for (const DofCase& c : cases) {
    Fixture fx;
    Config cfg;
    cfg.sensor = 0.036f, cfg.focal = focal, cfg.focus = focus, cfg.fnumber = 1.4f;
    Sampler& s = fx.Build(cfg);
    ASSERT_TRUE(s.Lens.DofActive);
    if (c.edit) c.edit(s, focus);
    gFrame.SpreadAA = 0.0f;
    auto b = MakeBlock<256>();
    for (int i = 0; i < 256; ++i) SetSample(*b, s, i, 50, 9, 0.5f, 0.5f, i);
    for (int i = 0; i < 256; ++i) b->lensU[i] = (i % 16 + 0.5f) / 16.0f, b->lensV[i] = (i / 16 + 0.5f) / 16.0f;
    const auto rays = Trace(fx, *b, c.variant, 256);
    ASSERT_EQ(rays.size(), 256u) << c.name;
    const double px = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * (50.5 / s.FullWidth);
    const double py = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * (9.5 / s.FullHeight);
    const double q[3] = {px * focus / focal, py * focus / focal, -focus};
    double spread = 0.0;
    for (const CameraRay& r : rays) {
      double p[3];
      AtDepth(r, focus, p);
      for (int k = 0; k < 2; ++k) EXPECT_NEAR(p[k], q[k], 1e-5 * focus) << c.name;
      spread = std::max(spread, std::hypot(double(r.origin[0]), double(r.origin[1])));
      EXPECT_NEAR(Norm3(r.direction), 1.0, 1e-6);
    }
    EXPECT_GT(spread, 0.01) << c.name;  // the lens points really spread
  }
}

TEST(PerspectiveRays, AnimatedFocusDistanceFocusesEachRayAtItsOwnTime) {
  const float focal = 0.05f;
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = focal, cfg.focus = 2.0f;
  fx.Prepare(cfg);
  SetRecordCurve(fx.record->Desc.FocusDistance, {RecordLine(0.0f, 2.0f, 1.0f, 6.0f)});
  Sampler& s = fx.Build();
  ASSERT_EQ(s.Projection.FocusKind, FocusKind::Curve);
  gFrame.SpreadAA = 0.0f;
  auto b = MakeBlock<256>();
  for (int i = 0; i < 256; ++i) SetSample(*b, s, i, 20, 30, 0.5f, 0.5f, i);
  // Drawn times: each ray focuses at the curve's value at its own time.
  const auto rays = Trace(fx, *b, 2, 256);
  ASSERT_EQ(rays.size(), 256u);
  const double px = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * (20.5 / s.FullWidth);
  const double py = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * (30.5 / s.FullHeight);
  for (const CameraRay& r : rays) {
    const double d = 2.0 + 4.0 * r.time;
    const double q[3] = {px * d / focal, py * d / focal, -d};
    EXPECT_LT(LineDistance(r, q), 1e-5 * d) << r.time;
  }
  // Empty shutter: every ray at the shutter-open value.
  for (int i = 0; i < 256; ++i) SetSample(*b, s, i, 20, 30, 0.5f, 0.5f, i);
  const auto still = Trace(fx, *b, 4, 256);
  const double q0[3] = {px * 2.0 / focal, py * 2.0 / focal, -2.0};
  for (const CameraRay& r : still) EXPECT_LT(LineDistance(r, q0), 1e-5 * 2.0);
}

TEST(PerspectiveRays, TiltedFocusPlaneHoldsTheFocusPoints) {
  const float focal = 0.05f;
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = focal, cfg.focus = 3.0f;
  Sampler& s = fx.Build(cfg);
  // Plane n . x = d, tilted about y.
  const double n[3] = {0.3, 0.0, -std::sqrt(1.0 - 0.09)};
  const double d = 3.0;
  s.Projection.TargetAxisFlag = 1;
  for (int k = 0; k < 3; ++k) s.Projection.FocusAxis[k] = static_cast<float>(n[k]);
  s.Projection.FocusDot = static_cast<float>(d);
  s.BroadcastCameraParams();
  gFrame.SpreadAA = 0.0f;
  auto b = MakeBlock<256>();
  for (int i = 0; i < 256; ++i) SetSample(*b, s, i, (i % 8) * 8, (i / 8) % 48, 0.5f, 0.5f, i);
  for (const CameraRay& r : Trace(fx, *b, 4, 256)) {
    // The pinhole ray of the same film point meets the plane at q.
    const double u = double(r.filmU), v = double(r.filmV);
    const double p[3] = {s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * u,
                         s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * v, -focal};
    const double t = d / (n[0] * p[0] + n[1] * p[1] + n[2] * p[2]);
    const double q[3] = {t * p[0], t * p[1], t * p[2]};
    EXPECT_LT(LineDistance(r, q), 1e-5 * d);
  }
}

TEST(PerspectiveRays, BlurRadiusIsTheCircleOfConfusion) {
  const float focal = 0.05f, focus = 3.0f, fnumber = 2.0f;
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = focal, cfg.focus = focus, cfg.fnumber = fnumber;
  Sampler& s = fx.Build(cfg);
  gFrame.SpreadAA = 0.0f;
  auto b = MakeBlock<256>();
  for (int i = 0; i < 256; ++i) SetSample(*b, s, i, 40, 12, 0.5f, 0.5f, i);
  // The rim of the lens: concentric samples on the square's border.
  for (int i = 0; i < 256; ++i) {
    const float a = (i + 0.5f) / 256.0f;
    b->lensU[i] = i % 2 ? a : (i % 4 == 0 ? 0.0f : 0.99999994f);
    b->lensV[i] = i % 2 ? (i % 4 == 1 ? 0.0f : 0.99999994f) : a;
  }
  const auto rays = Trace(fx, *b, 3, 256);
  ASSERT_EQ(rays.size(), 256u);
  const double k = (focus - focal) / (focus - 2.0 * focal);
  const double R = focal * 0.5 / fnumber;
  const double px = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * (40.5 / s.FullWidth);
  const double py = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * (12.5 / s.FullHeight);
  for (double z : {1.0, 1.5, 6.0, 30.0}) {
    double maxBlur = 0.0;
    for (const CameraRay& r : rays) {
      double p[3];
      AtDepth(r, z, p);
      maxBlur = std::max(maxBlur, std::hypot(p[0] - px * z / focal, p[1] - py * z / focal));
    }
    EXPECT_NEAR(maxBlur, k * R * std::fabs(1.0 - z / focus), 1e-4 * k * R) << z;
  }
}

TEST(PerspectiveRays, LensFactorStaysFiniteAroundTheThinLensPole) {
  const float f = 0.05f;
  EXPECT_NEAR(PerspectiveLensFactor(2.0f, f, false), 1.95 / 1.9, 1e-6);
  EXPECT_NEAR(PerspectiveLensFactor(1e6f, f, false), 1.0, 1e-6);
  EXPECT_NEAR(PerspectiveLensFactor(0.5f * f, f, false), 1.0 / 3.0, 1e-6);
  EXPECT_EQ(PerspectiveLensFactor(0.5f * f, f, true), 0.0f);
  EXPECT_EQ(PerspectiveLensFactor(f, f, false), 0.0f);
  EXPECT_EQ(PerspectiveLensFactor(1.0f, 0.0f, false), 0.0f);
  // At and near the pole the factor is capped; between f and 2f it still
  // blurs, and it is continuous where the cap ends.
  const float cap = 1.0f + 1.0f / kLensFactorPoleFraction;
  for (float d : {2.0f * f, std::nextafter(2.0f * f, 0.0f), std::nextafter(2.0f * f, 1.0f), 1.5f * f, 2.01f * f}) {
    for (bool target : {false, true}) {
      const float k = PerspectiveLensFactor(d, f, target);
      EXPECT_TRUE(std::isfinite(k)) << d;
      EXPECT_GT(k, 0.0f) << d;
      EXPECT_LE(k, cap * 1.0001f) << d;
    }
  }
  const float edge = 2.0f * f + kLensFactorPoleFraction * f;
  EXPECT_NEAR(PerspectiveLensFactor(std::nextafter(edge, 0.0f), f, false),
              PerspectiveLensFactor(std::nextafter(edge, 1.0f), f, false), 1e-3);
  float last = 1e30f;
  for (float d = edge; d < 100.0f; d *= 1.1f) {
    const float k = PerspectiveLensFactor(d, f, false);
    EXPECT_LE(k, last);
    last = k;
  }
}

TEST(PerspectiveRays, FocusAtTwiceTheFocalLengthGivesFiniteFocusedRays) {
  const float focal = 0.05f;
  for (float focus : {2.0f * focal, 2.0f * focal * (1.0f + 1e-6f), 1.5f * focal}) {
    Fixture fx;
    Config cfg;
    cfg.sensor = 0.036f, cfg.focal = focal, cfg.focus = focus;
    Sampler& s = fx.Build(cfg);
    gFrame.SpreadAA = 0.0f;
    auto b = MakeBlock<256>();
    for (int i = 0; i < 64; ++i) SetSample(*b, s, i, 30, 20, 0.5f, 0.5f, i);
    const auto rays = Trace(fx, *b, 4, 64);
    ASSERT_EQ(rays.size(), 64u);
    const double px = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * (30.5 / s.FullWidth);
    const double py = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * (20.5 / s.FullHeight);
    const double q[3] = {px * focus / focal, py * focus / focal, -double(focus)};
    bool spread = false;
    for (const CameraRay& r : rays) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(std::isfinite(r.origin[k]));
        ASSERT_TRUE(std::isfinite(r.direction[k]));
        ASSERT_TRUE(std::isfinite(r.diffDirectionX[k]));
      }
      EXPECT_LT(LineDistance(r, q), 1e-5);
      spread = spread || std::hypot(r.origin[0], r.origin[1]) > 1e-4;
    }
    EXPECT_TRUE(spread) << focus;
  }
}

TEST(PerspectiveRays, LensKernelFollowsTheWorkedExample) {
  // f = 0.05, D = 2, lens point (0.01, 0), film point (0, 0).
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = 0.05f, cfg.focus = 2.0f;
  Sampler& s = fx.Build(cfg);
  auto b = MakeBlock<8>();
  b->originX[0] = 0.0f, b->originY[0] = 0.0f;
  b->lensX[0] = 0.01f, b->lensY[0] = 0.0f;
  uint8_t valid = 0;
  PerspectiveRaysLens<8, RayFocal::Fixed, RayTiming::NoBlur, RayCatEye::Plain>(s, *b, 1, &valid);
  EXPECT_NEAR(b->originX[0], 0.010263, 1e-6);
  EXPECT_NEAR(b->dirX[0], -0.010263, 1e-6);
  EXPECT_NEAR(b->dirZ[0], -2.0, 1e-5);
  EXPECT_EQ(valid, 0);
  // Focal curvature 1: the focus point lies at distance D from the centre.
  s.Focal.HasFocalCurvature = 1;
  s.Focal.FocalCurvature = 1.0f;
  s.BroadcastFocalParams();
  b->originX[0] = 0.02f, b->originY[0] = 0.0f, b->lensX[0] = 0.0f;
  PerspectiveRaysLens<8, RayFocal::Fixed, RayTiming::NoBlur, RayCatEye::Plain>(s, *b, 1, &valid);
  const double t = 2.0 / std::sqrt(0.02 * 0.02 + 0.05 * 0.05);
  EXPECT_NEAR(b->dirZ[0], -0.05 * t, 1e-4);
  EXPECT_NEAR(std::hypot(b->dirX[0], b->dirZ[0]), 2.0, 1e-5);
}

TEST(PerspectiveRays, CatEyeBlocksRaysOutsideItsOpening) {
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = 0.05f, cfg.focus = 1e4f, cfg.catEyeDiameter = 0.02f, cfg.catEyeDistance = 0.1f;
  Sampler& s = fx.Build(cfg);
  ASSERT_TRUE(s.Lens.CatEyeActive);
  auto b = MakeBlock<8>();
  // Far focus: a ray from lens point l crosses z = -0.1 at about l.
  const float lens[4] = {0.012f, 0.009f, 0.0f, -0.0125f};
  for (int i = 0; i < 8; ++i) b->originX[i] = b->originY[i] = 0.0f, b->lensX[i] = lens[i % 4], b->lensY[i] = 0.0f;
  for (int i = 0; i < 8; ++i) b->lensWeight[i] = 0.5f;
  for (uint8_t in : {uint8_t(0), uint8_t(1)}) {
    for (int i = 0; i < 8; ++i) b->originX[i] = b->originY[i] = 0.0f;
    uint8_t valid = in;
    PerspectiveRaysLens<8, RayFocal::Fixed, RayTiming::NoBlur, RayCatEye::CatEye>(s, *b, 4, &valid);
    EXPECT_EQ(valid, 1);
    const float kept = in ? 0.5f : 1.0f;
    EXPECT_EQ(b->lensWeight[0], 0.0f);
    EXPECT_EQ(b->lensWeight[1], kept);
    EXPECT_EQ(b->lensWeight[2], kept);
    EXPECT_EQ(b->lensWeight[3], 0.0f);
    for (int i = 0; i < 4; ++i) b->lensWeight[i] = 0.5f;
  }
  // The plain form leaves the weights alone.
  uint8_t valid = 0;
  PerspectiveRaysLens<8, RayFocal::Fixed, RayTiming::NoBlur, RayCatEye::Plain>(s, *b, 4, &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(b->lensWeight[0], 0.5f);

  // In a batch, blocked samples write no ray and the next takes the record.
  gFrame.SpreadAA = 0.0f;
  auto bb = MakeBlock<256>();
  for (int i = 0; i < 256; ++i) SetSample(*bb, s, i, 32, 24, 0.5f, 0.5f, i);
  const int w = static_cast<int>(Trace(fx, *bb, 4, 256).size());
  EXPECT_GT(w, 0);
  EXPECT_LT(w, 256);  // the cat eye (radius 0.01) cuts the lens (radius 0.0125)

  // A blocked sample writes nothing; the next survivor takes its record.
  for (int i = 0; i < 3; ++i) SetSample(*bb, s, i, 30 + i, 24);
  bb->lensU[1] = 0.0f;  // the rim of the lens, outside the cat eye
  const auto rays = Trace(fx, *bb, 3, 3);
  ASSERT_EQ(rays.size(), 2u);
  EXPECT_EQ(rays[0].pixelCol, 30);
  EXPECT_EQ(rays[1].pixelCol, 32);
  EXPECT_EQ(rays[1].lensTransmission, 1.0f);
}

TEST(PerspectiveRays, LensKernelsUseThePerRayFocalValue) {
  // An animated focal length: the lens stage scales the aperture by each
  // ray's f, and the lens kernel must aim with the same f.
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = 0.05f, cfg.focus = 4.0f;
  fx.Prepare(cfg);
  SetRecordCurve(fx.record->Desc.Perspective.FocalLength, {RecordLine(0.0f, 0.035f, 1.0f, 0.085f)});
  Sampler& s = fx.Build();
  ASSERT_EQ(s.Focal.FocalMode, FocalMode::PerRay);
  gFrame.SpreadAA = 0.0f;
  auto b = MakeBlock<256>();
  for (int i = 0; i < 256; ++i) SetSample(*b, s, i, 10, 40, 0.5f, 0.5f, i);
  const auto rays = Trace(fx, *b, 2, 256);
  ASSERT_EQ(rays.size(), 256u);
  const double u = 10.5 / s.FullWidth, v = 40.5 / s.FullHeight;
  const double px = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * u;
  const double py = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * v;
  double rim = 0.0;
  for (const CameraRay& r : rays) {
    // The curve is evaluated to 2^-10 in time: compare f loosely, but the
    // focus point's direction exactly.
    const double f = 0.035 + 0.05 * r.time;
    double q[3];
    AtDepth(r, 4.0, q);
    EXPECT_NEAR(q[0] * py, q[1] * px, 1e-6 * std::fabs(q[0] * py) + 1e-9);
    EXPECT_NEAR(4.0 * px / q[0], f, 2e-3 * f) << r.time;
    // The lens radius follows f / (2 F) with F = 2, scaled by the lens factor.
    const double bound = (4.0 - f) / (4.0 - 2.0 * f) * f * 0.25;
    const double radius = std::hypot(r.origin[0], r.origin[1]);
    EXPECT_LE(radius, bound * 1.002);
    rim = std::max(rim, radius / bound);
  }
  EXPECT_GT(rim, 0.9);
}

// --- Stereo -----------------------------------------------------------------

TEST(PerspectiveRays, StereoCentreRaysConvergeAsTheTypeDefines) {
  const float base = 0.03f, converge = 3.0f;
  for (int type : {1, 2, 3}) {
    Fixture fx;
    Config cfg;
    cfg.sensor = 0.036f, cfg.focal = 0.035f;
    cfg.stereoType = type, cfg.stereoBase = base, cfg.stereoFocus = converge;
    Sampler& s = fx.Build(cfg);
    ASSERT_EQ(s.Stereo.StereoType, type);
    CameraRay eyes[2];
    for (int e = 0; e < 2; ++e) {
      auto b = MakeBlock<256>();
      SetSample(*b, s, 0, s.FullWidth / 2, s.FullHeight / 2, 0.0f, 0.0f);
      const auto rays = Trace(fx, *b, 3, 1, e == 0 ? 2 : 1);
      ASSERT_EQ(rays.size(), 1u);
      eyes[e] = rays[0];
      EXPECT_EQ(rays[0].isStereo, 1);
      EXPECT_EQ(rays[0].filmTarget & 2, e == 0 ? 2 : 0);
      EXPECT_FLOAT_EQ(rays[0].stereoEyeOffset, e == 0 ? base : -base);
      EXPECT_NEAR(rays[0].origin[0], e == 0 ? base : -base, 1e-7);
    }
    const double q[3] = {0.0, 0.0, -converge};
    if (type == 1) {
      // Parallel eyes never converge.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(eyes[0].direction[k], eyes[1].direction[k], 1e-7);
      EXPECT_NEAR(LineDistance(eyes[0], q), base, 1e-6);
    } else {
      EXPECT_LT(LineDistance(eyes[0], q), 1e-5 * converge) << type;
      EXPECT_LT(LineDistance(eyes[1], q), 1e-5 * converge) << type;
    }
    if (type == 3) {
      EXPECT_NEAR(eyes[0].stereoShift, -0.035f * base / converge, 1e-7);
      EXPECT_NEAR(eyes[1].stereoShift, 0.035f * base / converge, 1e-7);
    }
  }
}

TEST(PerspectiveRays, AxisShiftKernelFollowsTheWorkedExample) {
  Fixture fx;
  Config cfg;
  cfg.focal = 35.0f, cfg.stereoType = 3, cfg.stereoBase = 0.03f, cfg.stereoFocus = 3.0f;
  Sampler& s = fx.Build(cfg);
  auto b = MakeBlock<8>();
  PerspectiveRaysAxisShift<8, RayFocal::Fixed, RayTiming::NoBlur>(s, *b, 1, true);
  EXPECT_NEAR(b->stereoShiftX[0], -0.35f, 1e-6);
  PerspectiveRaysAxisShift<8, RayFocal::Fixed, RayTiming::NoBlur>(s, *b, 1, false);
  EXPECT_NEAR(b->stereoShiftX[0], 0.35f, 1e-6);
  // A target on the eye plane gives no shift; a target straight ahead at
  // depth 3 the same shift as the constant.
  s.Stereo.StereoFocusKind = FocusKind::Track;
  s.Stereo.StereoTrackStatic = 1;
  s.Stereo.StereoMatrix = kIdentityMatrix3x4;
  PerspectiveRaysAxisShift<8, RayFocal::Fixed, RayTiming::NoBlur>(s, *b, 1, true);
  EXPECT_EQ(b->stereoShiftX[0], 0.0f);
  s.Stereo.StereoMatrix.m[2][3] = -3.0f;
  PerspectiveRaysAxisShift<8, RayFocal::Fixed, RayTiming::Blur>(s, *b, 1, true);
  EXPECT_NEAR(b->stereoShiftX[0], -0.35f, 1e-6);
}

TEST(PerspectiveRays, BothEyesGetTheSameSamplesFromRestoredChannels) {
  Fixture fx;
  Config cfg;
  cfg.sensor = 0.036f, cfg.focal = 0.05f, cfg.focus = 2.0f, cfg.stereoType = 1, cfg.stereoBase = 0.03f;
  Sampler& s = fx.Build(cfg);
  gFrame.SpectralMode = 1;
  // A non-uniform time adaptation on every cell.
  std::vector<float> cells(8 * s.FullWidth * s.FullHeight);
  const float table[8] = {0.05f, 0.1f, 0.3f, 0.45f, 0.6f, 0.7f, 0.85f, 1.0f};
  for (size_t c = 0; c < cells.size(); ++c) cells[c] = table[c % 8];
  s.GetFilm().BinCellsX = (s.FullWidth + 3) / 4, s.GetFilm().BinCellsY = (s.FullHeight + 3) / 4;
  float* savedTime = s.GetFilm().TimeBins.Cdf;
  s.GetFilm().TimeBins.Cdf = cells.data();
  auto b = MakeBlock<256>();
  for (int i = 0; i < 100; ++i) {
    SetSample(*b, s, i, i % 60, i / 10, (i * 37 % 100) / 100.0f, (i * 11 % 100) / 100.0f, i);
    b->time[i] = (i * 53 % 100) / 100.0f;
    b->lensU[i] = (i * 17 % 100) / 100.0f, b->lensV[i] = (i * 71 % 100) / 100.0f;
    b->wavelengthU[i] = (i * 29 % 100) / 100.0f;
  }
  auto copy = MakeBlock<256>();
  std::memcpy(static_cast<void*>(copy.get()), b.get(), sizeof(Block));
  const auto right = Trace(fx, *b, 1, 100, 2);
  const auto left = Trace(fx, *copy, 1, 100, 1);
  s.GetFilm().TimeBins.Cdf = savedTime;
  ASSERT_EQ(right.size(), left.size());
  for (size_t i = 0; i < right.size(); ++i) {
    EXPECT_EQ(right[i].time, left[i].time);
    EXPECT_EQ(right[i].timeWeight, left[i].timeWeight);
    EXPECT_EQ(right[i].filmU, left[i].filmU);
    EXPECT_EQ(right[i].filmV, left[i].filmV);
    EXPECT_EQ(right[i].lensPoint[0], left[i].lensPoint[0]);
    EXPECT_EQ(right[i].lensPoint[1], left[i].lensPoint[1]);
    EXPECT_EQ(0, std::memcmp(right[i].wavelengthSamples, left[i].wavelengthSamples, 32));
    EXPECT_EQ(right[i].filmTarget, 2);
    EXPECT_EQ(left[i].filmTarget, 0);
    EXPECT_NEAR(right[i].origin[0] - left[i].origin[0], 0.06f, 1e-6);
  }
}

// --- Clip planes -------------------------------------------------------------

TEST(PerspectiveRays, ClippedRaysStartOnTheNearPlaneAndEndOnTheFar) {
  struct Case {
    float focus;
    int stereo;
  };
  for (const Case& c : {Case{0.0f, 0}, Case{3.0f, 0}, Case{0.0f, 1}, Case{3.0f, 3}}) {
    Fixture fx;
    Config cfg;
    cfg.sensor = 0.036f, cfg.focal = 0.05f, cfg.focus = c.focus, cfg.nearPlane = 0.5f, cfg.farPlane = 20.0f;
    cfg.stereoType = c.stereo, cfg.stereoBase = c.stereo ? 0.03f : 0.0f, cfg.stereoFocus = 3.0f;
    Sampler& s = fx.Build(cfg);
    ASSERT_TRUE(s.Projection.ClipActive);
    for (int eye : c.stereo ? std::vector<int>{2, 1} : std::vector<int>{0}) {
      auto b = MakeBlock<256>();
      for (int i = 0; i < 200; ++i) SetSample(*b, s, i, (i * 7) % 64, (i * 5) % 48, 0.3f, 0.7f, i);
      const auto rays = Trace(fx, *b, 4, 200, eye);
      ASSERT_EQ(rays.size(), 200u);
      for (const CameraRay& r : rays) {
        EXPECT_NEAR(r.origin[2], -0.5f, 2e-6) << c.focus << " " << eye;
        EXPECT_NEAR(r.origin[2] + r.maxDistance * r.direction[2], -20.0f, 2e-4) << c.focus << " " << eye;
        EXPECT_GT(r.nearOffset, 0.0f);
      }
    }
  }
}

TEST(PerspectiveRays, StereoClipExampleMovesTheCentreRay) {
  Fixture fx;
  Config cfg;
  cfg.focal = 50.0f, cfg.nearPlane = 1.0f, cfg.farPlane = 10.0f, cfg.stereoType = 1, cfg.stereoBase = 0.5f;
  Sampler& s = fx.Build(cfg);
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, s.FullWidth / 2, s.FullHeight / 2, 0.0f, 0.0f);
  const auto rays = Trace(fx, *b, 3, 1, 2);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_NEAR(rays[0].origin[0], 0.5f, 1e-6);
  EXPECT_NEAR(rays[0].origin[2], -1.0f, 1e-6);
  EXPECT_NEAR(rays[0].nearOffset, 1.0f, 1e-6);
  EXPECT_NEAR(rays[0].maxDistance, 9.0f, 1e-5);
}

// --- Unbiased spectral and time sampling -------------------------------------

struct Moments {
  double sum = 0, sum2 = 0;
  int n = 0;
  void Add(double v) { sum += v, sum2 += v * v, ++n; }
  double Mean() const { return sum / n; }
  double Sigma() const { return std::sqrt(std::max(0.0, sum2 / n - Mean() * Mean()) / n); }
};

TEST(PerspectiveRays, AdaptedWavelengthsAndTimesGiveUnbiasedEstimates) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  // A wavelength table with density proportional to 0.2 + u^2.
  auto spectral = std::make_unique<SpectralXYZTable>();
  double acc = 0.0;
  const double total = 0.2 + 1.0 / 3.0;
  for (int i = 0; i < 256; ++i) {
    const double hi = (i + 1) / 256.0;
    acc = (0.2 * hi + hi * hi * hi / 3.0) / total;
    spectral->importance[16 + i] = i == 255 ? 1.0f : static_cast<float>(acc);
  }
  for (int k = 0; k < 16; ++k) spectral->importance[k] = spectral->importance[16 + 16 * k + 15];
  gFrame.SpectralMode = 1;
  gFrame.SpectralTable = spectral.get();
  s.GetFilm().BinCellsX = (s.FullWidth + 3) / 4, s.GetFilm().BinCellsY = (s.FullHeight + 3) / 4;
  std::vector<float> cellsA(8 * s.GetFilm().BinCellsX * s.GetFilm().BinCellsY), cellsT(cellsA.size());
  const float tableA[8] = {0.02f, 0.2f, 0.25f, 0.5f, 0.55f, 0.8f, 0.9f, 1.0f};
  const float tableT[8] = {0.3f, 0.35f, 0.4f, 0.5f, 0.7f, 0.72f, 0.9f, 1.0f};
  for (size_t c = 0; c < cellsA.size(); ++c) {
    // Neighbouring cells differ, so the blended tables vary per pixel.
    const float mix = (c / 8) % 3 == 0 ? 0.5f : 1.0f;
    cellsA[c] = mix * tableA[c % 8] + (1.0f - mix) * ((c % 8) + 1) / 8.0f;
    cellsT[c] = tableT[c % 8];
  }
  float* savedA = s.GetFilm().SpectralBins.Cdf;
  float* savedT = s.GetFilm().TimeBins.Cdf;
  s.GetFilm().SpectralBins.Cdf = cellsA.data();
  s.GetFilm().TimeBins.Cdf = cellsT.data();

  struct G {
    double (*g)(double);
    double integral;
  };
  const G gs[] = {{[](double) { return 1.0; }, 1.0},
                  {[](double u) { return u; }, 0.5},
                  {[](double u) { return std::sin(3.0 * u) + 1.0; }, (1.0 - std::cos(3.0)) / 3.0 + 1.0},
                  {[](double u) { return u < 0.3 ? 4.0 : 0.0; }, 1.2}};
  Moments wave[4], time[4];
  auto b = MakeBlock<256>();
  for (int batch = 0; batch < 60; ++batch) {
    for (int i = 0; i < 256; ++i) SetSample(*b, s, i, (i * 13 + batch) % 64, (i + batch * 7) % 48, 0.5f, 0.5f,
                                            batch * 256 + i);
    for (const CameraRay& r : Trace(fx, *b, 2, 256)) {
      for (int j = 0; j < 4; ++j) {
        double e = 0.0;
        for (int k = 0; k < 8; ++k) e += r.spectralWeights[k] * gs[j].g(r.wavelengthPositions[k]);
        wave[j].Add(e / 8.0);
        time[j].Add(r.timeWeight * gs[j].g(r.time));
      }
    }
  }
  s.GetFilm().SpectralBins.Cdf = savedA;
  s.GetFilm().TimeBins.Cdf = savedT;
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(wave[j].Mean(), gs[j].integral, 3.0 * wave[j].Sigma() + 1e-9) << j;
    EXPECT_NEAR(time[j].Mean(), gs[j].integral, 3.0 * time[j].Sigma() + 1e-9) << j;
  }
}

// --- Edge cases of the variants --------------------------------------------

TEST(PerspectiveRays, CountZeroWritesNothing) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 1, 1);
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(Trace(fx, *b, v, 0).size(), 0u);
}

TEST(PerspectiveRays, TimeAdaptationDensityBecomesTheTimeWeight) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  s.GetFilm().BinCellsX = (s.FullWidth + 3) / 4, s.GetFilm().BinCellsY = (s.FullHeight + 3) / 4;
  const float table[8] = {0.5f, 0.6f, 0.65f, 0.7f, 0.8f, 0.85f, 0.9f, 1.0f};
  std::vector<float> cells(8 * s.GetFilm().BinCellsX * s.GetFilm().BinCellsY);
  for (size_t c = 0; c < cells.size(); ++c) cells[c] = table[c % 8];
  float* saved = s.GetFilm().TimeBins.Cdf;
  s.GetFilm().TimeBins.Cdf = cells.data();
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 9, 9);
  b->time[0] = 0.1f;  // first bin, mass 0.5: density 4
  auto rays = Trace(fx, *b, 1, 1);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_NEAR(rays[0].timeWeight, 0.25f, 1e-6);
  EXPECT_NEAR(rays[0].time, 0.1f / 0.5f / 8.0f, 1e-6);
  EXPECT_NEAR(rays[0].timeAdaptationU, rays[0].time, 1e-7);
  // Single-pixel form with an imposed time: no adaptation, no weight.
  auto p = MakeBlock<8>();
  SetSample(*p, s, 0, 9, 9);
  p->fixedTimeFlag = 1;
  p->fixedTime = 0.625f;
  rays = Trace<8>(fx, *p, 2, 1);
  s.GetFilm().TimeBins.Cdf = saved;
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_EQ(rays[0].time, 0.625f);
  EXPECT_EQ(rays[0].timeWeight, 1.0f);
}

TEST(PerspectiveRays, EmptyShutterRaysLiveAtTheOpeningInstant) {
  Fixture fx;
  Config cfg;
  cfg.focus = 5.0f;
  fx.Prepare(cfg);
  gFrame.ShutterOpen = gFrame.ShutterClose = 0.25f;
  gFrame.ShutterLength = 0.0f;
  SetRecordCurve(fx.record->Desc.Perspective.FocalLength, {RecordLine(0.0f, 30.0f, 1.0f, 60.0f)});
  Sampler& s = fx.Build();
  auto b = MakeBlock<256>();
  for (int i = 0; i < 20; ++i) SetSample(*b, s, i, i, i), b->time[i] = 0.9f - 0.01f * i;
  const auto rays = Trace(fx, *b, 4, 20);
  ASSERT_EQ(rays.size(), 20u);
  for (const CameraRay& r : rays) {
    EXPECT_EQ(r.time, 0.25f);
    EXPECT_EQ(r.timeWeight, 1.0f);
  }
}

TEST(PerspectiveRays, SpectralOffAndOnFillTheWavelengthFields) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 5, 5);
  b->wavelengthU[0] = 0.9f;
  auto rays = Trace(fx, *b, 3, 1);
  ASSERT_EQ(rays.size(), 1u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rays[0].wavelengthSamples[k], 0.0f);
    EXPECT_EQ(rays[0].wavelengthPositions[k], 0.0f);
    EXPECT_EQ(rays[0].spectralWeights[k], 1.0f);
  }
  gFrame.SpectralMode = 1;
  SetSample(*b, s, 0, 5, 5);
  b->wavelengthU[0] = 0.9f;
  rays = Trace(fx, *b, 3, 1);
  ASSERT_EQ(rays.size(), 1u);
  const float expected[8] = {0.9f, 0.025f, 0.15f, 0.275f, 0.4f, 0.525f, 0.65f, 0.775f};
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(rays[0].wavelengthSamples[k], expected[k], 1e-6);
    EXPECT_NEAR(rays[0].wavelengthPositions[k], expected[k], 1e-6);  // the uniform table
    EXPECT_NEAR(rays[0].spectralWeights[k], 1.0f, 1e-6);
  }
  // Imposed wavelengths go through unchanged, with unit weights.
  auto p = MakeBlock<8>();
  SetSample(*p, s, 0, 5, 5);
  p->fixedWavelengthFlag = 1;
  for (int k = 0; k < 8; ++k) p->fixedWavelengths[k] = 0.1f * k;
  rays = Trace<8>(fx, *p, 4, 1);
  ASSERT_EQ(rays.size(), 1u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rays[0].wavelengthSamples[k], 0.1f * k);
    EXPECT_EQ(rays[0].wavelengthPositions[k], 0.1f * k);
    EXPECT_EQ(rays[0].spectralWeights[k], 1.0f);
  }
}

TEST(PerspectiveRays, SpreadAAScalesTheJitter) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  struct Case {
    float spread, jitter, expectedOffset;  // film position in pixels from the corner
  };
  const Case cases[] = {{0.0f, 0.1f, 0.5f}, {0.0f, 0.9f, 0.5f}, {1.0f, 0.25f, 0.25f},
                        {2.0f, 0.0f, -0.5f}, {2.0f, 1.0f, 1.5f}};
  for (const Case& c : cases) {
    gFrame.SpreadAA = c.spread;
    auto b = MakeBlock<256>();
    SetSample(*b, s, 0, 10, 20, c.jitter, c.jitter);
    const auto rays = Trace(fx, *b, 3, 1);
    ASSERT_EQ(rays.size(), 1u);
    EXPECT_NEAR(rays[0].filmU * s.FullWidth, 10.0f + c.expectedOffset, 1e-4) << c.spread << " " << c.jitter;
    EXPECT_NEAR(rays[0].filmV * s.FullHeight, 20.0f + c.expectedOffset, 1e-4) << c.spread << " " << c.jitter;
  }
}

// Direction of the pinhole ray through normalized film position (u, v).
void ExpectFilmPoint(const Sampler& s, const CameraRay& r, double u, double v) {
  const double x = s.ImagePlaneOrigin[0] + s.ImagePlaneExtent[0] * u;
  const double y = s.ImagePlaneOrigin[1] + s.ImagePlaneExtent[1] * v;
  const double f = s.Focal.FocalScale;
  const double len = std::sqrt(x * x + y * y + f * f);
  EXPECT_NEAR(r.direction[0], x / len, 1e-6);
  EXPECT_NEAR(r.direction[1], y / len, 1e-6);
  EXPECT_NEAR(r.direction[2], -f / len, 1e-6);
}

TEST(PerspectiveRays, RadialDistortionKeepsTheCentreAndPullsInTheCorner) {
  Fixture fx;
  Config cfg;
  cfg.distortion = 0.1f;
  Sampler& s = fx.Build(cfg);
  ASSERT_TRUE(s.Projection.DistortionActive);
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, s.FullWidth / 2, s.FullHeight / 2, 0.0f, 0.0f);  // the centre
  SetSample(*b, s, 1, s.FullWidth - 1, s.FullHeight - 1, 1.0f, 1.0f);  // the corner (1, 1)
  const auto rays = Trace(fx, *b, 3, 2);
  ASSERT_EQ(rays.size(), 2u);
  ExpectFilmPoint(s, rays[0], 0.5, 0.5);
  ExpectFilmPoint(s, rays[1], 0.9, 0.9);
  EXPECT_NEAR(rays[1].filmU, 1.0f, 1e-6);  // the film keeps the undistorted position
}

TEST(PerspectiveRays, DistortionMapMovesTheFilmPointAndIsClamped) {
  struct Case {
    float u, v, eu, ev;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{0.25f, 0.75f, 0.25f, 0.75f}, Case{nan, -3.0f, 0.0f, 0.0f}}) {
    Fixture fx;
    Sampler& s = fx.Build(Config{});
    FixedMap map(c.u, c.v);
    s.DistortionMap = &map;
    s.Projection.DistortionActive = 1;
    auto b = MakeBlock<256>();
    SetSample(*b, s, 0, 7, 8, 0.5f, 0.5f);
    const auto rays = Trace(fx, *b, 3, 1);
    s.DistortionMap = nullptr;
    ASSERT_EQ(rays.size(), 1u);
    ExpectFilmPoint(s, rays[0], c.eu, c.ev);
    EXPECT_NEAR(map.lastU, 7.5f / s.FullWidth, 1e-6);
    EXPECT_NEAR(rays[0].filmU, 7.5f / s.FullWidth, 1e-6);
  }
  // An infinite map value still gives a finite ray with a unit direction.
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  FixedMap map(std::numeric_limits<float>::infinity(), 0.5f);
  s.DistortionMap = &map;
  s.Projection.DistortionActive = 1;
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 7, 8, 0.5f, 0.5f);
  const auto rays = Trace(fx, *b, 3, 1);
  s.DistortionMap = nullptr;
  ASSERT_EQ(rays.size(), 1u);
  double len2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isfinite(rays[0].direction[k])) << k;
    EXPECT_TRUE(std::isfinite(rays[0].origin[k])) << k;
    len2 += double(rays[0].direction[k]) * rays[0].direction[k];
  }
  EXPECT_NEAR(len2, 1.0, 1e-4);
}

TEST(PerspectiveRays, PathWordsAndFilmTargetBits) {
  Fixture fx;
  Sampler& s = fx.Build(Config{120 + 80, 48});
  ASSERT_GE(s.FullWidth, 131);
  auto b = MakeBlock<256>();
  SetSample(*b, s, 0, 130, 5);
  b->sampleIndex[0] = 77;
  s.PassIndex = 3;
  auto rays = Trace(fx, *b, 3, 1);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_EQ(rays[0].pathState.blueNoisePixel, 642);
  EXPECT_EQ(rays[0].pathState.blueNoiseDimension, 0);
  EXPECT_EQ(rays[0].pathState.blueNoiseSample, 77);
  EXPECT_EQ(rays[0].filmTarget, 1);
  EXPECT_EQ(rays[0].isStereo, 0);
  EXPECT_EQ(rays[0].bucketIndex, 3);
  EXPECT_EQ(rays[0].pixelCol, 130);
  EXPECT_EQ(rays[0].pixelRow, 5);
  EXPECT_EQ(rays[0].sampleScale, 1.0f);
  EXPECT_EQ(rays[0].auxWord, 0);
  EXPECT_EQ(rays[0].throughput[7], 1.0f);
  s.PassIndex = 4;
  SetSample(*b, s, 0, 130, 5);
  rays = Trace(fx, *b, 4, 1);
  ASSERT_EQ(rays.size(), 1u);
  EXPECT_EQ(rays[0].pathState.blueNoisePixel, 0);
  EXPECT_EQ(rays[0].pathState.blueNoiseDimension, 65536);
  EXPECT_EQ(rays[0].pathState.blueNoiseSample, 0);
  EXPECT_EQ(rays[0].filmTarget, 0);
  EXPECT_EQ(rays[0].pathState.Values[0], -1.0f);
  EXPECT_EQ(rays[0].pathState.Counter, 1u);
}

TEST(PerspectiveRays, DrawingVariantsAdvanceGeneratorsInRoundsOfFour) {
  Fixture fx;
  Sampler& s = fx.Build(Config{});
  auto b = MakeBlock<256>();
  for (int i = 0; i < 24; ++i) SetSample(*b, s, i, i, 1, 0.5f, 0.5f, i);
  const uint64_t untouched0 = b->rngState0[16], untouched1 = b->rngState1[16];
  const auto rays = Trace(fx, *b, 4, 13);  // jitter u and v: two draws per lane
  ASSERT_EQ(rays.size(), 13u);
  for (int i = 0; i < 16; ++i) {
    uint64_t s0 = b->rngStartState0[i], s1 = b->rngStartState1[i];
    const float u = DrawLaneUniform(s0, s1);
    const float v = DrawLaneUniform(s0, s1);
    EXPECT_EQ(b->rngState0[i], s0) << i;
    EXPECT_EQ(b->rngState1[i], s1) << i;
    if (i < 13) {
      EXPECT_EQ(rays[i].rngState[0], s0);
      EXPECT_EQ(rays[i].rngState[1], s1);
      EXPECT_EQ(rays[i].rngStartState[0], b->rngStartState0[i]);
      EXPECT_NEAR(rays[i].filmU, (i + u) / s.FullWidth, 1e-6);
      EXPECT_NEAR(rays[i].filmV, (1 + v) / s.FullHeight, 1e-6);
    }
  }
  EXPECT_EQ(b->rngState0[16], untouched0);
  EXPECT_EQ(b->rngState1[16], untouched1);
}

}  // namespace
