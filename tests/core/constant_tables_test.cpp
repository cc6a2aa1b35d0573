#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "VemoTracer/core/ConstantTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double Factorial(int n) { return std::tgamma(n + 1.0); }

TEST(ConstantTables, EveryTableIs32ByteAligned) {
  const void* tables[] = {
      NoiseGradients2D, NoiseGradients3D, NoiseGradients4D, AcesFitInputMatrix,
      AcesFitOutputMatrix, CellGridTable1, CellGridTable2, CellGridTable3, CellGridTable4,
      OctantSignOffsets, SignedXAxes, LaneConstants4::Zero, LaneConstants4::Half,
      LaneConstants4::One, LaneConstants4::Two, LaneConstants4::Three, LaneConstants4::MinusOne,
      LaneConstants4::MinusTwo, LaneConstants4::Ramp, LaneConstants4::XyzOnes,
      LaneConstants4::Integers, LaneConstants4::InvPowers, LaneConstants8::Zero,
      LaneConstants8::Half, LaneConstants8::One, LaneConstants8::Two, LaneConstants8::Three,
      LaneConstants8::MinusOne, LaneConstants8::OneE10, LaneConstants8::Ramp,
      LaneConstants8::FirstThreeMask, LaneConstants8::SingleLaneMasks,
      LaneConstants8::FirstThreeOnes, LaneConstants8::FirstFourOnes, NeighbourOffsets26,
      BesselI0Series, BesselI0SeriesPairs, LaneGroupRamp, LeadingLaneMasks, OctantMasks,
      SubCellOffsets2, SubCellOffsets3, SubCellOffsets4, TiltedAxes, CieCoarseTable,
      ShNormalisation, HitOrderTable, BayerRotations, LaneRotateLeft, LaneRotateRight,
      PowersOfTwo4, InvPowersOfTwo4, TraversalLaneConstants};
  for (size_t i = 0; i < std::size(tables); ++i)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tables[i]) % 32, 0u) << "table " << i;
}

// --- traversal order -------------------------------------------------------

int PairBit(int x, int y) {  // x < y
  static const int bits[4][4] = {{-1, 0, 1, 2}, {-1, -1, 3, 4}, {-1, -1, -1, 5}, {-1, -1, -1, -1}};
  return bits[x][y];
}

TEST(HitOrderTable, AllPairsInOrderAndAllReversed) {
  const int32_t first[8] = {4, 5, 6, 7, 0, 1, 2, 3};
  const int32_t last[8] = {7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_TRUE(std::equal(first, first + 8, HitOrderTable[0]));
  EXPECT_TRUE(std::equal(last, last + 8, HitOrderTable[63]));
}

TEST(HitOrderTable, EveryEntryIsALanePermutationOfTheSameOrder) {
  for (int m = 0; m < 64; ++m) {
    const int32_t* e = HitOrderTable[m];
    std::array<int32_t, 4> lower{e[4], e[5], e[6], e[7]};
    std::sort(lower.begin(), lower.end());
    EXPECT_EQ(lower, (std::array<int32_t, 4>{0, 1, 2, 3})) << "mask " << m;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i], e[i + 4] + 4) << "mask " << m;
  }
}

TEST(HitOrderTable, MaskFromDistancesGivesTheNearestFirstOrder) {
  std::array<int, 4> order{0, 1, 2, 3};
  std::set<int> masks;
  do {
    // Child order[r] lies at distance r: nearer children come first.
    float distance[4];
    for (int r = 0; r < 4; ++r) distance[order[r]] = 1.0f + r;
    int mask = 0;
    for (int x = 0; x < 4; ++x)
      for (int y = x + 1; y < 4; ++y)
        if (distance[y] < distance[x]) mask |= 1 << PairBit(x, y);
    masks.insert(mask);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(HitOrderTable[mask][4 + r], order[r]) << "mask " << mask;
      EXPECT_EQ(HitOrderTable[mask][r], order[r] + 4) << "mask " << mask;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(masks.size(), 24u);
}

// --- spherical harmonics ---------------------------------------------------

double K(int l, int m) {
  const int am = std::abs(m);
  const double k = std::sqrt((2 * l + 1) / (4 * kPi) * Factorial(l - am) / Factorial(l + am));
  return m == 0 ? k : k * std::sqrt(2.0);
}

TEST(ShNormalisation, FirstTwoBands) {
  EXPECT_NEAR(ShNormalisation[0], 0.2820948, 1e-7);
  EXPECT_NEAR(ShNormalisation[1], 0.4886025, 1e-7);
  EXPECT_NEAR(ShNormalisation[2], 0.4886025, 1e-7);
  EXPECT_NEAR(ShNormalisation[3], 0.4886025, 1e-7);
}

TEST(ShNormalisation, MatchesClosedFormForAllBands) {
  for (int l = 0; l <= 6; ++l)
    for (int m = -l; m <= l; ++m) {
      const double k = K(l, m);
      EXPECT_NEAR(ShNormalisation[l * (l + 1) + m], k, 1e-6 * k) << "l " << l << " m " << m;
    }
}

// The real harmonic K P_l^|m|(cos t) {cos m p | sin |m| p | 1} has unit norm
// over the sphere; the azimuth integral is 2pi for m = 0 and pi otherwise.
TEST(ShNormalisation, RealHarmonicsHaveUnitNorm) {
  constexpr int kSteps = 4000;  // Simpson, exact enough for degree-12 polynomials
  for (int l = 0; l <= 6; ++l)
    for (int m = -l; m <= l; ++m) {
      const unsigned am = static_cast<unsigned>(std::abs(m));
      double sum = 0.0;
      for (int i = 0; i <= kSteps; ++i) {
        const double x = -1.0 + 2.0 * i / kSteps;
        const double p = std::assoc_legendre(static_cast<unsigned>(l), am, x);
        const double w = (i == 0 || i == kSteps) ? 1.0 : (i % 2 ? 4.0 : 2.0);
        sum += w * p * p;
      }
      const double legendre = sum * (2.0 / kSteps) / 3.0;
      const double k = ShNormalisation[l * (l + 1) + m];
      const double norm = k * k * legendre * (m == 0 ? 2.0 * kPi : kPi);
      EXPECT_NEAR(norm, 1.0, 1e-5) << "l " << l << " m " << m;
    }
}

// --- Bessel series ---------------------------------------------------------

TEST(BesselI0Series, CoefficientsInBothLayouts) {
  for (int k = 0; k < 10; ++k) {
    const double c = 1.0 / (std::pow(4.0, k) * Factorial(k) * Factorial(k));
    for (int lane = 0; lane < 8; ++lane)
      EXPECT_NEAR(BesselI0Series[k][lane], c, 1e-7 * c) << "k " << k << " lane " << lane;
    for (int lane = 0; lane < 4; ++lane)
      EXPECT_EQ(BesselI0SeriesPairs[k / 2][lane + 4 * (k % 2)], BesselI0Series[k][0]) << "k " << k;
  }
}

TEST(BesselI0Series, SumsToTheModifiedBesselFunction) {
  auto series = [](double x) {
    double sum = 0.0, power = 1.0;
    for (int k = 0; k < 10; ++k, power *= x * x) sum += BesselI0Series[k][0] * power;
    return sum;
  };
  EXPECT_NEAR(series(1.0), 1.2660658777520082, 1e-6);
  for (double x : {0.25, 0.5, 2.0, 3.0})
    EXPECT_NEAR(series(x), std::cyl_bessel_i(0.0, x), 1e-6 * std::cyl_bessel_i(0.0, x)) << x;
}

// --- rotations -------------------------------------------------------------

TEST(BayerRotations, AreRotationsByTheBayerMatrixAngles) {
  // The 4 x 4 ordered-dither matrix from its recursion M2n = [[4M, 4M+2], [4M+3, 4M+1]].
  int bayer[4][4];
  const int m2[2][2] = {{0, 2}, {3, 1}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) bayer[r][c] = 4 * m2[r % 2][c % 2] + m2[r / 2][c / 2];
  ASSERT_EQ(bayer[1][0], 12);

  for (int k = 0; k < 16; ++k) {
    const float* e = BayerRotations[k];  // row-major (a, b; c, d)
    const double a = e[0], b = e[1], c = e[2], d = e[3];
    EXPECT_NEAR(a * a + c * c, 1.0, 1e-6) << k;
    EXPECT_NEAR(b * b + d * d, 1.0, 1e-6) << k;
    EXPECT_NEAR(a * b + c * d, 0.0, 1e-6) << k;
    EXPECT_NEAR(a * d - b * c, 1.0, 1e-6) << k;
    EXPECT_NEAR(std::atan2(c, a), bayer[k % 4][k / 4] * kPi / 64.0, 1e-6) << k;
  }
  EXPECT_EQ(BayerRotations[0][0], 1.0f);
  EXPECT_EQ(BayerRotations[0][2], 0.0f);
}

TEST(TiltedAxes, AreUnitVectorsTiltedFromZ) {
  const struct { int entry; int axis; double angle; } cases[] = {
      {0, 0, 2 * kPi / 1024}, {1, 1, 2 * kPi / 1024}, {2, 0, 2 * kPi / 256}, {3, 1, 2 * kPi / 256}};
  for (const auto& c : cases) {
    const float* v = TiltedAxes[c.entry];
    EXPECT_EQ(v[1 - c.axis], 0.0f);
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_NEAR(std::hypot(v[c.axis], v[2]), 1.0, 1e-7);
    EXPECT_NEAR(std::atan2(v[c.axis], v[2]), c.angle, 1e-7) << c.entry;
  }
}

// --- lane permutations and masks ------------------------------------------

TEST(LaneRotate, LeftAndRightAreInverse) {
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(LaneRotateLeft[k][LaneRotateRight[k][j]], j) << k;
      EXPECT_EQ(LaneRotateRight[k][LaneRotateLeft[k][j]], j) << k;
      EXPECT_EQ(LaneRotateLeft[k][j], LaneRotateRight[(8 - k) % 8][j]) << k;
    }
}

TEST(LaneRotate, PermutesLoadedLanes) {
  const __m256 ramp = _mm256_load_ps(LaneConstants8::Ramp);
  for (int k = 0; k < 8; ++k) {
    const __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i*>(LaneRotateLeft[k]));
    const __m256i right = _mm256_load_si256(reinterpret_cast<const __m256i*>(LaneRotateRight[k]));
    alignas(32) float out[8];
    _mm256_store_ps(out, _mm256_permutevar8x32_ps(ramp, left));
    for (int j = 0; j < 8; ++j) EXPECT_EQ(out[j], static_cast<float>((j + k) % 8)) << k;
    _mm256_store_ps(out, _mm256_permutevar8x32_ps(_mm256_permutevar8x32_ps(ramp, left), right));
    for (int j = 0; j < 8; ++j) EXPECT_EQ(out[j], static_cast<float>(j)) << k;
  }
}

TEST(LaneMasks, LeadingSingleAndOctantMasks) {
  for (int n = 0; n <= 8; ++n)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(LeadingLaneMasks[n][j], j < n ? -1 : 0) << n;
  auto signs8 = [](const int32_t* mask) {
    return _mm256_movemask_ps(_mm256_load_ps(reinterpret_cast<const float*>(mask)));
  };
  for (int k = 0; k < 8; ++k) EXPECT_EQ(signs8(LaneConstants8::SingleLaneMasks[k]), 1 << k);
  EXPECT_EQ(signs8(LaneConstants8::FirstThreeMask), 0b111);
  // Octant i: mask bits = i on x, y, z; the sign offsets are -1 exactly where
  // the mask is clear, so that centre + offset * half size is the child's low corner.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(_mm_movemask_ps(_mm_load_ps(reinterpret_cast<const float*>(OctantMasks[i]))), i);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(OctantSignOffsets[i][k], OctantMasks[i][k] ? 0.0f : -1.0f);
    EXPECT_EQ(OctantSignOffsets[i][3], 0.0f);
  }
}

// --- grids and directions --------------------------------------------------

TEST(NeighbourOffsets26, CoverEveryNeighbourAtItsCellDistance) {
  EXPECT_EQ(NeighbourOffsets26[0][0], std::sqrt(3.0f));
  EXPECT_EQ(NeighbourOffsets26[14][0], std::sqrt(2.0f));
  std::set<std::array<int, 3>> seen;
  for (int i = 0; i < 26; ++i) {
    const float* v = NeighbourOffsets26[i];
    std::array<int, 3> sign{};
    int nonZero = 0;
    for (int k = 0; k < 3; ++k) {
      sign[k] = (v[k] > 0) - (v[k] < 0);
      nonZero += sign[k] != 0;
    }
    seen.insert(sign);
    // Length equals the number of steps: corners 3, edges 2, axes 1.
    const double length2 = double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2];
    EXPECT_NEAR(length2, nonZero * nonZero, 1e-5) << i;
    EXPECT_EQ(v[3], 0.0f);
    const int expected = i < 8 ? 3 : i < 14 ? 1 : 2;  // corners, axes, edges
    EXPECT_EQ(nonZero, expected) << i;
  }
  EXPECT_EQ(seen.size(), 26u);
}

template <int N>
void ExpectCorners(const Vec4Table<N>& table, int n, bool firstIsDiagonal, const char* name) {
  std::vector<std::array<float, 2>> got;
  for (int e = 0; e < N; ++e) {
    EXPECT_EQ(table[e][2], 0.0f) << name;
    EXPECT_EQ(table[e][3], 0.0f) << name;
    got.push_back({table[e][0], table[e][1]});
  }
  std::vector<std::array<float, 2>> want;
  if (firstIsDiagonal) want.push_back({1.0f / n, 1.0f / n});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (firstIsDiagonal ? (i == 1 % n && j == 1 % n) : (i == 0 && j == 0)) continue;
      want.push_back({float(i) / float(n), float(j) / float(n)});
    }
  ASSERT_EQ(got.size(), want.size()) << name;
  EXPECT_EQ(got[0], want[0]) << name;
  if (firstIsDiagonal) {  // the order after entry 0 differs between the tables
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
  }
  EXPECT_EQ(got, want) << name;
}

TEST(GridTables, HoldEveryGridCornerOnce) {
  ExpectCorners(CellGridTable1, 1, true, "CellGridTable1");
  ExpectCorners(CellGridTable2, 2, true, "CellGridTable2");
  ExpectCorners(CellGridTable3, 3, true, "CellGridTable3");
  ExpectCorners(CellGridTable4, 4, true, "CellGridTable4");
  ExpectCorners(SubCellOffsets2, 2, false, "SubCellOffsets2");
  ExpectCorners(SubCellOffsets3, 3, false, "SubCellOffsets3");
  ExpectCorners(SubCellOffsets4, 4, false, "SubCellOffsets4");

  const float grid2[4][2] = {{0.5f, 0.5f}, {0, 0}, {0.5f, 0}, {0, 0.5f}};
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(CellGridTable2[e][0], grid2[e][0]) << e;
    EXPECT_EQ(CellGridTable2[e][1], grid2[e][1]) << e;
  }
}

TEST(NoiseGradients, LengthsAndDistinctDirections) {
  for (int i = 0; i < 8; ++i) {
    const float* g = NoiseGradients2D[i];
    EXPECT_NEAR(std::hypot(g[0], g[1]), 0.507 * std::sqrt(5.0), 1e-6) << i;
  }
  std::set<std::array<float, 4>> edges;
  for (int i = 0; i < 16; ++i) {
    const float* g = NoiseGradients3D[i];
    EXPECT_NEAR(std::hypot(g[0], g[1], g[2]), 0.936 * std::sqrt(2.0), 1e-6) << i;
    if (i < 12) edges.insert({g[0], g[1], g[2], g[3]});
    else EXPECT_EQ(edges.count({g[0], g[1], g[2], g[3]}), 1u) << i;
  }
  EXPECT_EQ(edges.size(), 12u);
  std::set<std::array<float, 4>> all4;
  for (int i = 0; i < 32; ++i) {
    const float* g = NoiseGradients4D[i];
    all4.insert({g[0], g[1], g[2], g[3]});
    EXPECT_EQ(g[3 - i / 8], 0.0f) << i;
    const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);
    EXPECT_NEAR(length, 0.87 * std::sqrt(3.0), 1e-6) << i;
  }
  EXPECT_EQ(all4.size(), 32u);
  const float third[4] = {0, -0.87f, 0.87f, 0.87f};  // zero in x, first sign negative
  EXPECT_TRUE(std::equal(third, third + 4, NoiseGradients4D[25]));
}

// --- colour ----------------------------------------------------------------

TEST(AcesFit, BothMatricesKeepWhite) {
  for (const auto* m : {&AcesFitInputMatrix, &AcesFitOutputMatrix})
    for (int k = 0; k < 4; ++k) {
      const float white = (*m)[0][k] + (*m)[1][k] + (*m)[2][k];
      EXPECT_NEAR(white, k < 3 ? 1.0f : 0.0f, 2e-5) << k;
    }
  EXPECT_EQ(AcesFitInputMatrix[1][0], 0.35458f);   // red output, green input
  EXPECT_EQ(AcesFitOutputMatrix[0][1], -0.10208f);  // green output, red input
}

TEST(CieCoarseTable, MatchesTheStandardObserver) {
  // CIE 1931 2-degree observer, x-bar, y-bar, z-bar.
  const double cie[10][3] = {
      {0.0001299, 0.000003917, 0.0006061}, {0.01431, 0.000396, 0.06785},
      {0.34828, 0.02300, 1.74706},         {0.09564, 0.13902, 0.81295},
      {0.06327, 0.71000, 0.07825},         {0.59450, 0.99500, 0.00390},
      {1.06220, 0.63100, 0.00080},         {0.44790, 0.17500, 0.00002},
      {0.04677, 0.01700, 0.0},             {0.002899, 0.001047, 0.0}};
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(CieCoarseTable[i][k], cie[i][k], 5e-4 * cie[i][k] + 1e-12)
          << 360 + 40 * i << " nm, component " << k;
    EXPECT_EQ(CieCoarseTable[i][3], 0.0f);
  }
}

// --- broadcasts ------------------------------------------------------------

TEST(BroadcastConstants, HoldTheirValueInEveryLane) {
  const struct { const float* v; int lanes; float value; } splats[] = {
      {LaneConstants4::Zero, 4, 0.0f},     {LaneConstants4::Half, 4, 0.5f},
      {LaneConstants4::One, 4, 1.0f},      {LaneConstants4::Two, 4, 2.0f},
      {LaneConstants4::Three, 4, 3.0f},    {LaneConstants4::MinusOne, 4, -1.0f},
      {LaneConstants4::MinusTwo, 4, -2.0f}, {LaneConstants8::Zero, 8, 0.0f},
      {LaneConstants8::Half, 8, 0.5f},     {LaneConstants8::One, 8, 1.0f},
      {LaneConstants8::Two, 8, 2.0f},      {LaneConstants8::Three, 8, 3.0f},
      {LaneConstants8::MinusOne, 8, -1.0f}, {LaneConstants8::OneE10, 8, 1e10f}};
  for (const auto& s : splats)
    for (int j = 0; j < s.lanes; ++j) EXPECT_EQ(s.v[j], s.value);

  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(LaneConstants8::Ramp[j], float(j));
    EXPECT_EQ(LaneConstants8::FirstThreeOnes[j], j < 3 ? 1.0f : 0.0f);
    EXPECT_EQ(LaneConstants8::FirstFourOnes[j], j < 4 ? 1.0f : 0.0f);
  }
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(LaneConstants4::Ramp[j], float(j));
    EXPECT_EQ(LaneConstants4::XyzOnes[j], j < 3 ? 1.0f : 0.0f);
    for (int k = 0; k <= 16; ++k) EXPECT_EQ(LaneConstants4::Integers[k][j], float(k));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(LaneConstants4::InvPowers[k][j], std::ldexp(1.0f, -k));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(LaneGroupRamp[k][j], float(k));
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(PowersOfTwo4[k][j], std::ldexp(1.0f, k));
      EXPECT_EQ(InvPowersOfTwo4[k][j], std::ldexp(1.0f, -k));
      EXPECT_EQ(TraversalLaneConstants[k][j], float(k + 1));
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(TraversalLaneConstants[16 + k][j], std::ldexp(1.0f, -k));
  }
  EXPECT_EQ(SignedXAxes[0][0], -1.0f);
  EXPECT_EQ(SignedXAxes[1][0], 1.0f);
}

}  // namespace
