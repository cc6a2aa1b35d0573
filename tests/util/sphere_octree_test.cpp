#include "VemoTracer/util/SphereOctree.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/VirtualMemory.h"

#include "tests/util/watchdog.h"

namespace {

using test_support::RunWithDeadline;


// The records split over several thread buffers, chained as the render
// scheduler chains them.
struct Chain {
  std::vector<std::vector<SphereRecord>> parts;
  std::vector<SphereRecordBuffer> buffers;
  std::vector<SphereBufferChain> links;

  Chain(const std::vector<SphereRecord>& records, size_t partCount) {
    parts.resize(partCount);
    for (size_t i = 0; i < records.size(); ++i) parts[(i * partCount) / std::max<size_t>(records.size(), 1)].push_back(records[i]);
    buffers.resize(partCount);
    links.resize(partCount);
    for (size_t p = 0; p < partCount; ++p) {
      buffers[p] = {parts[p].empty() ? nullptr : parts[p].data(), parts[p].size(), parts[p].size(), 0};
      links[p] = {p + 1 < partCount ? &links[p + 1] : nullptr, &buffers[p]};
    }
  }
  const SphereBufferChain* head() const { return links.empty() ? nullptr : &links[0]; }
};

struct BuildResult {
  bool began = false;
  int workers = 0;
  int succeeded = 0;
  int builtOnReturn = 0;  // workers that saw the tree built the moment they returned true
};

// BeginBuild on thread 0 of a team, then BuildWorker on every thread, as the
// render scheduler drives it. With failWorkers every allocation the workers
// make fails.
BuildResult Build(SphereOctree& octree, const SphereBufferChain* chain, int threads, bool failWorkers = false) {
  return RunWithDeadline("octree build", [&] {
    BuildResult r;
    std::unique_ptr<platform::ScopedAllocationFailure> failure;
    if (threads <= 1) {
      r.began = octree.BeginBuild(chain);
      if (r.began) {
        if (failWorkers) failure = std::make_unique<platform::ScopedAllocationFailure>();
        r.workers = 1;
        r.succeeded = octree.BuildWorker() ? 1 : 0;
        r.builtOnReturn = r.succeeded && octree.IsBuilt() ? 1 : 0;
      }
      return r;
    }
#pragma omp parallel num_threads(threads)
    {
#pragma omp master
      {
        r.began = octree.BeginBuild(chain);
        if (failWorkers) failure = std::make_unique<platform::ScopedAllocationFailure>();
      }
#pragma omp barrier
      if (r.began) {
        const bool ok = octree.BuildWorker();
        const bool built = octree.IsBuilt();
#pragma omp atomic
        r.workers += 1;
        if (ok) {
#pragma omp atomic
          r.succeeded += 1;
          if (built) {
#pragma omp atomic
            r.builtOnReturn += 1;
          }
        }
      }
    }
    return r;
  });
}

bool BuildAll(SphereOctree& octree, const std::vector<SphereRecord>& records, int threads, size_t parts = 3) {
  Chain chain(records, parts);
  const BuildResult r = Build(octree, chain.head(), threads);
  // Queries may follow a worker's return at once, so none returns before
  // the tree is complete.
  EXPECT_EQ(r.builtOnReturn, records.empty() ? 0 : r.succeeded);
  return r.began && r.workers > 0 && r.succeeded == r.workers;
}

bool Usable(const SphereRecord& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.radius) && r.radius > 0;
}

// The brute-force answer, with the leaf test's arithmetic.
bool Oracle(const std::vector<SphereRecord>& records, float x, float y, float z) {
  for (const SphereRecord& r : records) {
    if (!Usable(r)) continue;
    const float dx = x - r.x, dy = y - r.y, dz = z - r.z;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (r.radius * r.radius > d2) return true;
  }
  return false;
}

bool Contains(const SphereOctree& octree, float x, float y, float z) {
  return octree.ContainsPoint(_mm_setr_ps(x, y, z, std::numeric_limits<float>::quiet_NaN()));
}

// Query points: uniform over the records' region, every centre, and points
// just inside and just outside the surfaces in random directions.
std::vector<std::array<float, 3>> QueryPoints(const std::vector<SphereRecord>& records, size_t uniformCount,
                                              float extent, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-extent, extent);
  std::normal_distribution<float> gauss;
  std::vector<std::array<float, 3>> q;
  for (size_t i = 0; i < uniformCount; ++i) q.push_back({uni(rng), uni(rng), uni(rng)});
  for (size_t i = 0; i < records.size(); i += 1 + records.size() / 2000) {
    const SphereRecord& r = records[i];
    q.push_back({r.x, r.y, r.z});
    for (float scale : {0.999f, 0.99999f, 1.00001f, 1.001f}) {
      float d[3] = {gauss(rng), gauss(rng), gauss(rng)};
      const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (!(len > 0)) continue;
      const float s = scale * r.radius / len;
      q.push_back({r.x + d[0] * s, r.y + d[1] * s, r.z + d[2] * s});
    }
  }
  return q;
}

void ExpectAgreesWithOracle(const SphereOctree& octree, const std::vector<SphereRecord>& records, float extent,
                            const std::string& label) {
  const auto points = QueryPoints(records, 4000, extent, 77);
  std::vector<uint8_t> want(points.size()), got(points.size());
  const int64_t count = static_cast<int64_t>(points.size());
#pragma omp parallel for schedule(dynamic, 64)
  for (int64_t i = 0; i < count; ++i) {
    const auto& p = points[i];
    want[i] = Oracle(records, p[0], p[1], p[2]);
    got[i] = Contains(octree, p[0], p[1], p[2]);
  }
  size_t mismatches = 0, inside = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    inside += want[i];
    if (got[i] != want[i] && ++mismatches <= 5) {
      const auto& p = points[i];
      ADD_FAILURE() << label << ": point (" << p[0] << ", " << p[1] << ", " << p[2] << ") oracle " << int(want[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u) << label;
  EXPECT_GT(inside, 0u) << label << ": the query set should reach inside some sphere";
}

enum class Layout { kUniform, kClustered, kFlat, kMixedRadii };

std::vector<SphereRecord> MakeRecords(Layout layout, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-10.0f, 10.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 0.05f);
  std::vector<SphereRecord> r(n);
  std::vector<std::array<float, 3>> clusters;
  for (int c = 0; c < 12; ++c) clusters.push_back({uni(rng), uni(rng), uni(rng)});
  for (size_t i = 0; i < n; ++i) {
    switch (layout) {
      case Layout::kUniform:
        r[i] = {uni(rng), uni(rng), uni(rng), 0.05f + 0.5f * unit(rng)};
        break;
      case Layout::kClustered: {
        const auto& c = clusters[rng() % clusters.size()];
        r[i] = {c[0] + gauss(rng), c[1] + gauss(rng), c[2] + gauss(rng), 0.001f + 0.02f * unit(rng)};
        break;
      }
      case Layout::kFlat:  // all centres on the plane z = 1
        r[i] = {uni(rng), uni(rng), 1.0f, 0.1f + 0.3f * unit(rng)};
        break;
      case Layout::kMixedRadii:
        r[i] = {uni(rng), uni(rng), uni(rng), std::pow(10.0f, -3.0f + 3.5f * unit(rng))};
        break;
    }
  }
  return r;
}

TEST(SphereOctree, AgreesWithBruteForce) {
  struct Case {
    Layout layout;
    size_t count;
    int threads;
  };
  const Case cases[] = {
      {Layout::kUniform, 1, 1},       {Layout::kUniform, 7, 1},        {Layout::kUniform, 300, 1},
      {Layout::kUniform, 3000, 4},    {Layout::kUniform, 40000, 8},    {Layout::kClustered, 20000, 4},
      {Layout::kFlat, 5000, 4},       {Layout::kMixedRadii, 20000, 4}, {Layout::kMixedRadii, 1000, 16},
  };
  for (const Case& c : cases) {
    const std::string label = "layout " + std::to_string(static_cast<int>(c.layout)) + " n=" +
                              std::to_string(c.count) + " threads=" + std::to_string(c.threads);
    const std::vector<SphereRecord> records = MakeRecords(c.layout, c.count, static_cast<uint32_t>(c.count));
    SphereOctree octree;
    ASSERT_TRUE(BuildAll(octree, records, c.threads)) << label;
    ASSERT_TRUE(octree.IsBuilt()) << label;
    EXPECT_EQ(octree.RecordCount(), c.count) << label;
    ExpectAgreesWithOracle(octree, records, 11.0f, label);
  }
}

// The flat layout: children numbered together, each subtree after them, every
// index in range, and every recorded sphere in exactly one leaf lane.
TEST(SphereOctree, FlatLayoutHoldsEveryRecordOnce) {
  const std::vector<SphereRecord> records = MakeRecords(Layout::kUniform, 5000, 9);
  SphereOctree octree;
  ASSERT_TRUE(BuildAll(octree, records, 4));

  std::vector<std::array<float, 4>> seen;
  std::vector<int> nodeVisits(octree.NodeCount(), 0);
  std::vector<int> leaf4Visits(octree.Leaf4Count(), 0), leaf8Visits(octree.Leaf8Count(), 0);
  // A depth-first walk in slot order meets inner nodes and leaves in
  // index order.
  uint32_t expectedNext = 1, expectedLeaf4 = 0, expectedLeaf8 = 0;
  std::vector<uint32_t> stack = {0};
  nodeVisits[0] = 1;
  while (!stack.empty()) {
    const uint32_t index = stack.back();
    stack.pop_back();
    const SphereOctreeNode& node = octree.Nodes()[index];
    std::vector<uint32_t> inner;
    for (int o = 0; o < 8; ++o) {
      const uint32_t slot = node.slot[o];
      if (slot == 0) continue;
      if ((slot & kSphereLeafBit) == 0) {
        ASSERT_LT(slot, octree.NodeCount());
        inner.push_back(slot);
        continue;
      }
      const uint32_t li = slot & kSphereLeafIndexMask;
      const bool four = (slot & kSphereLeaf4Tag) == kSphereLeaf4Tag;
      const float *x, *y, *z, *r2;
      int lanes;
      EXPECT_EQ(li, four ? expectedLeaf4++ : expectedLeaf8++);
      if (four) {
        ASSERT_LT(li, octree.Leaf4Count());
        ++leaf4Visits[li];
        const SphereLeaf4& l = octree.Leaves4()[li];
        x = l.x, y = l.y, z = l.z, r2 = l.radius2, lanes = 4;
      } else {
        ASSERT_LT(li, octree.Leaf8Count());
        ++leaf8Visits[li];
        const SphereLeaf8& l = octree.Leaves8()[li];
        x = l.x, y = l.y, z = l.z, r2 = l.radius2, lanes = 8;
      }
      int used = 0;
      for (int k = 0; k < lanes; ++k) {
        if (r2[k] == 0) {
          EXPECT_TRUE(x[k] == 0 && y[k] == 0 && z[k] == 0);
          continue;
        }
        ++used;
        seen.push_back({x[k], y[k], z[k], r2[k]});
      }
      EXPECT_TRUE(four ? (used >= 1 && used <= 4) : (used >= 5 && used <= 8)) << used;
    }
    // The inner children of a node take consecutive indices.
    for (uint32_t child : inner) {
      EXPECT_EQ(child, expectedNext++);
      ++nodeVisits[child];
    }
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(*it);
  }
  EXPECT_EQ(expectedNext, octree.NodeCount());
  for (int v : nodeVisits) EXPECT_EQ(v, 1);
  for (int v : leaf4Visits) EXPECT_EQ(v, 1);
  for (int v : leaf8Visits) EXPECT_EQ(v, 1);

  std::vector<std::array<float, 4>> want;
  for (const SphereRecord& r : records) want.push_back({r.x, r.y, r.z, r.radius * r.radius});
  std::sort(want.begin(), want.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
}

// Points just inside a sphere on the side away from its child cube's centre
// lie right at the edge of the child's bound; rounding must not cull them.
TEST(SphereOctree, BoundsNeverCullAHit) {
  RunWithDeadline("bounds", [] {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> uni(-50.0f, 50.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    SphereOctree octree;
    size_t checked = 0;
    for (int trial = 0; trial < 600; ++trial) {
      const std::vector<SphereRecord> records = {{uni(rng), uni(rng), uni(rng), 0.01f + 20.0f * unit(rng)},
                                                 {uni(rng), uni(rng), uni(rng), 0.01f + 20.0f * unit(rng)}};
      SphereRecordBuffer buffer = {const_cast<SphereRecord*>(records.data()), records.size(), records.size(), 0};
      SphereBufferChain chain = {nullptr, &buffer};
      ASSERT_TRUE(octree.BeginBuild(&chain));
      ASSERT_TRUE(octree.BuildWorker());
      const float* lo = octree.RootMin();
      const float* hi = octree.RootMax();
      float centre[3], lower[3], upper[3];
      for (int k = 0; k < 3; ++k) {
        centre[k] = (lo[k] + hi[k]) * 0.5f;
        lower[k] = (lo[k] + centre[k]) * 0.5f;
        upper[k] = (centre[k] + hi[k]) * 0.5f;
      }
      for (const SphereRecord& r : records) {
        const float c[3] = {r.x, r.y, r.z};
        float away[3];
        for (int k = 0; k < 3; ++k) away[k] = c[k] - (centre[k] <= c[k] ? upper[k] : lower[k]);
        const float len = std::sqrt(away[0] * away[0] + away[1] * away[1] + away[2] * away[2]);
        if (!(len > 0)) continue;
        for (float f = 1.0f; f > 0.9999f; f = std::nextafter(f, 0.0f)) {
          const float s = r.radius * f / len;
          const float q[3] = {c[0] + away[0] * s, c[1] + away[1] * s, c[2] + away[2] * s};
          if (!Oracle(records, q[0], q[1], q[2])) continue;
          ++checked;
          ASSERT_TRUE(Contains(octree, q[0], q[1], q[2])) << "trial " << trial;
          break;
        }
      }
    }
    EXPECT_GT(checked, 1000u);  // two per trial, minus degenerate ones
  });
}

// The tree depends on the records alone, not on how many threads built it.
TEST(SphereOctree, SameArraysWhateverTheTeam) {
  const std::vector<SphereRecord> records = MakeRecords(Layout::kClustered, 60000, 12);
  SphereOctree reference;
  ASSERT_TRUE(BuildAll(reference, records, 1, 1));
  for (int threads : {4, 16}) {
    SphereOctree octree;
    ASSERT_TRUE(BuildAll(octree, records, threads, 7));
    ASSERT_EQ(octree.NodeCount(), reference.NodeCount());
    ASSERT_EQ(octree.Leaf4Count(), reference.Leaf4Count());
    ASSERT_EQ(octree.Leaf8Count(), reference.Leaf8Count());
    EXPECT_EQ(0, std::memcmp(octree.Nodes(), reference.Nodes(), reference.NodeCount() * sizeof(SphereOctreeNode)));
    EXPECT_EQ(0, std::memcmp(octree.Leaves4(), reference.Leaves4(), reference.Leaf4Count() * sizeof(SphereLeaf4)));
    EXPECT_EQ(0, std::memcmp(octree.Leaves8(), reference.Leaves8(), reference.Leaf8Count() * sizeof(SphereLeaf8)));
    EXPECT_EQ(0, std::memcmp(octree.RootMin(), reference.RootMin(), 16));
    EXPECT_EQ(0, std::memcmp(octree.RootMax(), reference.RootMax(), 16));
  }
}

TEST(SphereOctree, ContainmentIsStrictAndPlanesGoUp) {
  SphereOctree octree;
  // A sphere of radius 1 at the origin: its surface is not inside.
  ASSERT_TRUE(BuildAll(octree, {{0, 0, 0, 1}}, 1, 1));
  EXPECT_TRUE(Contains(octree, 0.5f, 0, 0));
  EXPECT_FALSE(Contains(octree, 1, 0, 0));
  EXPECT_FALSE(Contains(octree, 0, -1, 0));
  // A single sphere ends in a four-lane leaf under inner node 0.
  EXPECT_EQ(octree.NodeCount(), 1u);
  EXPECT_EQ(octree.Leaf4Count(), 1u);
  EXPECT_EQ(octree.Leaf8Count(), 0u);

  // Centres at x = 0, 1, 2: the root's centre is x = 1, and the record on
  // that plane goes to the upper child with the one at x = 2. y and z have
  // no extent, so every record is in their upper halves (octants 6 and 7).
  ASSERT_TRUE(BuildAll(octree, {{0, 0, 0, 0.25f}, {1, 0, 0, 0.25f}, {2, 0, 0, 0.25f}}, 1, 1));
  const SphereOctreeNode& root = octree.Nodes()[0];
  for (int o = 0; o < 6; ++o) EXPECT_EQ(root.slot[o], 0u) << o;
  ASSERT_EQ(root.slot[6], kSphereLeaf4Tag | 0u);
  ASSERT_EQ(root.slot[7], kSphereLeaf4Tag | 1u);
  EXPECT_EQ(octree.Leaves4()[0].x[0], 0.0f);
  EXPECT_EQ(octree.Leaves4()[0].radius2[1], 0.0f);
  EXPECT_EQ(octree.Leaves4()[1].x[0] + octree.Leaves4()[1].x[1], 3.0f);
  EXPECT_EQ(octree.Leaves4()[1].radius2[2], 0.0f);
  EXPECT_EQ(octree.RootMin()[0], 0.0f);
  EXPECT_EQ(octree.RootMax()[0], 2.0f);
  EXPECT_EQ(octree.RootMin()[3], 0.0f);
  EXPECT_EQ(octree.RootMax()[3], 0.0f);
  EXPECT_TRUE(Contains(octree, 1.2f, 0, 0));
  EXPECT_FALSE(Contains(octree, 1.5f, 0, 0));
}

// Coincident centres: up to eight share a leaf; nine cannot be separated
// above depth 30 and are dropped (the documented loss), while the build
// still completes.
TEST(SphereOctree, CoincidentCentres) {
  struct Case {
    int count;
    uint64_t leaf4, leaf8, inner;
    bool found;
  };
  const Case cases[] = {{4, 1, 0, 1, true}, {5, 0, 1, 1, true}, {8, 0, 1, 1, true}, {9, 0, 0, 30, false}};
  for (const Case& c : cases) {
    std::vector<SphereRecord> records(c.count, SphereRecord{3, -2, 5, 0.5f});
    SphereOctree octree;
    ASSERT_TRUE(BuildAll(octree, records, c.count == 9 ? 4 : 1, 2)) << c.count;
    EXPECT_TRUE(octree.IsBuilt()) << c.count;
    EXPECT_EQ(octree.Leaf4Count(), c.leaf4) << c.count;
    EXPECT_EQ(octree.Leaf8Count(), c.leaf8) << c.count;
    EXPECT_EQ(octree.NodeCount(), c.inner) << c.count;
    EXPECT_EQ(Contains(octree, 3, -2, 5), c.found) << c.count;
    if (c.count == 5) {
      const SphereLeaf8& leaf = octree.Leaves8()[0];
      for (int k = 5; k < 8; ++k) EXPECT_TRUE(leaf.x[k] == 0 && leaf.radius2[k] == 0);
      // The zero lanes never report a hit, even at the origin.
      EXPECT_FALSE(Contains(octree, 0, 0, 0));
    }
  }
  // Nine coincident spheres beside others: only the nine are lost.
  std::vector<SphereRecord> records(9, SphereRecord{1, 1, 1, 0.1f});
  records.push_back({4, 4, 4, 0.5f});
  records.push_back({-3, 2, 0, 0.5f});
  SphereOctree octree;
  ASSERT_TRUE(BuildAll(octree, records, 2));
  EXPECT_FALSE(Contains(octree, 1, 1, 1));
  EXPECT_TRUE(Contains(octree, 4, 4, 4.2f));
  EXPECT_TRUE(Contains(octree, -3, 2, 0.2f));
}

TEST(SphereOctree, NotBuiltAnswersFalse) {
  SphereOctree octree;
  EXPECT_FALSE(Contains(octree, 0, 0, 0));
  EXPECT_EQ(octree.GetState(), SphereOctree::kIdle);
  // A worker without a build returns at once.
  EXPECT_TRUE(RunWithDeadline("idle worker", [&] { return octree.BuildWorker(); }));

  const std::vector<SphereRecord> records = {{0, 0, 0, 1}, {5, 0, 0, 1}};
  ASSERT_TRUE(BuildAll(octree, records, 2));
  EXPECT_TRUE(Contains(octree, 0, 0, 0));
  octree.Clear(false);
  EXPECT_FALSE(Contains(octree, 0, 0, 0));
  ASSERT_TRUE(BuildAll(octree, records, 2));
  octree.Clear(true);
  EXPECT_FALSE(octree.IsBuilt());
  EXPECT_FALSE(Contains(octree, 0, 0, 0));

  // BeginBuild leaves it unbuilt until the workers have finished.
  Chain chain(records, 1);
  ASSERT_TRUE(octree.BeginBuild(chain.head()));
  EXPECT_FALSE(Contains(octree, 0, 0, 0));
  EXPECT_TRUE(RunWithDeadline("worker", [&] { return octree.BuildWorker(); }));
  EXPECT_TRUE(Contains(octree, 0, 0, 0));
}

// Chains without records: no build, and workers do not wait for one.
TEST(SphereOctree, EmptyChainsLeaveItIdle) {
  SphereOctree octree;
  ASSERT_TRUE(BuildAll(octree, {{0, 0, 0, 1}}, 1, 1));
  std::vector<SphereRecord> none;
  SphereRecordBuffer empty = {nullptr, 0, 0, 0};
  SphereRecordBuffer nullRecords = {nullptr, 50, 0, 0};  // a count without an array is ignored
  SphereBufferChain second = {nullptr, &nullRecords};
  SphereBufferChain first = {&second, &empty};
  SphereBufferChain nullBuffer = {nullptr, nullptr};
  for (const SphereBufferChain* chain : {static_cast<const SphereBufferChain*>(nullptr),
                                         static_cast<const SphereBufferChain*>(&first),
                                         static_cast<const SphereBufferChain*>(&nullBuffer)}) {
    const BuildResult r = Build(octree, chain, 4);
    EXPECT_TRUE(r.began);
    EXPECT_EQ(r.succeeded, r.workers);
    EXPECT_FALSE(octree.IsBuilt());
    EXPECT_FALSE(octree.HasError());
    EXPECT_EQ(octree.GetState(), SphereOctree::kIdle);
    EXPECT_FALSE(Contains(octree, 0, 0, 0));
  }
}

// Records that cannot contain a point, or would spoil the root cube, are
// left out; the rest are still found.
TEST(SphereOctree, UnusableRecordsAreSkipped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<SphereRecord> records = {
      {nan, 0, 0, 1}, {0, inf, 0, 1}, {0, 0, -inf, 1}, {1, 1, 1, 0},   {2, 2, 2, -3},
      {3, 3, 3, nan}, {4, 4, 4, inf}, {7, 7, 7, 0.5f}, {-7, 7, 7, 0.5f}};
  SphereOctree octree;
  ASSERT_TRUE(BuildAll(octree, records, 2));
  EXPECT_EQ(octree.RecordCount(), 2u);
  EXPECT_TRUE(std::isfinite(octree.RootMin()[0]) && std::isfinite(octree.RootMax()[2]));
  EXPECT_TRUE(Contains(octree, 7, 7, 7.3f));
  EXPECT_TRUE(Contains(octree, -7, 7, 6.7f));
  EXPECT_FALSE(Contains(octree, 2, 2, 2));
  EXPECT_FALSE(Contains(octree, 4, 4, 4));
  ExpectAgreesWithOracle(octree, records, 10.0f, "unusable records");
}

// The count of a chain saturates at the index limit; the 64-bit sum of
// huge counts cannot wrap back to a small number.
TEST(SphereOctree, ChainCountSaturates) {
  SphereRecord dummy{};
  auto count = [&](std::vector<uint64_t> counts) {
    std::vector<SphereRecordBuffer> buffers;
    for (uint64_t c : counts) buffers.push_back({&dummy, c, c, 0});
    std::vector<SphereBufferChain> links(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) links[i] = {i + 1 < links.size() ? &links[i + 1] : nullptr, &buffers[i]};
    return SphereOctree::CountChainRecords(links.empty() ? nullptr : links.data());
  };
  EXPECT_EQ(count({}), 0u);
  EXPECT_EQ(count({3, 0, 4}), 7u);
  EXPECT_EQ(count({kSphereMaxRecords - 1, 1}), kSphereMaxRecords);
  EXPECT_EQ(count({0x10000000, 0x10000000}), kSphereMaxRecords);
  EXPECT_EQ(count({uint64_t{1} << 63, uint64_t{1} << 63, 5}), kSphereMaxRecords);
  EXPECT_EQ(count({~uint64_t{0}, 2}), kSphereMaxRecords);
}

// Builds over changing record sets reuse the arrays and answer for the
// latest set only.
TEST(SphereOctree, RebuildsAnswerForTheLatestPass) {
  SphereOctree octree;
  const auto big = MakeRecords(Layout::kUniform, 20000, 1);
  const auto small = MakeRecords(Layout::kClustered, 500, 2);
  const auto bigger = MakeRecords(Layout::kMixedRadii, 30000, 3);
  for (int round = 0; round < 2; ++round) {
    for (const auto* records : {&big, &small, &bigger}) {
      ASSERT_TRUE(BuildAll(octree, *records, round == 0 ? 4 : 3));
      ExpectAgreesWithOracle(octree, *records, 11.0f, "rebuild of " + std::to_string(records->size()));
    }
  }
}

TEST(SphereOctree, AllocationFailuresLeaveItUnbuilt) {
  const std::vector<SphereRecord> records = MakeRecords(Layout::kUniform, 2000, 4);
  {
    // The record arrays.
    SphereOctree octree;
    Chain chain(records, 2);
    {
      platform::ScopedAllocationFailure fail;
      EXPECT_FALSE(octree.BeginBuild(chain.head()));
    }
    EXPECT_TRUE(octree.HasError());
    EXPECT_FALSE(octree.IsBuilt());
    EXPECT_FALSE(Contains(octree, records[0].x, records[0].y, records[0].z));
    ASSERT_TRUE(BuildAll(octree, records, 4));
    EXPECT_FALSE(octree.HasError());
    ExpectAgreesWithOracle(octree, records, 11.0f, "after a failed BeginBuild");
  }
  {
    // The build nodes of a fresh octree: every worker reports the failure.
    SphereOctree octree;
    Chain chain(records, 2);
    const BuildResult r = Build(octree, chain.head(), 4, true);
    EXPECT_TRUE(r.began);
    EXPECT_GT(r.workers, 0);
    EXPECT_EQ(r.succeeded, 0);
    EXPECT_TRUE(octree.HasError());
    EXPECT_FALSE(Contains(octree, records[0].x, records[0].y, records[0].z));
    ASSERT_TRUE(BuildAll(octree, records, 4));
    ExpectAgreesWithOracle(octree, records, 11.0f, "after failed build nodes");
  }
  {
    // The flat arrays: a first build needs no eight-lane leaf, the second
    // does and cannot have one. Everything else it reuses (node pages,
    // recycled jobs, the record arrays reserved before the failure).
    SphereOctree octree;
    ASSERT_TRUE(BuildAll(octree, {{0, 0, 0, 1}}, 1, 1));
    const std::vector<SphereRecord> six(6, SphereRecord{1, 2, 3, 1});
    Chain chain(six, 1);
    const BuildResult r = Build(octree, chain.head(), 1, true);
    EXPECT_TRUE(r.began);
    EXPECT_EQ(r.succeeded, 0);
    EXPECT_TRUE(octree.HasError());
    EXPECT_FALSE(octree.IsBuilt());
    EXPECT_EQ(octree.GetState(), SphereOctree::kIdle);
    EXPECT_FALSE(Contains(octree, 1, 2, 3));
    ASSERT_TRUE(BuildAll(octree, six, 1, 1));
    EXPECT_EQ(octree.Leaf8Count(), 1u);
    EXPECT_TRUE(Contains(octree, 1, 2, 3));
  }
}

}  // namespace
