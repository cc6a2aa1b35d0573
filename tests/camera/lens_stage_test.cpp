#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/textures/iTexmap.h"
#include "tests/camera/SamplerFixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A lens as the sampler's construction would set it from the camera's
// blades, curvature, centre-bias exponent, aspect ratio and rotation.
struct LensConfig {
  int blades = 1;
  float curvature = 0.0f;
  float biasExponent = 1.0f;
  float aspect = 0.0f;
  float rotationDeg = 0.0f;
  float focal = 2.0f;
  float apertureScale = 0.25f;  // 0.5 / F; <= 0 for an animated F-number
  bool map = false;
};

void ConfigureLens(CameraSampler& s, const LensConfig& c) {
  LensParams& p = s.Lens;
  int n = c.blades;
  const float b = c.curvature;
  const bool polygon = n >= 3 && n <= 32 && b < 1.0f;
  if (!polygon) n = 1;
  p.NumBlades = n;
  p.BladeCurvature = b;
  p.CenterBias = c.biasExponent;
  p.CenterBiasActive = c.biasExponent != 1.0f;
  p.AspectRatio = c.aspect;
  p.AspectActive = c.aspect != 0.0f;
  p.Rotation = c.rotationDeg;
  const double r = c.rotationDeg * kPi / 180.0;
  p.RotationActive = r != 0.0;
  p.ApertureScale = c.apertureScale > 0.0f ? c.apertureScale : -1.0f;
  p.ApertureScaleValid = p.ApertureScale > 0.0f;
  p.DofActive = 1;
  p.CurvedBlades = 0;
  p.BladeCount = static_cast<float>(n);
  p.InverseBladeCount = 1.0f / static_cast<float>(n);
  p.BladeAngle = static_cast<float>(kPi / n);
  p.BladeArcCenter = p.BladeArcTerm = p.BladeArcRadiusSq = 0.0f;
  p.BladeArcSign = 1.0f;
  p.ApertureAreaScale = 1.0f;
  if (polygon) {
    const double a = kPi / n, sa = std::sin(a), ca = std::cos(a), d = 1.0 - ca;
    p.BladeTan = static_cast<float>(std::tan(a));
    p.BladeSin = static_cast<float>(sa);
    p.BladeCos = static_cast<float>(ca);
    p.ApertureAreaScale = static_cast<float>(std::sqrt(kPi / (n / 2.0 * std::sin(2.0 * kPi / n))));
    if (b != 0.0f) {
      const double h = ca - (sa * sa - b * b * d * d) / (2.0 * std::fabs(b) * d);
      const double sign = b >= 0 ? 1.0 : -1.0;
      const double centre = b >= 0 ? h : 2.0 * ca - h;
      const double radiusSq = ((ca - h) * (ca - h) + sa * sa) * sign;
      p.BladeArcSign = static_cast<float>(sign);
      p.BladeArcCenter = static_cast<float>(centre);
      p.BladeArcRadiusSq = static_cast<float>(radiusSq);
      p.BladeArcTerm = static_cast<float>((centre * centre - radiusSq * sign) / (centre * centre));
    }
  }
  const bool plain = c.aspect == 0.0f && c.biasExponent == 1.0f;
  if (c.map) {
    p.ApertureKind = ApertureKind::Map;
  } else if (polygon) {
    p.ApertureKind = plain && r == 0.0 && b == 0.0f ? ApertureKind::Polygon : ApertureKind::PolygonEffects;
    p.CurvedBlades = b != 0.0f;
  } else {
    p.ApertureKind = plain ? ApertureKind::Round : ApertureKind::RoundEffects;
  }
  const bool identity = r == 0.0 || p.ApertureKind == ApertureKind::Round;
  p.RotationMatrix[0] = identity ? 1.0f : static_cast<float>(std::cos(r));
  p.RotationMatrix[1] = identity ? 0.0f : static_cast<float>(-std::sin(r));
  p.RotationMatrix[2] = identity ? 0.0f : static_cast<float>(std::sin(r));
  p.RotationMatrix[3] = identity ? 1.0f : static_cast<float>(std::cos(r));
  s.BroadcastLensParams();
  s.Focal.FocalScale = c.focal;
  s.BroadcastFocalParams();
}

// An aperture map whose red channel is a function of (u, v); it records the
// last texture coordinate it saw.
class FunctionMap final : public iTexmap {
 public:
  explicit FunctionMap(std::function<float(float, float)> f) : f_(std::move(f)) {}
  ~FunctionMap() override = default;
  float* Evaluate(float* out, const ShadingContext& context) const override {
    std::memcpy(lastCoord, &context.uvw[0], sizeof(lastCoord));
    out[0] = f_(context.uvw[0].x, context.uvw[0].y);
    for (int k = 1; k < 8; ++k) out[k] = -7.0f;  // only the first lane counts
    ++calls;
    return out;
  }
  mutable float lastCoord[4] = {};
  mutable int calls = 0;

 private:
  std::function<float(float, float)> f_;
};

struct Results {
  std::vector<float> x, y, w;
  uint8_t flag = 0;
};

struct StageInput {
  std::vector<float> u, v;
  std::vector<float> focal;  // per ray; empty = the sampler's FocalScale
  std::vector<float> time;   // empty = 0.5
  float incomingWeight = -1.0f;  // >= 0: the flag is set before the stage with this weight
};

template <int L, LensSampleSource kSource = LensSampleSource::Pattern,
          LensFocalSource kFocal = LensFocalSource::Fixed>
Results RunStage(const CameraSampler& s, const StageInput& in) {
  auto block = std::make_unique<CameraSampleBlock<L>>();
  Results out;
  const int total = static_cast<int>(in.u.size());
  out.x.resize(total), out.y.resize(total), out.w.resize(total);
  ShadingContext context;
  context.Reset();
  for (int start = 0; start < total; start += L) {
    const int n = std::min(L, total - start);
    for (int i = 0; i < L; ++i) {
      const int k = start + std::min(i, n - 1);
      block->lensU[i] = in.u[k];
      block->lensV[i] = in.v[k];
      block->focalValue[i] = in.focal.empty() ? s.Focal.FocalScale : in.focal[k];
      block->time[i] = in.time.empty() ? 0.5f : in.time[k];
      block->lensWeight[i] = in.incomingWeight;
    }
    uint8_t flag = in.incomingWeight >= 0.0f ? 1 : 0;
    RunLensStage<L, kSource, kFocal>(s, *block, n, &flag, context);
    out.flag = flag;
    for (int i = 0; i < n; ++i) {
      out.x[start + i] = block->lensX[i];
      out.y[start + i] = block->lensY[i];
      out.w[start + i] = flag ? block->lensWeight[i] : 1.0f;
    }
  }
  return out;
}

// A stratified grid of side x side cells, one jittered point in each (cell
// centres alone would quantise the concentric radius to steps of 2 / side).
StageInput Grid(int side) {
  StageInput in;
  std::mt19937 rng(1234567u);
  std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      in.u.push_back(std::min((i + jitter(rng)) / side, 0.99999994f));
      in.v.push_back(std::min((j + jitter(rng)) / side, 0.99999994f));
    }
  return in;
}

StageInput Points(std::initializer_list<std::pair<float, float>> uv) {
  StageInput in;
  for (auto [u, v] : uv) in.u.push_back(u), in.v.push_back(v);
  return in;
}

class LensStageTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> sampler = camtest::MakeSampler(*record);
  void TearDown() override { sampler->ApertureMap = nullptr; }
  CameraSampler& S() { return *sampler; }
};

// --- Area and shape truths on a 512 x 512 grid ---

TEST_F(LensStageTest, ConcentricMapIsAreaPreserving) {
  ConfigureLens(S(), {.focal = 4.0f, .apertureScale = 0.25f});  // R = 1
  const StageInput in = Grid(512);
  const Results r = RunStage<256>(S(), in);
  const double total = static_cast<double>(in.u.size());
  const double rings[][2] = {{0.0, 0.25}, {0.25, 0.5}, {0.5, 0.8}, {0.8, 1.0}, {0.3, 0.9}};
  for (auto [r1, r2] : rings) {
    int hits = 0;
    for (size_t i = 0; i < in.u.size(); ++i) {
      const double d = std::hypot(r.x[i], r.y[i]);
      hits += d >= r1 && d < r2;
    }
    EXPECT_NEAR(hits / total, r2 * r2 - r1 * r1, 1e-3) << r1 << ".." << r2;
  }
  const double sectors[][2] = {{0.0, 0.5}, {0.3, 1.9}, {-3.0, -2.2}, {1.0, 3.1}};
  for (auto [a1, a2] : sectors) {
    int hits = 0;
    for (size_t i = 0; i < in.u.size(); ++i) {
      const double a = std::atan2(r.y[i], r.x[i]);
      hits += a >= a1 && a < a2;
    }
    EXPECT_NEAR(hits / total, (a2 - a1) / (2 * kPi), 1e-3) << a1 << ".." << a2;
  }
  float maxRadius = 0.0f;
  for (size_t i = 0; i < in.u.size(); ++i) maxRadius = std::max(maxRadius, std::hypot(r.x[i], r.y[i]));
  EXPECT_LE(maxRadius, 1.0f + 1e-5f);
  EXPECT_GT(maxRadius, 0.99f);
  EXPECT_EQ(r.flag, 0) << "the round kind leaves the weight flag alone";
}

TEST_F(LensStageTest, PolygonAcceptanceMatchesPolygonArea) {
  const StageInput in = Grid(512);
  for (int n : {3, 4, 5, 6, 7, 8, 12, 32}) {
    ConfigureLens(S(), {.blades = n, .focal = 4.0f, .apertureScale = 0.25f});
    ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::Polygon);
    const Results r = RunStage<256>(S(), in);
    ASSERT_EQ(r.flag, 1);
    int inside = 0;
    double worstEdge = 0.0;
    const double k = S().Lens.ApertureAreaScale;
    for (size_t i = 0; i < in.u.size(); ++i) {
      ASSERT_TRUE(r.w[i] == 0.0f || r.w[i] == 1.0f);
      if (r.w[i] == 0.0f) continue;
      ++inside;
      // Edge normals at pi/n + 2 pi j/n; the apothem of the k-scaled polygon is k cos(pi/n).
      for (int j = 0; j < n; ++j) {
        const double a = kPi / n + 2 * kPi * j / n;
        worstEdge = std::max(worstEdge, (r.x[i] * std::cos(a) + r.y[i] * std::sin(a)) / (k * std::cos(kPi / n)));
      }
    }
    EXPECT_NEAR(static_cast<double>(inside) / in.u.size(), n * std::sin(2 * kPi / n) / (2 * kPi), 2e-3) << n;
    EXPECT_LE(worstEdge, 1.0 + 1e-5) << n;
    EXPECT_GT(worstEdge, 0.99) << n;
  }
}

// Area of the polygon with circular-arc edges through its corners: polygon
// plus (convex) or minus (concave) n circular segments, from the chord and
// the sagitta |b| (1 - cos(pi/n)).
double CurvedPolygonArea(int n, double b) {
  const double a = kPi / n, half = std::sin(a), sag = std::fabs(b) * (1.0 - std::cos(a));
  const double rho = (half * half + sag * sag) / (2.0 * sag);
  const double segment = rho * rho * std::acos((rho - sag) / rho) - (rho - sag) * half;
  return n * std::sin(2.0 * a) / 2.0 + (b > 0 ? 1.0 : -1.0) * n * segment;
}

TEST_F(LensStageTest, CurvedBladeAcceptanceMatchesArcPolygonArea) {
  const StageInput in = Grid(512);
  for (int n : {5, 6, 9}) {
    for (float b : {0.5f, -0.5f}) {
      ConfigureLens(S(), {.blades = n, .curvature = b, .focal = 4.0f, .apertureScale = 0.25f});
      ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::PolygonEffects);
      // The helper's arc circle is the one through the corners with the given sagitta.
      const double a = kPi / n, sag = std::fabs(b) * (1.0 - std::cos(a));
      const double rho = (std::sin(a) * std::sin(a) + sag * sag) / (2.0 * sag);
      EXPECT_NEAR(std::fabs(S().Lens.BladeArcRadiusSq), rho * rho, 1e-5 * rho * rho);
      const Results r = RunStage<256>(S(), in);
      int inside = 0;
      for (float w : r.w) inside += w > 0.0f;
      EXPECT_NEAR(static_cast<double>(inside) / in.u.size(), CurvedPolygonArea(n, b) / kPi, 2e-3)
          << n << " " << b;
      // Along an edge midpoint direction the boundary sits at cos(pi/n) + b (1 - cos(pi/n)).
      const double mid = std::cos(a) + b * (1.0 - std::cos(a));
      const auto probe = [&](double radius) {
        // The first edge midpoint (angle pi/n < pi/4) through the concentric map's first branch.
        StageInput p;
        p.u.push_back(static_cast<float>((radius + 1) / 2));
        p.v.push_back(static_cast<float>((radius * a / (kPi / 4) + 1) / 2));
        return RunStage<8>(S(), p).w[0];
      };
      EXPECT_EQ(probe(mid * 0.995), 1.0f) << n << " " << b;
      EXPECT_EQ(probe(mid * 1.005), 0.0f) << n << " " << b;
    }
  }
}

TEST_F(LensStageTest, CentreBiasGivesPowerRadialDistribution) {
  const StageInput in = Grid(512);
  for (float p : {0.2f, 5.0f}) {
    ConfigureLens(S(), {.biasExponent = p, .focal = 2.0f, .apertureScale = 0.25f});  // R = 0.5
    ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::RoundEffects);
    const Results r = RunStage<256>(S(), in);
    EXPECT_EQ(r.flag, 0);
    for (double x : {0.1, 0.3, 0.5, 0.7, 0.9}) {
      int below = 0;
      for (size_t i = 0; i < in.u.size(); ++i) below += std::hypot(r.x[i], r.y[i]) / 0.5 < x;
      EXPECT_NEAR(static_cast<double>(below) / in.u.size(), std::pow(x, 2.0 / p), 2e-3) << p << " " << x;
    }
  }
  // Exponent 0.2 pushes u = 0.75, v = 0.5 from R/2 to 0.5^0.2 R = 0.8706 R.
  ConfigureLens(S(), {.biasExponent = 0.2f, .focal = 2.0f, .apertureScale = 0.25f});
  const Results r = RunStage<8>(S(), Points({{0.75f, 0.5f}, {0.25f, 0.5f}, {0.5f, 0.5f}}));
  EXPECT_NEAR(r.x[0], 0.8706f * 0.5f, 1e-4f);
  EXPECT_NEAR(r.x[1], -0.8706f * 0.5f, 1e-4f);
  EXPECT_EQ(r.x[2], 0.0f);
  EXPECT_EQ(r.y[2], 0.0f);
}

// PolygonEffects biases the fraction of the way to the blade edge: for uniform
// points that fraction has CDF t^2, after the bias t^(2/p); an inside point
// never crosses the edge.
TEST_F(LensStageTest, PolygonCentreBiasActsRelativeToTheBladeEdge) {
  const StageInput in = Grid(512);
  const int n = 6;
  for (float p : {0.2f, 5.0f}) {
    ConfigureLens(S(), {.blades = n, .biasExponent = p, .focal = 4.0f, .apertureScale = 0.25f});
    ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::PolygonEffects);
    const Results r = RunStage<256>(S(), in);
    const double k = S().Lens.ApertureAreaScale;
    std::vector<double> fractions;
    for (size_t i = 0; i < in.u.size(); ++i) {
      if (r.w[i] == 0.0f) continue;
      const double angle = std::atan2(r.y[i], r.x[i]);
      double s = angle * n / (2 * kPi);
      s -= std::floor(s);
      const double w = s * 2 * kPi / n - kPi / n;
      fractions.push_back(std::hypot(r.x[i], r.y[i]) / k / (std::cos(kPi / n) / std::cos(w)));
    }
    double worst = 0.0;
    for (double f : fractions) worst = std::max(worst, f);
    EXPECT_LE(worst, 1.0 + 1e-4) << p;
    for (double t : {0.2, 0.5, 0.8}) {
      int below = 0;
      for (double f : fractions) below += f < t;
      EXPECT_NEAR(static_cast<double>(below) / fractions.size(), std::pow(t, 2.0 / p), 3e-3) << p << " " << t;
    }
  }
}

TEST_F(LensStageTest, CurvedBladeBiasKeepsInsidePointsInside) {
  const StageInput in = Grid(256);
  const int n = 5;
  for (float b : {0.5f, -0.5f}) {
    for (float p : {0.2f, 5.0f}) {
      ConfigureLens(S(), {.blades = n, .curvature = b, .biasExponent = p, .focal = 4.0f, .apertureScale = 0.25f});
      const Results r = RunStage<256>(S(), in);
      const LensParams& lp = S().Lens;
      for (size_t i = 0; i < in.u.size(); ++i) {
        if (r.w[i] == 0.0f) continue;
        const double x = r.x[i] / lp.ApertureAreaScale, y = r.y[i] / lp.ApertureAreaScale;
        double s = std::atan2(y, x) * n / (2 * kPi);
        s -= std::floor(s);
        const double w = s * 2 * kPi / n - kPi / n, d = std::hypot(x, y);
        const double X = d * std::cos(w) - lp.BladeArcCenter, Y = d * std::sin(w);
        EXPECT_LE((X * X + Y * Y) * lp.BladeArcSign, lp.BladeArcRadiusSq + 1e-4) << b << " " << p << " " << i;
      }
    }
  }
}

TEST_F(LensStageTest, AspectSqueezeHasUnitDeterminantAndPrecedesRotation) {
  const StageInput in = Grid(128);
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f});
  const Results round = RunStage<256>(S(), in);
  for (float aspect : {0.5f, -0.5f}) {
    ConfigureLens(S(), {.aspect = aspect, .focal = 2.0f, .apertureScale = 0.25f});
    ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::RoundEffects);
    const float sx = aspect > 0 ? 2.0f : 0.5f, sy = aspect > 0 ? 0.5f : 2.0f;
    EXPECT_FLOAT_EQ(S().Lens.AspectScaleX * S().Lens.AspectScaleY, 1.0f);
    const Results squeezed = RunStage<256>(S(), in);
    float maxX = 0, maxY = 0;
    for (size_t i = 0; i < in.u.size(); ++i) {
      EXPECT_NEAR(squeezed.x[i], sx * round.x[i], 1e-5f);
      EXPECT_NEAR(squeezed.y[i], sy * round.y[i], 1e-5f);
      maxX = std::max(maxX, std::fabs(squeezed.x[i]));
      maxY = std::max(maxY, std::fabs(squeezed.y[i]));
    }
    EXPECT_NEAR(maxX, 0.5f * sx, 0.01f * sx);
    EXPECT_NEAR(maxY, 0.5f * sy, 0.01f * sy);
    // Rotation by 90 after the squeeze.
    ConfigureLens(S(), {.aspect = aspect, .rotationDeg = 90.0f, .focal = 2.0f, .apertureScale = 0.25f});
    const Results turned = RunStage<256>(S(), in);
    for (size_t i = 0; i < in.u.size(); ++i) {
      EXPECT_NEAR(turned.x[i], -squeezed.y[i], 1e-5f);
      EXPECT_NEAR(turned.y[i], squeezed.x[i], 1e-5f);
    }
  }
}

TEST_F(LensStageTest, PolygonRotationTurnsPointsAndKeepsWeights) {
  const StageInput in = Grid(128);
  ConfigureLens(S(), {.blades = 6, .focal = 2.0f, .apertureScale = 0.25f});
  const Results plain = RunStage<256>(S(), in);
  ConfigureLens(S(), {.blades = 6, .rotationDeg = 90.0f, .focal = 2.0f, .apertureScale = 0.25f});
  ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::PolygonEffects);
  const Results turned = RunStage<256>(S(), in);
  for (size_t i = 0; i < in.u.size(); ++i) {
    EXPECT_NEAR(turned.x[i], -plain.y[i], 1e-5f);
    EXPECT_NEAR(turned.y[i], plain.x[i], 1e-5f);
    EXPECT_EQ(turned.w[i], plain.w[i]);
  }
}

TEST_F(LensStageTest, PolygonWithEffectsSwitchedOffEqualsPlainPolygon) {
  const StageInput in = Grid(128);
  for (int n : {3, 5, 8}) {
    ConfigureLens(S(), {.blades = n, .focal = 2.0f, .apertureScale = 0.25f});
    const Results plain = RunStage<256>(S(), in);
    S().Lens.ApertureKind = ApertureKind::PolygonEffects;
    const Results effects = RunStage<256>(S(), in);
    for (size_t i = 0; i < in.u.size(); ++i) {
      EXPECT_NEAR(effects.x[i], plain.x[i], 1e-6f);
      EXPECT_NEAR(effects.y[i], plain.y[i], 1e-6f);
      EXPECT_EQ(effects.w[i], plain.w[i]);
    }
  }
}

// --- Single points ---

TEST_F(LensStageTest, CentreSampleMapsToOriginInEveryKind) {
  FunctionMap map([](float, float) { return 0.7f; });
  const LensConfig configs[] = {
      {.map = true}, {}, {.biasExponent = 0.2f, .aspect = 0.3f, .rotationDeg = 30.0f},
      {.blades = 5}, {.blades = 5, .curvature = 0.4f, .biasExponent = 5.0f, .aspect = -0.2f, .rotationDeg = 10.0f},
      {.blades = 7, .curvature = -0.6f, .biasExponent = 0.2f}};
  for (const LensConfig& c : configs) {
    ConfigureLens(S(), c);
    S().ApertureMap = c.map ? &map : nullptr;
    const Results r = RunStage<8>(S(), Points({{0.5f, 0.5f}}));
    EXPECT_EQ(r.x[0], 0.0f) << S().Lens.ApertureKind;
    EXPECT_EQ(r.y[0], 0.0f) << S().Lens.ApertureKind;
    EXPECT_EQ(r.w[0], c.map ? 0.7f : 1.0f) << S().Lens.ApertureKind;
  }
}

TEST_F(LensStageTest, RoundAndSquareEdgeCases) {
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f});  // R = 0.5
  const float R = 0.5f;
  const Results r = RunStage<8>(S(), Points({{1.0f, 0.5f}, {0.0f, 0.0f}, {0.75f, 0.5f}, {0.5f, 0.75f}}));
  EXPECT_NEAR(r.x[0], R, 1e-6f);
  EXPECT_NEAR(r.y[0], 0.0f, 1e-6f);
  EXPECT_NEAR(r.x[1], -0.70710678f * R, 1e-6f);
  EXPECT_NEAR(r.y[1], -0.70710678f * R, 1e-6f);
  EXPECT_NEAR(r.x[2], R / 2, 1e-6f);
  EXPECT_NEAR(r.y[2], 0.0f, 1e-6f);
  EXPECT_NEAR(r.x[3], 0.0f, 1e-6f);
  EXPECT_NEAR(r.y[3], R / 2, 1e-6f);

  // The square (n = 4, a corner on +x): the edge midpoint at 45 degrees lies at cos(pi/4).
  ConfigureLens(S(), {.blades = 4, .focal = 2.0f, .apertureScale = 0.25f});
  const float k4 = 1.2533141f;
  const Results q = RunStage<8>(S(), Points({{0.875f, 0.875f}, {0.85f, 0.85f}, {0.95f, 0.5f}, {0.05f, 0.5f}}));
  EXPECT_EQ(q.w[0], 0.0f);
  EXPECT_NEAR(q.x[0], R * k4 * 0.75f * 0.70710678f, 1e-5f) << "the point is written outside too";
  EXPECT_NEAR(q.y[0], R * k4 * 0.75f * 0.70710678f, 1e-5f);
  EXPECT_EQ(q.w[1], 1.0f);
  EXPECT_EQ(q.w[2], 1.0f);
  EXPECT_NEAR(q.x[2], R * k4 * 0.9f, 1e-5f);
  EXPECT_EQ(q.w[3], 1.0f);
  EXPECT_NEAR(q.x[3], -R * k4 * 0.9f, 1e-5f);
}

TEST_F(LensStageTest, PolygonPointIsAreaScaleTimesRoundPoint) {
  const StageInput in = Points({{0.6f, 0.55f}, {0.3f, 0.8f}, {0.1f, 0.45f}, {0.52f, 0.2f}});
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f});
  const Results round = RunStage<8>(S(), in);
  const struct {
    int n;
    float k;
  } cases[] = {{6, 1.0996f}, {5, 1.1495f}, {4, 1.2533f}};
  for (auto [n, k] : cases) {
    ConfigureLens(S(), {.blades = n, .focal = 2.0f, .apertureScale = 0.25f});
    const Results poly = RunStage<8>(S(), in);
    for (size_t i = 0; i < in.u.size(); ++i) {
      EXPECT_NEAR(poly.x[i], k * round.x[i], 2e-4f) << n;
      EXPECT_NEAR(poly.y[i], k * round.y[i], 2e-4f) << n;
    }
  }
}

TEST_F(LensStageTest, IncomingWeightsAndTheFlag) {
  const StageInput grid = Grid(32);
  StageInput weighted = grid;
  weighted.incomingWeight = 0.3f;
  // Polygons keep the incoming weight inside and zero it outside.
  for (const LensConfig& c : {LensConfig{.blades = 5}, LensConfig{.blades = 5, .curvature = 0.3f}}) {
    ConfigureLens(S(), c);
    const Results fresh = RunStage<256>(S(), grid);
    const Results kept = RunStage<256>(S(), weighted);
    EXPECT_EQ(kept.flag, 1);
    for (size_t i = 0; i < grid.u.size(); ++i) EXPECT_EQ(kept.w[i], fresh.w[i] * 0.3f);
  }
  // Round kinds leave both the weights and the flag as they are.
  for (const LensConfig& c : {LensConfig{}, LensConfig{.aspect = 0.4f}}) {
    ConfigureLens(S(), c);
    EXPECT_EQ(RunStage<256>(S(), grid).flag, 0);
    const Results kept = RunStage<256>(S(), weighted);
    EXPECT_EQ(kept.flag, 1);
    for (float w : kept.w) EXPECT_EQ(w, 0.3f);
  }
  // An empty batch: the map and polygon kinds still set the flag, the round ones do not.
  FunctionMap map([](float, float) { return 1.0f; });
  const struct {
    LensConfig config;
    uint8_t flag;
  } empties[] = {{{.map = true}, 1}, {{}, 0}, {{.biasExponent = 5.0f}, 0}, {{.blades = 4}, 1},
                 {{.blades = 4, .rotationDeg = 5.0f}, 1}};
  for (const auto& e : empties) {
    ConfigureLens(S(), e.config);
    S().ApertureMap = &map;
    auto block = std::make_unique<CameraSampleBlock<8>>();
    ShadingContext context;
    context.Reset();
    uint8_t flag = 0;
    RunLensStage<8, LensSampleSource::Pattern, LensFocalSource::Fixed>(S(), *block, 0, &flag, context);
    EXPECT_EQ(flag, e.flag) << S().Lens.ApertureKind;
  }
  EXPECT_EQ(map.calls, 0);
}

TEST_F(LensStageTest, ApertureMapWeightsTheSquare) {
  FunctionMap map([](float u, float v) {
    if (u < 0.1f) return -0.5f;
    if (v < 0.1f) return std::numeric_limits<float>::quiet_NaN();
    return u * v;
  });
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f, .map = true});
  S().ApertureMap = &map;
  ASSERT_EQ(S().Lens.ApertureKind, ApertureKind::Map);
  const StageInput in = Points({{0.0f, 0.0f}, {0.8f, 0.5f}, {0.05f, 0.9f}, {0.9f, 0.05f}, {0.99f, 0.3f}});
  const Results r = RunStage<8>(S(), in);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(map.calls, 5);
  EXPECT_FLOAT_EQ(map.lastCoord[0], 0.99f);
  EXPECT_FLOAT_EQ(map.lastCoord[1], 0.3f);
  EXPECT_EQ(map.lastCoord[2], 0.0f);
  EXPECT_EQ(map.lastCoord[3], 0.0f);
  const float R = 0.5f;
  EXPECT_FLOAT_EQ(r.x[0], -R);  // the corner of the square
  EXPECT_FLOAT_EQ(r.y[0], -R);
  EXPECT_FLOAT_EQ(r.x[1], 0.6f * R);
  EXPECT_FLOAT_EQ(r.y[1], 0.0f);
  EXPECT_FLOAT_EQ(r.w[1], 0.4f);
  EXPECT_EQ(r.w[2], 0.0f) << "a negative map value clamps to 0";
  EXPECT_EQ(r.w[3], 0.0f) << "a NaN map value becomes 0";
  EXPECT_FLOAT_EQ(r.w[4], 0.99f * 0.3f);

  // With the flag set the value multiplies: 0.5 x 0.8 = 0.4.
  FunctionMap constant([](float, float) { return 0.8f; });
  S().ApertureMap = &constant;
  StageInput weighted = Points({{0.3f, 0.6f}, {0.7f, 0.2f}});
  weighted.incomingWeight = 0.5f;
  const Results m = RunStage<8>(S(), weighted);
  EXPECT_FLOAT_EQ(m.w[0], 0.4f);
  EXPECT_FLOAT_EQ(m.w[1], 0.4f);
  // And a NaN never leaves the stage even with an incoming weight.
  FunctionMap nan([](float, float) { return std::numeric_limits<float>::quiet_NaN(); });
  S().ApertureMap = &nan;
  for (float w : RunStage<8>(S(), weighted).w) EXPECT_EQ(w, 0.0f);
}

TEST_F(LensStageTest, MapKindWithoutAMapFallsBackToRound) {
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f, .map = true});
  S().ApertureMap = nullptr;
  const StageInput in = Points({{1.0f, 0.5f}, {0.2f, 0.7f}});
  const Results m = RunStage<8>(S(), in);
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f});
  const Results round = RunStage<8>(S(), in);
  EXPECT_EQ(m.flag, 0);
  EXPECT_EQ(m.x, round.x);
  EXPECT_EQ(m.y, round.y);
}

TEST_F(LensStageTest, UnknownKindRunsRound) {
  const StageInput in = Grid(16);
  ConfigureLens(S(), {});
  const Results round = RunStage<256>(S(), in);
  for (int kind : {0, 6, -3}) {
    S().Lens.ApertureKind = static_cast<ApertureKind>(kind);
    const Results r = RunStage<256>(S(), in);
    EXPECT_EQ(r.x, round.x) << kind;
    EXPECT_EQ(r.y, round.y) << kind;
    EXPECT_EQ(r.flag, 0) << kind;
  }
}

// --- Sources of the sample pair and of the radius ---

TEST_F(LensStageTest, GeneratorDrawsTwicePerLaneInRoundsOfFour) {
  ConfigureLens(S(), {.focal = 2.0f, .apertureScale = 0.25f});
  const float R = 0.5f;
  for (int count : {3, 1, 8, 13, 17, 250}) {
    auto block = std::make_unique<CameraSampleBlock<256>>();
    for (int i = 0; i < 256; ++i) {
      block->rngState0[i] = 0x9E3779B97F4A7C15ull * (i + 1);
      block->rngState1[i] = 0xD1B54A32D192ED03ull ^ (static_cast<uint64_t>(i) << 7);
      block->lensX[i] = block->lensY[i] = 0.25f;  // pixel jitter left over
    }
    auto before = std::make_unique<CameraSampleBlock<256>>(*block);
    ShadingContext context;
    context.Reset();
    uint8_t flag = 0;
    RunLensStage<256, LensSampleSource::Generator, LensFocalSource::Fixed>(S(), *block, count, &flag, context);
    const int drawn = (count + 3) & ~3, lastGroupEnd = ((count + 7) / 8) * 8;
    for (int i = 0; i < 256; ++i) {
      uint64_t s0 = before->rngState0[i], s1 = before->rngState1[i];
      if (i < drawn) {
        const float u = DrawLaneUniform(s0, s1), v = DrawLaneUniform(s0, s1);
        const Results expect = RunStage<8>(S(), Points({{u, v}}));
        EXPECT_EQ(block->lensX[i], expect.x[0]) << count << " " << i;
        EXPECT_EQ(block->lensY[i], expect.y[0]) << count << " " << i;
      } else if (i < lastGroupEnd) {
        // Cleared before the kind step: (u, v) = (0, 0).
        EXPECT_NEAR(block->lensX[i], -0.70710678f * R, 1e-6f) << count << " " << i;
        EXPECT_NEAR(block->lensY[i], -0.70710678f * R, 1e-6f) << count << " " << i;
      } else {
        EXPECT_EQ(block->lensX[i], 0.25f);
      }
      EXPECT_EQ(block->rngState0[i], s0) << count << " " << i;
      EXPECT_EQ(block->rngState1[i], s1) << count << " " << i;
    }
  }
}

TEST_F(LensStageTest, PerRayFocalValueSetsTheRadiusInEveryKind) {
  FunctionMap map([](float, float) { return 1.0f; });
  const LensConfig configs[] = {{.map = true}, {}, {.aspect = 0.3f}, {.blades = 6}, {.blades = 6, .curvature = 0.3f}};
  StageInput in = Grid(16);
  for (size_t i = 0; i < in.u.size(); ++i) in.focal.push_back(2.0f);
  StageInput varied = in;
  for (size_t i = 0; i < in.u.size(); ++i) varied.focal[i] = 0.5f + 0.01f * static_cast<float>(i % 97);
  for (const LensConfig& c : configs) {
    ConfigureLens(S(), {c.blades, c.curvature, c.biasExponent, c.aspect, c.rotationDeg, 2.0f, 0.25f, c.map});
    S().ApertureMap = &map;
    const Results fixed = RunStage<256, LensSampleSource::Pattern, LensFocalSource::Fixed>(S(), in);
    const Results perRay = RunStage<256, LensSampleSource::Pattern, LensFocalSource::PerRay>(S(), in);
    EXPECT_EQ(fixed.x, perRay.x);
    EXPECT_EQ(fixed.y, perRay.y);
    EXPECT_EQ(fixed.w, perRay.w);
    const Results scaled = RunStage<256, LensSampleSource::Pattern, LensFocalSource::PerRay>(S(), varied);
    for (size_t i = 0; i < in.u.size(); ++i) {
      const float f = varied.focal[i] / 2.0f;
      EXPECT_NEAR(scaled.x[i], fixed.x[i] * f, 1e-6f) << S().Lens.ApertureKind;
      EXPECT_NEAR(scaled.y[i], fixed.y[i] * f, 1e-6f) << S().Lens.ApertureKind;
    }
  }
}

// An F-number curve of one segment from (0, a) to (1, b), linear in time.
void SetLinearFnumber(CameraSampler& s, float a, float b) {
  for (CurveSegment& seg : s.Lens.FnumberCurve.Segments) MakeCurveSegmentEmpty(seg);
  const CurveSegment record{0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f, a, a + (b - a) / 3.0f, a + 2.0f * (b - a) / 3.0f, b};
  s.Lens.FnumberCurve.Segments[0] = CurveSegmentFromRecordForm(record);
}

TEST_F(LensStageTest, AnimatedFnumberGivesRadiusPerSampleTime) {
  FunctionMap map([](float, float) { return 1.0f; });
  for (const LensConfig& base : {LensConfig{}, LensConfig{.blades = 5}, LensConfig{.map = true}}) {
    LensConfig c = base;
    c.focal = 3.0f;
    c.apertureScale = -1.0f;
    ConfigureLens(S(), c);
    S().ApertureMap = &map;
    ASSERT_EQ(S().Lens.ApertureScaleValid, 0);
    SetLinearFnumber(S(), 2.0f, 4.0f);
    StageInput in;
    for (int i = 0; i < 20; ++i) {
      in.u.push_back(1.0f - 1e-7f), in.v.push_back(0.5f);  // the rim on +x
      in.time.push_back(i / 19.0f);
    }
    const Results r = RunStage<8>(S(), in);
    const float areaScale = base.blades > 1 ? S().Lens.ApertureAreaScale : 1.0f;
    for (int i = 0; i < 20; ++i) {
      const float F = 2.0f + 2.0f * in.time[i];
      EXPECT_NEAR(r.x[i], areaScale * 0.5f * 3.0f / F, 2e-3f) << S().Lens.ApertureKind << " t=" << in.time[i];
    }
  }
  // An F-number that is not positive gives radius 0, never infinity.
  ConfigureLens(S(), {.focal = 3.0f, .apertureScale = -1.0f});
  for (float F : {0.0f, -2.0f}) {
    SetLinearFnumber(S(), F, F);
    StageInput in = Points({{0.9f, 0.3f}, {0.1f, 0.7f}});
    in.time = {0.2f, 0.7f};
    const Results r = RunStage<8>(S(), in);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.x[i], 0.0f);
      EXPECT_EQ(r.y[i], 0.0f);
    }
  }
}

// --- Widths ---

template <LensSampleSource kSource>
void ExpectWidthsAgree(const CameraSampler& s) {
  auto bucket = std::make_unique<CameraSampleBlock<256>>();
  for (int i = 0; i < 256; ++i) {
    bucket->lensU[i] = std::fmod(0.618034f * i + 0.1f, 1.0f);
    bucket->lensV[i] = std::fmod(0.754878f * i + 0.3f, 1.0f);
    bucket->focalValue[i] = 1.0f + 0.001f * i;
    bucket->time[i] = 0.5f;
    bucket->lensWeight[i] = 0.5f + 0.001f * i;
    bucket->rngState0[i] = 0x1234567ull * (i + 3);
    bucket->rngState1[i] = 0xABCDEF12345ull + i;
  }
  ShadingContext context;
  context.Reset();
  auto original = std::make_unique<CameraSampleBlock<256>>(*bucket);
  uint8_t bucketFlag = 1;
  RunLensStage<256, kSource, LensFocalSource::PerRay>(s, *bucket, 256, &bucketFlag, context);
  for (int g = 0; g < 32; ++g) {
    auto pixel = std::make_unique<CameraSampleBlock<8>>();
    for (int j = 0; j < 8; ++j) {
      const int i = g * 8 + j;
      pixel->lensU[j] = original->lensU[i];
      pixel->lensV[j] = original->lensV[i];
      pixel->focalValue[j] = original->focalValue[i];
      pixel->time[j] = original->time[i];
      pixel->lensWeight[j] = original->lensWeight[i];
      pixel->rngState0[j] = original->rngState0[i];
      pixel->rngState1[j] = original->rngState1[i];
    }
    uint8_t flag = 1;
    RunLensStage<8, kSource, LensFocalSource::PerRay>(s, *pixel, 8, &flag, context);
    for (int j = 0; j < 8; ++j) {
      const int i = g * 8 + j;
      ASSERT_EQ(pixel->lensX[j], bucket->lensX[i]) << s.Lens.ApertureKind << " " << i;
      ASSERT_EQ(pixel->lensY[j], bucket->lensY[i]) << s.Lens.ApertureKind << " " << i;
      ASSERT_EQ(pixel->lensWeight[j], bucket->lensWeight[i]) << s.Lens.ApertureKind << " " << i;
      ASSERT_EQ(pixel->rngState0[j], bucket->rngState0[i]);
    }
  }
}

TEST_F(LensStageTest, BucketAndPixelWidthsAgree) {
  FunctionMap map([](float u, float v) { return u + v; });
  const LensConfig configs[] = {{.map = true},
                                {},
                                {.biasExponent = 0.2f, .aspect = 0.3f, .rotationDeg = 20.0f},
                                {.blades = 7},
                                {.blades = 7, .biasExponent = 5.0f, .aspect = -0.4f, .rotationDeg = 33.0f},
                                {.blades = 5, .curvature = 0.6f, .biasExponent = 0.2f},
                                {.blades = 5, .curvature = -0.6f, .biasExponent = 5.0f}};
  for (const LensConfig& c : configs) {
    ConfigureLens(S(), c);
    S().ApertureMap = &map;
    ExpectWidthsAgree<LensSampleSource::Pattern>(S());
    ExpectWidthsAgree<LensSampleSource::Generator>(S());
  }
}

TEST_F(LensStageTest, CountBeyondTheBlockIsClamped) {
  ConfigureLens(S(), {.blades = 6});
  auto block = std::make_unique<CameraSampleBlock<8>>();
  for (int i = 0; i < 8; ++i) {
    block->lensU[i] = 0.1f * i, block->lensV[i] = 0.05f * i;
    block->stereoShiftX[i] = 42.0f;
  }
  ShadingContext context;
  context.Reset();
  uint8_t flag = 0;
  RunLensStage<8, LensSampleSource::Generator, LensFocalSource::Fixed>(S(), *block, 40, &flag, context);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block->stereoShiftX[i], 42.0f);
  EXPECT_EQ(flag, 1);
}

}  // namespace
