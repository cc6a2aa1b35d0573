#include "VemoTracer/film/PostEffects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/PostProcess.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

// A picture of the film's size in the job's layout (rows `stride` pixels
// apart), a transposed scratch and a naive double-precision reference.
class PostEffectsTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;
  int32_t W = 0, H = 0, stride = 0, padded = 0;
  std::vector<float> source, image, scratch, blurred;

  void SetUp() override {
    // Odd sizes so that the padding and the tap tails are exercised.
    gSettings.ImageSizeX = 37;
    gSettings.ImageSizeY = 21;
    cam = camtest::MakeSampler(*record);
    W = cam->RenderWidth;
    H = cam->RenderHeight;
    ASSERT_GT(W, 8);
    ASSERT_GT(H, 8);
    stride = (W + 7) & ~7;
    padded = (H + 7) & ~7;
    const size_t pixels = std::max<size_t>(size_t(stride) * H, size_t(W) * padded);
    source.assign(4 * pixels, 0.0f);
    scratch.assign(4 * pixels, -99.0f);
    blurred.assign(4 * pixels, -99.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.5f, 3.0f);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c) At(source, x, y)[c] = u(rng);
    // A few very bright pixels, one on the border.
    for (auto [x, y] : {std::pair{0, 0}, {W / 2, H / 2}, {W - 1, 3}}) At(source, x, y)[1] = 40.0f;
    image = source;
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    const float glowWidths[4] = {0.45f, 0.3f, 0.6f, 1.0f};
    ASSERT_TRUE(b.GlowKernel.BuildRow(13.0f, glowWidths));
    b.GlowKernel.Finish();
    const float glareWidths[4] = {0.5f, 0.4f, 0.6f, 1.0f};
    ASSERT_TRUE(b.GlareKernel.BuildStreaks(14.0f, glareWidths, 5.0f, 0.3f, 6));
    b.GlareKernel.Finish();
    ASSERT_GT(b.GlareKernel.count, 64);  // more than one group of taps
    const float sharpenWidths[4] = {0.3f, 0.3f, 0.3f, 0.3f};
    ASSERT_TRUE(b.SharpenKernel.BuildRow(6.0f, sharpenWidths));
    b.SharpenKernel.Finish();
    ASSERT_NE(b.GlowKernel.rowTable, nullptr);
    ASSERT_NE(b.SharpenKernel.rowTable, nullptr);
    b.GlowScale = 0.7f;
    b.GlowThreshold = 1.1f;
    b.GlareScale = 1.3f;
    b.GlareThreshold = 2.0f;
    b.SharpenAmount = 0.6f;
    b.SharpenThreshold = 0.05f;
  }

  float* At(std::vector<float>& p, int32_t x, int32_t y) { return p.data() + 4 * (size_t(y) * stride + x); }
  float* Scratch(int32_t x, int32_t y) { return scratch.data() + 4 * (size_t(x) * padded + y); }

  static void ExpectNear(double ref, float got, const char* what, int x, int y, int c) {
    EXPECT_NEAR(got, ref, 2e-5 * (1.0 + std::fabs(ref))) << what << " at (" << x << ", " << y << ") lane " << c;
  }

  // One-row kernel sum at (x, y) of a picture read through `at`, in double;
  // the fourth weight is 1 as in the row table.
  template <class At>
  static void RowSum(const PixelSplatList& k, int32_t x, int32_t length, At at, double t, double* out) {
    for (int c = 0; c < 4; ++c) out[c] = 0.0;
    for (int32_t e = 0; e < k.count; ++e) {
      const SplatTap& tap = k.taps[e];
      const int32_t sx = x + tap.dx;
      if (sx < 0 || sx >= length) continue;
      const double w[4] = {tap.weightR, tap.weightG, tap.weightB, 1.0};
      const float* s = at(sx);
      for (int c = 0; c < 4; ++c) out[c] += w[c] * std::max(0.0, double(s[c]) - t);
    }
  }
};

TEST_F(PostEffectsTest, GlowPassesMatchTheSeparableReference) {
  const PostProcessBlock& b = cam->GetFilm().ColorBlock;
  for (int32_t y = 0; y < H; ++y) GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), y, stride, padded);
  // The row pass writes the transposed scratch: element (x, y) at x * padded + y.
  std::vector<double> rows(size_t(W) * H * 4);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      double s[4];
      RowSum(b.GlowKernel, x, W, [&](int32_t sx) { return At(source, sx, y); }, b.GlowThreshold, s);
      for (int c = 0; c < 4; ++c) {
        rows[(size_t(y) * W + x) * 4 + c] = s[c] * b.GlowScale;
        ExpectNear(s[c] * b.GlowScale, Scratch(x, y)[c], "glow row", x, y, c);
      }
    }
  }
  for (int32_t x = 0; x < W; ++x) GlowColumnPass(cam->GetFilm(), image.data(), scratch.data(), x, stride, padded, 0);
  for (int32_t x = 0; x < W; ++x) {
    for (int32_t y = 0; y < H; ++y) {
      double s[4] = {0, 0, 0, 0};
      for (int32_t e = 0; e < b.GlowKernel.count; ++e) {
        const SplatTap& tap = b.GlowKernel.taps[e];
        const int32_t sy = y + tap.dx;  // the same one-row kernel, down the column
        if (sy < 0 || sy >= H) continue;
        const double w[4] = {tap.weightR, tap.weightG, tap.weightB, 1.0};
        for (int c = 0; c < 4; ++c) s[c] += w[c] * rows[(size_t(sy) * W + x) * 4 + c];
      }
      for (int c = 0; c < 4; ++c) ExpectNear(At(source, x, y)[c] + s[c], At(image, x, y)[c], "glow", x, y, c);
    }
  }
}

TEST_F(PostEffectsTest, BelowThresholdGivesNoGlowOrGlare) {
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  b.GlowThreshold = 1e6f;
  b.GlareThreshold = 1e6f;
  for (int32_t y = 0; y < H; ++y) GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), y, stride, padded);
  for (int32_t x = 0; x < W; ++x) GlowColumnPass(cam->GetFilm(), image.data(), scratch.data(), x, stride, padded, 0);
  for (int32_t y = 0; y < H; ++y) GlareRowPass(cam->GetFilm(), At(image, 0, y), source.data(), y, stride, 0);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(At(image, x, y)[c], At(source, x, y)[c]);
}

TEST_F(PostEffectsTest, GlareMatchesTheDirectReference) {
  const PostProcessBlock& b = cam->GetFilm().ColorBlock;
  for (int32_t y = 0; y < H; ++y) GlareRowPass(cam->GetFilm(), At(image, 0, y), source.data(), y, stride, 0);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      double s[4] = {0, 0, 0, 0};
      for (int32_t e = 0; e < b.GlareKernel.count; ++e) {
        const SplatTap& tap = b.GlareKernel.taps[e];
        const int32_t sx = x + tap.dx, sy = y + tap.dy;
        if (sx < 0 || sx >= W || sy < 0 || sy >= H) continue;  // dropped, not renormalised
        const double w[4] = {tap.weightR, tap.weightG, tap.weightB, 0.0};
        for (int c = 0; c < 4; ++c) s[c] += w[c] * std::max(0.0, double(At(source, sx, sy)[c]) - b.GlareThreshold);
      }
      for (int c = 0; c < 4; ++c)
        ExpectNear(At(source, x, y)[c] + b.GlareScale * s[c], At(image, x, y)[c], "glare", x, y, c);
    }
  }
}

TEST_F(PostEffectsTest, SharpenPassesMatchTheUnsharpMaskReference) {
  const PostProcessBlock& b = cam->GetFilm().ColorBlock;
  // Type 0 sharpens with k = amount + 1, type 1 with k = amount.
  for (int32_t type : {0, 1}) {
    SCOPED_TRACE(type);
    image = source;
    for (int32_t y = 0; y < H; ++y) SharpenRowPass(cam->GetFilm(), scratch.data(), image.data(), y, stride, padded);
    for (int32_t x = 0; x < W; ++x)
      SharpenColumnPass(cam->GetFilm(), blurred.data(), scratch.data(), x, stride, padded);
    std::vector<double> rows(size_t(W) * H * 4), blur(size_t(W) * H * 4);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        double s[4];
        RowSum(b.SharpenKernel, x, W, [&](int32_t sx) { return At(source, sx, y); }, 0.0, s);  // negatives as 0
        for (int c = 0; c < 4; ++c) rows[(size_t(y) * W + x) * 4 + c] = s[c];
      }
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        double s[4] = {0, 0, 0, 0};
        for (int32_t e = 0; e < b.SharpenKernel.count; ++e) {
          const SplatTap& tap = b.SharpenKernel.taps[e];
          const int32_t sy = y + tap.dx;
          if (sy < 0 || sy >= H) continue;
          const double w[4] = {tap.weightR, tap.weightG, tap.weightB, 1.0};
          for (int c = 0; c < 4; ++c) s[c] += w[c] * rows[(size_t(sy) * W + x) * 4 + c];
        }
        for (int c = 0; c < 4; ++c) {
          blur[(size_t(y) * W + x) * 4 + c] = s[c];
          ExpectNear(s[c], At(blurred, x, y)[c], "blur", x, y, c);
        }
      }
    for (int32_t y = 0; y < H; ++y) SharpenCombineRow(cam->GetFilm(), At(image, 0, y), At(blurred, 0, y), type);
    const double k = type == 1 ? b.SharpenAmount : b.SharpenAmount + 1.0;
    int sharpened = 0;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const float* i = At(source, x, y);
        // The threshold test is made on the float difference, as the pass does.
        const float* bl = At(blurred, x, y);
        const double lum = 0.212671 * std::fabs(double(i[0] - bl[0])) + 0.71516 * std::fabs(double(i[1] - bl[1])) +
                           0.072169 * std::fabs(double(i[2] - bl[2]));
        const bool on = lum >= b.SharpenThreshold;
        sharpened += on;
        for (int c = 0; c < 4; ++c) {
          const double d = i[c] - blur[(size_t(y) * W + x) * 4 + c];
          const double r = std::clamp(on ? i[c] + k * d : double(i[c]), 0.0, 1.0);
          ExpectNear(r, At(image, x, y)[c], "sharpen", x, y, c);
        }
      }
    EXPECT_GT(sharpened, W * H / 2);
  }
}

// The effect passes that take the finishing stages give what the row pass
// of the finishing stages gives afterwards, the vignette of the column pass
// included.
TEST_F(PostEffectsTest, FinishingInsideTheEffectPassesEqualsTheRowPass) {
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  b.OperatorType = 1;
  b.ReinhardWhiteInv2 = 0.2f;
  b.Saturation = 0.8f;
  b.Vignette = 0.6f;
  for (int32_t type : {2, 3}) {
    SCOPED_TRACE(type);
    std::vector<float> plain = source;
    image = source;
    for (int32_t y = 0; y < H; ++y) GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), y, stride, padded);
    for (int32_t x = 0; x < W; ++x) {
      GlowColumnPass(cam->GetFilm(), plain.data(), scratch.data(), x, stride, padded, 0);
      GlowColumnPass(cam->GetFilm(), image.data(), scratch.data(), x, stride, padded, type);
    }
    for (int32_t y = 0; y < H; ++y) FinishRow(cam->GetFilm(), At(plain, 0, y), y, type);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(At(image, x, y)[c], At(plain, x, y)[c]) << x << " " << y << " " << c;
  }
  for (int32_t type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    std::vector<float> plain = source;
    image = source;
    for (int32_t y = 0; y < H; ++y) {
      GlareRowPass(cam->GetFilm(), At(plain, 0, y), source.data(), y, stride, 0);
      FinishRow(cam->GetFilm(), At(plain, 0, y), y, type);
      GlareRowPass(cam->GetFilm(), At(image, 0, y), source.data(), y, stride, type);
    }
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(At(image, x, y)[c], At(plain, x, y)[c]) << x << " " << y << " " << c;
  }
}

TEST_F(PostEffectsTest, UnknownFinishingTypesWriteNothing) {
  for (int32_t y = 0; y < H; ++y) GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), y, stride, padded);
  for (int32_t type : {4, 7, -1}) {
    for (int32_t x = 0; x < W; ++x)
      GlowColumnPass(cam->GetFilm(), image.data(), scratch.data(), x, stride, padded, type);
    for (int32_t y = 0; y < H; ++y) GlareRowPass(cam->GetFilm(), At(image, 0, y), source.data(), y, stride, type);
  }
  EXPECT_EQ(image, source);
  // Type 1 in the glow column pass adds the glow but finishes nothing: the
  // result is that of type 0.
  std::vector<float> zero = source;
  for (int32_t x = 0; x < W; ++x) {
    GlowColumnPass(cam->GetFilm(), image.data(), scratch.data(), x, stride, padded, 1);
    GlowColumnPass(cam->GetFilm(), zero.data(), scratch.data(), x, stride, padded, 0);
  }
  EXPECT_EQ(image, zero);
  EXPECT_NE(image, source);
}

TEST_F(PostEffectsTest, CombineWithZeroAmount) {
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  b.SharpenAmount = 0.0f;
  b.SharpenThreshold = 0.0f;
  // Pixels inside [0, 1] so that only the sharpening can move them.
  for (float& v : image) v = std::clamp(v * 0.25f, 0.0f, 1.0f);
  std::vector<float> in = image;
  std::vector<float> blur(image.size(), 0.25f);
  std::vector<float> typeOne = image;
  for (int32_t y = 0; y < H; ++y) {
    SharpenCombineRow(cam->GetFilm(), At(image, 0, y), blur.data() + 4 * size_t(y) * stride, 0);
    SharpenCombineRow(cam->GetFilm(), At(typeOne, 0, y), blur.data() + 4 * size_t(y) * stride, 1);
  }
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) {
        const float i = At(in, x, y)[c];
        // Type 0 still applies k = 1; type 1 leaves the pixel as it was.
        EXPECT_FLOAT_EQ(At(image, x, y)[c], std::clamp(i + (i - 0.25f), 0.0f, 1.0f));
        EXPECT_EQ(At(typeOne, x, y)[c], i);
      }
}

TEST_F(PostEffectsTest, OutOfRangeCallsDoNothing) {
  const std::vector<float> before = scratch;
  GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), H, stride, padded);
  GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), -1, stride, padded);
  GlowRowPass(cam->GetFilm(), scratch.data(), source.data(), 0, W - 1, padded);     // stride below the width
  SharpenRowPass(cam->GetFilm(), scratch.data(), source.data(), 0, stride, H - 1);  // padded height below the height
  SharpenColumnPass(cam->GetFilm(), scratch.data(), source.data(), W, stride, padded);
  EXPECT_EQ(scratch, before);
}

}  // namespace
