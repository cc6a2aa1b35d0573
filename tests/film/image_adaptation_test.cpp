// The film's adaptation steps: half-image brightness, noise spread, budget
// shaping and scaling, bin noise and bin distributions.
#include "VemoTracer/film/ImageAdaptation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/film/FilterKernel32.h"
#include "VemoTracer/util/BinTables.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"

namespace {

struct AdaptCamera : filmtest::AdaptiveCamera {
  int32_t W = 0, H = 0;
  AdaptCamera(int32_t w, int32_t h) : AdaptiveCamera(w, h) {
    W = cam->RenderWidth;
    H = cam->RenderHeight;
  }
  ~AdaptCamera() { BuildFilmSizedKernels(gSettings.PatternDepth); }
  float* Pixel(void* buffer, int32_t x, int32_t y) {
    return static_cast<float*>(buffer) + 4 * uint64_t{cam->GetFilm().PixelIndex(x, y)};
  }
};

TEST(ImageAdaptation, HalfBrightnessOfEachPixelKind) {
  AdaptCamera f(6, 3);
  FilmChannel& main = f.cam->GetFilm().Channels[0];
  const float s = f.cam->GetFilm().ExposureScale;
  ASSERT_GT(s, 0.0f);
  const float locked = std::bit_cast<float>(0xFFFFFFFFu);
  const struct {
    float a[4], b[4];
    float wantA, wantB;  // before the exposure scale
  } px[] = {
      {{1, 3, 2, 2}, {0.5f, 0.25f, 0.75f, 0.5f}, 1.5f, 1.5f},  // max over colours / weight
      {{-4, -1, -2, 1}, {2, 0, 0, 0}, 0.0f, 2.0f},            // negative colours clamp; weight 0 counts as 1
      {{locked, 1, 1, 1}, {1, 1, 1, locked}, 0.0f, 0.0f},    // pixels held by a writer read as 0
      {{8, 0, 0, 4}, {0, 0, 9, 3}, 2.0f, 3.0f},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f, 0.0f},
      {{1, 2, 3, 0.5f}, {3, 2, 1, 0.5f}, 6.0f, 6.0f},
  };
  for (int32_t x = 0; x < 6; ++x) {
    std::memcpy(f.Pixel(main.PrimaryBuffers[0].Data, x, 1), px[x].a, 16);
    std::memcpy(f.Pixel(main.PrimaryBuffers[1].Data, x, 1), px[x].b, 16);
  }
  std::vector<float> a(8, -1.0f), b(8, -1.0f);
  ReadHalfBrightnessRow(f.cam->GetFilm(), a.data(), b.data(), -1, true, 1);
  for (int32_t x = 0; x < 6; ++x) {
    EXPECT_FLOAT_EQ(a[x], px[x].wantA * s) << x;
    EXPECT_FLOAT_EQ(b[x], px[x].wantB * s) << x;
  }
  EXPECT_EQ(a[6], -1.0f);  // exactly the film width is written

  // A missing half, the absent second eye, a channel or row outside the film: zeros.
  void* second = main.PrimaryBuffers[1].Data;
  main.PrimaryBuffers[1].Data = nullptr;
  ReadHalfBrightnessRow(f.cam->GetFilm(), a.data(), b.data(), -1, true, 1);
  main.PrimaryBuffers[1].Data = second;
  EXPECT_FLOAT_EQ(a[0], 1.5f * s);
  for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(b[x], 0.0f);
  for (auto [channel, eye, row] : {std::tuple{-1, false, 1}, {32, true, 1}, {-2, true, 1}, {-1, true, 3}, {-1, true, -1}}) {
    std::fill(a.begin(), a.end(), -1.0f);
    ReadHalfBrightnessRow(f.cam->GetFilm(), a.data(), b.data(), channel, eye, row);
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(a[x], 0.0f) << channel << " " << row;
  }
}

TEST(ImageAdaptation, SpreadIsWeightedNeighbourhoodMaximumWithOwnSign) {
  AdaptCamera f(29, 26);
  const uint64_t stride = uint64_t(f.cam->GetFilm().FilmWidth16);
  std::vector<float> noise(stride * f.H);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 3.0f);
  for (int32_t y = 0; y < f.H; ++y)
    for (int32_t x = 0; x < f.W; ++x) noise[y * stride + x] = u(rng) * u(rng);
  for (int32_t setting : {5, 9, 0}) {
    BuildFilmSizedKernels(setting);
    const FilterKernel32& k = FilmRadialKernel;
    SCOPED_TRACE(::testing::Message() << "kernel size " << setting << " radius " << k.radius);
    EXPECT_EQ(k.radius > 0, setting > 0);
    for (int32_t y : {0, 1, f.H / 2, f.H - 1}) {
      SpreadNoiseRow(f.cam->GetFilm(), y, noise.data());
      for (int32_t x = 0; x < f.W; ++x) {
        const float own = noise[y * stride + x];
        float want = own;
        if (k.radius > 0) {
          double m = 0;
          for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 32; ++c) {
              const int32_t dy = r - 15 - k.rowShift, dx = c - 15 - k.columnShift;
              if (std::abs(dy) > std::min(k.radius, 15)) continue;
              const int32_t yy = std::clamp(y + dy, 0, f.H - 1), xx = std::clamp(x + dx, 0, f.W - 1);
              m = std::max(m, double(k.weights[r][c]) * std::fabs(noise[yy * stride + xx]));
            }
          want = std::copysign(float(m), own);
        }
        ASSERT_NEAR(f.Budget(x, y), want, 1e-6f * std::max(1.0f, std::fabs(want))) << x << "," << y;
        ASSERT_EQ(std::signbit(f.Budget(x, y)), std::signbit(own));
      }
    }
  }
}

TEST(ImageAdaptation, BudgetShapingAndScaling) {
  AdaptCamera f(21, 9);
  const struct {
    int32_t code;
    double p;
  } shapes[] = {{5, 0.5}, {10, 1.0}, {35, 3.5}, {50, 5.0}, {7, 0.7}, {60, 6.0}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(0.0f, 2.0f);
  for (const auto& sh : shapes) {
    for (float a : {0.7f, 0.0f}) {
      std::vector<float> before(f.W);
      for (int32_t x = 0; x < f.W; ++x) before[x] = f.Budget(x, 4) = (x % 7 == 3) ? -0.5f : u(rng);
      const float floor = 0.02f;
      const float sum = ShapeBudgetRow(f.cam->GetFilm(), 4, a, sh.code, floor);
      double want = 0;
      for (int32_t x = 0; x < f.W; ++x) {
        const double aa = a > 0 ? a : 1.0;
        const double r = before[x] < 0 ? 0.0 : std::max(aa * std::pow(before[x] / aa, sh.p), double(floor));
        want += r;
        ASSERT_NEAR(f.Budget(x, 4), r, 3e-5 * std::max(1.0, r)) << sh.code << " " << x;
      }
      EXPECT_NEAR(sum, want, 1e-4 * std::max(1.0, want)) << sh.code;
    }
  }

  const struct {
    float b, want;
  } scales[] = {{1e30f, 1e30f}, {3e30f, 1e30f}, {-0.0f, 0.0f}, {-2.0f, -1e30f}, {0.5f, 1.5f}, {50.0f, 128.0f},
                {0.0f, 0.0f}};
  for (size_t i = 0; i < std::size(scales); ++i) f.Budget(int32_t(i), 2) = scales[i].b;
  ScaleBudgetRow(f.cam->GetFilm(), 2, 3.0f);
  for (size_t i = 0; i < std::size(scales); ++i) EXPECT_EQ(f.Budget(int32_t(i), 2), scales[i].want) << i;
  ScaleBudgetRow(f.cam->GetFilm(), f.H, 3.0f);  // no such row: nothing happens
}

// The scheduler's sequence without a spread kernel: k = 1 follows the
// square root of the noise, k = 2 the noise itself; after scaling the mean
// budget is RaysPerPixel when nothing reaches the cap.
TEST(ImageAdaptation, BudgetFollowsNoiseAndAveragesToRaysPerPixel) {
  AdaptCamera f(16, 8);
  BuildFilmSizedKernels(0);
  const uint64_t stride = uint64_t(f.cam->GetFilm().FilmWidth16);
  std::vector<float> noise(stride * f.H);
  for (int32_t y = 0; y < f.H; ++y)
    for (int32_t x = 0; x < f.W; ++x) noise[y * stride + x] = 0.5f + 0.25f * float((x * 7 + y * 3) % 9);
  const float rays = 6.0f;
  for (int32_t k : {1, 2}) {
    double mean = 0;
    for (int32_t y = 0; y < f.H; ++y)
      for (int32_t x = 0; x < f.W; ++x) mean += noise[y * stride + x];
    mean /= double(f.W) * f.H;
    double shaped = 0;
    for (int32_t y = 0; y < f.H; ++y) SpreadNoiseRow(f.cam->GetFilm(), y, noise.data());
    for (int32_t y = 0; y < f.H; ++y)
      shaped += ShapeBudgetRow(f.cam->GetFilm(), y, float(mean), 5 * k, float(mean / (10 * k)));
    const float factor = float(rays / (shaped / (double(f.W) * f.H)));
    for (int32_t y = 0; y < f.H; ++y) ScaleBudgetRow(f.cam->GetFilm(), y, factor);
    double total = 0;
    for (int32_t y = 0; y < f.H; ++y)
      for (int32_t x = 0; x < f.W; ++x) {
        total += f.Budget(x, y);
        // Ratio of two pixels' budgets = (ratio of their noise)^(k / 2).
        const double want = std::pow(noise[y * stride + x] / noise[0], 0.5 * k);
        ASSERT_NEAR(f.Budget(x, y) / f.Budget(0, 0), want, 1e-4 * want);
      }
    EXPECT_NEAR(total / (double(f.W) * f.H), rays, 1e-4);
  }
}

TEST(ImageAdaptation, BinNoiseUpdatesTheTargetsOfItsKind) {
  AdaptCamera f(8, 8);  // 2 x 2 cells
  const AdaptationBins& time = f.cam->GetFilm().TimeBins;
  ASSERT_NE(time.Noise, nullptr);
  ASSERT_EQ(f.cam->GetFilm().SpectralBins.Bins[0], nullptr);
  auto* a = reinterpret_cast<float*>(time.Bins[0]);
  auto* b = reinterpret_cast<float*>(time.Bins[1]);
  float* targets = time.Noise;
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 8; ++l) {
      a[c * 16 + l] = 40.0f * (1.0f + l), a[c * 16 + 8 + l] = 40.0f;
      b[c * 16 + l] = 40.0f * (1.0f + l) * 0.5f, b[c * 16 + 8 + l] = 40.0f;
      targets[c * 8 + l] = 0.0f;
    }
  UpdateBinNoiseRow(f.cam->GetFilm(), 1, 0, true);
  UpdateBinNoiseRow(f.cam->GetFilm(), 0, 1, true);  // no spectrum set: nothing
  UpdateBinNoiseRow(f.cam->GetFilm(), 0, 2, true);  // no such kind
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 8; ++l) EXPECT_FLOAT_EQ(targets[c * 8 + l], c >= 2 ? 0.5f * (1.0f + l) : 0.0f) << c << l;
  UpdateBinNoiseRow(f.cam->GetFilm(), 0, 0, false);
  for (int l = 0; l < 8; ++l) EXPECT_NEAR(targets[l], 1.0f / 3.0f, 1e-6f);
}

TEST(ImageAdaptation, BinDistributionsFromTargets) {
  AdaptCamera f(24, 17);  // 6 x 5 cells
  const int32_t cols = f.cam->GetFilm().BinCellsX, rows = f.cam->GetFilm().BinCellsY;
  auto* targets = f.cam->GetFilm().TimeBins.Noise;
  auto* cdf = f.cam->GetFilm().TimeBins.Cdf;
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int32_t i = 0; i < cols * rows * 8; ++i) targets[i] = u(rng) < 0.3f ? 0.0f : u(rng);
  for (int l = 0; l < 8; ++l) targets[(1 * cols + 2) * 8 + l] = 0.0f;  // an all-zero cell

  for (int32_t setting : {0, 40, 64}) {
    BuildFilmSizedKernels(setting);
    const FilterKernel32& k = FilmSeparableKernel;
    SCOPED_TRACE(::testing::Message() << "setting " << setting << " radius " << k.radius);
    EXPECT_EQ(k.radius > 0, setting > 0);
    for (int32_t cy = 0; cy < rows; ++cy) {
      BuildBinCdfRow(f.cam->GetFilm(), cy, 0);
      for (int32_t cx = 0; cx < cols; ++cx) {
        const float* got = cdf + (cy * cols + cx) * 8;
        float want[8];
        if (k.radius <= 0) {
          std::memcpy(want, targets + (cy * cols + cx) * 8, sizeof want);
          BuildCdf8(want, 0.125f, 0.0625f);
        } else {
          double c[8] = {};
          for (int r = 0; r < 32; ++r)
            for (int q = 0; q < 32; ++q) {
              const int32_t dy = r - 15 - k.rowShift, dx = q - 15 - k.columnShift;
              if (std::abs(dy) > std::min(k.radius, 15)) continue;
              const int32_t ny = std::clamp(cy + dy, 0, rows - 1), nx = std::clamp(cx + dx, 0, cols - 1);
              for (int bin = 0; bin < 8; ++bin)
                c[bin] = std::max(c[bin], double(k.weights[r][q]) * targets[(ny * cols + nx) * 8 + bin]);
            }
          double mean = 0, total = 0, run = 0;
          for (double v : c) mean += v / 8;
          const double floor = mean > 0 ? mean / 16 : 1.0 / 1024;
          for (double& v : c) total += (v = std::max(v, floor));
          for (int bin = 0; bin < 8; ++bin) want[bin] = float((run += c[bin]) / total);
        }
        for (int bin = 0; bin < 8; ++bin) ASSERT_NEAR(got[bin], want[bin], 2e-6f) << cx << "," << cy << " " << bin;
        ASSERT_EQ(got[7], 1.0f);
      }
    }
  }
}

}  // namespace
