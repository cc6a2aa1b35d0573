#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VemoTracer/accel/SplitDirectionTable.h"
#include "tests/accel/BoxTreeBuilder.h"
#include "tests/scene/NullCallback.h"

using namespace boxtree;

namespace {

TestItem MakeItem(float x0, float y0, float z0, float x1, float y1, float z1, uint64_t id) {
  TestItem it{};
  it.box = {{x0, y0, z0, 1.0f}, {x1, y1, z1, 0.0f}};
  it.payload = id;
  return it;
}

std::vector<TestItem> RandomBoxes(uint32_t n, uint32_t seed, float scale, float size) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.0f, scale), ext(0.0f, size);
  std::vector<TestItem> v;
  for (uint32_t i = 0; i < n; ++i) {
    float x = pos(rng), y = pos(rng), z = pos(rng);
    v.push_back(MakeItem(x, y, z, x + ext(rng), y + ext(rng), z + ext(rng), i));
  }
  return v;
}

BspBuildOptions HalfOptions() {
  BspBuildOptions o = SceneOptions(14);
  std::memset(o.EnableKind, 0, sizeof(o.EnableKind));
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide4Half)] = 1;
  o.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Half)] = 1;
  return o;
}

struct BuildOutcome {
  BspBuildResult result{};
  int32_t level = -1;
  Decoded decoded;
  std::vector<uint8_t> bytes;
  bool hadBuffer = false;
  int32_t splitsByClass[3] = {};  // item order, axes, other directions
};

// Builds over a copy of `items` and decodes the output.
BuildOutcome BuildAndDecode(const std::vector<TestItem>& items, const BspBuildOptions& o, int32_t threads,
                            uint32_t leafSize = 1, IVemoRenderCallback* callback = nullptr) {
  gLeafSize = leafSize;
  BoxTreeBuilder b;
  b.opts = o;
  std::vector<TestItem> work = items;
  b.items = work.data();
  BuildOutcome out;
  out.level = 0;
  b.Build(&out.result, work.data(), uint32_t(work.size()), nullptr, threads, &out.level, callback);
  for (int i = 0; i < 3; ++i) out.splitsByClass[i] = b.stats.SplitsByClass[i].load();
  if (out.result.Buffer) {
    // Sparse byte-node layouts can be large but mostly untouched: only
    // modest outputs are copied for comparison.
    const uint8_t* p = static_cast<const uint8_t*>(out.result.Buffer);
    out.hadBuffer = true;
    if (out.result.Size <= (64u << 20)) out.bytes.assign(p, p + out.result.Size);
    Decoder d(out.result, o, items, &out.decoded);
    d.Walk();
    platform::VirtualRelease(out.result.Buffer);
    out.result.Buffer = nullptr;
  }
  gLeafSize = 1;
  return out;
}

void ExpectValidTree(const BuildOutcome& out, size_t itemCount, uint32_t leafSize) {
  ASSERT_EQ(out.level, 0);
  ASSERT_TRUE(out.hadBuffer);
  EXPECT_TRUE(out.decoded.ok) << out.decoded.error;
  for (size_t i = 0; i < itemCount; ++i) ASSERT_EQ(out.decoded.seen[i], 1) << "item " << i;
  EXPECT_LE(out.decoded.maxLeafItems, leafSize);
  EXPECT_LE(out.decoded.maxDepth, 24);
  EXPECT_EQ(out.result.Size, uint64_t(out.result.TotalUnits) * 64);
}

class StopCallback final : public NullCallback {
 public:
  bool PollAbort(int32_t* state) override {
    *state = 0;
    ++polls;
    return true;
  }
  int32_t polls = 0;
};

}  // namespace

TEST(SplitDirectionTable, UnitVectorsWithFixedEntries) {
  EXPECT_EQ(SplitDirectionTable[0][0], 0.0f);
  EXPECT_EQ(SplitDirectionTable[0][1], 0.0f);
  EXPECT_EQ(SplitDirectionTable[0][2], 0.0f);
  for (int32_t i = 1; i < kSplitDirectionCount; ++i) {
    const float* d = SplitDirectionTable[i];
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 2e-6f) << i;
    EXPECT_EQ(d[3], 0.0f);
    // No direction repeats another, up to sign.
    for (int32_t j = 1; j < i; ++j) {
      const float* e = SplitDirectionTable[j];
      EXPECT_LT(std::fabs(d[0] * e[0] + d[1] * e[1] + d[2] * e[2]), 0.99999f) << i << " " << j;
    }
  }
  const float a = 1.0f / std::sqrt(3.0f), b = 1.0f / std::sqrt(2.0f);
  EXPECT_NEAR(SplitDirectionTable[4][0], -a, 1e-6f);
  EXPECT_NEAR(SplitDirectionTable[5][1], -b, 1e-6f);
  EXPECT_EQ(SplitDirectionTable[13][0], 0.0f);
  EXPECT_NEAR(SplitDirectionTable[13][2], b, 1e-6f);
  EXPECT_EQ(SplitDirectionTable[14][0], 0.654891f);
  EXPECT_EQ(SplitDirectionTable[14][2], -0.611306f);
  EXPECT_EQ(SplitDirectionTable[244][1], 0.198720f);
  EXPECT_EQ(SplitDirectionTable[244][2], 0.874653f);
}

// Traversal decodes byte q as origin + q x step in one fused multiply-add;
// the decoded box must hold the real one exactly, with no tolerance.
TEST(BspQuantize, ByteBoxesContainTheRealOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (float scale : {1e-6f, 1.0f, 3.7f, 1e6f}) {
    for (float offset : {0.0f, 1e3f, -7e5f}) {
      for (int i = 0; i < 2000; ++i) {
        const float r = (u(rng) - 0.5f) * scale + offset, e = u(rng) * scale + scale * 1e-3f;
        const float top = r + e;
        const float step = ByteNodeStep(r, e, top);
        ASSERT_GE(std::fma(255.0f, step, r), top);
        float a = r + u(rng) * (top - r), b = r + u(rng) * (top - r);
        if (a > b) std::swap(a, b);
        uint8_t qa, qb;
        QuantizeBoxToBytes(r, step, a, b, &qa, &qb);
        EXPECT_LE(std::fma(float(qa), step, r), a);
        EXPECT_GE(std::fma(float(qb), step, r), b);
        EXPECT_LE(qa, qb);
      }
    }
  }
  uint8_t qa = 9, qb = 9;
  QuantizeBoxToBytes(1.0f, 0.0f, 1.0f, 1.0f, &qa, &qb);
  EXPECT_EQ(qa, 0);
  EXPECT_EQ(qb, 0);
  // Children that reach past the node clamp to the byte range.
  QuantizeBoxToBytes(0.0f, 1.0f / 255.0f, -5.0f, 7.0f, &qa, &qb);
  EXPECT_EQ(qa, 0);
  EXPECT_EQ(qb, 255);
}

// An eight-child byte node has no empty marker: its empty slots must decode
// to inverted boxes even when the node is a single point far from the origin.
TEST(BspQuantize, EmptySlotsOfAPointNodeAreNeverEntered) {
  for (float at : {0.0f, 1.0f, -3e4f, 6e6f}) {
    alignas(64) uint8_t buffer[64] = {};
    BspBuildLeaf leaf{};
    leaf.Box = {{at, at, at, 1.0f}, {at, at, at, 0.0f}};
    BspBuildNode node{};
    node.Box = leaf.Box;
    node.Kind = BspNodeKind::Wide8Byte;
    node.Unit = 0;
    node.Child[0] = &leaf;
    BspWriteWideNode(&node, buffer);
    Wide8Byte n;
    std::memcpy(&n, buffer, sizeof(n));
    ASSERT_GT(n.Scale, 0.0f) << at;
    const uint8_t* q[6] = {n.MinX, n.MaxX, n.MinY, n.MaxY, n.MinZ, n.MaxZ};
    for (int a = 0; a < 3; ++a) {
      // The child holds the point...
      EXPECT_LE(std::fma(n.Scale, float(q[2 * a][0]), n.Origin[a]), at);
      EXPECT_GE(std::fma(n.Scale, float(q[2 * a + 1][0]), n.Origin[a]), at);
      // ...and every empty slot is inverted on every axis.
      for (int j = 1; j < 8; ++j)
        EXPECT_GT(std::fma(n.Scale, float(q[2 * a][j]), n.Origin[a]),
                  std::fma(n.Scale, float(q[2 * a + 1][j]), n.Origin[a]))
            << at << " slot " << j;
    }
  }
}

TEST(BspQuantize, HalfOffsetsRoundOutwards) {
  for (double v : {0.1, -0.1, 1.0001, -3.14159, 65000.0, 1e-5, 0.0, 0.01 - 199.01}) {
    const float down = _cvtsh_ss(EncodeHalfOffset(v, false));
    const float up = _cvtsh_ss(EncodeHalfOffset(v, true));
    EXPECT_LE(down, v);
    EXPECT_GE(up, v);
  }
}

TEST(BspTreeCreator, NoItemsLeavesTheResultEmpty) {
  BoxTreeBuilder b;
  b.opts = SceneOptions();
  BspBuildResult r;
  std::memset(&r, 0x5A, sizeof(r));
  int32_t level = 77;
  TestItem dummy{};
  b.Build(&r, &dummy, 0, nullptr, 4, &level, nullptr);
  EXPECT_EQ(level, 77);
  EXPECT_EQ(r.TreeType, kBspTreeTypeUnset);
  EXPECT_EQ(r.Buffer, nullptr);
  EXPECT_EQ(r.Size, 0u);
  EXPECT_EQ(r.RootUnit, 0u);
  EXPECT_EQ(r.BoundsMin[0], 0.0f);
}

TEST(BspTreeCreator, SmallTreesHaveTheDocumentedShape) {
  // One item: the root is the leaf itself.
  {
    std::vector<TestItem> items = {MakeItem(0, 0, 0, 1, 2, 3, 0)};
    BuildOutcome out = BuildAndDecode(items, SceneOptions(), 2);
    ExpectValidTree(out, 1, 1);
    EXPECT_EQ(out.result.LeafStart, out.result.RootUnit);
    EXPECT_EQ(out.decoded.nodes, 0u);
    EXPECT_EQ(out.result.TotalUnits, 2u);
    EXPECT_EQ(out.result.TreeType, 2);
    EXPECT_EQ(out.result.BoundsMax[1], 2.0f);
    EXPECT_EQ(out.result.BoundsMin[3], 1.0f);
  }
  // Two items: one four-child node with two children.
  {
    std::vector<TestItem> items = {MakeItem(0, 0, 0, 1, 1, 1, 0), MakeItem(5, 0, 0, 6, 1, 1, 1)};
    BuildOutcome out = BuildAndDecode(items, SceneOptions(), 2);
    ExpectValidTree(out, 2, 1);
    EXPECT_EQ(out.decoded.nodes, 1u);
    EXPECT_EQ(out.result.FourChildStart, 1u);
    EXPECT_EQ(out.result.LeafStart, 3u);
    Wide4Float n;
    std::memcpy(&n, out.bytes.data() + 64, sizeof(n));
    EXPECT_NE(n.Child[0], 0u);
    EXPECT_NE(n.Child[1], 0u);
    EXPECT_EQ(n.Child[2], 0u);
    EXPECT_EQ(n.MinX[3], 0.0f);
    EXPECT_EQ(n.MaxX[3], 0.0f);
  }
  // Eight spread items: an eight-child root at the initial units.
  {
    std::vector<TestItem> items;
    for (int i = 0; i < 8; ++i) items.push_back(MakeItem(float(i * 10), 0, 0, float(i * 10 + 1), 1, 1, i));
    BuildOutcome out = BuildAndDecode(items, SceneOptions(), 4);
    ExpectValidTree(out, 8, 1);
    EXPECT_GT(out.result.FourChildStart, 1u);
    EXPECT_EQ(out.decoded.nodes, 1u);
    EXPECT_EQ(out.decoded.maxDepth, 1);
    EXPECT_EQ(out.result.RootUnit, 1u);
  }
}

TEST(BspTreeCreator, AwkwardInputsGiveValidTrees) {
  struct Case {
    const char* name;
    std::vector<TestItem> items;
  };
  std::vector<Case> cases;
  {
    std::vector<TestItem> v;
    for (int i = 0; i < 40; ++i) v.push_back(MakeItem(0, 0, 0, 1, 1, 1, i));
    cases.push_back({"duplicates", v});
  }
  {
    std::vector<TestItem> v;
    for (int i = 0; i < 300; ++i) v.push_back(MakeItem(float(i) * 1e-3f, 0, 0, float(i) * 1e-3f, 100, 100, i));
    cases.push_back({"planar slivers", v});
  }
  {
    std::vector<TestItem> v;
    for (int i = 0; i < 200; ++i) v.push_back(MakeItem(0, float(i), 0, 1000, float(i) + 0.01f, 0.01f, i));
    cases.push_back({"thin slabs", v});
  }
  {
    std::vector<TestItem> v;
    for (int i = 0; i < 100; ++i) v.push_back(MakeItem(float(i), float(i), float(i), float(i), float(i), float(i), i));
    cases.push_back({"points on a diagonal", v});
  }
  {
    std::vector<TestItem> v;
    for (int i = 0; i < 50; ++i) v.push_back(MakeItem(float(i), 0, 0, float(i) + 1, 1, 1, i));
    for (int i = 50; i < 60; ++i) v.push_back(MakeItem(0, 0, 0, 50, 1, 1, i));  // straddle everything
    cases.push_back({"long straddlers", v});
  }
  {
    // Nested boxes growing by half each: the split peels one item at a
    // time, giving a deep chain for depth limiting.
    std::vector<TestItem> v;
    float e = 1.0f;
    for (int i = 0; i < 150; ++i, e *= 1.5f) v.push_back(MakeItem(0, 0, 0, e, e, e, i));
    cases.push_back({"nested chain", v});
  }
  cases.push_back({"huge scale", RandomBoxes(500, 1, 1e7f, 1e5f)});
  cases.push_back({"tiny scale", RandomBoxes(500, 2, 1e-5f, 1e-7f)});
  {
    std::vector<TestItem> v = RandomBoxes(300, 3, 10.0f, 1.0f);
    for (int i = 0; i < 100; ++i) v[i].box.Min[3] = 0.0f;  // weightless items
    cases.push_back({"zero weights", v});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full table on the small cases only, to keep the test quick.
    std::vector<BspBuildOptions> options = {SceneOptions(4), ByteOptions(1), ByteOptions(0), HalfOptions()};
    if (c.items.size() <= 100) options.push_back(SceneOptions(245));
    for (const BspBuildOptions& o : options) {
      for (uint32_t leafSize : {1u, 4u}) {
        SCOPED_TRACE(o.EnableKind[5] ? "bytes" : o.EnableKind[0] ? "halves" : "floats");
        BuildOutcome out = BuildAndDecode(c.items, o, 4, leafSize);
        ExpectValidTree(out, c.items.size(), leafSize);
      }
    }
  }
}

TEST(BspTreeCreator, IdenticalBoxesSplitByItemOrder) {
  // No direction yields a cost, above and below the exhaustive limit.
  for (int n : {12, 32}) {
    std::vector<TestItem> v;
    for (int i = 0; i < n; ++i) v.push_back(MakeItem(0, 0, 0, 1, 1, 1, i));
    BuildOutcome out = BuildAndDecode(v, SceneOptions(14), 1, 1);
    ExpectValidTree(out, v.size(), 1);
    EXPECT_EQ(out.splitsByClass[0], n - 1) << n;
    EXPECT_EQ(out.splitsByClass[1] + out.splitsByClass[2], 0) << n;
  }
  // Spread items split by planes (without the exhaustive search, which
  // records no direction).
  BspBuildOptions o = SceneOptions(14);
  o.ExhaustiveLimit = 0;
  BuildOutcome out = BuildAndDecode(RandomBoxes(1000, 23, 100.0f, 1.0f), o, 4, 1);
  EXPECT_GT(out.splitsByClass[1] + out.splitsByClass[2], 900);
}

TEST(BspTreeCreator, ByteNodeChildrenSitAtImplicitUnits) {
  std::vector<TestItem> items;
  for (int i = 0; i < 8; ++i) items.push_back(MakeItem(float(i * 10), 0, 0, float(i * 10 + 1), 1, 1, i));
  BspBuildOptions o = ByteOptions(0);
  o.InitialUnits = 3;
  BuildOutcome out = BuildAndDecode(items, o, 4);
  ExpectValidTree(out, items.size(), 1);
  EXPECT_EQ(out.result.RootUnit, 3u);
  EXPECT_EQ(out.result.TotalUnits, 33u);
  for (uint32_t u = 25; u <= 32; ++u) {
    uint32_t word;
    std::memcpy(&word, out.bytes.data() + u * 64, 4);
    EXPECT_EQ(word, kLeafMarker) << u;
  }
  Wide8Byte root;
  std::memcpy(&root, out.bytes.data() + 3 * 64, sizeof(root));
  EXPECT_EQ(root.Origin[0], 0.0f);
  EXPECT_FLOAT_EQ(root.Scale, 71.0f / 255.0f);
}

TEST(BspTreeCreator, LargeInputSameBytesForAnyThreadCount) {
  std::vector<TestItem> items = RandomBoxes(100000, 11, 1000.0f, 2.0f);
  // The lowest quality's settings (axes, no exhaustive search, small exact
  // sweeps) and the middle quality's byte trees.
  BspBuildOptions fast = SceneOptions(4);
  fast.ExhaustiveLimit = 0;
  fast.ExactSweepLimit = 256;
  BspBuildOptions bytes = ByteOptions();
  bytes.ExactSweepLimit = 1024;
  for (const BspBuildOptions& o : {fast, bytes}) {
    BuildOutcome one = BuildAndDecode(items, o, 1, 4);
    ExpectValidTree(one, items.size(), 4);
    for (int32_t threads : {4, 16}) {
      BuildOutcome many = BuildAndDecode(items, o, threads, 4);
      ASSERT_EQ(many.level, 0);
      ASSERT_EQ(many.bytes.size(), one.bytes.size()) << threads;
      EXPECT_EQ(std::memcmp(many.bytes.data(), one.bytes.data(), one.bytes.size()), 0) << threads;
      EXPECT_EQ(many.result.LeafStart, one.result.LeafStart);
      EXPECT_EQ(many.result.FourChildStart, one.result.FourChildStart);
    }
  }
}

TEST(BspTreeCreator, ExactAndBinnedEvaluationAgreeOnValidity) {
  std::vector<TestItem> items = RandomBoxes(3000, 5, 100.0f, 3.0f);
  BspBuildOptions binned = SceneOptions(245);
  binned.ExactSweepLimit = 256;  // the root and its children use bins
  BspBuildOptions noExhaustive = SceneOptions(14);
  noExhaustive.ExhaustiveLimit = 0;
  for (const BspBuildOptions& o : {binned, noExhaustive}) {
    BuildOutcome out = BuildAndDecode(items, o, 4, 1);
    ExpectValidTree(out, items.size(), 1);
  }
}

TEST(BspTreeCreator, BoundsOnlyBuild) {
  std::vector<TestItem> items = RandomBoxes(1000, 9, 10.0f, 1.0f);
  BspBuildOptions o = SceneOptions();
  o.BuildSwitch = 0;
  o.InitialUnits = 3;
  BuildOutcome out = BuildAndDecode(items, o, 4);
  EXPECT_EQ(out.level, 0);
  EXPECT_EQ(out.result.Size, 3u * 64);
  BspBox all = kBspEmptyBox;
  for (const TestItem& it : items) BspBoxMerge(all, it.box);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(out.result.BoundsMin[a], all.Min[a]);
    EXPECT_EQ(out.result.BoundsMax[a], all.Max[a]);
  }
  EXPECT_NEAR(out.result.BoundsMin[3], 1000.0f, 1e-2f);
}

TEST(BspTreeCreator, PageRuleKeepsWideNodesInsidePages) {
  std::vector<TestItem> items = RandomBoxes(5000, 13, 100.0f, 1.0f);
  BspBuildOptions o = SceneOptions(14);
  o.PageRule = 1;
  o.InitialUnits = 62;
  BuildOutcome out = BuildAndDecode(items, o, 4);
  ExpectValidTree(out, items.size(), 1);
  // The eight-child root does not fit in units 62 .. 65 and moves to 64.
  EXPECT_EQ(out.result.RootUnit, 64u);
}

TEST(BspTreeCreator, AllocationFailureGivesLevelFourAndNoOutput) {
  std::vector<TestItem> items = RandomBoxes(2000, 17, 100.0f, 1.0f);
  {
    BoxTreeBuilder b;
    b.opts = SceneOptions(14);
    std::vector<TestItem> work = items;
    b.items = work.data();
    BspBuildResult r{};
    int32_t level = 0;
    {
      platform::ScopedAllocationFailure fail;
      b.Build(&r, work.data(), uint32_t(work.size()), nullptr, 4, &level, nullptr);
    }
    EXPECT_EQ(level, kLevelOutOfMemory);
    EXPECT_EQ(r.Buffer, nullptr);
    EXPECT_EQ(r.Size, 0u);
    EXPECT_EQ(r.TreeType, 2);
  }
  // One failure at several points of the build.
  for (uint64_t nth : {1ull, 2ull, 3ull, 5ull, 8ull, 20ull}) {
    BoxTreeBuilder b;
    b.opts = SceneOptions(14);
    std::vector<TestItem> work = items;
    b.items = work.data();
    BspBuildResult r{};
    int32_t level = 0;
    const uint64_t before = platform::InjectedAllocationFailures();
    platform::FailNthAllocation(nth);
    b.Build(&r, work.data(), uint32_t(work.size()), nullptr, 4, &level, nullptr);
    platform::FailNthAllocation(0);
    if (platform::InjectedAllocationFailures() == before) continue;  // the build needed fewer
    EXPECT_TRUE(level == 0 || level == kLevelOutOfMemory) << nth;
    if (level != 0) {
      EXPECT_EQ(r.Buffer, nullptr) << nth;
      EXPECT_EQ(r.Size, 0u) << nth;
    }
    platform::VirtualRelease(r.Buffer);
  }
  // The builder recovers: a later build is complete.
  BuildOutcome out = BuildAndDecode(items, SceneOptions(14), 4);
  ExpectValidTree(out, items.size(), 1);
}

TEST(BspTreeCreator, AbortThroughTheCallbackGivesLevelFive) {
  std::vector<TestItem> items = RandomBoxes(3000, 19, 100.0f, 1.0f);
  StopCallback cb;
  gFirstProjectSleepMs = 300;  // the first task outlasts the poll interval
  BuildOutcome out = BuildAndDecode(items, SceneOptions(14), 1, 1, &cb);
  gFirstProjectSleepMs = 0;
  EXPECT_EQ(out.level, kLevelStopped);
  EXPECT_GE(cb.polls, 1);
  EXPECT_FALSE(out.hadBuffer);
  EXPECT_EQ(out.result.Size, 0u);
}

namespace {

// Leaves reachable from r, each counted, and the depth of the deepest record.
void Walk(const BspBuildRecord* r, int32_t depth, std::vector<const BspBuildRecord*>* leaves, int32_t* maxDepth) {
  *maxDepth = std::max(*maxDepth, depth);
  if (!BspIsWideKind(r->Kind)) {
    leaves->push_back(r);
    return;
  }
  for (const BspBuildRecord* c : static_cast<const BspBuildNode*>(r)->Child)
    if (c) Walk(c, depth + 1, leaves, maxDepth);
}

}  // namespace

TEST(BspTreeCreator, DepthLimitingLiftsDeepSubtrees) {
  // A chain of 4-child nodes, each with one leaf and the next node, leaves
  // two empty slots per node for the subtrees below depth 16.
  constexpr int32_t kChain = 30;
  std::vector<BspBuildNode> nodes(kChain);
  std::vector<BspBuildLeaf> leaves(kChain + 1);
  for (int32_t i = 0; i < kChain; ++i) {
    std::memset(static_cast<void*>(&nodes[i]), 0, sizeof(BspBuildNode));
    nodes[i].Kind = BspNodeKind::Wide4Float;
    nodes[i].Unit = -1;
    nodes[i].Child[0] = &leaves[i];
    nodes[i].Child[1] = i + 1 < kChain ? static_cast<BspBuildRecord*>(&nodes[i + 1]) : &leaves[kChain];
  }
  for (BspBuildLeaf& l : leaves) {
    std::memset(static_cast<void*>(&l), 0, sizeof(BspBuildLeaf));
    l.Kind = BspNodeKind::Leaf;
  }
  std::vector<const BspBuildRecord*> before, after;
  int32_t depthBefore = 0, depthAfter = 0;
  Walk(&nodes[0], 1, &before, &depthBefore);
  ASSERT_TRUE(BspLimitDepth(&nodes[0]));
  Walk(&nodes[0], 1, &after, &depthAfter);
  EXPECT_EQ(depthBefore, kChain + 1);
  EXPECT_LE(depthAfter, 17);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);  // every leaf still reached, once
}
