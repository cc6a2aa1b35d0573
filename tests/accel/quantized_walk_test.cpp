// The quantized tree walk: the leaves reached against a scalar walk of the
// decoded boxes and against the items' own boxes, over hand-made nodes and
// trees from the tree builder; the visiting order rules; culling; the stack
// bound on a degenerate deep tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "VemoTracer/accel/BspCreator_TriMesh.h"
#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "tests/accel/BoxTreeBuilder.h"
#include "tests/accel/BuilderFixture.h"
#include "tests/scene/RecordingCallback.h"

using namespace boxtree;

namespace {

LocalRay MakeRay(std::array<float, 3> o, std::array<float, 3> d, float tmin = 0.0f, float tmax = 1e30f) {
  LocalRay r{};
  for (int i = 0; i < 8; ++i) r.minDistance[i] = tmin, r.maxDistance[i] = tmax;
  for (int a = 0; a < 3; ++a) r.origin[a] = o[a], r.direction[a] = d[a];
  r.origin[3] = 1.0f;
  return r;
}

// A node array of 64-byte slots.
struct Nodes {
  std::vector<uint8_t> bytes;
  explicit Nodes(size_t slots) : bytes(slots * 64, 0) {}
  Wide8Byte& Wide(size_t i) { return *reinterpret_cast<Wide8Byte*>(&bytes[i * 64]); }
  Wide4Byte& Narrow(size_t i) { return *reinterpret_cast<Wide4Byte*>(&bytes[i * 64]); }
  const uint8_t* data() const { return bytes.data(); }
};

// Wide node: scale 1, origin 0; child k spans x [lo, hi], y and z [0, 4].
void SetWideChild(Wide8Byte& n, int k, uint8_t xlo, uint8_t xhi) {
  n.MinX[k] = xlo, n.MaxX[k] = xhi;
  n.MinY[k] = 0, n.MaxY[k] = 4;
  n.MinZ[k] = 0, n.MaxZ[k] = 4;
}
void InitWide(Wide8Byte& n) {
  n.Scale = 1.0f;
  n.Origin[0] = n.Origin[1] = n.Origin[2] = 0.0f;
  for (int k = 0; k < 8; ++k) SetWideChild(n, k, 255, 0);  // never entered
}
void InitNarrow(Wide4Byte& n) {
  for (int a = 0; a < 3; ++a) n.Scale[a] = -1.0f, n.Origin[a] = 0.0f;
  for (int k = 0; k < 4; ++k) {
    n.MinX[k] = 255, n.MaxX[k] = 0, n.MinY[k] = 0, n.MaxY[k] = 4, n.MinZ[k] = 0, n.MaxZ[k] = 4;
    n.Child[k] = 0;
  }
}

// A ray along +x at y = z = 2 entering child boxes at x = lo (distance lo + 0.5).
LocalRay AlongX(float tmax = 1e30f) { return MakeRay({-0.5f, 2.0f, 2.0f}, {1.0f, 0.0f, 0.0f}, 0.0f, tmax); }

template <WalkOrder kOrder, bool kPair>
std::vector<uint32_t> Visits(const Nodes& n, uint32_t inner, uint32_t root, const LocalRay& r) {
  std::vector<uint32_t> out;
  SlabRay s = SlabRay::FromLocal(r);
  WalkQuantizedTree<kOrder, kPair>(n.data(), inner, root, s, [&](uint32_t leaf, SlabRay&) {
    out.push_back(leaf);
    return true;
  });
  return out;
}

// Scalar walk over the decoded boxes, with the walk's own rounding.
void ReferenceLeaves(const uint8_t* nodes, uint32_t inner, uint32_t index, const SlabRay& s, std::set<uint32_t>* out,
                     int depth = 0) {
  ASSERT_LT(depth, 64);
  if (index >= inner) {
    out->insert(index);
    return;
  }
  const uint8_t* p = nodes + uint64_t(index) * 64;
  uint32_t word;
  std::memcpy(&word, p, 4);
  const bool narrow = word >> 31;
  const int lanes = narrow ? 4 : 8;
  for (int k = 0; k < lanes; ++k) {
    float entry = s.minDistance, exit = s.limit;
    for (int a = 0; a < 3; ++a) {
      float lo, hi;
      if (narrow) {
        Wide4Byte n;
        std::memcpy(&n, p, 64);
        const uint8_t* b[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
        lo = std::fma(-float(b[2 * a][k]), n.Scale[a], n.Origin[a]);
        hi = std::fma(-float(b[2 * a + 1][k]), n.Scale[a], n.Origin[a]);
      } else {
        Wide8Byte n;
        std::memcpy(&n, p, 64);
        const uint8_t* b[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
        lo = std::fma(float(b[2 * a][k]), n.Scale, n.Origin[a]);
        hi = std::fma(float(b[2 * a + 1][k]), n.Scale, n.Origin[a]);
      }
      const float nearP = s.nearIsHigh[a] ? hi : lo, farP = s.nearIsHigh[a] ? lo : hi;
      entry = std::max(entry, std::fma(nearP, s.reciprocal[a], -s.originRcp[a]));
      exit = std::min(exit, std::fma(farP, s.reciprocal[a], -s.originRcp[a]));
    }
    uint32_t child;
    if (narrow) {
      std::memcpy(&child, p + 48 + 4 * k, 4);
      if (child == 0) continue;
    } else {
      child = 8 * index + 1 + uint32_t(k);
    }
    if (entry <= exit) ReferenceLeaves(nodes, inner, child, s, out, depth + 1);
  }
}

template <WalkOrder kOrder, bool kPair>
std::set<uint32_t> VisitedSet(const uint8_t* nodes, uint32_t inner, uint32_t root, const LocalRay& r,
                              size_t* calls = nullptr) {
  std::set<uint32_t> out;
  size_t n = 0;
  SlabRay s = SlabRay::FromLocal(r);
  WalkQuantizedTree<kOrder, kPair>(nodes, inner, root, s, [&](uint32_t leaf, SlabRay&) {
    out.insert(leaf);
    ++n;
    return true;
  });
  if (calls) *calls = n;
  return out;
}

TEST(QuantizedWalk, SlabRaySetUp) {
  SlabRay s = SlabRay::FromLocal(MakeRay({1.0f, 2.0f, 3.0f}, {0.0f, -0.0f, -2.0f}, 0.25f, 9.0f));
  EXPECT_EQ(s.direction[0], 1e-10f);
  EXPECT_EQ(s.direction[1], 1e-10f);  // -0.0 is zero too: positive replacement
  EXPECT_EQ(s.direction[2], -2.0f);
  EXPECT_EQ(s.reciprocal[0], 1.0f / 1e-10f);
  EXPECT_EQ(s.reciprocal[2], -0.5f);
  EXPECT_EQ(s.originRcp[0], 1.0f * (1.0f / 1e-10f));
  EXPECT_EQ(s.originRcp[2], -1.5f);
  EXPECT_EQ(s.nearIsHigh[0], 0u);
  EXPECT_EQ(s.nearIsHigh[1], 0u);
  EXPECT_EQ(s.nearIsHigh[2], 1u);
  EXPECT_EQ(s.minDistance, 0.25f);
  EXPECT_EQ(s.limit, 9.0f);
}

TEST(QuantizedWalk, RootLeafRunsHandlerOnceWithoutBoxTest) {
  Nodes n(1);  // no inner node at all: the slot is never read
  size_t calls = 0;
  auto set = VisitedSet<WalkOrder::NearestCulled, false>(n.data(), 0, 5, MakeRay({0, 0, 0}, {1, 0, 0}), &calls);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(set, std::set<uint32_t>{5});
  // A ray with an empty interval still reaches a root leaf.
  set = VisitedSet<WalkOrder::Lane, false>(n.data(), 3, 3, MakeRay({0, 0, 0}, {1, 0, 0}, 2.0f, 1.0f), &calls);
  EXPECT_EQ(calls, 1u);
}

// Visiting order at one wide node (children 1..8 are leaves): entry
// distance of child k is lo[k] + 0.5; 255 = not entered.
struct OrderCase {
  const char* name;
  std::vector<uint8_t> lo;
  bool pairRule;
  std::vector<uint32_t> expected;  // lanes
};

TEST(QuantizedWalk, NearestFirstOrderAtWideNode) {
  const std::vector<OrderCase> cases = {
      {"ascending distances", {3, 1, 2, 255, 255, 255, 255, 255}, false, {1, 2, 0}},
      {"two equal, no pair rule: higher lane first", {255, 2, 255, 2, 255, 255, 255, 255}, false, {3, 1}},
      {"two equal, pair rule: lower lane first", {255, 2, 255, 2, 255, 255, 255, 255}, true, {1, 3}},
      {"pair rule, lower lane farther", {255, 5, 255, 2, 255, 255, 255, 255}, true, {3, 1}},
      {"pair rule, lower lane nearer", {255, 2, 255, 5, 255, 255, 255, 255}, true, {1, 3}},
      {"three with pair rule sorts", {4, 4, 1, 255, 255, 255, 255, 255}, true, {2, 1, 0}},
      {"four equal: highest lane first", {2, 2, 2, 2, 255, 255, 255, 255}, false, {3, 2, 1, 0}},
      {"eight equal: merge takes the upper half first", {2, 2, 2, 2, 2, 2, 2, 2}, false, {3, 2, 1, 0, 7, 6, 5, 4}},
      {"eight distinct", {7, 0, 6, 1, 5, 2, 4, 3}, false, {1, 3, 5, 7, 6, 4, 2, 0}},
      // Packed lanes 0,2,4,6 | 7: the upper half's 3.5 goes ahead of the lower
      // half's two 3.5s, which keep their own order.
      {"five, packed across halves", {9, 255, 3, 255, 3, 255, 1, 3}, false, {6, 4, 2, 7, 0}},
      {"six, equal across halves", {1, 1, 255, 5, 1, 255, 1, 5}, false, {4, 1, 0, 6, 3, 7}},
      {"pair rule does not apply to three", {2, 2, 2, 255, 255, 255, 255, 255}, true, {2, 1, 0}},
  };
  for (const OrderCase& c : cases) {
    Nodes n(9);
    InitWide(n.Wide(0));
    for (int k = 0; k < 8; ++k)
      if (c.lo[k] != 255) SetWideChild(n.Wide(0), k, c.lo[k], uint8_t(c.lo[k] + 1));
    std::vector<uint32_t> expected;
    for (uint32_t lane : c.expected) expected.push_back(lane + 1);
    const LocalRay r = AlongX();
    const auto got = c.pairRule ? Visits<WalkOrder::Nearest, true>(n, 1, 0, r)
                                : Visits<WalkOrder::Nearest, false>(n, 1, 0, r);
    EXPECT_EQ(got, expected) << c.name;
    const auto culled = c.pairRule ? Visits<WalkOrder::NearestCulled, true>(n, 1, 0, r)
                                   : Visits<WalkOrder::NearestCulled, false>(n, 1, 0, r);
    EXPECT_EQ(culled, expected) << c.name;
    // Lane order: the lowest lane, then the others from the highest down,
    // whatever the distances.
    std::vector<uint32_t> lanes = expected;
    std::sort(lanes.begin(), lanes.end());
    std::reverse(lanes.begin() + 1, lanes.end());
    EXPECT_EQ((Visits<WalkOrder::Lane, false>(n, 1, 0, r)), lanes) << c.name;
  }
}

TEST(QuantizedWalk, NarrowNodeOrderAndEmptySlots) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lo;
    std::vector<uint32_t> child;
    bool pairRule;
    std::vector<uint32_t> expected;  // leaf indices
  };
  const std::vector<Case> cases = {
      {"index 0 never visited though its box is entered", {1, 0, 2, 255}, {11, 0, 13, 14}, false, {11, 13}},
      {"all entered, index 0 one of them", {3, 2, 1, 0}, {11, 12, 0, 14}, false, {14, 12, 11}},
      {"two equal: higher lane first", {2, 255, 2, 255}, {11, 12, 13, 14}, false, {13, 11}},
      {"two equal, pair rule: lower lane first", {255, 2, 255, 2}, {11, 12, 13, 14}, true, {12, 14}},
      {"pair rule, lower farther", {255, 4, 255, 2}, {11, 12, 13, 14}, true, {14, 12}},
      {"one entered", {255, 255, 7, 255}, {11, 12, 13, 14}, false, {13}},
      {"none but an index-0 slot", {255, 3, 255, 255}, {11, 0, 13, 14}, false, {}},
  };
  for (const Case& c : cases) {
    Nodes n(1);
    Wide4Byte& w = n.Narrow(0);
    InitNarrow(w);
    for (int k = 0; k < 4; ++k) {
      if (c.lo[k] != 255) w.MinX[k] = c.lo[k], w.MaxX[k] = uint8_t(c.lo[k] + 1);
      w.Child[k] = c.child[k];
    }
    const LocalRay r = AlongX();
    const auto got = c.pairRule ? Visits<WalkOrder::Nearest, true>(n, 1, 0, r)
                                : Visits<WalkOrder::Nearest, false>(n, 1, 0, r);
    EXPECT_EQ(got, c.expected) << c.name;
    std::vector<uint32_t> lanes;
    for (int k = 0; k < 4; ++k)
      if (c.lo[k] != 255 && c.child[k] != 0) lanes.push_back(c.child[k]);
    if (!lanes.empty()) std::reverse(lanes.begin() + 1, lanes.end());
    EXPECT_EQ((Visits<WalkOrder::Lane, false>(n, 1, 0, r)), lanes) << c.name;
  }
}

TEST(QuantizedWalk, CullingDropsEntriesAtTheLoweredLimit) {
  // Children at entry distances 1.5, 2.5, 3.5; the first leaf lowers the limit.
  for (float limit : {2.5f, std::nextafter(2.5f, 9.0f), 3.5f, 100.0f}) {
    Nodes n(9);
    InitWide(n.Wide(0));
    SetWideChild(n.Wide(0), 0, 1, 2);
    SetWideChild(n.Wide(0), 1, 2, 3);
    SetWideChild(n.Wide(0), 2, 3, 4);
    std::vector<uint32_t> culled, plain;
    for (int pass = 0; pass < 2; ++pass) {
      SlabRay s = SlabRay::FromLocal(AlongX());
      auto handler = [&](uint32_t leaf, SlabRay& ray) {
        (pass ? plain : culled).push_back(leaf);
        if (leaf == 1) ray.limit = limit;
        return true;
      };
      if (pass == 0)
        WalkQuantizedTree<WalkOrder::NearestCulled, false>(n.data(), 1, 0, s, handler);
      else
        WalkQuantizedTree<WalkOrder::Nearest, false>(n.data(), 1, 0, s, handler);
    }
    std::vector<uint32_t> expected = {1};
    if (limit > 2.5f) expected.push_back(2);
    if (limit > 3.5f) expected.push_back(3);
    EXPECT_EQ(culled, expected) << limit;
    EXPECT_EQ(plain, (std::vector<uint32_t>{1, 2, 3})) << limit;
  }
}

TEST(QuantizedWalk, LoweredLimitAppliesToLaterBoxTestsAndFalseEndsTheWalk) {
  // Root (0) with two inner children 1 and 2 (narrow), each with two leaves.
  Nodes n(3);
  InitWide(n.Wide(0));
  SetWideChild(n.Wide(0), 0, 1, 3);  // child slot 1
  SetWideChild(n.Wide(0), 1, 5, 7);  // child slot 2
  for (int i = 1; i <= 2; ++i) {
    Wide4Byte& w = n.Narrow(size_t(i));
    InitNarrow(w);
    const uint8_t base = i == 1 ? 1 : 5;
    w.MinX[0] = base, w.MaxX[0] = uint8_t(base + 1), w.Child[0] = 10u * uint32_t(i);
    w.MinX[1] = uint8_t(base + 1), w.MaxX[1] = uint8_t(base + 2), w.Child[1] = 10u * uint32_t(i) + 1;
  }
  // Without a limit change: every leaf, nearest first.
  EXPECT_EQ((Visits<WalkOrder::Nearest, false>(n, 3, 0, AlongX())), (std::vector<uint32_t>{10, 11, 20, 21}));
  // Lane order: in this tree it is the same order.
  EXPECT_EQ((Visits<WalkOrder::Lane, false>(n, 3, 0, AlongX())), (std::vector<uint32_t>{10, 11, 20, 21}));
  // A limit of 2 after leaf 10: node 2 is already stacked but its box test
  // (entry 5.5) fails even without culling.
  std::vector<uint32_t> seen;
  SlabRay s = SlabRay::FromLocal(AlongX());
  WalkQuantizedTree<WalkOrder::Nearest, false>(n.data(), 3, 0, s, [&](uint32_t leaf, SlabRay& ray) {
    seen.push_back(leaf);
    ray.limit = 2.0f;
    return true;
  });
  // Leaf 11 was stacked at 2.5 and is popped without a test; node 2's box
  // test (entry 5.5) fails.
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 11}));
  seen.clear();
  s = SlabRay::FromLocal(AlongX());
  WalkQuantizedTree<WalkOrder::Lane, false>(n.data(), 3, 0, s, [&](uint32_t leaf, SlabRay&) {
    seen.push_back(leaf);
    return leaf != 11;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 11}));
}

TEST(QuantizedWalk, ZeroDirectionAndTouchingBoxes) {
  // Ray (0,3,z) + t (1,-1,0) touches the box x [1,2] y [0,1] only at t = 2.
  Nodes n(9);
  InitWide(n.Wide(0));
  Wide8Byte& w = n.Wide(0);
  w.MinX[0] = 1, w.MaxX[0] = 2, w.MinY[0] = 0, w.MaxY[0] = 1, w.MinZ[0] = 0, w.MaxZ[0] = 1;
  // A box the ray misses by one unit of distance.
  w.MinX[1] = 1, w.MaxX[1] = 2, w.MinY[1] = 0, w.MaxY[1] = 1, w.MinZ[1] = 2, w.MaxZ[1] = 3;
  // A box whose z extent is a single plane the ray runs in.
  w.MinX[2] = 0, w.MaxX[2] = 9, w.MinY[2] = 0, w.MaxY[2] = 9, w.MinZ[2] = 1, w.MaxZ[2] = 1;
  struct Case {
    float z;
    float dz;
    std::set<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.0f, {1}},          // zero z: the touch counts
      {0.5f, -0.0f, {1}},         // negative zero is zero
      // On the flat box's plane and on box 1's top face: the replaced
      // direction leaves box 1 at distance 0, before the touch at 2.
      {1.0f, 0.0f, {3}},
      {1.0f, 1e-10f, {3}},
      {0.0f, 0.0f, {1}},          // on box 1's bottom face: the slab runs on
      {2.5f, 0.0f, {2}},          // inside box 2's slab in z: touches it too
      {3.5f, 0.0f, {}},           // above both
  };
  for (const Case& c : cases) {
    const LocalRay r = MakeRay({0.0f, 3.0f, c.z}, {1.0f, -1.0f, c.dz});
    EXPECT_EQ((VisitedSet<WalkOrder::NearestCulled, false>(n.data(), 1, 0, r)), c.expected) << c.z << " " << c.dz;
    EXPECT_EQ((VisitedSet<WalkOrder::Lane, false>(n.data(), 1, 0, r)), c.expected) << c.z << " " << c.dz;
    std::set<uint32_t> ref;
    ReferenceLeaves(n.data(), 1, 0, SlabRay::FromLocal(r), &ref);
    EXPECT_EQ(ref, c.expected);
  }
  // A negative zero and a tiny positive component give the same slab ray.
  SlabRay a = SlabRay::FromLocal(MakeRay({0, 3, 1}, {1, -1, -0.0f}));
  SlabRay b = SlabRay::FromLocal(MakeRay({0, 3, 1}, {1, -1, 1e-10f}));
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

TEST(QuantizedWalk, NarrowNodeWithNegativeZeroScaleIsNarrow) {
  // A mesh flat in x: the x scale is stored as -0.0, whose sign bit still
  // marks the four-child kind.
  Nodes n(1);
  Wide4Byte& w = n.Narrow(0);
  InitNarrow(w);
  w.Scale[0] = -0.0f;
  w.Origin[0] = 1.0f;
  for (int k = 0; k < 4; ++k) {
    w.MinX[k] = 0, w.MaxX[k] = 0;
    w.MinY[k] = uint8_t(2 * k), w.MaxY[k] = uint8_t(2 * k + 1);
    w.Child[k] = 40u + uint32_t(k);
  }
  w.Child[3] = 0;
  // Along x at y = 2.5: crosses the plane x = 1 inside child 1's y range.
  const LocalRay r = MakeRay({0.0f, 2.5f, 2.0f}, {1.0f, 0.0f, 0.0f});
  EXPECT_EQ((Visits<WalkOrder::NearestCulled, false>(n, 1, 0, r)), (std::vector<uint32_t>{41}));
  EXPECT_EQ((Visits<WalkOrder::Lane, false>(n, 1, 0, r)), (std::vector<uint32_t>{41}));
  const LocalRay third = MakeRay({0.0f, 4.5f, 2.0f}, {1.0f, 0.0f, 0.0f});
  EXPECT_EQ((Visits<WalkOrder::Nearest, false>(n, 1, 0, third)), (std::vector<uint32_t>{42}));
  // Slot 3 (index 0) covers y [6, 7]: never visited.
  const LocalRay empty = MakeRay({0.0f, 6.5f, 2.0f}, {1.0f, 0.0f, 0.0f});
  EXPECT_TRUE((Visits<WalkOrder::Nearest, false>(n, 1, 0, empty)).empty());
}

// A chain deeper than the stack allows: each narrow node has four entered
// children, the one visited next being the next inner node, so three entries
// per level stay stacked. The walk must stay within its stack (the sanitizer
// build checks the frame) and still reach as many leaves as it can hold.
TEST(QuantizedWalk, DeepTreeStaysWithinTheStack) {
  const uint32_t depth = 70;  // 3 entries a level would need 207 entries
  for (int order = 0; order < 2; ++order) {
    // Lane order visits lane 0 next; nearest first (all equal) lane 3.
    const int nextLane = order == 0 ? 0 : 3;
    Nodes n(depth);
    for (uint32_t d = 0; d < depth; ++d) {
      Wide4Byte& w = n.Narrow(d);
      InitNarrow(w);
      for (int k = 0; k < 4; ++k) {
        w.MinX[k] = 0, w.MaxX[k] = 10;
        w.Child[k] = 1000 + 4 * d + uint32_t(k);
      }
      if (d + 1 < depth) w.Child[nextLane] = d + 1;
    }
    size_t calls = 0;
#ifndef NDEBUG
    // Debug builds stop at the first push that does not fit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        (order == 0 ? VisitedSet<WalkOrder::Lane, false>(n.data(), depth, 0, AlongX(), &calls)
                    : VisitedSet<WalkOrder::Nearest, false>(n.data(), depth, 0, AlongX(), &calls)),
        "deeper than the traversal stack");
    continue;
#endif
    std::set<uint32_t> got = order == 0 ? VisitedSet<WalkOrder::Lane, false>(n.data(), depth, 0, AlongX(), &calls)
                                        : VisitedSet<WalkOrder::Nearest, false>(n.data(), depth, 0, AlongX(), &calls);
    // The stack fills up with the upper levels' leaves; the deeper levels'
    // entries are dropped, but the chain itself goes on to the last node.
    EXPECT_EQ(calls, got.size());
    EXPECT_EQ(got.size(), size_t(kTraversalStackEntries) + 1);
    EXPECT_TRUE(got.count(1000 + 4 * (depth - 1) + uint32_t(nextLane))) << order;
    for (uint32_t k = 0; k < 4; ++k) {
      if (int(k) == nextLane) continue;
      EXPECT_TRUE(got.count(1000 + k)) << order << " " << k;
    }
  }
}

// Trees from the tree builder over random boxes: the walk reaches exactly the
// leaves of the scalar walk, and every item whose own box the ray crosses.
struct BuiltTree {
  BspBuildResult r{};
  std::vector<TestItem> items;
  ~BuiltTree() {
    if (r.Buffer) platform::VirtualRelease(r.Buffer);
  }
};

void Build(BuiltTree* t, const BspBuildOptions& o, uint32_t n, uint32_t seed, uint32_t leafSize) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-50.0f, 50.0f), ext(0.0f, 6.0f);
  for (uint32_t i = 0; i < n; ++i) {
    TestItem it{};
    const float x = pos(rng), y = pos(rng), z = (i % 5 == 0) ? 0.0f : pos(rng);
    const float dz = (i % 5 == 0) ? 0.0f : ext(rng);  // some flat items
    it.box = {{x, y, z, 1.0f}, {x + ext(rng), y + ext(rng), z + dz, 0.0f}};
    it.payload = i;
    t->items.push_back(it);
  }
  gLeafSize = leafSize;
  BoxTreeBuilder b;
  b.opts = o;
  std::vector<TestItem> work = t->items;
  b.items = work.data();
  int32_t level = 0;
  b.Build(&t->r, work.data(), uint32_t(work.size()), nullptr, 2, &level, nullptr);
  gLeafSize = 1;
  ASSERT_EQ(level, 0);
  ASSERT_NE(t->r.Buffer, nullptr);
}

bool RayHitsBox(const LocalRay& r, const BspBox& b, double shrink) {
  double t0 = r.minDistance[0], t1 = r.maxDistance[0];
  for (int a = 0; a < 3; ++a) {
    const double lo = double(b.Min[a]) + shrink, hi = double(b.Max[a]) - shrink;
    if (hi < lo) return false;
    const double o = r.origin[a], d = r.direction[a];
    if (d == 0.0) {
      if (o < lo || o > hi) return false;
      continue;
    }
    double a0 = (lo - o) / d, a1 = (hi - o) / d;
    if (a0 > a1) std::swap(a0, a1);
    t0 = std::max(t0, a0), t1 = std::min(t1, a1);
  }
  return t0 <= t1;
}

TEST(QuantizedWalk, BuiltTreesReachEveryEnteredLeaf) {
  // Leaves in the slots of eight-child nodes (interior-only off) lie below
  // the leaf start and are not a layout the walk reads.
  for (uint8_t interiorOnly : {uint8_t(1)}) {
    for (uint32_t leafSize : {1u, 4u}) {
      BuiltTree t;
      Build(&t, ByteOptions(interiorOnly), 3000, 7 + leafSize + interiorOnly, leafSize);
      if (HasFatalFailure()) return;
      const uint8_t* nodes = static_cast<const uint8_t*>(t.r.Buffer);
      const uint32_t inner = t.r.LeafStart, root = t.r.RootUnit;
      ASSERT_LT(root, inner);
      SCOPED_TRACE(testing::Message() << "interiorOnly " << int(interiorOnly) << " leafSize " << leafSize << " leafStart " << inner << " total " << t.r.TotalUnits);
      std::mt19937 rng(99);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      size_t nonEmpty = 0;
      for (int i = 0; i < 300; ++i) {
        std::array<float, 3> o = {60 * u(rng), 60 * u(rng), 60 * u(rng)};
        std::array<float, 3> d = {u(rng), u(rng), u(rng)};
        if (i % 3 == 1) d[i % 4 == 1 ? 0 : 2] = 0.0f;
        if (i % 7 == 2) d[1] = -0.0f, o[2] = 0.0f;  // in the plane of the flat items
        const float tmax = (i % 2) ? 1e30f : 40.0f;
        const LocalRay r = MakeRay(o, d, (i % 4 == 3) ? 10.0f : 0.0f, tmax);
        std::set<uint32_t> ref;
        ReferenceLeaves(nodes, inner, root, SlabRay::FromLocal(r), &ref);
        size_t calls = 0;
        EXPECT_EQ((VisitedSet<WalkOrder::NearestCulled, false>(nodes, inner, root, r, &calls)), ref) << i;
        EXPECT_EQ(calls, ref.size());
        EXPECT_EQ((VisitedSet<WalkOrder::Nearest, true>(nodes, inner, root, r, &calls)), ref) << i;
        EXPECT_EQ(calls, ref.size());
        EXPECT_EQ((VisitedSet<WalkOrder::Lane, false>(nodes, inner, root, r, &calls)), ref) << i;
        EXPECT_EQ(calls, ref.size());
        // Items whose own box the ray crosses (with a margin for rounding)
        // are in reached leaves.
        std::set<uint64_t> reached;
        for (uint32_t leaf : ref) {
          const uint32_t* w = reinterpret_cast<const uint32_t*>(nodes + uint64_t(leaf) * 64);
          ASSERT_EQ(w[0], kLeafMarker) << leaf;
          for (uint32_t k = 0; k < w[1] && k < kMaxLeafItems; ++k) reached.insert(w[2 + k]);
        }
        for (const TestItem& it : t.items) {
          if (RayHitsBox(r, it.box, 1e-3)) {
            EXPECT_TRUE(reached.count(it.payload)) << "ray " << i << " item " << it.payload;
          }
        }
        nonEmpty += !ref.empty();
      }
      EXPECT_GT(nonEmpty, 50u);
    }
  }
}

// Nearest-first with culling: a handler that accepts the leaf at its entry
// distance sees, across a built tree, leaves whose boxes begin before the
// limit, and the nearest item box hit is found.
TEST(QuantizedWalk, CulledWalkFindsNearestItem) {
  BuiltTree t;
  Build(&t, ByteOptions(1), 2000, 31, 1);
  if (HasFatalFailure()) return;
  const uint8_t* nodes = static_cast<const uint8_t*>(t.r.Buffer);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 200; ++i) {
    const LocalRay r = MakeRay({60 * u(rng), 60 * u(rng), 60 * u(rng)}, {u(rng), u(rng), u(rng)});
    // Exact nearest entry of an item box (double precision).
    auto entryOf = [&](const BspBox& b) {
      double t0 = 0.0, t1 = 1e30;
      for (int a = 0; a < 3; ++a) {
        double a0 = (double(b.Min[a]) - r.origin[a]) / r.direction[a];
        double a1 = (double(b.Max[a]) - r.origin[a]) / r.direction[a];
        if (a0 > a1) std::swap(a0, a1);
        t0 = std::max(t0, a0), t1 = std::min(t1, a1);
      }
      return t0 <= t1 ? t0 : 1e300;
    };
    double best = 1e300;
    for (const TestItem& it : t.items) best = std::min(best, entryOf(it.box));
    double found = 1e300;
    SlabRay s = SlabRay::FromLocal(r);
    WalkQuantizedTree<WalkOrder::NearestCulled, false>(
        nodes, t.r.LeafStart, t.r.RootUnit, s, [&](uint32_t leaf, SlabRay& ray) {
          const uint32_t* w = reinterpret_cast<const uint32_t*>(nodes + uint64_t(leaf) * 64);
          const double e = entryOf(t.items[w[2]].box);
          if (e < ray.limit) {
            found = std::min(found, e);
            ray.limit = float(e);
          }
          return true;
        });
    if (best > 1e299) {
      EXPECT_GT(found, 1e299);
    } else {
      EXPECT_NEAR(found, best, 1e-4 * std::max(1.0, best)) << i;
    }
  }
}

// --- Trees of the triangle builder ----------------------------------------------

// A one-slice mesh over the points, one material, no shared corners.
struct TriMesh {
  bridgeTriangleMesh mesh;
  buildtest::TriStaticTestSlice st;
  buildtest::TriTimeTestSlice slice;
  std::vector<int32_t> tv, tc;
  std::vector<uint32_t> edges;
  std::vector<float> pos;
  std::vector<CornerRecord> corners;

  TriMesh(const std::vector<std::array<float, 3>>& points, const std::vector<std::array<int32_t, 3>>& tris) {
    for (size_t i = 0; i < tris.size(); ++i) {
      for (int k = 0; k < 3; ++k) tv.push_back(tris[i][k]);
      for (int k = 0; k < 3; ++k) tc.push_back(int32_t(3 * i) + k);
      tc.push_back(1);
    }
    edges.assign((3 * tris.size() + 31) / 32 + 1, ~0u);
    for (const auto& p : points) pos.insert(pos.end(), {p[0], p[1], p[2], 1.0f});
    corners.resize(3 * tris.size());
    for (CornerRecord& c : corners) {
      std::memset(&c, 0, sizeof(c));
      c.normal[2] = c.normal[3] = 1.0f;
    }
    st.triVertices = tv.data();
    st.triCorners = tc.data();
    st.edgeVisibility = edges.data();
    st.numVertices = int32_t(points.size());
    st.numTriangles = int32_t(tris.size());
    st.numCorners = int32_t(corners.size());
    st.numUVWChannels = 1;
    slice.positions = pos.data();
    slice.corners = corners.data();
    slice.time0 = 0.0f;
    slice.time1 = 1.0f;
    mesh.staticSlice = &st;
    mesh.timeSlices = &slice;
  }
};

class TriTreeWalk : public buildtest::LoggedBuilderFixture {
 protected:
  ResourceEntry* Build(const TriMesh& m, int32_t type) {
    const uint32_t cap = GetBspPlaneCap();
    SetBspPlaneCap(kBspPlaneCapFrame);
    TriangleBspOptions o;
    InitQualityPresetBlock(o, type, 2);
    SetBspPlaneCap(cap);
    BspCreator_SlicedTriMesh b(o);
    int32_t level = -1;
    ResourceEntry* e = b.BuildGeometry(&m.mesh, 2, &level, nullptr);
    EXPECT_EQ(level, 0);
    return e;
  }
};

// A flat grid in the plane x = 0 (its four-child nodes store the x scale as
// -0.0, the word that tells the node kinds apart) and a random
// soup: the walk reaches the leaves of the scalar walk, and every ray that
// crosses the grid inside its extent reaches some leaf.
TEST_F(TriTreeWalk, TriangleBlockTreesReachEveryEnteredLeaf) {
  std::vector<std::array<float, 3>> grid;
  std::vector<std::array<int32_t, 3>> gridTris;
  const int32_t W = 40;
  for (int32_t y = 0; y <= W; ++y)
    for (int32_t x = 0; x <= W; ++x) grid.push_back({0.0f, float(x), float(y)});
  for (int32_t y = 0; y < W; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const int32_t a = y * (W + 1) + x;
      gridTris.push_back({a, a + 1, a + W + 1});
      gridTris.push_back({a + 1, a + W + 2, a + W + 1});
    }
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::array<float, 3>> soup;
  for (int i = 0; i < 3000; ++i) soup.push_back({20 * u(rng), 20 * u(rng), 20 * u(rng)});
  std::vector<std::array<int32_t, 3>> soupTris;
  std::uniform_int_distribution<int32_t> pick(0, 2999), step(-3, 3);
  for (int i = 0; i < 2000; ++i) {
    const int32_t a = pick(rng);
    soupTris.push_back({a, std::clamp(a + step(rng), 0, 2999), std::clamp(a + step(rng), 0, 2999)});
  }
  const TriMesh flat(grid, gridTris), cloud(soup, soupTris);
  size_t negativeZeroNodes = 0;
  for (const TriMesh* m : {&flat, &cloud}) {
    for (int32_t type : {1, 2}) {
      ResourceEntry* e = Build(*m, type);
      ASSERT_NE(e, nullptr);
      const auto* block = static_cast<const uint8_t*>(e->data);
      TriBlockHeader h;
      std::memcpy(&h, block, sizeof(h));
      ASSERT_EQ(h.intervalCount, 1u);
      TriIntervalEntry entry;
      std::memcpy(&entry, block + sizeof(h), sizeof(entry));
      const uint8_t* nodes = block + entry.treeOffset;
      const uint32_t inner = entry.leafStart, root = entry.rootUnit;
      for (uint32_t i = 0; i < inner; ++i) {
        uint32_t w;
        std::memcpy(&w, nodes + 64ull * i, 4);
        negativeZeroNodes += w == 0x80000000u;
      }
      const uint64_t units = (entry.vertexOffset - entry.treeOffset) / 64;
      const bool isFlat = m == &flat;
      int reached = 0;
      for (int i = 0; i < 300; ++i) {
        std::array<float, 3> o, d;
        if (isFlat) {
          // From above or below, towards a point of the grid.
          const float tx = 0.5f + 39.0f * (0.5f + 0.5f * u(rng)), ty = 0.5f + 39.0f * (0.5f + 0.5f * u(rng));
          o = {(i % 2 ? 5.0f : -5.0f) * (1.5f + u(rng)), tx + 10 * u(rng), ty + 10 * u(rng)};
          d = {-o[0], tx - o[1], ty - o[2]};
          if (i % 5 == 0) o[1] = tx, o[2] = ty, d = {-o[0], 0.0f, 0.0f};  // square to the plane
        } else {
          o = {25 * u(rng), 25 * u(rng), 25 * u(rng)};
          d = {u(rng), u(rng), u(rng)};
          if (i % 4 == 1) d[i % 3] = 0.0f;
        }
        const LocalRay r = MakeRay(o, d);
        std::set<uint32_t> ref;
        ReferenceLeaves(nodes, inner, root, SlabRay::FromLocal(r), &ref);
        for (uint32_t leaf : ref) ASSERT_LT(leaf, units);
        EXPECT_EQ((VisitedSet<WalkOrder::NearestCulled, true>(nodes, inner, root, r)), ref) << i;
        EXPECT_EQ((VisitedSet<WalkOrder::Lane, false>(nodes, inner, root, r)), ref) << i;
        if (isFlat) {
          EXPECT_FALSE(ref.empty()) << "ray " << i << " misses the grid";
        }
        reached += !ref.empty();
      }
      EXPECT_GT(reached, 30);
    }
  }
  EXPECT_GT(negativeZeroNodes, 0u);
}

}  // namespace
