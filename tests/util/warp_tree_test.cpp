#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "VemoTracer/util/Random.h"
#include "VemoTracer/util/WarpTree.h"
#include "platform/VirtualMemory.h"
#include "tests/util/sampling_stats.h"

namespace {

std::vector<WeightPair> Pairs(const std::vector<float>& weights) {
  std::vector<WeightPair> p(weights.size());
  for (size_t k = 0; k < weights.size(); ++k) p[k] = WeightPair{weights[k], static_cast<int32_t>(k)};
  return p;
}

// Random weights with some exact zeros and a wide range.
std::vector<float> RandomWeights(int n, uint64_t seed) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  std::vector<float> w(n);
  for (float& x : w) {
    const float u = g.NextFloat();
    x = u < 0.1f ? 0.0f : std::exp(8.0f * g.NextFloat()) * u;
  }
  return w;
}

bool Inside(const float* lo, const float* hi, const float* p, int dims) {
  for (int a = 0; a < dims; ++a)
    if (!(p[a] >= lo[a] && p[a] <= hi[a])) return false;
  return true;
}

struct Tree2D {
  CompactKdTree tree;
  ~Tree2D() { CompactKdTree::Free(&tree); }
};

}  // namespace

TEST(WarpTree, EdgeCasesOfTheBuild) {
  struct Case {
    std::vector<float> weights;
    std::vector<std::vector<float>> rects;  // x0, y0, w, h per element
  } cases[] = {
      {{3, 1}, {{0, 0, 0.75f, 1}, {0.75f, 0, 0.25f, 1}}},
      {{5, 0}, {{0, 0, 1, 1}, {1, 0, 0, 1}}},
      {{0, 0, 0}, {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}, {0, 0, 0, 0}}},
      {{1, 1, 1, 1}, {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0.5f, 0.5f, 0.5f}}},
      {{-2, 4}, {{1, 0, 0, 1}, {0, 0, 1, 1}}},  // a negative weight counts as 0
  };
  for (const Case& c : cases) {
    const auto pairs = Pairs(c.weights);
    const int n = static_cast<int>(pairs.size());
    Tree2D t;
    std::vector<float> area(n, -1.0f), rect(4 * n, -1.0f);
    ASSERT_TRUE(BuildCompactWarpTree2D(&t.tree, pairs.data(), n, 0, area.data(), rect.data()));
    for (int k = 0; k < n; ++k) {
      for (int q = 0; q < 4; ++q) EXPECT_EQ(rect[4 * k + q], c.rects[k][q]) << n << " " << k << " " << q;
      EXPECT_EQ(area[k], c.rects[k][2] * c.rects[k][3]);
    }
    // The 32-bit form cuts the same cells.
    WarpTree2D wide;
    std::vector<float> wideArea(n, -1.0f);
    ASSERT_TRUE(WarpTree2D::Build(&wide, pairs.data(), n, 0, wideArea.data()));
    EXPECT_EQ(wideArea, area);
    WarpTree2D::Free(&wide);
  }

  // Four equal weights: x at 0.5 first, then each half across y (-0.5).
  const auto four = Pairs({1, 1, 1, 1});
  Tree2D t;
  ASSERT_TRUE(BuildCompactWarpTree2D(&t.tree, four.data(), 4, 0, nullptr, nullptr));
  ASSERT_EQ(t.tree.count, 3);
  EXPECT_EQ(t.tree.root, 0);
  EXPECT_EQ(std::bit_cast<float>(t.tree.nodes[0].split), 0.5f);
  EXPECT_EQ(std::bit_cast<float>(t.tree.nodes[1].split), -0.5f);
  EXPECT_EQ(std::bit_cast<float>(t.tree.nodes[2].split), -0.5f);
}

TEST(WarpTree, SingleAndEmptyInputs) {
  const WeightPair one{2.5f, 0};
  Tree2D t;
  float area = -1, rect[4] = {-1, -1, -1, -1};
  ASSERT_TRUE(BuildCompactWarpTree2D(&t.tree, &one, 1, 0, &area, rect));
  EXPECT_EQ(t.tree.root, ~0);
  EXPECT_EQ(t.tree.nodes, nullptr);
  EXPECT_EQ(area, 1.0f);
  EXPECT_EQ(std::vector<float>(rect, rect + 4), (std::vector<float>{0, 0, 1, 1}));
  float box[8];
  CompactKdTree t3;
  ASSERT_TRUE(BuildCompactWarpTree3D(&t3, &one, 1, 1, box));
  EXPECT_EQ(std::vector<float>(box, box + 8), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}));
  const float p[4] = {0.3f, 0.9f, 0.1f, 0};
  float lo[4], hi[4];
  EXPECT_EQ(CompactKdTree::SampleLeaf(p, t3.nodes, t3.root, lo, hi), 0);

  WarpTree2D wide;
  ASSERT_TRUE(WarpTree2D::Build(&wide, &one, 1, 0, &area));
  EXPECT_EQ(wide.root, ~0);
  EXPECT_EQ(WarpTree2D::SampleLeaf(p, wide.nodes, wide.root, lo, hi), 0);
  EXPECT_EQ(std::vector<float>(lo, lo + 4), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<float>(hi, hi + 4), (std::vector<float>{1, 1, 1, 1}));

  // Nothing to build: an empty tree, and true.
  EXPECT_TRUE(BuildCompactWarpTree2D(&t.tree, nullptr, 5, 0, nullptr, nullptr));
  EXPECT_TRUE(t.tree.Empty());
  EXPECT_TRUE(WarpTree2D::Build(&wide, &one, 0, 0, nullptr));
  EXPECT_TRUE(wide.Empty());
}

TEST(WarpTree, RefusedInputsLeaveAnEmptyTree) {
  // An element index outside 0 .. count - 1 has no output slot.
  const WeightPair bad[2] = {{1, 0}, {1, 2}};
  Tree2D t;
  float area[2] = {-1, -1};
  EXPECT_FALSE(BuildCompactWarpTree2D(&t.tree, bad, 2, 0, area, nullptr));
  EXPECT_TRUE(t.tree.Empty());
  EXPECT_EQ(area[0], 0.0f);
  const WeightPair negative{1, -1};
  EXPECT_FALSE(BuildCompactWarpTree3D(&t.tree, &negative, 1, 1, nullptr));

  // The compact forms hold at most 32,767 elements; the 32-bit form more.
  const auto many = Pairs(RandomWeights(40000, 3));
  EXPECT_FALSE(BuildCompactWarpTree2D(&t.tree, many.data(), 40000, 0, nullptr, nullptr));
  EXPECT_TRUE(t.tree.Empty());
  EXPECT_FALSE(BuildCompactWarpTree3D(&t.tree, many.data(), 40000, 4, nullptr));
  WarpTree2D wide;
  std::vector<float> area2(40000);
  ASSERT_TRUE(WarpTree2D::Build(&wide, many.data(), 40000, 0, area2.data()));
  double total = 0.0, sum = 0.0;
  for (const WeightPair& p : many) total += p.weight;
  for (int k = 0; k < 40000; ++k) {
    sum += area2[k];
    // Cell corners are floats near 1: the smallest cells are known to ~1e-10.
    ASSERT_NEAR(area2[k], many[k].weight / total, 1e-4 * many[k].weight / total + 1e-9) << k;
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  WarpTree2D::Free(&wide);

  // Without memory for the nodes nothing is built.
  {
    platform::ScopedAllocationFailure fail;
    const auto some = Pairs({1, 2, 3});
    EXPECT_FALSE(BuildCompactWarpTree2D(&t.tree, some.data(), 3, 0, nullptr, nullptr));
    EXPECT_TRUE(t.tree.Empty());
  }
}

TEST(WarpTree, WithoutTheSortedCopyTheCallersOrderIsUsed) {
  // Weights (0, 1, 3) in the given order: the first group opens with weight 0
  // and its split is exchanged so the heavier side takes the whole cell.
  const auto pairs = Pairs({0, 1, 3});
  float area[3];
  Tree2D sorted, unsorted;
  ASSERT_TRUE(BuildCompactWarpTree2D(&sorted.tree, pairs.data(), 3, 0, area, nullptr));
  EXPECT_EQ(sorted.tree.count, 1);  // (3, 1); the zero weight gets no cell
  platform::FailNthAllocation(1);   // the copy of the pairs
  ASSERT_TRUE(BuildCompactWarpTree2D(&unsorted.tree, pairs.data(), 3, 0, area, nullptr));
  EXPECT_EQ(unsorted.tree.count, 2);
  EXPECT_EQ(area[0], 0.0f);
  EXPECT_EQ(area[1], 0.25f);
  EXPECT_EQ(area[2], 0.75f);
}

TEST(WarpTree, CellAreasAreWeightShares2D) {
  for (int n : {2, 3, 17, 1000, 32767}) {
    const auto weights = RandomWeights(n, static_cast<uint64_t>(n));
    const auto pairs = Pairs(weights);
    double total = 0.0;
    for (float w : weights) total += w;
    Tree2D t;
    std::vector<float> area(n), rect(4 * n);
    ASSERT_TRUE(BuildCompactWarpTree2D(&t.tree, pairs.data(), n, 0, area.data(), rect.data())) << n;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      const double share = weights[k] / total;
      // The first two entries may have zero weight and still get a cell.
      if (weights[k] > 0.0f) {
        // Corners are floats near 1, so each edge is good to about 1e-6.
        const double edges = rect[4 * k + 2] + rect[4 * k + 3];
        ASSERT_NEAR(area[k], share, 1e-4 * share + 1e-6 * edges) << n << " " << k;
      } else {
        ASSERT_LE(area[k], 1e-6) << n << " " << k;
      }
      sum += area[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << n;
  }
}

TEST(WarpTree, DrawnSamplesFollowTheWeights2D) {
  constexpr int kElements = 300;
  const auto weights = RandomWeights(kElements, 77);
  const auto pairs = Pairs(weights);
  double total = 0.0;
  for (float w : weights) total += w;
  Tree2D t;
  std::vector<float> area(kElements), rect(4 * kElements);
  ASSERT_TRUE(BuildCompactWarpTree2D(&t.tree, pairs.data(), kElements, 0, area.data(), rect.data()));
  WarpTree2D wide;
  ASSERT_TRUE(WarpTree2D::Build(&wide, pairs.data(), kElements, 0, nullptr));

  constexpr int64_t kSamples = 600000;
  constexpr int kBins = 16;
  std::vector<int64_t> counts(kElements, 0), reuse(kBins, 0);
  std::vector<double> prob(kElements);
  for (int k = 0; k < kElements; ++k) prob[k] = weights[k] / total;
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(5);
  bool cellsAgree = true;
  for (int64_t s = 0; s < kSamples; ++s) {
    const float p[2] = {g.NextFloat(), g.NextFloat()};
    float lo[2], hi[2], wlo[4], whi[4];
    const int32_t e = CompactKdTree::SampleLeaf2D(p, t.tree.nodes, t.tree.root, lo, hi);
    ASSERT_GE(e, 0);
    ASSERT_LT(e, kElements);
    ++counts[e];
    // The cell is the builder's rectangle and holds the point; the 32-bit
    // form finds the same cell.
    const float* r = &rect[4 * e];
    cellsAgree &= lo[0] == r[0] && lo[1] == r[1] && hi[0] - lo[0] == r[2] && hi[1] - lo[1] == r[3];
    cellsAgree &= Inside(lo, hi, p, 2);
    cellsAgree &= WarpTree2D::SampleLeaf(p, wide.nodes, wide.root, wlo, whi) == e && wlo[0] == lo[0] &&
                  wlo[1] == lo[1] && whi[0] == hi[0] && whi[1] == hi[1];
    // The point rescaled to its cell is uniform again.
    const float u = (p[0] - lo[0]) / (hi[0] - lo[0]);
    ++reuse[std::min(kBins - 1, static_cast<int>(u * kBins))];
  }
  EXPECT_TRUE(cellsAgree);
  const auto chi = sampling_test::PearsonChiSquare(counts, prob, kSamples);
  EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(static_cast<double>(chi.dof)));
  const auto chiReuse = sampling_test::PearsonChiSquare(reuse, std::vector<double>(kBins, 1.0 / kBins), kSamples);
  EXPECT_LT(chiReuse.statistic, sampling_test::ChiSquareCritical(static_cast<double>(chiReuse.dof)));
  WarpTree2D::Free(&wide);
}

TEST(WarpTree, BoxesAndSamples3D) {
  for (int threads : {1, 4}) {
    const int n = threads == 1 ? 500 : 20000;  // the larger runs the parallel sort
    const auto weights = RandomWeights(n, 900 + threads);
    const auto pairs = Pairs(weights);
    double total = 0.0;
    for (float w : weights) total += w;
    CompactKdTree tree;
    std::vector<float> box(8 * n);
    ASSERT_TRUE(BuildCompactWarpTree3D(&tree, pairs.data(), n, threads, box.data()));
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      const float* b = &box[8 * k];
      const double volume = double(b[4] - b[0]) * (b[5] - b[1]) * (b[6] - b[2]);
      const double share = weights[k] / total;
      if (weights[k] > 0.0f) {
        ASSERT_EQ(b[3], 0.0f);
        ASSERT_EQ(b[7], 1.0f);
        ASSERT_NEAR(volume, share, 1e-4 * share + 1e-9) << k;
      }
      sum += volume;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);

    if (threads == 1) {
      // Drawn samples against the weights; every split word in axis form.
      constexpr int64_t kSamples = 500000;
      std::vector<int64_t> counts(n, 0);
      std::vector<double> prob(n);
      for (int k = 0; k < n; ++k) prob[k] = weights[k] / total;
      Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(8);
      bool inside = true;
      for (int64_t s = 0; s < kSamples; ++s) {
        const float p[4] = {g.NextFloat(), g.NextFloat(), g.NextFloat(), 0.0f};
        float lo[4], hi[4];
        const int32_t e = CompactKdTree::SampleLeaf(p, tree.nodes, tree.root, lo, hi);
        ASSERT_GE(e, 0);
        ++counts[e];
        inside &= Inside(lo, hi, p, 3) && lo[0] == box[8 * e] && hi[2] == box[8 * e + 6];
      }
      EXPECT_TRUE(inside);
      const auto chi = sampling_test::PearsonChiSquare(counts, prob, kSamples);
      EXPECT_LT(chi.statistic, sampling_test::ChiSquareCritical(static_cast<double>(chi.dof)));
    }
    CompactKdTree::Free(&tree);
  }
}

TEST(WeightPairSort, OrdersByDescendingWeight) {
  auto check = [](std::vector<WeightPair> v, const char* what) {
    std::vector<WeightPair> original = v;
    SortWeightPairs(v.data(), v.data() + (v.size() - 1));
    for (size_t k = 1; k < v.size(); ++k)
      ASSERT_FALSE(SortTraitsWeightPair::KeyBefore(v[k].weight, v[k - 1].weight)) << what << " " << k;
    auto byIndex = [](const WeightPair& a, const WeightPair& b) { return a.index < b.index; };
    std::sort(v.begin(), v.end(), byIndex);
    std::sort(original.begin(), original.end(), byIndex);
    for (size_t k = 0; k < v.size(); ++k)
      ASSERT_TRUE(v[k].index == original[k].index &&
                  std::bit_cast<uint32_t>(v[k].weight) == std::bit_cast<uint32_t>(original[k].weight))
          << what;
  };
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(4);
  std::vector<WeightPair> v(5000);
  for (size_t k = 0; k < v.size(); ++k) v[k] = {std::floor(g.NextFloat() * 300.0f), static_cast<int32_t>(k)};
  check(v, "random with repeats");
  for (size_t k = 0; k < v.size(); ++k) v[k].weight = k % 3 == 0 ? 2.0f : 7.0f;
  check(v, "two keys");
  for (size_t k = 0; k < v.size(); ++k) v[k].weight = 1.0f;
  check(v, "one key");
  for (size_t k = 0; k < v.size(); ++k) v[k].weight = static_cast<float>(v.size() - k);
  check(v, "in order");
  for (size_t k = 0; k < v.size(); ++k) v[k].weight = static_cast<float>(k);
  check(v, "reversed");
  for (size_t k = 0; k < v.size(); ++k)
    v[k].weight = k % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : g.NextFloat();
  check(v, "with NaNs");
  for (int n = 2; n <= 9; ++n) check(std::vector<WeightPair>(v.begin(), v.begin() + n), "short");

  // The template's entry with its parallel mode.
  std::vector<WeightPair> big(100000);
  for (size_t k = 0; k < big.size(); ++k) big[k] = {g.NextFloat(), static_cast<int32_t>(k)};
  SortWeightPairsAuto(big.data(), big.size(), 16);
  for (size_t k = 1; k < big.size(); ++k) ASSERT_GE(big[k - 1].weight, big[k].weight);
  WeightPair three[3] = {{1, 0}, {3, 1}, {2, 2}};
  WeightPairSortNetwork[2](three);
  EXPECT_EQ(three[0].index, 1);
  EXPECT_EQ(three[2].index, 0);
}
