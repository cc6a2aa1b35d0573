// Finishing stages against published operator formulas evaluated in double.
#include "VemoTracer/film/FinishingStages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VemoTracer/film/CubeLUT.h"
#include "VemoTracer/film/FilmicCurve.h"
#include "platform/Files.h"
#include "shared/records/RenderSettings.h"

namespace {

struct FinishTest : ::testing::Test {
  void SetUp() override {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    cam.ImageWidth = cam.ImageHeight = 32;
    Build();
  }
  void TearDown() override { FreePostProcessResources(b); }
  void Build() { BuildPostProcessBlock(b, s, cam); }
  // One pixel through the given finishing type.
  std::vector<float> Run(std::vector<float> p, int type = 2) {
    FinishPixels(b, p.data(), 1, 0, 0, FinishRowPlace{}, type);
    return p;
  }
  ToneSettings s;
  PostProcessBlock b;
  PostProcessCamera cam;
};

double Clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

const float kColours[][3] = {{0.18f, 0.18f, 0.18f}, {0.9f, 0.4f, 0.05f}, {0.02f, 0.5f, 0.3f},
                             {3.0f, 1.0f, 0.2f},    {0.6f, 0.6f, 2.5f},  {0.001f, 0.0f, 0.002f}};

TEST_F(FinishTest, IdentitySettingsPassMidGreyUnchanged) {
  for (int type = 0; type < 4; ++type) {
    std::vector<float> p = Run({0.18f, 0.18f, 0.18f, 1.0f}, type);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], 0.18f) << type;
    EXPECT_EQ(p[3], 1.0f);
  }
}

TEST_F(FinishTest, TypeOutsideTheTableCopiesThrough) {
  s.OperatorType = ToneOperatorType::ACES;
  Build();
  for (int type : {8, 100, -1, -2147483647 - 1}) {
    std::vector<float> p = Run({5.0f, -1.0f, 0.3f, 2.0f}, type);
    EXPECT_EQ(p, (std::vector<float>{5.0f, -1.0f, 0.3f, 2.0f})) << type;
  }
}

TEST_F(FinishTest, ReinhardMatchesTheExtendedFormula) {
  s.OperatorType = ToneOperatorType::REINHARD;
  for (float factor : {1.5f, 4.0f, 0.0f}) {
    s.ReinhardFactor = factor;
    Build();
    const double k = factor != 0.0f ? 1.0 / (double(factor) * factor) : 0.0;
    for (const auto& c : kColours) {
      const double y = 0.212671 * c[0] + 0.71516 * c[1] + 0.072169 * c[2];
      const double scale = y * (1.0 + k * y) / (1.0 + y) / y;
      std::vector<float> p = Run({c[0], c[1], c[2], 1.0f});
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], Clamp01(c[i] * scale), 2e-6) << factor << " " << c[0];
      EXPECT_NEAR(p[3], Clamp01(scale), 2e-6);
    }
    EXPECT_EQ(Run({0, 0, 0, 1}), (std::vector<float>{0, 0, 0, 0})) << "black stays black";
  }
  // Factor 0 is the plain curve: luminance 1 maps to 1/2.
  s.ReinhardFactor = 0.0f;
  Build();
  EXPECT_NEAR(Run({1, 1, 1, 0})[0], 0.5f, 1e-5f);
}

TEST_F(FinishTest, AcesMatchesTheFittedRrtOdt) {
  s.OperatorType = ToneOperatorType::ACES;
  Build();
  const double in[3][3] = {{0.59719, 0.35458, 0.04823}, {0.07600, 0.90834, 0.01566}, {0.02840, 0.13383, 0.83777}};
  const double out[3][3] = {
      {1.60475, -0.53108, -0.07367}, {-0.10208, 1.10813, -0.00605}, {-0.00327, -0.07276, 1.07602}};
  for (const auto& c : kColours) {
    double v[3], f[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = in[i][0] * c[0] + in[i][1] * c[1] + in[i][2] * c[2];
      f[i] = (v[i] * (v[i] + 0.0245786) - 0.000090537) / (v[i] * (0.983729 * v[i] + 0.4329510) + 0.238081);
    }
    std::vector<float> p = Run({c[0], c[1], c[2], 1.0f});
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(p[i], Clamp01(out[i][0] * f[0] + out[i][1] * f[1] + out[i][2] * f[2]), 2e-6) << c[0];
    EXPECT_EQ(p[3], 0.0f);
  }
}

// HSV saturation in double (the published hexcone model).
void SaturateRef(const float* in, double sat, double* out) {
  double r = Clamp01(in[0]), g = Clamp01(in[1]), bl = Clamp01(in[2]);
  const double v = std::max({r, g, bl}), d = v - std::min({r, g, bl});
  if (v == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  double h = d == 0 ? 0 : v == r ? (g - bl) / d : v == g ? (bl - r) / d + 2 : (r - g) / d + 4;
  h = h / 6 - std::floor(h / 6);
  const double sv = Clamp01(d / v * sat);
  // Back through the standard chroma form.
  const double cc = v * sv, x = cc * (1 - std::fabs(std::fmod(h * 6, 2) - 1)), m = v - cc;
  const int sec = static_cast<int>(h * 6) % 6;
  const double rgb[6][3] = {{cc, x, 0}, {x, cc, 0}, {0, cc, x}, {0, x, cc}, {x, 0, cc}, {cc, 0, x}};
  for (int i = 0; i < 3; ++i) out[i] = Clamp01(rgb[sec][i] + m);
}

TEST_F(FinishTest, SaturationAndGammaMatchTheirFormulas) {
  s.ApplySaturation = 1;
  const float colours[][3] = {{0.9f, 0.4f, 0.05f}, {0.02f, 0.5f, 0.3f}, {0.3f, 0.2f, 0.7f}, {0.5f, 0.5f, 0.5f},
                              {0.8f, 0.1f, 0.6f},  {1.5f, 0.2f, -0.1f}};
  for (float sat : {0.0f, 0.5f, 1.7f, 0.9999999f}) {
    s.Saturation = sat;
    Build();
    for (const auto& c : colours) {
      double ref[3];
      SaturateRef(c, sat, ref);
      std::vector<float> p = Run({c[0], c[1], c[2], 1.0f});
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], ref[i], 2e-6) << sat << " " << c[0];
      EXPECT_EQ(p[3], 0.0f);
    }
  }
  s.Saturation = 1.0f;  // exactly 1: the step does not run (no clamp either)
  Build();
  EXPECT_EQ(Run({1.5f, 0.2f, -0.1f, 1.0f}), (std::vector<float>{1.5f, 0.2f, -0.1f, 1.0f}));

  s.ApplySaturation = 0;
  s.ApplyGamma = 1;
  s.Gamma = 1.0f / 2.2f;
  Build();
  std::vector<float> p = Run({0.18f, 0.5f, -0.2f, 0.7f});
  EXPECT_NEAR(p[0], std::pow(0.18, 1 / 2.2), 1e-6);
  EXPECT_NEAR(p[1], std::pow(0.5, 1 / 2.2), 1e-6);
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_EQ(p[3], 0.7f);
  // The vector ln and exp hold single precision over a wide range.
  for (float g : {2.4f, 0.25f, -1.0f}) {
    s.Gamma = g;
    Build();
    for (float x = 1e-6f; x < 1e6f; x *= 3.7f) {
      const double ref = std::pow(double(x), double(g));
      EXPECT_NEAR(Run({x, x, x, 1})[0] / ref, 1.0, 4e-6) << x << " ^ " << g;
    }
  }
}

TEST_F(FinishTest, DisabledOperatorClampsAndEditorDoesNot) {
  s.OperatorType = ToneOperatorType::DISABLED;
  Build();
  EXPECT_EQ(Run({2.0f, -1.0f, 0.5f, 3.0f}), (std::vector<float>{1.0f, 0.0f, 0.5f, 1.0f}));
  s.OperatorType = 9;  // unknown: no operator, clamped like DISABLED
  Build();
  EXPECT_EQ(Run({2.0f, -1.0f, 0.5f, 3.0f}), (std::vector<float>{1.0f, 0.0f, 0.5f, 1.0f}));
  s.OperatorType = ToneOperatorType::EDITOR;
  Build();
  EXPECT_EQ(Run({2.0f, -1.0f, 0.5f, 3.0f}), (std::vector<float>{2.0f, -1.0f, 0.5f, 3.0f}));
}

TEST_F(FinishTest, FilmicMapsTheWhitePointToOneAndRises) {
  s.OperatorType = ToneOperatorType::FILMIC;
  s.Filmic_toeStrength = 0.5f, s.Filmic_toeLength = 0.5f, s.Filmic_shoulderStrength = 2.0f;
  s.Filmic_shoulderLength = 0.5f, s.Filmic_shoulderAngle = 0.0f, s.Filmic_gamma = 1.0f;
  Build();
  const float w = b.FilmicCurve[0][0];
  ASSERT_GT(w, 1.5f);
  EXPECT_NEAR(Run({w, w, w, 0})[0], 1.0f, 1e-4f);
  FilmicCurve ref;
  BuildFilmicCurve(ref, MakeFilmicCurveParams(0.5f, 0.5f, 2.0f, 0.5f, 0.0f, 1.0f));
  float prev = -1.0f;
  for (float x = 0.0f; x < w; x += w / 200) {
    const float y = Run({x, x, x, 0})[0];
    EXPECT_GE(y, prev - 1e-6f) << x;
    prev = y;
    const float u = x * ref.invW;
    const int seg = u < ref.x0 ? 0 : u >= ref.x1 ? 2 : 1;
    EXPECT_NEAR(y, std::clamp(ref.segments[seg].Eval(u), 0.0f, 1.0f), 3e-6f) << x;
  }
}

TEST_F(FinishTest, VignetteDarkensTowardsTheCorners) {
  s.ApplyVignette = 1;
  s.Vignette = 0.5f;
  Build();
  FinishRowPlace place{64, 64, 0, 0, 1.5707964f / std::sqrt(2.0f * 32 * 32)};
  std::vector<float> row(4 * 64, 1.0f);
  FinishPixels(b, row.data(), 64, 32, 0, place, 2);
  EXPECT_EQ(row[4 * 32], 1.0f);
  std::vector<float> corner(4, 1.0f);
  FinishPixels(b, corner.data(), 1, 0, 0, place, 2);
  EXPECT_NEAR(corner[0], 0.5f, 1e-5f);
  for (int x = 1; x <= 32; ++x) EXPECT_GE(row[4 * x], row[4 * (x - 1)]) << x;  // brighter towards the centre
}

TEST_F(FinishTest, CurvesCoverBelowGapAndBeyond) {
  s.ApplyCurvesRGB = 1;
  auto line = [](float x0, float y0, float x1, float y1) {
    return CurveSegment{x0, x0 + (x1 - x0) / 3, x0 + 2 * (x1 - x0) / 3, x1,
                        y0, y0 + (y1 - y0) / 3, y0 + 2 * (y1 - y0) / 3, y1};
  };
  for (ToneCurve* c : {&s.CurveSplineR, &s.CurveSplineG, &s.CurveSplineB}) {
    c->Segments[0] = CurveSegment{0, 0, 1, 1, 0, 0, 1, 1};
    c->Segments[1] = CurveSegment{1, 1, 0, 0, 0, 0, 0, 0};  // ends the curve
  }
  s.CurveSplineR.Segments[0] = line(0.2f, 0.1f, 0.4f, 0.5f);
  s.CurveSplineR.Segments[1] = line(0.6f, 0.6f, 0.8f, 0.9f);
  s.CurveSplineR.Segments[2] = CurveSegment{1, 1, 0, 0, 0, 0, 0, 0};
  Build();
  ASSERT_EQ(b.CurveMask, 1);
  const struct {
    float in, out, tol;
  } cases[] = {{0.1f, 0.1f, 0}, {0.5f, 0.0f, 0}, {0.95f, 0.9f, 0}, {0.3f, 0.3f, 4e-3f}, {0.7f, 0.75f, 4e-3f}};  // seven halvings of a 0.2 wide segment
  for (const auto& c : cases) {
    std::vector<float> p = Run({c.in, 0.25f, 0.75f, 1.0f}, 1);
    EXPECT_NEAR(p[0], c.out, c.tol) << c.in;
    EXPECT_EQ(p[1], 0.25f);
  }
}

struct LutFileTest : FinishTest {
  void TearDown() override {
    FinishTest::TearDown();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  void Load(const std::string& text) {
    std::string templ = platform::TempFolder() + "vemo-finish-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
    const std::string path = dir + "/t.cube";
    std::ofstream(path, std::ios::binary) << text;
    for (size_t i = 0; i <= path.size(); ++i) s.LUTPath[i] = static_cast<char16_t>(path[i]);
    s.ApplyLUT = 1;
    Build();
    ASSERT_TRUE(lut.LoadFromPath(path.c_str()));
  }
  std::string dir;
  CubeLUT lut;
};

TEST_F(LutFileTest, ThreeDimensionalStageAgreesWithCubeLutApply) {
  std::string text = "LUT_3D_SIZE 7\nDOMAIN_MIN -0.5 0 0\nDOMAIN_MAX 1.5 2 1\n";
  char buf[96];
  for (int i = 0; i < 343; ++i) {
    const int r = i % 7, g = (i / 7) % 7, bl = i / 49;
    std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", std::sin(r + 2.0 * g) * 0.5 + 0.5, 0.1 * bl * g,
                  std::cos(r * bl + 0.3) * 0.4 + 0.5);
    text += buf;
  }
  Load(text);
  ASSERT_EQ(b.LutKind, 3);
  unsigned seed = 7;
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) / 4294967296.0f; };
  for (int n = 0; n < 500; ++n) {
    const float in[4] = {-0.49f + 1.98f * rnd(), 0.01f + 1.98f * rnd(), 0.005f + 0.99f * rnd(), 1.0f};
    float ref[4];
    lut.Apply(ref, in);
    std::vector<float> p = Run({in[0], in[1], in[2], in[3]}, 1);
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], ref[c], 2e-5f) << n;
  }
  // Beyond the top reads the last point; below the bottom the first.
  float e[4];
  std::vector<float> hi = Run({9, 9, 9, 1}, 1), lo = Run({-9, -9, -9, 1}, 1);
  lut.GetEntry(e, 6, 6, 6);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(hi[c], e[c]);
  lut.GetEntry(e, 0, 0, 0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(lo[c], e[c]);
}

TEST_F(LutFileTest, OneDimensionalTableMapsEveryChannelThroughRed) {
  Load("LUT_1D_SIZE 3\n0 5 5\n0.25 5 5\n1 5 5\n");
  ASSERT_EQ(b.LutKind, 1);
  std::vector<float> p = Run({0.25f, 0.75f, 2.0f, 1.0f}, 1);
  EXPECT_NEAR(p[0], 0.125f, 1e-6f);
  EXPECT_NEAR(p[1], 0.625f, 1e-6f);
  EXPECT_EQ(p[2], 1.0f);
  EXPECT_EQ(p[3], 0.0f);
}

TEST(ToneMapColorTest, NegativeLanesCountAsZero) {
  PostProcessBlock b{};
  b.OperatorType = ToneOperatorType::REINHARD;
  b.ReinhardWhiteInv2 = 0.0f;
  const float in[4] = {-1.0f, -2.0f, -3.0f, 7.0f};
  float out[4];
  ToneMapColor(b, in, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  const float grey[4] = {1.0f, 1.0f, 1.0f, 9.0f};
  ToneMapColor(b, grey, out);
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_EQ(out[3], 0.0f);
}

}  // namespace
