// Post-process set-up: the block that the finishing stages and image passes read.
#include "VemoTracer/film/PostProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "VemoTracer/film/CubeLUT.h"
#include "platform/Files.h"
#include "shared/records/RenderSettings.h"

namespace {

struct PostProcessTest : ::testing::Test {
  void SetUp() override {
    std::memset(static_cast<void*>(&settings), 0, sizeof settings);
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    for (ToneCurve* c : {&settings.CurveSplineR, &settings.CurveSplineG, &settings.CurveSplineB})
      c->Segments[0] = CurveSegment{0, 0, 1, 1, 0, 0, 1, 1};
    camera.ImageWidth = 64;
    camera.ImageHeight = 48;
  }
  void TearDown() override {
    FreePostProcessResources(block);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  void Build() { BuildPostProcessBlock(block, settings, camera); }
  void SetLutPath(const std::string& content, const char* name) {
    if (dir.empty()) {
      std::string templ = platform::TempFolder() + "vemo-post-test-XXXXXX";
      ASSERT_NE(mkdtemp(templ.data()), nullptr);
      dir = templ;
    }
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    for (size_t i = 0; i <= path.size(); ++i) settings.LUTPath[i] = static_cast<char16_t>(path.c_str()[i]);
    settings.ApplyLUT = 1;
  }

  ToneSettings settings;
  PostProcessBlock block;
  PostProcessCamera camera;
  std::string dir;
};

TEST_F(PostProcessTest, EverythingOffSetsOnlyTheCameraColour) {
  Build();
  EXPECT_EQ(block.HasColorStage + block.HasEffectKernels + block.HasSharpenKernel + block.HasToneStage +
                block.HasCurveStage,
            0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(block.ColorGain[c], 1.0f);
    EXPECT_EQ(block.WhiteBalance[c], 1.0f);
  }
  EXPECT_EQ(block.PrimaryGain, 1.0f);
  EXPECT_EQ(block.CausticGain, 1.0f);
  EXPECT_EQ(block.HighlightCompress, 0.0f);
  EXPECT_EQ(block.LutTable, nullptr);

  camera.WhiteBalanceRGB[0] = 0.5f;
  Build();
  EXPECT_EQ(block.HasColorStage, 1);
  EXPECT_EQ(block.ColorGain[0], 0.5f);
}

TEST_F(PostProcessTest, WhiteBalanceStartsAt500Kelvin) {
  settings.ApplyWhiteBalanceByKelvin = 1;
  settings.WhiteBalanceByKelvin = 499.9f;
  Build();
  EXPECT_EQ(block.HasColorStage, 0);
  for (float w : block.WhiteBalance) EXPECT_EQ(w, 1.0f);
  settings.WhiteBalanceByKelvin = 500.0f;
  Build();
  EXPECT_EQ(block.HasColorStage, 1);
  EXPECT_NEAR(block.WhiteBalance[0] + block.WhiteBalance[1] + block.WhiteBalance[2], 3.0f, 1e-4f);
  EXPECT_GT(block.WhiteBalance[0], block.WhiteBalance[2]);  // warm light
  EXPECT_EQ(block.WhiteBalance[3], 0.0f);
}

TEST_F(PostProcessTest, ExposureDoublesPerStop) {
  settings.ApplyExposure = 1;
  const struct {
    float stops;
    double factor;
  } cases[] = {{1, 2}, {2, 4}, {-1, 0.5}, {3.5, std::exp2(3.5)}, {200, std::exp2(127.5)}, {-200, std::exp2(-127.5)}};
  for (const auto& c : cases) {
    settings.ExposureValue = c.stops;
    Build();
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(block.ColorGain[k] / c.factor, 1.0, 1e-6) << c.stops;
    EXPECT_EQ(block.HasColorStage, 1);
  }
}

TEST_F(PostProcessTest, GreenMagentaTintScalesGreenAndStaysFiniteAtTheEnds) {
  settings.ApplyGreenMagentaTint = 1;
  const struct {
    float tint, green;
  } cases[] = {{0.5f, 2.0f}, {-0.5f, 0.5f}, {1.0f, 1.0f / (1.0f - kMaxGreenMagentaTint)},
               {-1.0f, 1.0f - kMaxGreenMagentaTint}, {3.0f, 1.0f / (1.0f - kMaxGreenMagentaTint)}};
  for (const auto& c : cases) {
    settings.GreenMagentaTint = c.tint;
    Build();
    EXPECT_TRUE(std::isfinite(block.ColorGain[1])) << c.tint;
    EXPECT_NEAR(block.ColorGain[1], c.green, 1e-4f * c.green) << c.tint;
    EXPECT_EQ(block.ColorGain[0], 1.0f);
    EXPECT_EQ(block.HasColorStage, 1);
  }
}

TEST_F(PostProcessTest, ToneOperatorFlagsAndReinhardFactor) {
  const struct {
    int op;
    float factor;
    float k;
    int tone;
  } cases[] = {{ToneOperatorType::EDITOR, 2, 0, 0},  {ToneOperatorType::REINHARD, 2, 0.25f, 1},
               {ToneOperatorType::REINHARD, 0, 0, 1}, {ToneOperatorType::REINHARD, -0.5f, 4, 1},
               {ToneOperatorType::ACES, 2, 0, 1},    {ToneOperatorType::DISABLED, 2, 0, 1}};
  for (const auto& c : cases) {
    settings.OperatorType = c.op;
    settings.ReinhardFactor = c.factor;
    Build();
    EXPECT_EQ(block.ReinhardWhiteInv2, c.k) << c.op << " " << c.factor;
    EXPECT_EQ(block.HasToneStage, c.tone) << c.op;
  }
}

TEST_F(PostProcessTest, ContrastKeepsThePivot) {
  settings.ApplyContrast = 1;
  settings.ContrastPivot = 0.3f;
  for (float c : {0.5f, -1.0f, 2.0f}) {
    settings.Contrast = c;
    Build();
    EXPECT_FLOAT_EQ(block.ContrastScale, c >= 0 ? 1 + c : 1 / (1 - c));
    EXPECT_NEAR(block.ContrastScale * 0.3f + block.ContrastOffset, 0.3f, 1e-6f);
    EXPECT_EQ(block.HasToneStage, 1);
  }
}

TEST_F(PostProcessTest, GlowAndGlareKernelsStayFiniteAtFullChromaticSpread) {
  settings.ApplyGlow = 1;
  settings.GlowSize = 0.2f;
  settings.ApplyGlare = 1;
  settings.GlareSize = 0.2f;
  settings.GlareNrays = 4;
  settings.GlareBlur = 0.1f;
  for (float spread : {2.0f, -2.0f, 0.0f, 5.0f}) {
    settings.GlowChromatic = settings.GlareChromatic = spread;
    Build();
    EXPECT_EQ(block.HasEffectKernels, 1);
    for (const PixelSplatList* k : {&block.GlowKernel, &block.GlareKernel}) {
      ASSERT_GT(k->count, 0) << spread;
      double sum[3] = {};
      for (int i = 0; i < k->count; ++i) {
        sum[0] += k->taps[i].weightR, sum[1] += k->taps[i].weightG, sum[2] += k->taps[i].weightB;
        ASSERT_TRUE(std::isfinite(k->taps[i].weightR) && std::isfinite(k->taps[i].weightB)) << spread;
      }
      for (double s : sum) EXPECT_NEAR(s, 1.0, 1e-3) << spread;
    }
  }
  settings.GlareNrays = 0;
  settings.ApplyGlow = 0;
  Build();
  EXPECT_EQ(block.GlareSize, 0.0f);
  EXPECT_EQ(block.GlareKernel.count, 0);
  EXPECT_EQ(block.HasEffectKernels, 0);
}

TEST_F(PostProcessTest, CurvesAreReorderedAndIdentityCurvesIgnored) {
  settings.ApplyCurvesRGB = 1;
  Build();
  EXPECT_EQ(block.CurveMask, 0);
  EXPECT_EQ(block.HasCurveStage, 0);
  settings.CurveSplineG.Segments[0] = CurveSegment{0, 0.2f, 0.7f, 1, 0.1f, 0.3f, 0.8f, 0.9f};
  Build();
  EXPECT_EQ(block.CurveMask, 2);
  EXPECT_EQ(block.HasCurveStage, 1);
  const float expect[8] = {0, 0.1f, 0.7f, 0.8f, 0.2f, 0.3f, 1, 0.9f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block.CurveG[0][i], expect[i]) << i;
}

TEST_F(PostProcessTest, CubeTableLaidOutOnThePowerOfTwoLattice) {
  std::string text = "LUT_3D_SIZE 5\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n";
  char buf[96];
  for (int b = 0; b < 5; ++b)
    for (int g = 0; g < 5; ++g)
      for (int r = 0; r < 5; ++r) {
        std::snprintf(buf, sizeof buf, "%d %d %d\n", r, 10 + g, 20 + b);
        text += buf;
      }
  SetLutPath(text, "a.cube");
  Build();
  ASSERT_NE(block.LutTable, nullptr);
  EXPECT_EQ(block.LutKind, 3);
  EXPECT_EQ(block.LutIndexBits, 3);
  EXPECT_EQ(block.LutMaxIndex[0], 4.0f);
  EXPECT_EQ(block.LutScale[1], 2.0f);
  EXPECT_EQ(block.HasCurveStage, 1);
  CubeLUT lut;
  ASSERT_TRUE(lut.LoadFromWidePath(settings.LUTPath));
  for (int r = 0; r < 5; ++r)
    for (int g = 0; g < 5; ++g)
      for (int b = 0; b < 5; ++b) {
        float e[4];
        lut.GetEntry(e, r, g, b);
        const float* t = block.LutTable + 4 * ((b << 6) | ((g & ~1) << 3) | (r << 1) | (g & 1));
        for (int c = 0; c < 3; ++c) ASSERT_EQ(t[c], e[c]) << r << g << b;
        ASSERT_EQ(t[3], 0.0f);
      }

  std::string one = "LUT_1D_SIZE 1024\n";
  for (int i = 0; i < 1024; ++i) one += std::to_string(i) + " 0 0\n";
  SetLutPath(one, "b.cube");
  Build();
  EXPECT_EQ(block.LutKind, 1);
  EXPECT_EQ(block.LutIndexBits, 10);
  EXPECT_EQ(block.LutTable[1023], 1023.0f);

  SetLutPath("LUT_3D_SIZE x\n", "bad.cube");
  Build();
  EXPECT_EQ(block.LutIndexBits, 0);
  EXPECT_EQ(block.LutTable, nullptr);
  EXPECT_EQ(block.HasCurveStage, 0);
}

TEST_F(PostProcessTest, UnterminatedLutPathIsNotOverrun) {
  for (char16_t& c : settings.LUTPath) c = u'a';
  for (char16_t& c : settings.ReservedTonePath) c = u'b';
  settings.ApplyLUT = 1;
  Build();
  EXPECT_EQ(block.LutIndexBits, 0);
  EXPECT_EQ(block.LutTable, nullptr);
}

}  // namespace
