#include "VemoTracer/util/SumTree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "VemoTracer/util/BinTables.h"
#include "platform/VirtualMemory.h"
#include "sampling_stats.h"

namespace {

TEST(SumTree, SearchTreeSizes) {
  struct Case {
    int64_t n;
    int32_t d;
    int64_t size;
  };
  for (const Case& c : {
           Case{1, 16, 16}, Case{16, 16, 16}, Case{17, 16, 48},       // a root over two leaves
           Case{256, 16, 272},                                        // root of 16 and 16 leaves
           Case{257, 16, 544},                                        // 17 leaves, 16 + 1 above
           Case{4096, 16, 4368}, Case{4097, 16, 8480}, Case{5, 2, 12}, Case{7, 3, 12},
           Case{0, 16, 16}, Case{5, 1, 0}, Case{1, 1, 1}, Case{5, 0, 0},
           // Sizes beyond 32 bits are counted, not wrapped.
           Case{(int64_t{1} << 31) - 1, 2, 4294967294}, Case{int64_t{1} << 40, 16, 1172812402960}}) {
    EXPECT_EQ(SearchTreeSize(c.n, c.d), c.size) << c.n << " / " << c.d;
  }
}

std::vector<float> RandomCdf(std::mt19937_64& rng, int32_t n) {
  std::uniform_real_distribution<double> w(0.0, 1.0);
  std::vector<double> cum(static_cast<size_t>(n));
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double v = w(rng);
    s += v < 0.2 ? 0.0 : v;  // zero-width bins are legal
    cum[i] = s;
  }
  std::vector<float> cdf(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) cdf[i] = static_cast<float>(cum[i] / s);
  cdf[n - 1] = 1.0f;
  return cdf;
}

// The reference: the first bin whose cumulative value is not below u.
int32_t ScanForBin(const std::vector<float>& cdf, float u) {
  for (size_t i = 0; i < cdf.size(); ++i)
    if (double(cdf[i]) >= double(u)) return static_cast<int32_t>(i);
  return static_cast<int32_t>(cdf.size()) - 1;
}

template <int D>
void CheckDescents(int32_t n, uint64_t seed) {
  SCOPED_TRACE(testing::Message() << "n " << n << " d " << D);
  std::mt19937_64 rng(seed);
  const std::vector<float> cdf = RandomCdf(rng, n);
  int32_t levels = -1, leafOffset = -1;
  float* tree = BuildSumTree(cdf.data(), n, D, nullptr, 0, &levels, &leafOffset);
  ASSERT_NE(tree, nullptr);
  const int64_t size = SearchTreeSize(n, D);
  const int64_t leafEntries = (n + D - 1) / D * D;
  EXPECT_EQ(leafOffset, size - leafEntries);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(tree[leafOffset + i], cdf[i]);
  for (int64_t i = n; i < leafEntries; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(tree[leafOffset + i]), 0x7149F2CAu);

  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> probes{0.0f, std::nextafter(1.0f, 0.0f), 1e-30f};
  for (float c : cdf) probes.insert(probes.end(), {c, std::nextafter(c, 0.0f), std::nextafter(c, 1.0f)});
  for (int i = 0; i < 4000; ++i) probes.push_back(u(rng));
  for (float p : probes) {
    if (!(p < 1.0f)) continue;
    ASSERT_EQ(SumTreeFindBin<D>(tree, levels, n, p), ScanForBin(cdf, p)) << "u " << p;
  }
  // A sample rounded up to 1, or beyond, stays inside the table.
  for (float p : {1.0f, 1.5f, std::numeric_limits<float>::infinity(), 2e30f}) {
    const int32_t bin = SumTreeFindBin<D>(tree, levels, n, p);
    ASSERT_GE(bin, 0);
    ASSERT_LT(bin, n);
  }
  platform::VirtualRelease(tree);
}

TEST(SumTree, DescentsAgreeWithLinearScan) {
  for (int32_t n : {1, 5, 16, 17, 255, 256, 257, 1000, 4097}) CheckDescents<16>(n, 100 + n);
  for (int32_t n : {1, 3, 4, 5, 63, 64, 65}) CheckDescents<4>(n, 200 + n);
  for (int32_t n : {1, 2, 3, 33}) CheckDescents<2>(n, 300 + n);
  CheckDescents<3>(28, 400);
}

TEST(SumTree, LayoutOf256BinsOfDegree16) {
  std::vector<float> cdf(256);
  for (int i = 0; i < 256; ++i) cdf[i] = static_cast<float>(i + 1) / 256.0f;
  std::vector<float> out(272, -1.0f);
  int32_t levels = 0, leafOffset = 0;
  ASSERT_EQ(BuildSumTree(cdf.data(), 256, 16, out.data(), 0, &levels, &leafOffset), out.data());
  EXPECT_EQ(levels, 2);
  EXPECT_EQ(leafOffset, 16);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(out[c], cdf[16 * c + 15]);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[16 + i], cdf[i]);

  // At most one node: the table itself, padded.
  std::vector<float> small{0.25f, 0.5f, 1.0f};
  std::vector<float> node(16, -1.0f);
  ASSERT_NE(BuildSumTree(small.data(), 3, 16, node.data(), 0, &levels, &leafOffset), nullptr);
  EXPECT_EQ(levels, 1);
  EXPECT_EQ(leafOffset, 0);
  EXPECT_EQ(node[2], 1.0f);
  EXPECT_EQ(node[3], kSumTreeFill);
  EXPECT_EQ(node[15], kSumTreeFill);

  // 257 entries: the level above the 17 leaves has 16 nodes, the second of
  // which covers only the last leaf, and nodes beyond are filled.
  std::vector<float> big(257);
  for (int i = 0; i < 257; ++i) big[i] = static_cast<float>(i + 1) / 257.0f;
  big[256] = 1.0f;
  std::vector<float> t(static_cast<size_t>(SearchTreeSize(257, 16)));
  ASSERT_NE(BuildSumTree(big.data(), 257, 16, t.data(), 0, &levels, &leafOffset), nullptr);
  EXPECT_EQ(levels, 3);
  EXPECT_EQ(leafOffset, 16 + 256);
  EXPECT_EQ(t[0], big[255]);    // root entry 0: the first 256 entries
  EXPECT_EQ(t[1], 1.0f);        // root entry 1: the rest of the table
  EXPECT_EQ(t[2], kSumTreeFill);
  EXPECT_EQ(t[16 + 15], big[255]);
  EXPECT_EQ(t[16 + 16], 1.0f);  // second node, first child: the 17th leaf
  EXPECT_EQ(t[16 + 17], kSumTreeFill);
}

TEST(SumTree, RefusedInputs) {
  const float one = 1.0f;
  int32_t levels = 0, offset = 0;
  EXPECT_EQ(BuildSumTree(&one, 0, 16, nullptr, 0, &levels, &offset), nullptr);
  EXPECT_EQ(BuildSumTree(&one, -3, 16, nullptr, 0, &levels, &offset), nullptr);
  EXPECT_EQ(BuildSumTree(&one, 5, 1, nullptr, 0, &levels, &offset), nullptr);
  // A tree that would not fit 32-bit offsets is refused before anything is read.
  EXPECT_EQ(BuildSumTree(&one, std::numeric_limits<int32_t>::max(), 2, nullptr, 0, &levels, &offset), nullptr);
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(BuildSumTree(&one, 1, 16, nullptr, 0, &levels, &offset), nullptr);
  }
}

// A smooth positive function with a known integral over [0, 1].
double Smooth(double x) { return 0.2 + x * x * (1.0 + std::sin(9.0 * x) * std::sin(9.0 * x)); }
double SmoothIntegral() {
  // x^2 sin^2(9x) = x^2 (1 - cos 18x) / 2, integrated by parts.
  const double s = std::sin(18.0), c = std::cos(18.0);
  return 0.2 + 1.0 / 3.0 + 1.0 / 6.0 - s / 36.0 + s / 5832.0 - c / 324.0;
}

struct Table1D {
  std::vector<float> tree;
  int32_t n, levels, leafOffset;
  // Bin of u and the sample's position and density over [0, 1].
  void Sample(float u, double* x, double* pdf) const {
    const int32_t bin = SumTreeFindBin<16>(tree.data(), levels, n, u);
    const float hi = tree[leafOffset + bin];
    const float lo = bin > 0 ? tree[leafOffset + bin - 1] : 0.0f;
    const double t = (double(u) - lo) / (double(hi) - lo);
    *x = (bin + t) / n;
    *pdf = (double(hi) - lo) * n;
  }
};

Table1D TabulateSmooth(int32_t n) {
  constexpr int32_t m = 4096;
  std::vector<float> values(m);
  for (int32_t j = 0; j < m; ++j) values[j] = static_cast<float>(Smooth((j + 0.5) / m));
  Table1D t{std::vector<float>(static_cast<size_t>(SearchTreeSize(n, 16))), n, 0, 0};
  RebinToCdf(t.tree.data(), n, values.data(), m, 16, 1.0f / 1024.0f);
  t.levels = n <= 16 ? 1 : 2;
  t.leafOffset = static_cast<int32_t>(t.tree.size()) - (n + 15) / 16 * 16;
  return t;
}

// Samples drawn through the tree fall into the bins in proportion to their
// cumulative widths, and the density integrates to one.
TEST(SumTree, DrawnBinsFollowTheTable) {
  const Table1D t = TabulateSmooth(256);
  std::vector<double> p(256);
  double integral = 0.0;
  for (int32_t i = 0; i < 256; ++i) {
    p[i] = double(t.tree[t.leafOffset + i]) - (i > 0 ? t.tree[t.leafOffset + i - 1] : 0.0f);
    integral += p[i] * 256 / 256.0;  // density times bin width
  }
  EXPECT_NEAR(integral, 1.0, 1e-6);

  constexpr int64_t kSamples = 400000;
  std::vector<int64_t> counts(256, 0);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int64_t s = 0; s < kSamples; ++s) ++counts[SumTreeFindBin<16>(t.tree.data(), t.levels, 256, u(rng))];
  const sampling_test::ChiSquare chi = sampling_test::PearsonChiSquare(counts, p, kSamples);
  EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(double(chi.dof)));
}

// f/pdf with samples from the table estimates the integral without bias and
// with far less variance than uniform samples.
TEST(SumTree, ImportanceSamplingBeatsUniform) {
  const Table1D t = TabulateSmooth(64);
  sampling_test::Moments weighted, uniform;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 200000; ++i) {
    const float v = u(rng);
    double x, pdf;
    t.Sample(v, &x, &pdf);
    ASSERT_GT(pdf, 0.0);
    weighted.Add(Smooth(x) / pdf);
    uniform.Add(Smooth(v));
  }
  const double truth = SmoothIntegral();
  EXPECT_NEAR(weighted.Mean(), truth, 5.0 * std::sqrt(weighted.Variance() / weighted.n));
  EXPECT_NEAR(uniform.Mean(), truth, 5.0 * std::sqrt(uniform.Variance() / uniform.n));
  EXPECT_LT(weighted.Variance(), 0.01 * uniform.Variance());
}

}  // namespace
