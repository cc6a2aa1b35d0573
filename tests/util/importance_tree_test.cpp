#include "VemoTracer/util/ImportanceTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "platform/VirtualMemory.h"
#include "tests/util/sampling_stats.h"

namespace {

using sampling_test::FunctionSampler;
using sampling_test::kPeak2DIntegral;
using sampling_test::kPeak3DIntegral;
using sampling_test::Peak2D;
using sampling_test::Peak3D;


struct Outputs {
  explicit Outputs(int32_t n, int cellFloats)
      : weights(static_cast<size_t>(n), -1.0f),
        inverse(static_cast<size_t>(n), -1.0f),
        cells(static_cast<size_t>(n) * cellFloats, -1.0f) {}
  std::vector<float> weights, inverse, cells;
};

TEST(ImportanceTree, CutAxisRules) {
  struct Case2D {
    float w, h;
    uint32_t axes;
  };
  for (const Case2D& c : {Case2D{1.0f / 128, 1.0f, 2u}, Case2D{1.0f, 0.5f, 1u}, Case2D{1.0f, 0.75f, 3u},
                          Case2D{1.0f, 1.0f, 3u}, Case2D{0.5f, 1.0f, 2u}, Case2D{1.0f / 64, 1.0f / 64, 3u},
                          Case2D{1.0f / 128, 1.0f / 128, 2u}})
    EXPECT_EQ(ImportanceCutAxes2D(c.w, c.h), c.axes) << c.w << " x " << c.h;

  struct Case3D {
    float e[3];
    uint32_t axes;
  };
  for (const Case3D& c : {Case3D{{1.0f, 0.5f, 0.5f}, 1u}, Case3D{{1.0f, 1.0f, 1.0f}, 7u},
                          Case3D{{1.0f, 0.6f, 0.3f}, 3u}, Case3D{{1.0f / 512, 1.0f / 512, 1.0f / 512}, 1u},
                          Case3D{{0.001f, 0.002f, 0.002f}, 2u}, Case3D{{0.001f, 0.001f, 0.003f}, 4u}})
    EXPECT_EQ(ImportanceCutAxes3D(c.e), c.axes) << c.e[0] << " " << c.e[1] << " " << c.e[2];
}

// Flat importance (zero included): every candidate costs 0, so the first
// plane, 1/8 across x, is taken once and the next cell is found flat.
TEST(ImportanceTree, FlatImportanceCutsOnceAtFirstPlane) {
  for (float c : {0.0f, 1.0f, 4.0f}) {
    SCOPED_TRACE(c);
    FunctionSampler f([c](float, float, float) { return c; });
    CompactKdTree tree;
    Outputs out(256, 4);
    ASSERT_TRUE(BuildImportanceTree2D(&tree, &f, out.weights.data(), out.inverse.data(), out.cells.data(), 256));
    ASSERT_EQ(tree.root, 0);
    ASSERT_EQ(tree.count, 1);
    EXPECT_EQ(tree.nodes[0].split, std::bit_cast<uint32_t>(0.125f));
    EXPECT_EQ(tree.nodes[0].child0, ~0);
    EXPECT_EQ(tree.nodes[0].child1, ~1);
    const float cell0[4] = {0.0f, 0.0f, 0.125f, 1.0f};
    const float cell1[4] = {0.125f, 0.0f, 0.875f, 1.0f};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out.cells[i], cell0[i]);
      EXPECT_EQ(out.cells[4 + i], cell1[i]);
    }
    EXPECT_EQ(out.weights[0], 0.125f * c);
    EXPECT_EQ(out.weights[1], 0.875f * c);
    EXPECT_EQ(out.inverse[0], 8.0f);
    EXPECT_FLOAT_EQ(out.inverse[1], 1.0f / 0.875f);
    for (size_t k = 2; k < 256; ++k) {
      ASSERT_EQ(out.weights[k], 0.0f);
      ASSERT_EQ(out.inverse[k], 0.0f);
      ASSERT_EQ(out.cells[4 * k + 2], 0.0f);
    }
    // 256 samples to choose the root, 256 to find the next cell flat, then
    // 256 for each leaf's estimate.
    EXPECT_EQ(f.calls.load(), 4 * 256);
    CompactKdTree::Free(&tree);
  }

  // In 3-D the x slices number 64, so the first plane lies at 2/64.
  FunctionSampler one([](float, float, float) { return 1.0f; });
  CompactKdTree tree;
  Outputs out(16, 8);
  ASSERT_TRUE(BuildImportanceTree3D(&tree, &one, out.weights.data(), out.inverse.data(), out.cells.data(), 16, 2));
  ASSERT_EQ(tree.count, 1);
  EXPECT_EQ(tree.nodes[0].split, MakeAxisSplit(0, 1.0f / 32));
  EXPECT_EQ(out.cells[4], 1.0f / 32);  // element 0's upper x
  EXPECT_EQ(out.cells[8], 1.0f / 32);  // element 1's lower x
  EXPECT_EQ(out.cells[15], 1.0f);      // upper corner's fourth lane
  EXPECT_EQ(out.weights[0], 1.0f / 32);
  EXPECT_EQ(out.weights[1], 31.0f / 32);
  EXPECT_EQ(out.weights[2], 0.0f);
  CompactKdTree::Free(&tree);
}

TEST(ImportanceTree, RefusedCounts) {
  FunctionSampler f([](float, float, float) { return 1.0f; });
  CompactKdTree tree;
  // One cell: the whole square is element 0, but without a cut there is no tree.
  Outputs one(1, 4);
  EXPECT_FALSE(BuildImportanceTree2D(&tree, &f, one.weights.data(), one.inverse.data(), one.cells.data(), 1));
  EXPECT_TRUE(tree.Empty());
  EXPECT_EQ(one.weights[0], 1.0f);
  EXPECT_EQ(one.cells[2], 1.0f);
  Outputs box(1, 8);
  EXPECT_FALSE(BuildImportanceTree3D(&tree, &f, box.weights.data(), box.inverse.data(), box.cells.data(), 1, 2));
  EXPECT_EQ(box.weights[0], 1.0f);
  EXPECT_EQ(box.cells[7], 1.0f);

  // Counts that leave nothing to write or more elements than references hold.
  for (int32_t count : {0, -5, kCompactKdMaxElements + 1}) {
    Outputs untouched(1, 8);
    EXPECT_FALSE(BuildImportanceTree2D(&tree, &f, untouched.weights.data(), nullptr, nullptr, count));
    EXPECT_FALSE(BuildImportanceTree3D(&tree, &f, untouched.weights.data(), nullptr, nullptr, count, 2));
    EXPECT_EQ(untouched.weights[0], -1.0f);
    EXPECT_TRUE(tree.Empty());
  }
}

struct Rect {
  float x0, y0, w, h;
};

// The invariants of any build: cells tile the domain, the tree finds for
// every point the cell that holds it, and the weights estimate the integral.
TEST(ImportanceTree, Peak2DTilesTheSquareAndEstimatesTheIntegral) {
  FunctionSampler f([](float x, float y, float) { return Peak2D(x, y); });
  constexpr int32_t n = 256;
  CompactKdTree tree;
  Outputs out(n, 4);
  ASSERT_TRUE(BuildImportanceTree2D(&tree, &f, out.weights.data(), out.inverse.data(), out.cells.data(), n));
  EXPECT_EQ(tree.count, n - 1);  // the peak never turns flat

  double area = 0.0, weight = 0.0;
  const Rect* rects = reinterpret_cast<const Rect*>(out.cells.data());
  for (int32_t k = 0; k < n; ++k) {
    const Rect& r = rects[k];
    ASSERT_GT(r.w * r.h, 0.0f);
    EXPECT_FLOAT_EQ(out.inverse[k], 1.0f / (r.w * r.h));
    area += double(r.w) * r.h;
    weight += out.weights[k];
  }
  EXPECT_NEAR(area, 1.0, 1e-5);
  EXPECT_NEAR(weight, kPeak2DIntegral, 0.02 * kPeak2DIntegral);

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 5000; ++i) {
    const float p[2] = {u(rng), u(rng)};
    const int32_t k = CompactKdTree::FindLeaf2D(p, tree.nodes, tree.root);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, n);
    const Rect& r = rects[k];
    ASSERT_GE(p[0], r.x0 - 1e-6f);
    ASSERT_LE(p[0], r.x0 + r.w + 1e-6f);
    ASSERT_GE(p[1], r.y0 - 1e-6f);
    ASSERT_LE(p[1], r.y0 + r.h + 1e-6f);
  }
  // Refinement follows the variation: the peak's cell is far smaller than
  // an even share of the square.
  const float peak[2] = {0.3f, 0.7f};
  const Rect& pr = rects[CompactKdTree::FindLeaf2D(peak, tree.nodes, tree.root)];
  EXPECT_LT(pr.w * pr.h, 0.25f / n);
  CompactKdTree::Free(&tree);
}

TEST(ImportanceTree, Peak3DTilesTheCubeOnSeveralThreads) {
  FunctionSampler f(Peak3D);
  constexpr int32_t n = 48;
  constexpr int32_t threads = 3;
  CompactKdTree tree;
  Outputs out(n, 8);
  ASSERT_TRUE(
      BuildImportanceTree3D(&tree, &f, out.weights.data(), out.inverse.data(), out.cells.data(), n, threads));
  EXPECT_EQ(tree.count, n - 1);
  EXPECT_FALSE(f.negativeThread.load());
  EXPECT_LT(f.maxThread.load(), threads);

  double volume = 0.0, weight = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const float* b = &out.cells[8 * static_cast<size_t>(k)];
    EXPECT_EQ(b[3], 0.0f);
    EXPECT_EQ(b[7], 1.0f);
    const double v = double(b[4] - b[0]) * (b[5] - b[1]) * (b[6] - b[2]);
    ASSERT_GT(v, 0.0);
    EXPECT_NEAR(out.inverse[k] * v, 1.0, 1e-5);
    volume += v;
    weight += out.weights[k];
  }
  EXPECT_NEAR(volume, 1.0, 1e-5);
  EXPECT_NEAR(weight, kPeak3DIntegral, 0.03 * kPeak3DIntegral);

  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 5000; ++i) {
    const float p[4] = {u(rng), u(rng), u(rng), 0.0f};
    float lo[4], hi[4];
    const int32_t k = CompactKdTree::SampleLeaf(p, tree.nodes, tree.root, lo, hi);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, n);
    const float* b = &out.cells[8 * static_cast<size_t>(k)];
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(lo[a], b[a]);  // the boxes are the descent's cells exactly
      ASSERT_EQ(hi[a], b[4 + a]);
      ASSERT_GE(p[a], lo[a]);
      ASSERT_LE(p[a], hi[a]);
    }
  }
  CompactKdTree::Free(&tree);
}

// Importance that is not finite must still give a valid tree in bounded time.
TEST(ImportanceTree, NonFiniteImportanceStillTilesTheDomain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf}) {
    FunctionSampler f([bad](float x, float y, float) { return x < 0.5f && y < 0.5f ? bad : x + y; });
    constexpr int32_t n = 64;
    CompactKdTree tree;
    Outputs out(n, 4);
    ASSERT_TRUE(BuildImportanceTree2D(&tree, &f, out.weights.data(), out.inverse.data(), out.cells.data(), n));
    double area = 0.0;
    for (int32_t k = 0; k < n; ++k) area += double(out.cells[4 * k + 2]) * out.cells[4 * k + 3];
    EXPECT_NEAR(area, 1.0, 1e-5);
    EXPECT_LE(tree.count, n - 1);
    CompactKdTree::Free(&tree);

    Outputs box(16, 8);
    FunctionSampler g([bad](float x, float, float) { return x < 0.5f ? bad : 1.0f; });
    ASSERT_TRUE(BuildImportanceTree3D(&tree, &g, box.weights.data(), nullptr, box.cells.data(), 16, 2));
    EXPECT_LE(tree.count, 15);
    CompactKdTree::Free(&tree);
  }
}

TEST(ImportanceTree, RefusedMemoryLeavesTreeEmpty) {
  FunctionSampler f([](float x, float, float) { return x; });
  CompactKdTree tree;
  platform::ScopedAllocationFailure fail;
  EXPECT_FALSE(BuildImportanceTree2D(&tree, &f, nullptr, nullptr, nullptr, 8));
  EXPECT_TRUE(tree.Empty());
}

}  // namespace
