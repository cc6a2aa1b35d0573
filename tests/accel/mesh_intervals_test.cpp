// The time intervals every mesh builder makes from its slices: clamped to the
// shutter, contained slices dropped, each linked to the one it moves into,
// and every slice's geometry reachable from some tree.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "VemoTracer/accel/MeshIntervals.h"
#include "VemoTracer/core/FrameContext.h"

namespace {

struct Slice {
  const Slice* next;
  float time0, time1;
};

struct Case {
  const char* name;
  std::vector<std::pair<float, float>> slices;
  std::vector<std::pair<float, float>> intervals;  // expected, kept
  std::vector<int32_t> ends;
  std::vector<bool> trees;
};

TEST(MeshIntervals, SlicesBecomeLinkedIntervalsThatStoreEverySlice) {
  const FrameContext saved = gFrame;
  gFrame.ShutterOpen = 0.0f;
  gFrame.ShutterClose = 1.0f;
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"static", {{0.0f, 1.0f}}, {{0.0f, 1.0f}}, {0}, {true}},
      {"two moving slices", {{0.0f, 0.5f}, {0.5f, 1.0f}}, {{0.0f, 0.5f}, {0.5f, 1.0f}}, {1, 1}, {true, false}},
      {"three", {{0.0f, 0.3f}, {0.3f, 0.6f}, {0.6f, 1.0f}}, {{0.0f, 0.3f}, {0.3f, 0.6f}, {0.6f, 1.0f}}, {1, 2, 2},
       {true, true, false}},
      // The second slice has no predecessor moving into it: it needs a tree.
      {"gap", {{0.0f, 0.3f}, {0.6f, 1.0f}}, {{0.0f, 0.3f}, {0.6f, 1.0f}}, {0, 1}, {true, true}},
      {"beyond the shutter collapses",
       {{0.0f, 1.0f}, {1.0f, 1.5f}, {1.5f, 2.0f}},
       {{0.0f, 1.0f}, {1.0f, 1.0f}},
       {1, 1},
       {true, false}},
      {"reversed and clamped", {{0.8f, -0.5f}}, {{0.0f, 0.8f}}, {0}, {true}},
      {"times that are not numbers", {{nan, nan}}, {{0.0f, 1.0f}}, {0}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Slice> slices(c.slices.size());
    for (size_t i = 0; i < slices.size(); ++i)
      slices[i] = {i + 1 < slices.size() ? &slices[i + 1] : nullptr, c.slices[i].first, c.slices[i].second};
    std::vector<MeshInterval> iv(slices.size());
    const uint32_t kept = CollectMeshIntervals(&slices[0], iv.data());
    ASSERT_EQ(kept, c.intervals.size());
    for (uint32_t i = 0; i < kept; ++i) {
      EXPECT_EQ(iv[i].t0, c.intervals[i].first) << i;
      EXPECT_EQ(iv[i].t1, c.intervals[i].second) << i;
      EXPECT_EQ(iv[i].end, c.ends[i]) << i;
      EXPECT_EQ(MeshIntervalBuildsTree(iv.data(), i), c.trees[i]) << i;
    }
  }
  gFrame = saved;
}

TEST(MeshIntervals, DepthBoundTable) {
  struct Row {
    int32_t limit;
    uint64_t items;
    int32_t bound;
  } rows[] = {{24, 1, 1}, {24, 256, 1}, {24, 257, 2}, {24, 2048, 2}, {24, 2049, 3}, {1, 1000000, 1},
              {0, 5, 1},   {3, 1u << 30, 3}};
  for (const Row& r : rows) EXPECT_EQ(MeshDepthBound(r.limit, r.items), r.bound) << r.limit << " " << r.items;
}

TEST(MeshIntervals, ExpectedCostWeighsEveryTreeByItsLength) {
  BspBuildStats stats{};
  stats.LeafCounters[0] = 2;  // cost 1 each
  stats.LeafCounters[1] = 2;  // cost 2 each
  stats.LeafDepthSum = 12.0f;
  const float weights[4] = {1.0f, 1.0f, 2.0f, 3.0f};
  // Per unit of time: depth 12/4 x 1 + (2 x 1 + 2 x 2)/4 = 4.5.
  std::vector<MeshInterval> iv(3);
  iv[0] = {0.0f, 0.5f, 0, 1, {}};
  iv[1] = {0.5f, 1.0f, 1, 1, {}};  // the end of the moving tree: no term
  EXPECT_DOUBLE_EQ(MeshExpectedCost(iv.data(), 2, stats, weights), 4.5 * 0.5);
  iv[0] = {0.3f, 0.3f, 0, 0, {}};  // an instant counts as length 1
  EXPECT_DOUBLE_EQ(MeshExpectedCost(iv.data(), 1, stats, weights), 4.5);
  stats.Clear();
  EXPECT_EQ(MeshExpectedCost(iv.data(), 1, stats, weights), 0.0);
}

}  // namespace
