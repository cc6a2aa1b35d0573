// Density curve and cell difference kernels against their formulas.
#include "VemoTracer/film/AdaptationKernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "VemoTracer/camera/CameraSampler.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/FilmTestSupport.h"

namespace {

using CurveFn = float (*)(Film&, int32_t, float, float);

struct BudgetCamera : filmtest::AdaptiveCamera {
  using AdaptiveCamera::AdaptiveCamera;
  float& At(int32_t x, int32_t y) { return Budget(x, y); }
};

double CurveReference(double v, double x, double p, double floor) {
  if (v < 0) return 0;
  if (x <= 0) x = 1;
  const double t = v / x;
  return std::max(x * (t == 0 ? 0.0 : std::pow(t, p)), floor);
}

TEST(DensityCurve, EveryMemberFollowsItsFormula) {
  BudgetCamera f(43, 40);  // a width of 43: partial groups of 4 and of 8
  ASSERT_NE(f.cam->GetFilm().Budget.Map, nullptr);
  const int32_t W = f.cam->RenderWidth, H = f.cam->RenderHeight;
  const struct {
    CurveFn fixed;
    double p;
  } members[] = {{DensityCurveRow05, 0.5}, {DensityCurveRow10, 1.0}, {DensityCurveRow15, 1.5},
                 {DensityCurveRow20, 2.0}, {DensityCurveRow25, 2.5}, {DensityCurveRow30, 3.0},
                 {DensityCurveRow35, 3.5}, {DensityCurveRow40, 4.0}, {DensityCurveRow45, 4.5},
                 {DensityCurveRow50, 5.0}, {nullptr, 0.7},           {nullptr, 1.3},
                 {nullptr, 6.0},           {nullptr, 0.1}};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto& m : members) {
    for (int32_t row : {0, 31, 33}) {
      for (float x : {0.8f, 2.0f, -1.0f}) {
        SCOPED_TRACE(::testing::Message() << "p " << m.p << " row " << row << " x " << x);
        std::vector<float> before(size_t(W) * H);
        for (int32_t y = 0; y < H; ++y)
          for (int32_t c = 0; c < W; ++c) {
            const float r = u(rng);
            f.At(c, y) = r < 0.1f ? -r : (r < 0.2f ? 0.0f : 3.0f * u(rng));
            before[size_t(y) * W + c] = f.At(c, y);
          }
        const float floor = 0.05f;
        const float sum = m.fixed ? m.fixed(f.cam->GetFilm(), row, x, floor)
                                  : DensityCurveRow(f.cam->GetFilm(), row, x, float(m.p), floor);
        double want = 0;
        for (int32_t c = 0; c < W; ++c) {
          const double r = CurveReference(before[size_t(row) * W + c], x, m.p, floor);
          want += r;
          ASSERT_NEAR(f.At(c, row), r, 2e-5 * std::max(1.0, r)) << c;
        }
        EXPECT_NEAR(sum, want, 1e-4 * std::max(1.0, want));
        for (int32_t y = 0; y < H; ++y) {
          if (y == row) continue;
          for (int32_t c = 0; c < W; ++c) ASSERT_EQ(f.At(c, y), before[size_t(y) * W + c]) << c << "," << y;
        }
      }
    }
  }
}

TEST(DensityCurve, GeneralMemberAgreesWithFixedOnes) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 50.0f);
  float x[8], a[8];
  for (int k = 1; k <= 10; ++k) {
    for (int i = 0; i < 8; ++i) x[i] = u(rng) * u(rng) / 50.0f + 1e-3f;
    PowApprox8(x, 0.5f * k, a);
    for (int i = 0; i < 8; ++i) {
      const double want = std::pow(double(x[i]), 0.5 * k);
      EXPECT_NEAR(a[i], want, 4e-6 * k * want) << k << " " << x[i];
    }
  }
  const float zero[8] = {};
  PowApprox8(zero, 2.5f, a);
  for (float v : a) EXPECT_EQ(v, 0.0f);
}

TEST(DensityCurve, SquareRootCornerCase) {
  BudgetCamera f(3, 1);
  f.At(0, 0) = 8.0f;
  f.At(1, 0) = 0.0f;
  f.At(2, 0) = -1.0f;
  const float sum = DensityCurveRow05(f.cam->GetFilm(), 0, 2.0f, 0.1f);
  EXPECT_FLOAT_EQ(f.At(0, 0), 4.0f);
  EXPECT_FLOAT_EQ(f.At(1, 0), 0.1f);
  EXPECT_EQ(f.At(2, 0), 0.0f);
  EXPECT_FLOAT_EQ(sum, 4.1f);
  EXPECT_EQ(DensityCurveRow05(f.cam->GetFilm(), 1, 2.0f, 0.1f), 0.0f);  // no such row
  EXPECT_EQ(DensityCurveRow05(f.cam->GetFilm(), -1, 2.0f, 0.1f), 0.0f);
}

// One cell of the time set: 8 sums and 8 counts per half, 8 differences.
struct Cell {
  float a[16], b[16], d[8];
};

void Fill(Cell& c, float countA, float meanA, float countB, float meanB, float old) {
  for (int l = 0; l < 8; ++l) {
    c.a[l] = countA * meanA, c.a[8 + l] = countA;
    c.b[l] = countB * meanB, c.b[8 + l] = countB;
    c.d[l] = old;
  }
}

TEST(CellDifference, CornerCasesOfBothKernels) {
  BudgetCamera f(4, 4);  // one cell
  ASSERT_EQ(f.cam->GetFilm().BinCellsX, 1);
  ASSERT_EQ(f.cam->GetFilm().BinCellsY, 1);
  const float lockedCount = std::bit_cast<float>(0xFFFFFFFFu);
  struct Case {
    const char* what;
    float countA, meanA, countB, meanB, old;
    int lane32;         // lane whose A count becomes 32 (-1 none)
    bool lockedLane;    // lane 3 of B holds the writer's lock pattern
    float absolute, relative;
  } cases[] = {
      {"33 samples, means 1 and 0.5", 33, 1.0f, 33, 0.5f, 0, -1, false, 0.5f, 1.0f / 3.0f},
      {"32 samples in one lane", 33, 1.0f, 33, 0.5f, 0, 4, false, 0.0f, 0.0009765625f},
      {"a locked count", 40, 1.0f, 40, 0.5f, 0, -1, true, 0.0f, 0.0009765625f},
      {"old 0.3 keeps 0.15", 33, 1.0f, 33, 1.0f, 0.3f, -1, false, 0.15f, 0.15f},
      {"old 0.05 is forgotten", 33, 1.0f, 33, 1.0f, 0.05f, -1, false, 0.0f, 0.0f},
      {"old 0.3 under a larger difference", 33, 1.0f, 33, 0.5f, 0.3f, -1, false, 0.5f, 1.0f / 3.0f},
      {"tiny means", 100, 1e-4f, 100, 2e-4f, 0, -1, false, 1e-4f, 0.0009765625f},
  };
  for (const Case& c : cases) {
    for (bool absolute : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (absolute ? " absolute" : " relative"));
      Cell cell;
      Fill(cell, c.countA, c.meanA, c.countB, c.meanB, c.old);
      if (c.lane32 >= 0) cell.a[8 + c.lane32] = 32.0f, cell.a[c.lane32] = 32.0f * c.meanA;
      if (c.lockedLane) cell.b[8 + 3] = lockedCount;
      (absolute ? CellDifferenceRow_Absolute : CellDifferenceRow_Relative)(f.cam->GetFilm(), 0, cell.d, cell.a, cell.b);
      for (int l = 0; l < 8; ++l) EXPECT_NEAR(cell.d[l], absolute ? c.absolute : c.relative, 1e-6f) << l;
    }
  }
}

TEST(CellDifference, RowOfCellsFollowsFormula) {
  BudgetCamera f(37, 22);  // 10 x 6 cells
  const int32_t cols = f.cam->GetFilm().BinCellsX, rows = f.cam->GetFilm().BinCellsY;
  const size_t cells = size_t(cols) * rows;
  std::vector<float> a(cells * 16), b(cells * 16), d(cells * 8), before;
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t c = 0; c < cells; ++c)
    for (int l = 0; l < 8; ++l) {
      a[c * 16 + 8 + l] = float(int(30 + 40 * u(rng)));
      b[c * 16 + 8 + l] = float(int(33 + 40 * u(rng)));
      a[c * 16 + l] = a[c * 16 + 8 + l] * u(rng);
      b[c * 16 + l] = b[c * 16 + 8 + l] * u(rng);
      d[c * 8 + l] = 0.2f * u(rng);
    }
  before = d;
  const int32_t row = 3;
  for (bool absolute : {true, false}) {
    d = before;
    (absolute ? CellDifferenceRow_Absolute : CellDifferenceRow_Relative)(f.cam->GetFilm(), row, d.data(), a.data(),
                                                                         b.data());
    for (size_t c = 0; c < cells; ++c) {
      const bool inRow = c / cols == size_t(row);
      bool enough = true;
      for (int l = 0; l < 8; ++l) enough = enough && a[c * 16 + 8 + l] > 32 && b[c * 16 + 8 + l] > 32;
      for (int l = 0; l < 8; ++l) {
        if (!inRow) {
          ASSERT_EQ(d[c * 8 + l], before[c * 8 + l]);
          continue;
        }
        const double ma = double(a[c * 16 + l]) / a[c * 16 + 8 + l], mb = double(b[c * 16 + l]) / b[c * 16 + 8 + l];
        double v = absolute ? 0.0 : 1.0 / 1024;
        if (enough) v = absolute ? std::fabs(ma - mb) : (ma + mb < 1.0 / 1024 ? 1.0 / 1024 : std::fabs(ma - mb) / (ma + mb));
        const double old = before[c * 8 + l];
        ASSERT_NEAR(d[c * 8 + l], std::max(v, old > 0.05 ? old / 2 : 0.0), 1e-5) << c << " " << l;
      }
    }
  }
  // A cell row outside the set is not touched.
  d = before;
  CellDifferenceRow_Absolute(f.cam->GetFilm(), rows, d.data(), a.data(), b.data());
  EXPECT_EQ(d, before);
}

}  // namespace
