// The Gaussian neighbourhood kernels: cell sums against double-precision
// integration of the same Gaussian, trimming and shifts, the bank, and the
// diameter rules of the two kernels sized by the settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "VemoTracer/film/FilterKernel32.h"

namespace {

constexpr double kA = 1.2518024;

double Gauss(double t) {
  if (std::fabs(t) >= 1.5) return 0;
  const double g = std::exp(-kA * t * t);
  return g < 1.25e-5 ? 0 : g;
}

// The cell at offset (x, y) summed over the 15 x 15 sub-sample points in
// double precision.
double CellSum(int x, int y, double s, bool radial) {
  double sum = 0;
  for (int i = 0; i < 15; ++i) {
    const double u = (-14 + 2 * i) / 30.0;
    for (int j = 0; j < 15; ++j) {
      const double v = (-14 + 2 * j) / 30.0;
      sum += radial ? Gauss(s * std::hypot(y + u, x + v)) : Gauss((y + u) * s) * Gauss((x + v) * s);
    }
  }
  return sum;
}

// Exact integral of the truncated Gaussian g(s t) over [x - 0.5, x + 0.5].
double AxisIntegral(int x, double s) {
  const double limit = 1.5 / s;
  const double lo = std::max(x - 0.5, -limit), hi = std::min(x + 0.5, limit);
  if (hi <= lo) return 0;
  const double k = s * std::sqrt(kA);
  return std::sqrt(M_PI) / (2 * k) * (std::erf(k * hi) - std::erf(k * lo));
}

float At(const FilterKernel32& k, int dx, int dy) {
  const int r = dy + 15 + k.rowShift, c = dx + 15 + k.columnShift;
  if (r < 0 || c < 0 || r > k.lastRow || c > k.lastColumn) return 0.0f;
  return k.weights[r][c];
}

TEST(KernelGaussian4, MatchesExpAndCutoffs) {
  for (int i = -2000; i <= 2000; ++i) {
    const float t = i * 0.001f;
    alignas(16) float out[4];
    _mm_store_ps(out, KernelGaussian4(_mm_setr_ps(t, -t, t, 0.0f)));
    const double want = Gauss(t);
    EXPECT_NEAR(out[0], want, 1e-6 * want + 1e-12) << t;
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[3], 1.0f);
  }
  alignas(16) float out[4];
  _mm_store_ps(out, KernelGaussian4(_mm_setr_ps(1.5f, -1.5f, 40.0f, std::nanf(""))));
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// Raw (unnormalised) kernels against the same 15 x 15 sums in double.
TEST(BuildFilterKernel32, RawCellsMatchDoubleIntegration) {
  for (bool radial : {false, true}) {
    for (int d : {2, 6, 12, 30}) {
      FilterKernel32 k;
      BuildFilterKernel32(k, d, false, radial);
      const double s = 3.0 / (d + 1);
      double maxRef = 0;
      for (int y = -15; y <= 16; ++y) {
        for (int x = -15; x <= 16; ++x) {
          double ref = CellSum(x, y, s, radial);
          maxRef = std::max(maxRef, ref);
          if (std::fabs(ref - 0.01) < 1e-4) continue;  // either side of the cut
          if (std::fabs(ref) < 0.01) ref = 0;
          EXPECT_NEAR(At(k, x, y), ref, 2e-5 * ref + 1e-6) << "radial " << radial << " d " << d << " " << x << ","
                                                          << y;
        }
      }
      // The centre is a sum of up to 225 sub-samples, not their mean.
      EXPECT_NEAR(At(k, 0, 0), maxRef, 1e-3);
      if (d == 30) {
        EXPECT_GT(maxRef, 220.0);
      }
    }
  }
}

// The normalised bank against the exact integral of the Gaussian over each
// cell (the 15 x 15 midpoint rule is within a fraction of a percent).
TEST(FilmKernelBank, MatchesExactCellIntegrals) {
  BuildFilmKernelBank();
  for (int n = 0; n < 16; ++n) {
    const FilterKernel32& k = FilmKernelBank[n];
    EXPECT_EQ(k.radius, n);
    EXPECT_EQ(k.firstRow, 0);
    EXPECT_EQ(k.firstColumn, 0);
    EXPECT_EQ(k.lastRow, 2 * n);
    EXPECT_EQ(k.lastColumn, 2 * n);
    EXPECT_EQ(k.rowShift, n - 15);
    EXPECT_EQ(k.columnShift, n - 15);
    double sum = 0;
    for (auto& row : k.weights)
      for (float w : row) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    if (n == 0) {
      EXPECT_EQ(k.weights[0][0], 1.0f);
      continue;
    }
    const double s = 3.0 / (2 * n + 1);
    double total = 0;
    for (int y = -n; y <= n; ++y)
      for (int x = -n; x <= n; ++x) total += AxisIntegral(x, s) * AxisIntegral(y, s);
    const double centre = AxisIntegral(0, s) * AxisIntegral(0, s) / total;
    for (int y = -n; y <= n; ++y) {
      for (int x = -n; x <= n; ++x) {
        const double want = AxisIntegral(x, s) * AxisIntegral(y, s) / total;
        if (want < 1e-3 * centre) continue;  // cells near the 0.01 cut
        EXPECT_NEAR(At(k, x, y), want, 5e-3 * want) << "n " << n << " " << x << "," << y;
      }
    }
  }
  // The worked diameter-2 kernel.
  const FilterKernel32& k2 = FilmKernelBank[1];
  EXPECT_NEAR(At(k2, 0, 0), 0.338, 1e-3);
  EXPECT_NEAR(At(k2, 1, 0), 0.122, 1e-3);
  EXPECT_NEAR(At(k2, 0, -1), 0.122, 1e-3);
  EXPECT_NEAR(At(k2, -1, 1), 0.044, 1e-3);
}

TEST(BuildFilterKernel32, DiameterRulesAndTrimming) {
  struct Case {
    int given;
    int radius;
  } cases[] = {{0, 0}, {1, 0}, {-7, 0}, {5, 2}, {4, 2}, {29, 14}, {30, 15}, {31, 15}, {40, 15}, {INT32_MAX, 15}};
  for (const Case& c : cases) {
    FilterKernel32 k, even;
    BuildFilterKernel32(k, c.given, true, true);
    BuildFilterKernel32(even, 2 * c.radius, true, true);
    EXPECT_EQ(k.radius, c.radius) << c.given;
    EXPECT_EQ(std::memcmp(k.weights, even.weights, sizeof k.weights), 0) << c.given;
    EXPECT_EQ(k.lastRow, even.lastRow);
    EXPECT_EQ(k.rowShift, even.rowShift);
  }
  // Diameter 0: a 1 x 1 kernel of 1.0.
  FilterKernel32 k;
  BuildFilterKernel32(k, 0, false, false);
  EXPECT_EQ(k.weights[0][0], 1.0f);
  EXPECT_EQ(k.lastRow, 0);
  EXPECT_EQ(k.lastColumn, 0);
  EXPECT_EQ(k.rowShift, -15);
  EXPECT_EQ(k.columnShift, -15);
  EXPECT_EQ(k.columnGroupMask, 1u);
  // Only the used rectangle holds values; everything past it is 0.
  BuildFilterKernel32(k, 30, false, true);
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      if (r > k.lastRow || c > k.lastColumn) {
        EXPECT_EQ(k.weights[r][c], 0.0f);
      }
    }
  }
  EXPECT_EQ(k.lastRow, 30);  // row and column 31 stay empty
  EXPECT_EQ(k.columnGroupMask, 0xFFu);
}

TEST(BuildFilterKernel32, ColumnGroupMask) {
  FilterKernel32 k;
  BuildFilterKernel32(k, 4, true, false);  // lastColumn 4
  EXPECT_EQ(k.lastColumn, 4);
  EXPECT_EQ(k.columnGroupMask, 3u);
  BuildFilterKernel32(k, 2, true, false);  // lastColumn 2
  EXPECT_EQ(k.columnGroupMask, 1u);
  BuildFilterKernel32(k, 16, true, false);  // lastColumn 16
  EXPECT_EQ(k.columnGroupMask, 0x1Fu);
}

TEST(FilmSizedKernels, DiameterTable) {
  struct Case {
    int setting;
    int radial;
    int separable;
  } cases[] = {
      {5, 6, 8},      {0, 0, 0},     {-1, 0, 0},  {-9, 0, 0},   {1, 2, 0},   {2, 2, 0},   {3, 4, 0},
      {4, 4, 8},      {8, 8, 8},     {12, 12, 8}, {23, 24, 8},  {28, 28, 8}, {30, 30, 8}, {31, 30, 8},
      {32, 30, 8},    {36, 30, 10},  {64, 30, 16}, {120, 30, 30}, {121, 30, 30}, {500, 30, 30},
      {INT32_MAX, 30, 30}, {INT32_MIN, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilmRadialKernelDiameter(c.setting), c.radial) << c.setting;
    EXPECT_EQ(FilmSeparableKernelDiameter(c.setting), c.separable) << c.setting;
  }
}

TEST(FilmSizedKernels, BuiltKernelsPeakAtOne) {
  for (int setting : {5, 13, 40, 200}) {
    BuildFilmSizedKernels(setting);
    FilterKernel32 raw;
    for (const auto& [kernel, radial, d] :
         {std::tuple{&FilmRadialKernel, true, FilmRadialKernelDiameter(setting)},
          std::tuple{&FilmSeparableKernel, false, FilmSeparableKernelDiameter(setting)}}) {
      EXPECT_EQ(kernel->radius, d / 2);
      float m = 0;
      for (auto& row : kernel->weights)
        for (float w : row) m = std::max(m, w);
      EXPECT_EQ(m, 1.0f);
      EXPECT_EQ(At(*kernel, 0, 0), 1.0f);
      // Shape of the raw kernel, scaled.
      BuildFilterKernel32(raw, d, false, radial);
      EXPECT_NEAR(At(*kernel, 1, 1), At(raw, 1, 1) / At(raw, 0, 0), 1e-6);
    }
  }
  BuildFilmSizedKernels(0);
  EXPECT_EQ(FilmRadialKernel.radius, 0);
  EXPECT_EQ(FilmSeparableKernel.radius, 0);
  BuildFilmSizedKernels(2);  // radial 2, separable none
  EXPECT_EQ(FilmRadialKernel.radius, 1);
  EXPECT_EQ(FilmSeparableKernel.radius, 0);
}

}  // namespace
