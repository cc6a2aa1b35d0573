#include "VemoTracer/render/ShTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "VemoTracer/core/ConstantTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Gauss-Legendre rule on [-1, 1] (nodes by Newton's method on P(n)).
struct GaussRule {
  std::vector<double> x, w;
  explicit GaussRule(int n) {
    for (int i = 0; i < n; ++i) {
      double z = std::cos(kPi * (i + 0.75) / (n + 0.5));
      double dp = 0.0;
      for (int iter = 0; iter < 100; ++iter) {
        double p0 = 1.0, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1.0);
        const double step = p1 / dp;
        z -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      x.push_back(z);
      w.push_back(2.0 / ((1.0 - z * z) * dp * dp));
    }
  }
  template <class F>
  double Integrate(double a, double b, F f) const {
    const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) sum += w[i] * f(mid + half * x[i]);
    return sum * half;
  }
};

// The integrands are trigonometric polynomials of degree at most 7 in theta
// and 6 in phi; 24 Gauss points over at most pi leave an error far below
// 1e-15, so the quadrature stands in for the exact integral.
const GaussRule kRule(24);

double Azimuth(int m, double phi) {
  return m == 0 ? 1.0 : m > 0 ? std::cos(m * phi) : std::sin(-m * phi);
}

// Condon-Shortley associated Legendre function; std::assoc_legendre leaves
// the (-1)^m out.
double Legendre(int l, int m, double z) {
  const double p = std::assoc_legendre(unsigned(l), unsigned(m), z);
  return (m & 1) ? -p : p;
}

struct Interval {
  double lo, hi;
};

// Node k of a heap-ordered halving tree over [lo, hi].
Interval HeapNode(int k, double lo, double hi) {
  int depth = 0;
  while ((2 << depth) - 1 <= k) ++depth;
  const int offset = k - ((1 << depth) - 1);
  const double width = (hi - lo) / (1 << depth);
  return {lo + offset * width, lo + (offset + 1) * width};
}

// Row n of the cell table: cell n of the quadtree whose cell n has children
// 4n + 1 .. 4n + 4 in the order (lower phi, lower z), (lower phi, upper z),
// (upper phi, lower z), (upper phi, upper z).
void CellRect(int n, Interval& phi, Interval& z) {
  if (n == 0) {
    phi = {0.0, 2.0 * kPi};
    z = {-1.0, 1.0};
    return;
  }
  CellRect((n - 1) / 4, phi, z);
  const int j = (n - 1) % 4;
  const double phiMid = 0.5 * (phi.lo + phi.hi), zMid = 0.5 * (z.lo + z.hi);
  phi = j >= 2 ? Interval{phiMid, phi.hi} : Interval{phi.lo, phiMid};
  z = (j & 1) ? Interval{zMid, z.hi} : Interval{z.lo, zMid};
}

// Float tables: each cell entry is the float product of three factors that
// are each rounded once (the normalisation a few ulps), about 7 roundings of
// 6e-8 in all; 1e-6 of the value leaves a margin of two. The floor covers
// entries whose exact value is 0, where double cancellation leaves ~1e-16.
void ExpectTableValue(double table, double exact, const char* what, int row, int entry) {
  EXPECT_NEAR(table, exact, 1e-6 * std::fabs(exact) + 1e-12)
      << what << " row " << row << " entry " << entry;
}

class ShTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FillShTables();
    FillShTables();  // a second call must not disturb the first fill
  }
};

TEST_F(ShTables, IntervalTablesHoldTheIntegralsOfTheirNodes) {
  for (int k = 0; k < kShIntervalNodes; ++k) {
    const Interval phi = HeapNode(k, 0.0, 2.0 * kPi);
    for (int m = 0; m <= 6; ++m) {
      const double c = kRule.Integrate(phi.lo, phi.hi, [&](double x) { return Azimuth(m, x); });
      const int entry = m == 0 ? 0 : 2 * m - 1;
      ExpectTableValue(AzimuthIntegralTable[k][entry], c, "azimuth", k, entry);
      if (m > 0) {
        const double s = kRule.Integrate(phi.lo, phi.hi, [&](double x) { return Azimuth(-m, x); });
        ExpectTableValue(AzimuthIntegralTable[k][2 * m], s, "azimuth", k, 2 * m);
      }
    }
    // Over z = cos theta the odd-m functions carry sin theta, which is not
    // polynomial in z; in theta every integrand is smooth.
    const Interval z = HeapNode(k, -1.0, 1.0);
    for (int l = 0; l <= 6; ++l)
      for (int m = 0; m <= l; ++m) {
        const double p = kRule.Integrate(std::acos(z.hi), std::acos(z.lo), [&](double t) {
          return Legendre(l, m, std::cos(t)) * std::sin(t);
        });
        const int entry = l * (l + 1) / 2 + m;
        ExpectTableValue(PolarIntegralTable[k][entry], p, "polar", k, entry);
      }
  }
}

// Every row against the real harmonics built from std::sph_legendre (which
// carries its own normalisation and the Condon-Shortley phase), integrated
// over the row's rectangle. Covers the child order, the node each cell takes,
// the normalisation and the sign of every basis function.
TEST_F(ShTables, EveryCellHoldsTheBasisIntegralsOverItsRectangle) {
  ASSERT_EQ(reinterpret_cast<uintptr_t>(&CellIntegralTable[0][0]) % 32, 0u);
  for (int n = 0; n < kShCellRows; ++n) {
    Interval phi, z;
    CellRect(n, phi, z);
    const float* row = CellIntegralTable[n];
    for (int l = 0; l <= 6; ++l)
      for (int m = -l; m <= l; ++m) {
        const int am = std::abs(m);
        const double polar = kRule.Integrate(std::acos(z.hi), std::acos(z.lo), [&](double t) {
          return std::sph_legendre(unsigned(l), unsigned(am), t) * std::sin(t);
        });
        const double azimuth = kRule.Integrate(phi.lo, phi.hi, [&](double x) { return Azimuth(m, x); });
        const double exact = (m == 0 ? 1.0 : std::sqrt(2.0)) * polar * azimuth;
        const int i = l * (l + 1) + m;
        ExpectTableValue(row[i], exact, "cell", n, i);
      }
    for (int i = kShCoefficients; i < kShCellFloats; ++i) ASSERT_EQ(row[i], 0.0f) << "row " << n;
  }
}

// The basis the tables integrate, built with ShNormalisation, is orthonormal:
// Gauss in z is exact for every product whose azimuth integral is not zero
// (a polynomial of degree at most 12), and the 32-point trapezoid in phi is
// exact for products of cos and sin up to order 6.
TEST_F(ShTables, NormalisedBasisIsOrthonormalOverTheSphere) {
  const GaussRule zRule(16);
  constexpr int kPhiSteps = 32;
  double basis[16][kPhiSteps][kShCoefficients];
  for (int a = 0; a < 16; ++a)
    for (int b = 0; b < kPhiSteps; ++b) {
      const double phi = 2.0 * kPi * b / kPhiSteps;
      for (int l = 0; l <= 6; ++l)
        for (int m = -l; m <= l; ++m) {
          const int i = l * (l + 1) + m;
          basis[a][b][i] = ShNormalisation[i] * Legendre(l, std::abs(m), zRule.x[a]) * Azimuth(m, phi);
        }
    }
  for (int i = 0; i < kShCoefficients; ++i)
    for (int j = 0; j < kShCoefficients; ++j) {
      double sum = 0.0;
      for (int a = 0; a < 16; ++a)
        for (int b = 0; b < kPhiSteps; ++b)
          sum += zRule.w[a] * (2.0 * kPi / kPhiSteps) * basis[a][b][i] * basis[a][b][j];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-6) << "i " << i << " j " << j;
    }
}

}  // namespace
