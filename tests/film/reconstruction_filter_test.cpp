// The reconstruction filter functions against their published formulas, the
// 8 x 8 tap sets (partition of unity, centring of stretched filters, bounds),
// the normalisation by maximum and the camera's filter set-up and tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "VemoTracer/film/FilterKernel32.h"
#include "VemoTracer/film/ReconstructionFilter.h"
#include "tests/camera/SamplerFixture.h"

namespace {

float Eval(int32_t type, float x) {
  alignas(32) float out[8];
  _mm256_store_ps(out, kReconstructionFilters[type](_mm256_set1_ps(x)));
  return out[0];
}

// Eight distinct arguments in one call must give the lane-by-lane values.
TEST(ReconstructionFilter, LanesAreIndependent) {
  alignas(32) const float args[8] = {-2.7f, -1.3f, -0.6f, 0.0f, 0.25f, 0.9f, 1.6f, 3.5f};
  for (int type = 0; type < kReconstructionFilterCount; ++type) {
    alignas(32) float out[8];
    _mm256_store_ps(out, kReconstructionFilters[type](_mm256_load_ps(args)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], Eval(type, args[i])) << "type " << type << " lane " << i;
  }
}

// Mitchell-Netravali (1988) with B = C = 1/3, times 6.
double MitchellNetravali(double x) {
  const double B = 1.0 / 3.0, C = 1.0 / 3.0, a = std::fabs(x);
  double k = 0;
  if (a < 1)
    k = (12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a + (6 - 2 * B);
  else if (a < 2)
    k = (-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a + (8 * B + 24 * C);
  return k;  // already 6 x the kernel
}
// Catmull-Rom (Keys, a = -1/2), times 6.
double CatmullRom6(double x) {
  const double a = std::fabs(x);
  if (a < 1) return 6 * (1.5 * a * a * a - 2.5 * a * a + 1);
  if (a < 2) return 6 * (-0.5 * a * a * a + 2.5 * a * a - 4 * a + 2);
  return 0;
}
double CubicBSpline(double x) {
  const double a = std::fabs(x);
  if (a < 1) return (4 - 6 * a * a + 3 * a * a * a) / 6;
  if (a < 2) return (2 - a) * (2 - a) * (2 - a) / 6;
  return 0;
}
double Sinc(double u) { return u == 0 ? 1.0 : std::sin(u) / u; }
double Cut(double w) { return std::fabs(w) < 1.25e-5 ? 0.0 : w; }
double BlackmanW(double t) {
  return (7938.0 + 9240.0 * std::cos(t) + 1430.0 * std::cos(2 * t)) / 18608.0;
}
double Kaiser(double x) {
  const double a = std::fabs(x);
  if (a >= 3) return 0;
  const double beta = 4.1225877;
  const double r = std::sqrt(std::max(0.0, 1 - (a / 3) * (a / 3)));
  return Cut(Sinc(a) * std::cyl_bessel_i(0.0, beta * r) / std::cyl_bessel_i(0.0, beta));
}
double Lanczos(double x, double n) {
  const double a = std::fabs(x);
  return a < n ? Cut(Sinc(M_PI * a) * Sinc(M_PI * a / n)) : 0.0;
}

struct Reference {
  int32_t type;
  double (*f)(double);
  double tolerance;  // absolute, weights of order 1 (6 for the cubics)
};

TEST(ReconstructionFilter, MatchesPublishedFormulas) {
  const Reference refs[] = {
      {kFilterBSpline, CubicBSpline, 1e-6},
      {kFilterMitchell, MitchellNetravali, 6e-6},
      {kFilterCatmullRom, CatmullRom6, 6e-6},
      {kFilterKaiser, Kaiser, 2e-6},
      {kFilterLanczos2, [](double x) { return Lanczos(x, 2); }, 2e-6},
      {kFilterLanczos3, [](double x) { return Lanczos(x, 3); }, 2e-6},
      {kFilterLanczos12, [](double x) { return Lanczos(x, 3); }, 2e-6},
      {kFilterBlackman,
       [](double x) {
         const double a = std::fabs(x);
         return a < 3 ? Cut(Sinc(a) * BlackmanW(M_PI * a / 3)) : 0.0;
       },
       2e-6},
      {kFilterGaussianBlackman,
       [](double x) {
         const double a = std::fabs(x), g = std::exp(-2 * a * a);
         return a < 1.25 ? Cut(g * BlackmanW(M_PI * g / 3)) : 0.0;
       },
       2e-6},
      {kFilterGaussian,
       [](double x) { return std::fabs(x) < 1.5 ? Cut(std::exp(-1.2518024 * x * x)) : 0.0; }, 2e-6},
      {kFilterBell,
       [](double x) {
         const double a = std::fabs(x);
         return a < 0.5 ? 0.75 - a * a : a < 1.5 ? 0.5 * (a - 1.5) * (a - 1.5) : 0.0;
       },
       1e-6},
      {kFilterTent, [](double x) { return std::max(0.0, 1 - std::fabs(x)); }, 1e-7},
  };
  for (const Reference& ref : refs) {
    for (int i = -1300; i <= 1300; ++i) {
      const float x = i * 0.00311f;
      const double want = ref.f(x);
      // Near the cut either side of it is within rounding.
      if (std::fabs(std::fabs(want) - 1.25e-5) < 1e-7) continue;
      EXPECT_NEAR(Eval(ref.type, x), want, ref.tolerance) << "type " << ref.type << " x " << x;
    }
  }
  // The Kaiser argument is sin(a)/a, not sin(pi a)/(pi a): nonzero at a = 1.
  EXPECT_GT(Eval(kFilterKaiser, 1.0f), 0.5f);
}

TEST(ReconstructionFilter, BoxIsHalfOpen) {
  EXPECT_EQ(Eval(kFilterBox, 0.5f), 1.0f);
  EXPECT_EQ(Eval(kFilterBox, -0.5f), 0.0f);
  EXPECT_EQ(Eval(kFilterBox, 0.0f), 1.0f);
  EXPECT_EQ(Eval(kFilterBox, 0.5001f), 0.0f);
  EXPECT_EQ(Eval(kFilterBox, std::nanf("")), 0.0f);
}

TEST(ReconstructionFilter, RadiusTable) {
  const float want[16] = {0.5f, 1, 1.5f, 2, 2, 2, 3, 4, 8, 12, 3, 1.25f, 2, 3, 1.5f, 0.5f};
  for (int t = 0; t < 16; ++t) EXPECT_EQ(ReconstructionFilterRadius(t), want[t]) << t;
  EXPECT_EQ(ReconstructionFilterRadius(-1), 0.5f);
  // Every filter is zero beyond its radius.
  for (int t = 0; t < kReconstructionFilterCount; ++t) {
    const float r = ReconstructionFilterRadius(t);
    EXPECT_EQ(Eval(t, r + 1e-3f), 0.0f) << t;
    EXPECT_EQ(Eval(t, -r - 1e-3f), 0.0f) << t;
  }
}

// Field by field: the record's alignment leaves padding that memcmp would read.
bool SameTaps(const FilterTaps& a, const FilterTaps& b) {
  return std::memcmp(a.weights, b.weights, sizeof a.weights) == 0 && a.FirstRow == b.FirstRow &&
         a.LastRow == b.LastRow && a.FirstColumn == b.FirstColumn && a.LastColumn == b.LastColumn;
}

float TapSum(const FilterTaps& taps) {
  double s = 0;
  for (auto& row : taps.weights)
    for (float w : row) s += w;
  return static_cast<float>(s);
}

// Bounds derived from the weights themselves.
void ExpectBoundsMatchWeights(const FilterTaps& taps) {
  int fr = -1, lr = -1, fc = 8, lc = -1;
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      if (taps.weights[j][k] != 0.0f) {
        if (fr < 0) fr = j;
        lr = j;
        fc = std::min(fc, k);
        lc = std::max(lc, k);
      }
  ASSERT_GE(fr, 0);
  EXPECT_EQ(taps.FirstRow, fr);
  EXPECT_EQ(taps.LastRow, lr);
  EXPECT_EQ(taps.FirstColumn, fc);
  EXPECT_EQ(taps.LastColumn, lc);
}

// Tent and cubic B-spline reproduce constants: the raw taps sum to 1 at any
// sub-pixel position, so the builder's normalising factor is 1; stretched by
// an integer s they sum to s. The normalised set sums to 1.
TEST(ReconstructionFilterTaps, PartitionOfUnity) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-50.0f, 50.0f);
  struct Case {
    int32_t type;
    float scale;
  } cases[] = {{kFilterTent, 1}, {kFilterTent, 2}, {kFilterTent, 3}, {kFilterBSpline, 1}};
  for (const Case& c : cases) {
    for (int n = 0; n < 500; ++n) {
      const float x = pos(rng), y = pos(rng);
      FilterTaps raw, norm;
      const float inv = BuildReconstructionFilterTaps(raw, c.type, false, x, y, c.scale);
      EXPECT_NEAR(TapSum(raw), c.scale * c.scale, 2e-5f * c.scale * c.scale);
      EXPECT_NEAR(inv, 1.0f / (c.scale * c.scale), 2e-5f);
      EXPECT_EQ(BuildReconstructionFilterTaps(norm, c.type, true, x, y, c.scale), 1.0f);
      EXPECT_NEAR(TapSum(norm), 1.0f, 2e-6f);
      ExpectBoundsMatchWeights(norm);
    }
  }
}

// A filter stretched to a diameter other than twice its radius must stay
// centred on the sample: each tap is the filter at (d - offset) / scale, and
// the tent's taps keep their centroid at the sample's sub-pixel position.
TEST(ReconstructionFilterTaps, StretchedFilterScalesTheSubPixelOffset) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 1.0f);
  for (int32_t type : {kFilterTent, kFilterMitchell, kFilterGaussian, kFilterLanczos3}) {
    for (float scale : {0.75f, 1.37f, 2.0f}) {
      for (int n = 0; n < 50; ++n) {
        const float x = 10 + pos(rng), y = 20 + pos(rng);
        const float dx = (x - 10) - 0.5f, dy = (y - 20) - 0.5f;
        FilterTaps taps;
        const float inv = BuildReconstructionFilterTaps(taps, type, false, x, y, scale);
        double sum = 0;
        for (int j = 0; j < 8; ++j) {
          for (int k = 0; k < 8; ++k) {
            const float want = Eval(type, (dy - (j - 3)) / scale) * Eval(type, (dx - (k - 3)) / scale);
            EXPECT_NEAR(taps.weights[j][k], want, 1e-6f) << type << " " << scale << " " << j << k;
            sum += want;
          }
        }
        EXPECT_NEAR(inv, 1.0 / sum, 1e-5 / sum);
      }
    }
  }
  for (float scale : {2.0f, 3.0f}) {
    for (float d : {-0.5f, -0.31f, 0.0f, 0.2f, 0.45f}) {
      FilterTaps taps;
      BuildReconstructionFilterTaps(taps, kFilterTent, true, 7.5f + d, 3.5f, scale);
      double cx = 0;
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k) cx += taps.weights[j][k] * (k - 3);
      EXPECT_NEAR(cx, d, 1e-5) << "scale " << scale;
    }
  }
}

TEST(ReconstructionFilterTaps, EdgeCases) {
  FilterTaps taps;
  // BOX at the pixel centre: one weight at (3, 3).
  EXPECT_EQ(BuildReconstructionFilterTaps(taps, kFilterBox, true, 4.5f, 9.5f, 1.0f), 1.0f);
  EXPECT_EQ(taps.weights[3][3], 1.0f);
  EXPECT_EQ(TapSum(taps), 1.0f);
  EXPECT_EQ(taps.FirstRow, 3);
  EXPECT_EQ(taps.LastRow, 3);
  EXPECT_EQ(taps.FirstColumn, 3);
  EXPECT_EQ(taps.LastColumn, 3);

  // BOX on a pixel's left edge (d = -0.5): the pixel to the left.
  BuildReconstructionFilterTaps(taps, kFilterBox, true, 4.0f, 9.5f, 1.0f);
  EXPECT_EQ(taps.weights[3][3], 0.0f);
  EXPECT_EQ(taps.weights[3][2], 1.0f);
  EXPECT_EQ(taps.FirstColumn, 2);
  EXPECT_EQ(taps.LastColumn, 2);

  // TENT at the centre: 0 at +-1, a single tap.
  BuildReconstructionFilterTaps(taps, kFilterTent, true, 0.5f, 0.5f, 1.0f);
  EXPECT_EQ(taps.weights[3][3], 1.0f);
  EXPECT_EQ(taps.FirstRow, 3);
  EXPECT_EQ(taps.LastRow, 3);
  EXPECT_EQ(taps.FirstColumn, 3);
  EXPECT_EQ(taps.LastColumn, 3);

  // LANCZOS12 taps are the three-lobe Lanczos taps.
  FilterTaps l3, l12;
  BuildReconstructionFilterTaps(l3, kFilterLanczos3, true, 3.3f, 1.8f, 1.0f);
  BuildReconstructionFilterTaps(l12, kFilterLanczos12, true, 3.3f, 1.8f, 1.0f);
  EXPECT_EQ(std::memcmp(l3.weights, l12.weights, sizeof l3.weights), 0);

  // Unnormalised: the filter's own values, answer 1/sum.
  const float inv = BuildReconstructionFilterTaps(taps, kFilterMitchell, false, 0.5f, 0.5f, 1.0f);
  EXPECT_NEAR(taps.weights[3][3], (16.0f / 3) * (16.0f / 3), 1e-4f);
  EXPECT_NEAR(inv, 1.0f / TapSum(taps), 1e-7f);

  // SOFTBELL and out-of-range kinds build BOX taps.
  FilterTaps box, soft;
  BuildReconstructionFilterTaps(box, kFilterBox, true, 2.2f, 2.9f, 1.0f);
  BuildReconstructionFilterTaps(soft, kFilterSoftBell, true, 2.2f, 2.9f, 1.0f);
  EXPECT_TRUE(SameTaps(box, soft));
}

// Every filter of the table gives consistent bounds and a normalised set,
// and no tap reaches further than the table's offsets.
TEST(ReconstructionFilterTaps, BoundsForAllFilters) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(0.0f, 100.0f);
  for (int type = 0; type < kReconstructionFilterCount; ++type) {
    for (int n = 0; n < 40; ++n) {
      FilterTaps taps;
      BuildReconstructionFilterTaps(taps, type, true, pos(rng), pos(rng), 1.0f);
      ExpectBoundsMatchWeights(taps);
      EXPECT_NEAR(TapSum(taps), 1.0f, 1e-5f) << type;
    }
  }
}

// A filter narrower than the pixel spacing misses every pixel centre; the
// sample must land on its own pixel instead of giving NaN weights.
TEST(ReconstructionFilterTaps, TooNarrowFilterFallsBackToOwnPixel) {
  for (bool normalise : {true, false}) {
    FilterTaps taps;
    const float r = BuildReconstructionFilterTaps(taps, kFilterGaussian, normalise, 5.8f, 2.1f, 0.01f);
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(taps.weights[3][3], 1.0f);
    EXPECT_EQ(TapSum(taps), 1.0f);
    EXPECT_EQ(taps.FirstRow, 3);
    EXPECT_EQ(taps.LastColumn, 3);
  }
  FilterTaps taps;
  BuildReconstructionFilterTaps(taps, kFilterMitchell, true, std::nanf(""), 1.0f, 1.0f);
  EXPECT_EQ(TapSum(taps), 1.0f);
}

TEST(NormalizeKernelByMax32, LargestBecomesExactlyOne) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> v(-3.0f, 7.0f);
  std::vector<float> k(1024);
  for (int n = 0; n < 200; ++n) {
    for (float& x : k) x = v(rng) * (n + 1) * 0.37f;
    const std::vector<float> before = k;
    float m = 0;
    for (float x : before) m = std::max(m, x);
    NormalizeKernelByMax32(k.data());
    float got = -1;
    for (int i = 0; i < 1024; ++i) {
      got = std::max(got, k[i]);
      EXPECT_NEAR(k[i], before[i] / m, 1e-6f * std::fabs(before[i] / m) + 1e-30f);
    }
    EXPECT_EQ(got, 1.0f);
  }
  // All negative and zeros: all zeros.
  for (int i = 0; i < 1024; ++i) k[i] = (i % 3 == 0) ? 0.0f : -1.0f - i;
  NormalizeKernelByMax32(k.data());
  for (float x : k) EXPECT_EQ(x, 0.0f);
}

// The camera's filter set-up and the film filter it hands on.
TEST(CameraFilterSetup, FieldsFollowTheFilterTable) {
  struct Case {
    int32_t filter;
    float diameter;
    int32_t subKernels;
    int32_t type;
    float radius;
    int32_t border;
    float ratio;
    int32_t halfWidth;
  } cases[] = {
      {kFilterBox, 1.0f, 0, 0, 0.5f, 0, 1.0f, 1},      {kFilterBox, 1.0f, 1, 0, 0.5f, 1, 1.0f, 1},
      {kFilterTent, 5.0f, 1, 1, 1.0f, 1, 1.0f, 2},     {kFilterMitchell, 4.0f, 1, 4, 2.0f, 2, 1.0f, 3},
      {kFilterMitchell, 3.0f, 1, 4, 2.0f, 2, 0.75f, 2}, {kFilterGaussian, 2.0f, 1, 14, 1.5f, 2, 2.0f / 3, 2},
      {kFilterLanczos12, 24.0f, 1, 9, 12.0f, 12, 1.0f, 13}, {kFilterSoftBell, 3.0f, 1, 0, 0.5f, 1, 1.0f, 1},
      {kFilterMitchell, 0.0f, 0, 0, 0.5f, 0, 1.0f, 1},  {kFilterKaiser, 6.0f, 1, 10, 3.0f, 3, 1.0f, 4},
  };
  for (const Case& c : cases) {
    camtest::SettingsScope scope;
    gSettings.ReconstructionFilter = c.filter;
    gSettings.ReconstructionFilterDiameter = c.diameter;
    gSettings.UseReconstructionSubKernels = c.subKernels;
    auto record = camtest::MakeRecord();
    auto cam = camtest::MakeSampler(*record);
    EXPECT_EQ(cam->FilterType, c.type) << c.filter;
    EXPECT_EQ(cam->FilterRadius, c.radius) << c.filter;
    EXPECT_EQ(cam->FilterBorder, c.border) << c.filter;
    EXPECT_FLOAT_EQ(cam->GetFilm().Filter.Ratio, c.ratio) << c.filter;
    EXPECT_EQ(cam->GetFilm().Filter.HalfWidth, c.halfWidth) << c.filter;
    const float s = c.ratio * c.radius;
    EXPECT_FLOAT_EQ(cam->GetFilm().Filter.Footprint[0], 2 * (s + 0.5f) / cam->FullWidth) << c.filter;
  }
}

// At construction the main camera publishes the centred taps of its
// filter, the Gaussian sub-pixel taps and the film kernels; a pure-mode main
// camera keeps the earlier centred taps and a secondary camera builds nothing.
TEST(CameraFilterSetup, MainCameraBuildsRenderTables) {
  camtest::SettingsScope scope;
  gSettings.ReconstructionFilter = kFilterMitchell;
  gSettings.ReconstructionFilterDiameter = 3.0f;
  gSettings.PatternDepth = 5;
  auto record = camtest::MakeRecord();
  std::memset(&CentredTaps, 0, sizeof CentredTaps);
  std::memset(SubPixelGaussTaps, 0, sizeof SubPixelGaussTaps);
  std::memset(FilmKernelBank, 0, sizeof FilmKernelBank);
  auto cam = camtest::MakeSampler(*record);

  FilterTaps want;
  BuildReconstructionFilterTaps(want, kFilterMitchell, true, 0.5f, 0.5f, 0.75f);
  EXPECT_TRUE(SameTaps(want, CentredTaps));
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      BuildReconstructionFilterTaps(want, kFilterGaussian, true, (i + 0.5f) / 4, (j + 0.5f) / 4, 4.0f / 3);
      EXPECT_TRUE(SameTaps(want, SubPixelGaussTaps[4 * j + i])) << i << j;
    }
  EXPECT_EQ(FilmKernelBank[3].radius, 3);
  EXPECT_EQ(FilmKernelBank[15].lastRow, 30);
  EXPECT_EQ(FilmRadialKernel.radius, 3);
  EXPECT_EQ(FilmSeparableKernel.radius, 4);

  // Pure mode leaves the centred taps alone; the rest is rebuilt.
  gFrame.InteractiveRender = 1;
  gSettings.ReconstructionFilter = kFilterGaussian;
  gSettings.PatternDepth = 0;
  const FilterTaps before = CentredTaps;
  auto pure = camtest::MakeSampler(*record);
  EXPECT_TRUE(SameTaps(before, CentredTaps));
  EXPECT_EQ(FilmRadialKernel.radius, 0);
  EXPECT_EQ(FilmSeparableKernel.radius, 0);

  // A secondary camera touches none of the render-wide tables.
  gFrame.InteractiveRender = 0;
  gSettings.PatternDepth = 12;
  auto secondary = camtest::MakeSampler(*record, nullptr, false);
  EXPECT_TRUE(SameTaps(before, CentredTaps));
  EXPECT_EQ(FilmRadialKernel.radius, 0);
}

}  // namespace
