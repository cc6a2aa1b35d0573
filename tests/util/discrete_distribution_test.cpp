#include "VemoTracer/util/DiscreteDistribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "VemoTracer/util/ImportanceTree.h"
#include "platform/VirtualMemory.h"
#include "tests/util/sampling_stats.h"

namespace {

using sampling_test::FunctionSampler;
using sampling_test::kPeak2DIntegral;
using sampling_test::kPeak3DIntegral;
using sampling_test::Peak2D;
using sampling_test::Peak3D;


// A holder that gives its share back at the end of a test.
struct Holder {
  DiscreteDistribution d;
  ~Holder() { ResetDistribution(&d); }
};

int64_t LiveRegions() { return platform::GetVirtualMemoryStats().liveRegions; }

// The pool keeps the chunks it takes for good; let it take them before a test
// counts the regions a build leaves behind.
void WarmUpPool() {
  FunctionSampler f([](float, float, float) { return 1.0f; });
  Holder h;
  ASSERT_TRUE(BuildDistribution(&h.d, &f, 16, 0, nullptr, 64.0f));
}

// The users' draw: the warp tree picks the cell, the position inside its
// warp cell is carried into its spatial cell. False for a rejected draw.
bool Draw2D(const DiscreteDistribution& d, const float u[2], float x[2], float* pdf) {
  const int32_t k = CompactKdTree::FindLeaf2D(u, d.warpNodes, d.warpRoot);
  const DistributionCell2D& c = d.Cells<DistributionCell2D>()[k];
  if (c.density[0] == 0.0f) return false;
  for (int a = 0; a < 2; ++a) {
    const float s = std::clamp((u[a] - c.warpCell[a]) * c.inverseWarpSize[a], 0.0f, 1.0f);
    x[a] = std::clamp(c.spatialCell[a] + c.spatialCell[2 + a] * s, 0.0f, 1.0f);
  }
  *pdf = c.density[0];
  return true;
}

bool Draw3D(const DiscreteDistribution& d, const float u[4], float x[3], float* pdf) {
  float lo[4], hi[4];
  const int32_t k = CompactKdTree::SampleLeaf(u, d.warpNodes, d.warpRoot, lo, hi);
  const DistributionCell3D& c = d.Cells<DistributionCell3D>()[k];
  if (c.density[0] == 0.0f) return false;
  for (int a = 0; a < 3; ++a) {
    const float s = std::clamp((u[a] - c.warpCorner[a]) * c.inverseWarpSize[a], 0.0f, 1.0f);
    x[a] = std::clamp(c.spatialCorner[a] + c.spatialSize[a] * s, 0.0f, 1.0f);
  }
  *pdf = c.density[0];
  return true;
}

float Density2D(const DiscreteDistribution& d, const float x[2]) {
  return d.Cells<DistributionCell2D>()[CompactKdTree::FindLeaf2D(x, d.spatialNodes, d.spatialRoot)].density[0];
}
float Density3D(const DiscreteDistribution& d, const float x[4]) {
  return d.Cells<DistributionCell3D>()[CompactKdTree::FindLeaf(x, d.spatialNodes, d.spatialRoot)].density[0];
}

double Overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

TEST(DiscreteDistribution, ZeroImportanceStaysEmpty) {
  FunctionSampler zero([](float, float, float) { return 0.0f; });
  Holder h;
  float total = -1.0f;
  ASSERT_TRUE(BuildDistribution(&h.d, &zero, 256, 0, &total, 64.0f));
  EXPECT_EQ(total, 0.0f);
  EXPECT_TRUE(h.d.Empty());
  EXPECT_EQ(h.d.spatialRoot, kCompactKdEmptyRoot);
  EXPECT_EQ(h.d.warpRoot, kCompactKdEmptyRoot);
  ASSERT_TRUE(BuildDiscreteDistributionParallel(&h.d, &zero, 64, 2, &total, 64.0f));
  EXPECT_TRUE(h.d.Empty());
}

TEST(DiscreteDistribution, ConstantImportanceTwoCells) {
  FunctionSampler one([](float, float, float) { return 1.0f; });
  Holder h;
  float total = 0.0f;
  ASSERT_TRUE(BuildDistribution(&h.d, &one, 256, 0, &total, 64.0f));
  EXPECT_EQ(total, 1.0f);
  EXPECT_EQ(h.d.total, 1.0f);
  EXPECT_EQ(h.d.useCount, 1);
  EXPECT_EQ(h.d.blockSize, 256 * 64 + 8 * 2);
  EXPECT_EQ(h.d.spatialRoot, 0);
  EXPECT_EQ(h.d.warpRoot, 0);
  const DistributionCell2D* c = h.d.Cells<DistributionCell2D>();
  // The heavier cell 1 gets the warp square's first part, across x at 0.875.
  const float warp0[4] = {0.875f, 0.0f, 0.125f, 1.0f}, spatial0[4] = {0.0f, 0.0f, 0.125f, 1.0f};
  const float warp1[4] = {0.0f, 0.0f, 0.875f, 1.0f}, spatial1[4] = {0.125f, 0.0f, 0.875f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(c[0].warpCell[i], warp0[i]);
    EXPECT_FLOAT_EQ(c[0].spatialCell[i], spatial0[i]);
    EXPECT_FLOAT_EQ(c[1].warpCell[i], warp1[i]);
    EXPECT_FLOAT_EQ(c[1].spatialCell[i], spatial1[i]);
    EXPECT_FLOAT_EQ(c[0].density[i], 1.0f);
    EXPECT_FLOAT_EQ(c[1].density[i], 1.0f);
  }
  EXPECT_FLOAT_EQ(c[0].inverseWarpSize[0], 8.0f);
  EXPECT_FLOAT_EQ(c[1].inverseSpatialSize[0], 1.0f / 0.875f);
  for (int k = 2; k < 256; ++k) {
    ASSERT_EQ(c[k].density[0], 0.0f);
    ASSERT_EQ(c[k].inverseWarpSize[0], 0.0f);
  }
  // The warp tree's nodes come first behind the records, then the spatial tree's.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(h.d.warpNodes), static_cast<uint8_t*>(h.d.block) + 256 * 64);
  EXPECT_EQ(h.d.spatialNodes, h.d.warpNodes + 1);
}

// Step by step: the cell weights of the importance tree, the floor, and the
// warp areas in proportion to the floored weights. A faint half of the
// square gives a cell below the floor; an empty half a cell of weight 0.
TEST(DiscreteDistribution, FloorRaisesSmallCellsButNotEmptyOnes) {
  for (float faint : {1e-6f, 0.0f}) {
    SCOPED_TRACE(faint);
    FunctionSampler s([faint](float x, float y, float) { return x < 0.5f ? faint : 1.0f + y; });
    constexpr int32_t n = 32;
    constexpr float factor = 64.0f;
    CompactKdTree spatial;
    std::vector<float> w(n);
    ASSERT_TRUE(BuildImportanceTree2D(&spatial, &s, w.data(), nullptr, nullptr, n));
    CompactKdTree::Free(&spatial);
    float total = 0.0f;
    for (float v : w) total += v;
    const float floor = total / (n * factor);
    double floored = 0.0;
    int raised = 0, zero = 0;
    for (float& v : w) {
      if (v > 0.0f && v < floor) {
        v = floor;
        ++raised;
      }
      zero += v == 0.0f;
      floored += v;
    }
    EXPECT_EQ(raised > 0, faint > 0.0f);
    EXPECT_EQ(zero > 0, faint == 0.0f);

    Holder h;
    float outTotal = 0.0f;
    ASSERT_TRUE(BuildDistribution(&h.d, &s, n, 0, &outTotal, factor));
    EXPECT_EQ(outTotal, total);  // the total before the floor
    const DistributionCell2D* c = h.d.Cells<DistributionCell2D>();
    for (int32_t k = 0; k < n; ++k) {
      const double area = double(c[k].warpCell[2]) * c[k].warpCell[3];
      EXPECT_NEAR(area, w[k] / floored, 1e-5 * (1.0 + w[k] / floored)) << "cell " << k;
      if (w[k] == 0.0f) {
        EXPECT_EQ(c[k].density[0], 0.0f);
      }
    }
  }
}

TEST(DiscreteDistribution, Peak2DDensityIntegratesToOneAndSamplesFollowIt) {
  FunctionSampler f([](float x, float y, float) { return Peak2D(x, y); });
  Holder h;
  float total = 0.0f;
  ASSERT_TRUE(BuildDistribution(&h.d, &f, 256, 0, &total, 64.0f));
  EXPECT_NEAR(total, kPeak2DIntegral, 0.02 * kPeak2DIntegral);
  const DistributionCell2D* c = h.d.Cells<DistributionCell2D>();

  // Sum over cells of density times spatial area.
  double integral = 0.0;
  for (int k = 0; k < 256; ++k) integral += double(c[k].density[0]) * c[k].spatialCell[2] * c[k].spatialCell[3];
  EXPECT_NEAR(integral, 1.0, 1e-4);

  // Expected probability of each cell of a 16 x 16 grid.
  constexpr int G = 16;
  std::vector<double> p(G * G, 0.0);
  for (int k = 0; k < 256; ++k) {
    const float* r = c[k].spatialCell;
    for (int j = 0; j < G; ++j)
      for (int i = 0; i < G; ++i)
        p[j * G + i] += c[k].density[0] * Overlap(r[0], r[0] + r[2], double(i) / G, double(i + 1) / G) *
                        Overlap(r[1], r[1] + r[3], double(j) / G, double(j + 1) / G);
  }

  constexpr int64_t kSamples = 200000;
  std::vector<int64_t> counts(G * G, 0);
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  sampling_test::Moments weighted, uniform, density;
  int64_t agree = 0;
  for (int64_t s = 0; s < kSamples; ++s) {
    const float v[2] = {u(rng), u(rng)};
    float x[2], pdf;
    ASSERT_TRUE(Draw2D(h.d, v, x, &pdf));
    ++counts[std::min(int(x[1] * G), G - 1) * G + std::min(int(x[0] * G), G - 1)];
    agree += Density2D(h.d, x) == pdf;
    weighted.Add(Peak2D(x[0], x[1]) / pdf);
    uniform.Add(Peak2D(v[0], v[1]));
    density.Add(Density2D(h.d, v));
  }
  const sampling_test::ChiSquare chi = sampling_test::PearsonChiSquare(counts, p, kSamples);
  EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(double(chi.dof)));
  // Drawn points lie in the cell whose density came with them (up to points
  // on a shared face).
  EXPECT_GT(agree, kSamples - kSamples / 1000);
  // Monte Carlo: the density's mean over uniform points is one.
  EXPECT_NEAR(density.Mean(), 1.0, 5.0 * std::sqrt(density.Variance() / density.n));
  // f / pdf is unbiased and far less noisy than uniform sampling.
  EXPECT_NEAR(weighted.Mean(), kPeak2DIntegral, 5.0 * std::sqrt(weighted.Variance() / weighted.n));
  EXPECT_LT(weighted.Variance(), 0.05 * uniform.Variance());
}

TEST(DiscreteDistribution, Peak3DOnSeveralThreads) {
  FunctionSampler f(Peak3D);
  Holder h;
  float total = 0.0f;
  constexpr int32_t n = 128;
  ASSERT_TRUE(BuildDiscreteDistributionParallel(&h.d, &f, n, 4, &total, 64.0f));
  EXPECT_NEAR(total, kPeak3DIntegral, 0.03 * kPeak3DIntegral);
  const DistributionCell3D* c = h.d.Cells<DistributionCell3D>();
  double integral = 0.0;
  for (int k = 0; k < n; ++k)
    integral += double(c[k].density[0]) * c[k].spatialSize[0] * c[k].spatialSize[1] * c[k].spatialSize[2];
  EXPECT_NEAR(integral, 1.0, 1e-4);

  constexpr int G = 6;
  std::vector<double> p(G * G * G, 0.0);
  for (int k = 0; k < n; ++k) {
    const DistributionCell3D& r = c[k];
    for (int cell = 0; cell < G * G * G; ++cell) {
      const int i[3] = {cell % G, (cell / G) % G, cell / (G * G)};
      double v = r.density[0];
      for (int a = 0; a < 3; ++a)
        v *= Overlap(r.spatialCorner[a], r.spatialCorner[a] + r.spatialSize[a], double(i[a]) / G,
                     double(i[a] + 1) / G);
      p[cell] += v;
    }
  }
  constexpr int64_t kSamples = 200000;
  std::vector<int64_t> counts(G * G * G, 0);
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  sampling_test::Moments weighted, uniform;
  for (int64_t s = 0; s < kSamples; ++s) {
    const float v[4] = {u(rng), u(rng), u(rng), 0.0f};
    float x[3], pdf;
    ASSERT_TRUE(Draw3D(h.d, v, x, &pdf));
    int cell = 0;
    for (int a = 2; a >= 0; --a) cell = cell * G + std::min(int(x[a] * G), G - 1);
    ++counts[cell];
    weighted.Add(Peak3D(x[0], x[1], x[2]) / pdf);
    uniform.Add(Peak3D(v[0], v[1], v[2]));
    const float x4[4] = {x[0], x[1], x[2], 0.0f};
    ASSERT_GT(Density3D(h.d, x4), 0.0f);
  }
  const sampling_test::ChiSquare chi = sampling_test::PearsonChiSquare(counts, p, kSamples);
  EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(double(chi.dof)));
  EXPECT_NEAR(weighted.Mean(), kPeak3DIntegral, 5.0 * std::sqrt(weighted.Variance() / weighted.n));
  EXPECT_LT(weighted.Variance(), 0.2 * uniform.Variance());
}

TEST(DiscreteDistribution, ThreeDimensionalConstantAndTwoCells) {
  FunctionSampler one([](float, float, float) { return 1.0f; });
  Holder h;
  float total = 0.0f;
  ASSERT_TRUE(BuildDiscreteDistributionParallel(&h.d, &one, 2, 3, &total, 64.0f));
  EXPECT_FLOAT_EQ(total, 1.0f);
  const DistributionCell3D* c = h.d.Cells<DistributionCell3D>();
  EXPECT_EQ(c[0].spatialSize[0], 1.0f / 32);
  EXPECT_EQ(c[0].spatialSize[3], 1.0f);
  EXPECT_EQ(c[0].inverseSpatialSize[0], 32.0f);
  for (int k = 0; k < 2; ++k) EXPECT_FLOAT_EQ(c[k].density[0], 1.0f);
  EXPECT_EQ(h.d.blockSize, 2 * 112 + 8 * 2);
}

TEST(DiscreteDistribution, RefusedBuildsLeaveItEmpty) {
  FunctionSampler one([](float, float, float) { return 1.0f; });
  Holder h;
  WarmUpPool();
  const int64_t before = LiveRegions();
  for (int32_t n : {1, 0, -1, kCompactKdMaxElements + 1}) {
    float total = -1.0f;
    EXPECT_FALSE(BuildDistribution(&h.d, &one, n, 0, &total, 64.0f)) << n;
    EXPECT_EQ(total, 0.0f);
    EXPECT_TRUE(h.d.Empty());
    EXPECT_FALSE(BuildDiscreteDistributionParallel(&h.d, &one, n, 2, &total, 64.0f)) << n;
    EXPECT_TRUE(h.d.Empty());
  }
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(BuildDistribution(&h.d, &one, 16, 0, nullptr, 64.0f));
  }
  EXPECT_TRUE(h.d.Empty());
  EXPECT_EQ(h.d.warpRoot, kCompactKdEmptyRoot);
  EXPECT_EQ(LiveRegions(), before);

  // An infinite total has no proportions to sample by.
  FunctionSampler inf([](float x, float, float) { return x < 0.5f ? std::numeric_limits<float>::infinity() : 1.0f; });
  EXPECT_FALSE(BuildDistribution(&h.d, &inf, 16, 0, nullptr, 64.0f));
  EXPECT_TRUE(h.d.Empty());
  EXPECT_EQ(LiveRegions(), before);
}

// Cells whose importance is not a number get no samples; the others keep a
// proper density.
TEST(DiscreteDistribution, NaNImportanceCellsAreDropped) {
  FunctionSampler f([](float x, float y, float) {
    return x < 0.25f && y < 0.25f ? std::numeric_limits<float>::quiet_NaN() : 1.0f + x;
  });
  Holder h;
  float total = 0.0f;
  ASSERT_TRUE(BuildDistribution(&h.d, &f, 64, 0, &total, 64.0f));
  EXPECT_TRUE(std::isfinite(total));
  const DistributionCell2D* c = h.d.Cells<DistributionCell2D>();
  double integral = 0.0;
  for (int k = 0; k < 64; ++k) {
    ASSERT_TRUE(std::isfinite(c[k].density[0]));
    integral += double(c[k].density[0]) * c[k].spatialCell[2] * c[k].spatialCell[3];
  }
  EXPECT_NEAR(integral, 1.0, 1e-4);
}

TEST(DiscreteDistribution, ResetAndSharing) {
  FunctionSampler f([](float x, float y, float) { return 1.0f + x * y; });
  WarmUpPool();
  const int64_t before = LiveRegions();
  DiscreteDistribution d;
  ASSERT_TRUE(BuildDistribution(&d, &f, 16, 0, nullptr, 64.0f));
  EXPECT_EQ(LiveRegions(), before + 1);
  // Rebuilding releases the old block first.
  ASSERT_TRUE(BuildDistribution(&d, &f, 16, 0, nullptr, 64.0f));
  EXPECT_EQ(LiveRegions(), before + 1);

  // A second holder of the block: the first reset keeps it.
  d.useCount = 2;
  DiscreteDistribution copy = d;
  copy.useCount = 1;
  ResetDistribution(&d);
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(d.spatialNodes, nullptr);
  EXPECT_EQ(d.blockSize, 0);
  EXPECT_EQ(d.total, 0.0f);
  EXPECT_EQ(LiveRegions(), before + 1);
  ResetDistribution(&copy);
  EXPECT_EQ(LiveRegions(), before);

  // Without a block only the total is cleared.
  d.total = -2.0f;
  ResetDistribution(&d);
  EXPECT_EQ(d.total, 0.0f);
  EXPECT_EQ(d.useCount, 1);
}

}  // namespace
