// Inverse-CDF warps through the 8-bin and two-level 256-bin tables: identity
// on uniform tables, the inverse property F(position) == x on random tables,
// and never a bin of zero mass (positive density for every x < 1), also for
// x exactly on a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/camera/CdfWarps.h"
#include "VemoTracer/util/BinTables.h"
#include "VemoTracer/util/SplineCurve.h"

namespace {

// Two-level table from bin masses (zero masses allowed): 16 coarse, 256 fine.
std::vector<float> Table256(const std::vector<double>& mass) {
  double total = 0;
  for (double m : mass) total += m;
  std::vector<float> t(272);
  double run = 0;
  for (int i = 0; i < 256; ++i) {
    run += mass[i];
    t[16 + i] = i == 255 ? 1.0f : static_cast<float>(run / total);
  }
  for (int k = 0; k < 16; ++k) t[k] = t[16 + 16 * k + 15];
  return t;
}

// The piecewise-linear CDF of the table at a position in [0, 1].
double Cdf256(const std::vector<float>& t, double pos) {
  int bin = std::min(255, static_cast<int>(pos * 256.0));
  const double lo = bin > 0 ? t[16 + bin - 1] : 0.0, hi = t[16 + bin];
  return lo + (pos * 256.0 - bin) * (hi - lo);
}

std::vector<double> RandomMasses(std::mt19937& rng, bool zeroRuns) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> m(256);
  for (double& v : m) v = u(rng);
  if (zeroRuns) {
    for (int i = 0; i < 20; ++i) m[i] = 0;       // start, across a coarse block
    for (int i = 100; i < 140; ++i) m[i] = 0;    // middle
    for (int i = 77; i < 78; ++i) m[i] = 0;      // a single empty bin
    for (int i = 230; i < 256; ++i) m[i] = 0;    // end
  }
  return m;
}

// Inputs: random values, every fine and coarse bound exactly, 0.
std::vector<float> Inputs(const std::vector<float>& table, std::mt19937& rng) {
  std::vector<float> x;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) x.push_back(u(rng));
  for (int i = 0; i < 272; ++i)
    if (table[i] < 1.0f) x.push_back(table[i]);
  x.push_back(0.0f);
  x.push_back(std::nextafter(1.0f, 0.0f));
  while (x.size() % 8) x.push_back(0.5f);
  return x;
}

TEST(CdfWarps, Table8UniformIsIdentity) {
  const float table[9] = {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f, 1e30f};
  for (int i = 0; i < 1024; ++i) {
    const float x = i / 1024.0f;
    float d = -1;
    EXPECT_NEAR(WarpByTable8(x, &d, table), x, 1e-6f) << x;
    EXPECT_FLOAT_EQ(d, 1.0f);
  }
}

TEST(CdfWarps, Table8SkipsZeroMassBins) {
  // Bins 0, 1, 3, 6 and 7 are empty.
  const float table[8] = {0.0f, 0.0f, 0.25f, 0.25f, 0.5f, 1.0f, 1.0f, 1.0f};
  std::vector<float> xs = {0.0f, 0.25f, 0.5f, 0.1f, 0.3f, 0.75f, 0.999999f};
  for (float x : xs) {
    float d = 0;
    const float p = WarpByTable8(x, &d, table);
    EXPECT_GT(d, 0.0f) << x;
    const int k = std::min(7, static_cast<int>(p * 8.0f));
    const float lo = k > 0 ? table[k - 1] : 0.0f;
    EXPECT_FLOAT_EQ(d, (table[k] - lo) * 8.0f) << x;
    EXPECT_NEAR(lo + (p * 8.0f - k) * (table[k] - lo), x, 1e-6f) << x;
  }
  // On a bound the sample starts the next non-empty bin.
  float d = 0;
  EXPECT_FLOAT_EQ(WarpByTable8(0.25f, &d, table), 3.0f / 8.0f + 1.0f / 8.0f);
  EXPECT_FLOAT_EQ(WarpByTable8(0.0f, &d, table), 2.0f / 8.0f);
  // x = 1 lands at the end, never past it.
  EXPECT_EQ(WarpByTable8(1.0f, &d, table), 1.0f);
}

TEST(CdfWarps, Cdf256UniformIsIdentity) {
  const std::vector<float> t = Table256(std::vector<double>(256, 1.0));
  for (int i = 0; i < 4096; i += 8) {
    float x[8], p[8], d[8];
    for (int k = 0; k < 8; ++k) x[k] = (i + k) / 4096.0f;
    WarpByCdf256(t.data(), p, x, d);
    for (int k = 0; k < 8; ++k) {
      EXPECT_NEAR(p[k], x[k], 1e-6f);
      EXPECT_NEAR(d[k], 1.0f, 1e-4f);
    }
  }
}

// Random tables, with and without empty runs: the inverse property, monotone
// positions, density = the mass of the bin that holds the position, and the
// 4-lane shutter form equal to the 8-lane form on every active lane.
TEST(CdfWarps, Cdf256RandomTablesInvertTheCdf) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 6; ++trial) {
    const std::vector<float> t = Table256(RandomMasses(rng, trial % 2 == 1));
    std::vector<float> x = Inputs(t, rng);
    std::vector<float> pos(x.size()), den(x.size());
    for (size_t i = 0; i < x.size(); i += 8) WarpByCdf256(t.data(), &pos[i], &x[i], &den[i]);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_GT(den[i], 0.0f) << "x " << x[i];
      ASSERT_GE(pos[i], 0.0f);
      ASSERT_LE(pos[i], 1.0f);
      EXPECT_NEAR(Cdf256(t, pos[i]), x[i], 1e-5) << "x " << x[i];
      // The bin whose [lo, hi) holds x, by a plain scan.
      int bin = 0;
      while (bin < 255 && !(x[i] < t[16 + bin])) ++bin;
      const float lo = bin > 0 ? t[16 + bin - 1] : 0.0f;
      EXPECT_EQ(den[i], (t[16 + bin] - lo) * 256.0f) << "x " << x[i];
      EXPECT_GE(pos[i], bin / 256.0f);
      EXPECT_LE(pos[i], (bin + 1) / 256.0f);
      // The 4-lane form, all lanes active, and with lane i inactive.
      if (i % 4 == 0 && i + 4 <= x.size()) {
        const uint32_t all[4] = {1, 1, 1, 1}, some[4] = {0, 1, 0, 1};
        float p4[4], d4[4];
        EXPECT_EQ(SampleShutterShapeTable(p4, &x[i], all, d4, t.data()), p4);
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(p4[k], pos[i + k]);
          EXPECT_EQ(d4[k], den[i + k]);
        }
        SampleShutterShapeTable(p4, &x[i], some, d4, t.data());
        for (int k = 0; k < 4; ++k) {
          EXPECT_EQ(p4[k], some[k] ? pos[i + k] : std::min(x[i + k] / 256.0f, 1.0f));
          EXPECT_EQ(d4[k], some[k] ? den[i + k] : 256.0f);
        }
      }
    }
    // Monotone in x.
    std::vector<std::pair<float, float>> sorted;
    for (size_t i = 0; i < x.size(); ++i) sorted.emplace_back(x[i], pos[i]);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].second, sorted[i].second);
  }
}

TEST(CdfWarps, Cdf256BoundsStartTheNextNonEmptyBin) {
  std::vector<double> m(256, 1.0);
  for (int i = 0; i < 3; ++i) m[i] = 0;  // bins 0..2 empty
  m[100] = m[101] = 0;
  for (int i = 250; i < 256; ++i) m[i] = 0;
  const std::vector<float> t = Table256(m);
  float x[8] = {0.0f, t[16 + 99], t[16 + 101], t[16 + 15], 0.0f, 0.0f, 0.0f, 0.0f};
  float p[8], d[8];
  WarpByCdf256(t.data(), p, x, d);
  EXPECT_EQ(p[0], 3.0f / 256.0f);
  EXPECT_EQ(p[1], 102.0f / 256.0f);
  EXPECT_EQ(p[2], 102.0f / 256.0f);
  EXPECT_EQ(p[3], 16.0f / 256.0f);  // a coarse bound: the next coarse block
  for (int k = 0; k < 4; ++k) EXPECT_GT(d[k], 0.0f);
  // x at or past the last bound ends at 1 with a finite density.
  float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  WarpByCdf256(t.data(), p, one, d);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_TRUE(std::isfinite(d[0]));
}

// The sampler's table: TabulateSplineCurve with 256 bins and degree 16 is
// 16 coarse bounds (the end of every 16th bin) then 256 fine bounds.
TEST(CdfWarps, ShutterTableLayoutFromTabulate) {
  SplineCurve c;
  for (CurveSegment& s : c.Segments) MakeCurveSegmentEmpty(s);
  float f[8];
  f[kSegP0t] = 0, f[kSegP0v] = 0.1f, f[kSegP1t] = 0.3f, f[kSegP1v] = 2.0f;
  f[kSegP2t] = 0.6f, f[kSegP2v] = 0.0f, f[kSegP3t] = 1, f[kSegP3v] = 1.0f;
  StoreCurveSegment(c.Segments[0], f);
  alignas(32) float table[kShutterTableFloats];
  const float mean = TabulateSplineCurve(table, kShutterTableBins, c.Segments, 8, false, kShutterTableCoarse);
  EXPECT_GT(mean, 0.0f);
  EXPECT_EQ(table[16 + 255], 1.0f);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(table[k], table[16 + 16 * k + 15]) << k;
  for (int i = 1; i < 256; ++i) EXPECT_GT(table[16 + i], table[16 + i - 1]) << i;  // floored bins
}

}  // namespace
