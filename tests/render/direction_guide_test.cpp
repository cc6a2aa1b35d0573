#include "VemoTracer/render/DirectionGuide.h"

#include <gtest/gtest.h>
#include <half.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/render/ShTables.h"
#include "VemoTracer/util/Random.h"
#include "tests/util/ChiSquared.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLeafSide = 64;  // cells per side of the tree's sixth level
constexpr int kLeaves = kLeafSide * kLeafSide;

class DirectionGuideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FillShTables(); }
};

Float4 DirectionAt(double z, double phi) {
  const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
  return {float(s * std::cos(phi)), float(s * std::sin(phi)), float(z), 0.0f};
}

// The centre of leaf (ix, iz): column ix in phi, row iz in z.
Float4 LeafCentre(int ix, int iz) {
  return DirectionAt(-1.0 + (iz + 0.5) * 2.0 / kLeafSide, (ix + 0.5) * 2.0 * kPi / kLeafSide);
}

double PhiOf(const Float4& d) {
  const double phi = std::atan2(double(d.y), double(d.x));
  return phi < 0.0 ? phi + 2.0 * kPi : phi;
}

// Distance from phi to the nearest phi split line of the tree (multiples of
// 2pi/64, the seam included).
double DistanceToPhiLine(double phi) {
  const double step = 2.0 * kPi / kLeafSide;
  const double k = phi / step;
  return std::fabs(k - std::round(k)) * step;
}

// ---------------------------------------------------------------------------
// Guides from spherical-harmonic coefficients, evaluated independently of the
// library's tables: real harmonics from std::sph_legendre (which carries the
// Condon-Shortley phase), sqrt2 for m != 0.

double Azimuth(int m, double phi) { return m == 0 ? 1.0 : m > 0 ? std::cos(m * phi) : std::sin(-m * phi); }

double Polar(int l, int m, double theta) {
  return (m == 0 ? 1.0 : std::sqrt(2.0)) * std::sph_legendre(unsigned(l), unsigned(std::abs(m)), theta);
}

double ShBasis(int l, int m, double theta, double phi) { return Polar(l, m, theta) * Azimuth(m, phi); }

struct ShGuide {
  double c[kShCoefficients];  // as stored, after rounding to half
  AdaptationGuideCell cell;
  GuideCoefficients decoded;
};

ShGuide MakeShGuide(const double (&raw)[kShCoefficients]) {
  ShGuide g{};
  for (int i = 0; i < kShCoefficients; ++i) {
    const half h(static_cast<float>(raw[i]));
    g.cell.coefficients[i] = h.bits();
    g.c[i] = static_cast<float>(h);
  }
  g.cell.total = static_cast<float>(g.c[0] * std::sqrt(4.0 * kPi));  // integral of c00 Y00
  DecodeGuideCell(g.cell, g.decoded);
  return g;
}

// Random coefficients of bands 1 .. 6, then c00 set so that the expansion's
// smallest value on a fine grid is `floorFraction` of its range: positive
// everywhere for a positive fraction, with negative lobes below 0.
ShGuide RandomShGuide(uint64_t seed, double floorFraction) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(seed);
  double raw[kShCoefficients] = {};
  for (int i = 1; i < kShCoefficients; ++i) raw[i] = 2.0 * rng.NextFloat() - 1.0;
  double lo = 1e30, hi = -1e30;
  for (int it = 0; it < 96; ++it)
    for (int ip = 0; ip < 192; ++ip) {
      const double theta = (it + 0.5) * kPi / 96, phi = (ip + 0.5) * 2.0 * kPi / 192;
      double v = 0.0;
      for (int l = 1; l <= 6; ++l)
        for (int m = -l; m <= l; ++m) v += raw[l * (l + 1) + m] * ShBasis(l, m, theta, phi);
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
  const double y00 = 1.0 / std::sqrt(4.0 * kPi);
  raw[0] = (floorFraction * (hi - lo) - lo) / y00;
  return MakeShGuide(raw);
}

// Gauss-Legendre rule of 8 points on [-1, 1].
struct Gauss8 {
  double x[8], w[8];
  Gauss8() {
    for (int i = 0; i < 8; ++i) {
      double z = std::cos(kPi * (i + 0.75) / 8.5), dp = 0.0;
      for (int iter = 0; iter < 100; ++iter) {
        double p0 = 1.0, p1 = z;
        for (int k = 2; k <= 8; ++k) {
          const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1, p1 = p2;
        }
        dp = 8 * (z * p1 - p0) / (z * z - 1.0);
        const double step = p1 / dp;
        z -= step;
        if (std::fabs(step) < 1e-16) break;
      }
      x[i] = z, w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
  }
  template <class F>
  double Integrate(double a, double b, F f) const {
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) sum += w[i] * f(0.5 * (a + b) + 0.5 * (b - a) * x[i]);
    return 0.5 * (b - a) * sum;
  }
};

// The expansion's integral over every leaf, in double: the polar factor
// integrated in theta (smooth there, unlike in z near the poles).
std::vector<double> LeafIntegrals(const ShGuide& g) {
  const Gauss8 rule;
  std::vector<double> polar(kLeafSide * kShCoefficients), azimuth(kLeafSide * kShCoefficients);
  for (int j = 0; j < kLeafSide; ++j) {
    const double zLo = -1.0 + 2.0 * j / kLeafSide, zHi = -1.0 + 2.0 * (j + 1) / kLeafSide;
    const double phiLo = 2.0 * kPi * j / kLeafSide, phiHi = 2.0 * kPi * (j + 1) / kLeafSide;
    for (int l = 0; l <= 6; ++l)
      for (int m = -l; m <= l; ++m) {
        const int i = l * (l + 1) + m;
        polar[j * kShCoefficients + i] =
            rule.Integrate(std::acos(zHi), std::acos(zLo), [&](double t) { return Polar(l, m, t) * std::sin(t); });
        azimuth[j * kShCoefficients + i] = rule.Integrate(phiLo, phiHi, [&](double p) { return Azimuth(m, p); });
      }
  }
  std::vector<double> leaf(kLeaves);
  for (int ix = 0; ix < kLeafSide; ++ix)
    for (int iz = 0; iz < kLeafSide; ++iz) {
      double sum = 0.0;
      for (int i = 0; i < kShCoefficients; ++i)
        sum += g.c[i] * polar[iz * kShCoefficients + i] * azimuth[ix * kShCoefficients + i];
      leaf[ix * kLeafSide + iz] = sum;
    }
  return leaf;
}

// ---------------------------------------------------------------------------
// Node tables with chosen masses: row n holds its mass in entry 0 and the
// guide's coefficients are (1, 0, ...), so the mass of row n is that entry.

struct MassTree {
  std::unique_ptr<ShCellTable> nodes = std::make_unique<ShCellTable>();
  GuideCoefficients guide{};
};

// `rule(parentMass, sibling, row)` gives the mass of every row below the root.
MassTree MakeMassTree(float total, const std::function<float(float, int, int)>& rule) {
  MassTree t;
  t.guide.c[0] = 1.0f;
  t.guide.total = total;
  t.nodes->v[0][0] = total;
  for (int n = 1; n < kShCellRows; ++n) t.nodes->v[n][0] = rule(t.nodes->v[(n - 1) / 4][0], (n - 1) % 4, n);
  return t;
}

// ---------------------------------------------------------------------------
// Sampler against density: the pdf each sample reports, a chi-squared test of
// the sample counts on a 128 x 128 grid of (phi, z) (four bins per leaf, so a
// wrong warp inside a leaf shows too), and the density's integral.

void ExpectSamplerMatchesDensity(const ShCellTable& nodes, const GuideCoefficients& g, uint64_t seed, int samples) {
  std::vector<float> leafDensity(kLeaves);
  for (int ix = 0; ix < kLeafSide; ++ix)
    for (int iz = 0; iz < kLeafSide; ++iz) leafDensity[ix * kLeafSide + iz] = DirectionTreePdf(nodes, LeafCentre(ix, iz), g);

  // Midpoint rule on a 512 x 512 grid; the density is constant on leaves.
  double integral = 0.0;
  constexpr int kFine = 512;
  for (int ip = 0; ip < kFine; ++ip)
    for (int iz = 0; iz < kFine; ++iz)
      integral += DirectionTreePdf(nodes, DirectionAt(-1.0 + (iz + 0.5) * 2.0 / kFine, (ip + 0.5) * 2.0 * kPi / kFine), g);
  EXPECT_NEAR(integral / (double(kFine) * kFine), 1.0, 1e-5);

  constexpr int kBins = 2 * kLeafSide;
  std::vector<int> counts(kBins * kBins, 0);
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(seed);
  int mismatches = 0, farMismatches = 0;
  for (int i = 0; i < samples; ++i) {
    const float u1 = rng.NextFloat(), u2 = rng.NextFloat();
    const GuideSample s = SampleDirectionGuide(nodes, g, u1, u2);
    const double phi = PhiOf(s.direction);
    const int bz = std::min(kBins - 1, int((double(s.direction.z) + 1.0) * 0.5 * kBins));
    const int bp = std::min(kBins - 1, int(phi / (2.0 * kPi) * kBins));
    ++counts[bp * kBins + bz];
    const float density = DirectionTreePdf(nodes, s.direction, g) * kGuideInvFourPi;
    if (density != s.pdf) {
      ++mismatches;
      if (DistanceToPhiLine(phi) > 4e-4) ++farMismatches;
    }
  }
  // Only a phi that the arcsine round trip moves across a split line may
  // disagree; near phi = pi/2 and 3pi/2 that band is about 2.4e-4 wide.
  EXPECT_EQ(farMismatches, 0);
  EXPECT_LE(mismatches, samples / 2000);

  double stat = 0.0, pooledExpected = 0.0, pooledObserved = 0.0;
  int bins = 0;
  for (int bp = 0; bp < kBins; ++bp)
    for (int bz = 0; bz < kBins; ++bz) {
      const double expected = double(samples) * leafDensity[(bp / 2) * kLeafSide + bz / 2] / (4.0 * kLeaves);
      const double observed = counts[bp * kBins + bz];
      if (expected < 5.0) {
        pooledExpected += expected, pooledObserved += observed;
        continue;
      }
      stat += (observed - expected) * (observed - expected) / expected;
      ++bins;
    }
  if (pooledExpected > 0.0) {
    stat += (pooledObserved - pooledExpected) * (pooledObserved - pooledExpected) / pooledExpected;
    ++bins;
  }
  EXPECT_LT(stat, chisq::Critical(bins - 1)) << "bins " << bins;
}

// ---------------------------------------------------------------------------

TEST_F(DirectionGuideTest, DecodeGivesTheHalfValuesAndZerosAfterTheLast) {
  AdaptationGuideCell cell{};
  const float values[] = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1e-5f, 5.96e-8f, 1e-7f, 3.14159f, -1e4f, 0.1f, 7.0f};
  for (int i = 0; i < kShCoefficients; ++i) {
    const float v = values[i % 12] * (i < 12 ? 1.0f : 1.0f + 0.01f * i);
    cell.coefficients[i] = half(v).bits();
  }
  cell.coefficients[47] = half(std::numeric_limits<float>::infinity()).bits();
  cell.pad = half(1.0f).bits();  // a decoder reading past 49 values would show it
  cell.total = 12.5f;
  GuideCoefficients out;
  std::fill(std::begin(out.c), std::end(out.c), -1.0f);
  DecodeGuideCell(cell, out);
  for (int i = 0; i < kShCoefficients; ++i) {
    half h;
    h.setBits(cell.coefficients[i]);
    EXPECT_EQ(std::bit_cast<uint32_t>(out.c[i]), std::bit_cast<uint32_t>(static_cast<float>(h))) << i;
  }
  for (int i = kShCoefficients; i < kShCellFloats; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(out.c[i]), 0u) << i;
  EXPECT_EQ(out.total, 12.5f);
}

TEST_F(DirectionGuideTest, RectPointFollowsTheQuadrantRule) {
  const float s = 0.8f;
  struct Case {
    Float4 direction;
    float z, phi;
  } cases[] = {
      {{0, 0, 1, 0}, 1, 0},                 // straight up, x >= 0
      {{0, 0, -1, 0}, -1, 0},               // straight down
      {{-1e-20f, 0, 1, 0}, 1, float(kPi)},  // x < 0 at the pole
      {{-1e-20f, 0, -1, 0}, -1, float(kPi)},
      {{1, 0, 0, 0}, 0, 0},
      {{0, 1, 0, 0}, 0, float(kPi / 2)},
      {{-1, 0, 0, 0}, 0, float(kPi)},
      {{0, -1, 0, 0}, 0, float(1.5 * kPi)},
      {{s * std::cos(0.3f), s * std::sin(0.3f), 0.6f, 0}, 0.6f, 0.3f},  // arcsine below 0.5
      {{s * std::cos(1.2f), s * std::sin(1.2f), 0.6f, 0}, 0.6f, 1.2f},  // above 0.5
      {{s * std::cos(2.0f), s * std::sin(2.0f), -0.6f, 0}, -0.6f, 2.0f},
      {{s * std::cos(3.5f), s * std::sin(3.5f), 0.6f, 0}, 0.6f, 3.5f},
      {{s * std::cos(4.4f), s * std::sin(4.4f), -0.6f, 0}, -0.6f, 4.4f},
      {{s * std::cos(5.9f), s * std::sin(5.9f), 0.6f, 0}, 0.6f, 5.9f},
  };
  for (const Case& c : cases) {
    const Float2 p = GuideRectPoint(c.direction);
    EXPECT_EQ(p.x, c.z);
    EXPECT_NEAR(p.y, c.phi, 2e-6) << c.direction.x << " " << c.direction.y << " " << c.direction.z;
  }
}

// Each case names a leaf (or a point) and the density the rules give there.
TEST_F(DirectionGuideTest, EdgeCasesOfTheDescent) {
  const auto equal = [](float parent, int, int) { return parent * 0.25f; };
  // Sibling 0 nearly empty and sibling 1 small: both splits clamp at 1/128.
  const auto tinyFirst = [](float parent, int j, int) {
    return j == 0 ? parent * 0x1p-20f : j == 1 ? parent * 0x1p-10f : parent * 0.5f;
  };
  const auto tinyLast = [](float parent, int j, int) {
    return j == 3 ? parent * 0x1p-20f : j == 2 ? parent * 0x1p-10f : parent * 0.5f;
  };
  // Level-1 child 0 negative; below it random masses the density must ignore.
  const auto negativeChild = [](float parent, int, int n) {
    if (n == 1) return -0.25f;
    return parent * (0.1f + 0.3f * float((n * 2654435761u) >> 28) / 16.0f);
  };
  const auto zeroPair = [](float parent, int j, int n) {
    return n <= 4 ? (j < 2 ? 0.0f : 0.5f) : parent * 0.25f;
  };
  const auto negativePair = [](float parent, int j, int n) {
    return n <= 4 ? (j == 0 ? -0.1f : j == 1 ? -0.2f : 0.6f + 0.1f * j) : parent * 0.25f;
  };
  const auto clampedUpper = [] {  // the path of child 3 beside tiny siblings: 4 x 127/256 per level
    double d = 1.0;
    for (int k = 0; k < 6; ++k) d *= 4.0 * (127.0 / 128.0) * (0.5);
    return d;
  }();

  struct Case {
    const char* name;
    std::function<float(float, int, int)> rule;
    float total;
    Float4 direction;
    double expected;
  } cases[] = {
      {"equal masses, inner leaf", equal, 1.0f, LeafCentre(17, 40), 1.0},
      {"equal masses, up", equal, 1.0f, {0, 0, 1, 0}, 1.0},
      {"equal masses, down, x < 0", equal, 1.0f, {-1e-20f, 0, -1, 0}, 1.0},
      {"total 0", tinyFirst, 0.0f, LeafCentre(0, 0), 1.0},
      {"total negative", tinyFirst, -3.0f, LeafCentre(0, 0), 1.0},
      {"total NaN", tinyFirst, std::nanf(""), LeafCentre(0, 0), 1.0},
      // Floor: each split at least 1/128, so a level gives at least 4/128^2.
      {"both splits clamp low, six levels", tinyFirst, 1.0f, LeafCentre(0, 0), std::ldexp(1.0, -72)},
      {"both splits clamp high, six levels", tinyLast, 1.0f, LeafCentre(63, 63), std::ldexp(1.0, -72)},
      {"phi split clamps, the other side", tinyFirst, 1.0f, LeafCentre(63, 0), clampedUpper},
      // Up at x >= 0 is phi 0: child 1 (low phi, high z) at every level.
      {"up, x >= 0, takes phi 0", tinyFirst, 1.0f, {0, 0, 1, 0}, std::pow(4.0 * 127.0 / 16384.0, 6)},
      // Up at x < 0 is phi pi: child 3 at level 1, then child 1.
      {"up, x < 0, takes phi pi", tinyFirst, 1.0f, {-1e-20f, 0, 1, 0},
       4.0 * 127.0 / 256.0 * std::pow(4.0 * 127.0 / 16384.0, 5)},
      {"negative child ends the descent", negativeChild, 1.0f, LeafCentre(5, 7), std::ldexp(1.0, -12)},
      {"negative child, other leaf of its box", negativeChild, 1.0f, LeafCentre(30, 31), std::ldexp(1.0, -12)},
      {"zero pair splits evenly, low z", zeroPair, 1.0f, LeafCentre(3, 3), 1.0 / 64.0},
      {"zero pair splits evenly, high z", zeroPair, 1.0f, LeafCentre(30, 60), 1.0 / 64.0},
      {"negative pair splits evenly", negativePair, 1.0f, LeafCentre(10, 50), 1.0 / 64.0},
  };
  for (const Case& c : cases) {
    const MassTree t = MakeMassTree(c.total, c.rule);
    const float d = DirectionTreePdf(*t.nodes, c.direction, t.guide);
    EXPECT_NEAR(d, c.expected, c.expected * 1e-6) << c.name;
  }
}

// Cells positive everywhere and cells with negative lobes of growing size.
TEST_F(DirectionGuideTest, SamplerIsTheInverseOfTheDensityForShGuides) {
  const double floors[] = {0.3, 0.02, -0.1, -0.25, -0.4};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(floors[k]);
    const ShGuide g = RandomShGuide(100 + k, floors[k]);
    ASSERT_GT(g.decoded.total, 0.0f);
    ExpectSamplerMatchesDensity(CellIntegralTable, g.decoded, 200 + k, 1 << 20);
  }
}

// Masses unrelated to their parents, some negative, some zero, many tiny:
// every clamp, early stop and even split of the descent, in the sampler too.
TEST_F(DirectionGuideTest, SamplerIsTheInverseOfTheDensityForAnyMasses) {
  const MassTree t = MakeMassTree(1.0f, [](float, int, int n) {
    const uint64_t h = SplitMix64Mix(uint64_t(n) * 0x9e3779b97f4a7c15ull);
    const float u = float(h >> 40) / float(1 << 24);
    switch (h & 15) {
      case 0:
        return -u;
      case 1:
        return 0.0f;
      case 2:
      case 3:
        return u * 1e-4f;
      default:
        return u;
    }
  });
  ExpectSamplerMatchesDensity(*t.nodes, t.guide, 300, 1 << 20);
}

// For an expansion positive everywhere (no split reaching its clamp) the
// density is the mean over the level-6 leaf divided by the mean over the
// sphere. Leaf integrals in double from std::sph_legendre; a child order
// other than the one the density assumes moves mass between leaves.
TEST_F(DirectionGuideTest, DensityOfAPositiveExpansionIsItsLeafMean) {
  for (int k = 0; k < 3; ++k) {
    const ShGuide g = RandomShGuide(400 + k, 0.25);
    const std::vector<double> leaf = LeafIntegrals(g);
    // The mass of every cell of every level, from its leaves.
    std::vector<std::vector<double>> level(kShCellLevels + 1);
    level[kShCellLevels] = leaf;
    for (int L = kShCellLevels - 1; L >= 0; --L) {
      const int side = 1 << L;
      level[L].assign(side * side, 0.0);
      for (int ix = 0; ix < 2 * side; ++ix)
        for (int iz = 0; iz < 2 * side; ++iz) level[L][(ix / 2) * side + iz / 2] += level[L + 1][ix * 2 * side + iz];
    }
    const double sphere = level[0][0];
    ASSERT_NEAR(sphere, double(g.decoded.total), 1e-6 * sphere);
    int checked = 0;
    for (int ix = 0; ix < kLeafSide; ++ix)
      for (int iz = 0; iz < kLeafSide; ++iz) {
        bool clamped = false;
        for (int L = 0; L < kShCellLevels; ++L) {
          const int shift = kShCellLevels - L - 1, side = 2 << L;
          const int cx = ix >> shift, cz = iz >> shift;  // the child at level L + 1
          const auto mass = [&](int x, int z) { return level[L + 1][x * side + z]; };
          const double m = level[L][(cx / 2) * (side / 2) + cz / 2];
          const int x0 = cx & ~1, z0 = cz & ~1;
          const double lowPhi = (mass(x0, z0) + mass(x0, z0 + 1)) / m;
          const double zShare = mass(cx, z0) / (mass(cx, z0) + mass(cx, z0 + 1));
          const double lo = 1.0 / 128.0 + 1e-4, hi = 127.0 / 128.0 - 1e-4;
          if (lowPhi < lo || lowPhi > hi || zShare < lo || zShare > hi) clamped = true;
        }
        if (clamped) continue;
        ++checked;
        const double expected = leaf[ix * kLeafSide + iz] * kLeaves / sphere;
        EXPECT_NEAR(DirectionTreePdf(CellIntegralTable, LeafCentre(ix, iz), g.decoded), expected, 2e-5 * expected)
            << "leaf " << ix << " " << iz;
      }
    EXPECT_GT(checked, kLeaves * 9 / 10);
  }
}

// The sampler on the edge-case trees: the pdf it reports is the density at
// its direction, and its samples fall where that density is not zero.
TEST_F(DirectionGuideTest, SamplerFollowsTheEdgeCasesOfTheDescent) {
  const std::function<float(float, int, int)> rules[] = {
      [](float parent, int, int) { return parent * 0.25f; },
      [](float parent, int j, int) { return j == 0 ? parent * 0x1p-20f : j == 1 ? parent * 0x1p-10f : parent * 0.5f; },
      [](float parent, int, int n) { return n == 1 ? -0.25f : parent * 0.25f; },
      [](float parent, int j, int n) { return n <= 4 ? (j < 2 ? 0.0f : 0.5f) : parent * 0.25f; },
      [](float parent, int j, int n) { return n <= 4 ? (j == 0 ? -0.1f : j == 1 ? -0.2f : 0.7f) : parent * 0.25f; },
  };
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    const MassTree t = MakeMassTree(1.0f, rules[r]);
    // Stratified targets, plus the corners of the unit square.
    for (int i = 0; i <= 64; ++i)
      for (int j = 0; j <= 64; ++j) {
        const float u1 = std::min(i / 64.0f, 0x1.fffffep-1f), u2 = std::min(j / 64.0f, 0x1.fffffep-1f);
        const GuideSample s = SampleDirectionGuide(*t.nodes, t.guide, u1, u2);
        ASSERT_GE(s.direction.z, -1.0f);
        ASSERT_LT(s.direction.z, 1.0f);
        const float density = DirectionTreePdf(*t.nodes, s.direction, t.guide) * kGuideInvFourPi;
        if (DistanceToPhiLine(PhiOf(s.direction)) > 4e-4) {
          ASSERT_EQ(s.pdf, density) << u1 << " " << u2;
        }
        ASSERT_GT(s.pdf, 0.0f);
      }
  }
  // Without mass the sampler is uniform over the rectangle.
  const MassTree empty = MakeMassTree(0.0f, [](float, int, int) { return 1.0f; });
  const GuideSample s = SampleDirectionGuide(*empty.nodes, empty.guide, 0.75f, 0.125f);
  EXPECT_EQ(s.pdf, kGuideInvFourPi);
  EXPECT_EQ(s.direction.z, 0.5f);
  EXPECT_NEAR(PhiOf(s.direction), 0.25 * kPi, 1e-6);
}

// Guide and phase sampling chosen by the leftover uniform: the samples follow
// the even mixture that GuideMix weighs them by (phase here isotropic).
TEST_F(DirectionGuideTest, MixtureSamplesFollowGuideMix) {
  const ShGuide g = RandomShGuide(500, -0.2);
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(501);
  constexpr int kSamples = 1 << 20;
  std::vector<int> counts(kLeaves, 0);
  for (int i = 0; i < kSamples; ++i) {
    float u1 = rng.NextFloat();
    const float u2 = rng.NextFloat();
    Float4 d;
    if (ChooseGuideSampling(u1)) {
      d = SampleDirectionGuide(CellIntegralTable, g.decoded, u1, u2).direction;
    } else {
      d = DirectionAt(1.0 - 2.0 * u1, 2.0 * kPi * u2);
    }
    const int bz = std::min(kLeafSide - 1, int((double(d.z) + 1.0) * 0.5 * kLeafSide));
    const int bp = std::min(kLeafSide - 1, int(PhiOf(d) / (2.0 * kPi) * kLeafSide));
    ++counts[bp * kLeafSide + bz];
  }
  double stat = 0.0;
  for (int ix = 0; ix < kLeafSide; ++ix)
    for (int iz = 0; iz < kLeafSide; ++iz) {
      const float guidePdf = DirectionTreePdf(CellIntegralTable, LeafCentre(ix, iz), g.decoded) * kGuideInvFourPi;
      const double expected = double(kSamples) * GuideMix(kGuideInvFourPi, guidePdf) * 4.0 * kPi / kLeaves;
      const double observed = counts[ix * kLeafSide + iz];
      stat += (observed - expected) * (observed - expected) / expected;
    }
  EXPECT_LT(stat, chisq::Critical(kLeaves - 1));
}

}  // namespace
