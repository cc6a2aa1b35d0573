#include "VemoTracer/util/CompactKdTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "platform/VirtualMemory.h"

namespace {

// Build nodes held by a deque so that pointers stay put while it grows.
struct Forest {
  std::deque<BuildNode> nodes;

  BuildNode* Leaf(int32_t element) {
    nodes.push_back(BuildNode{nullptr, nullptr, 0, element, -1});
    return &nodes.back();
  }
  BuildNode* Interior(BuildNode* c0, BuildNode* c1, uint32_t split) {
    nodes.push_back(BuildNode{c0, c1, split, -1, -1});
    return &nodes.back();
  }
};

// A complete tree with `depth` levels of interior nodes.
BuildNode* FullTree(Forest& f, int depth, int32_t* nextLeaf) {
  if (depth == 0) return f.Leaf((*nextLeaf)++);
  BuildNode* a = FullTree(f, depth - 1, nextLeaf);
  BuildNode* b = FullTree(f, depth - 1, nextLeaf);
  return f.Interior(a, b, MakeAxisSplit(0, 0.5f));
}

TEST(CompactKdTree, SplitWordEncodings) {
  EXPECT_EQ(MakeAxisSplit(2, 0.5f), 0xbf000000u);
  EXPECT_EQ(MakeAxisSplit(1, 1.0f), 0x40000000u | 0x3f800000u);
  EXPECT_EQ(MakeAxisSplit(0, 0.25f), std::bit_cast<uint32_t>(0.25f));
  EXPECT_EQ(std::bit_cast<float>(MakeSignedSplit(0, 0.75f)), 0.75f);
  EXPECT_EQ(std::bit_cast<float>(MakeSignedSplit(1, 0.75f)), -0.75f);
}

TEST(CompactKdTree, TreeletNumbering) {
  Forest f;
  int32_t leaves = 0;
  BuildNode* root = FullTree(f, 5, &leaves);  // interior depths 0..4
  int32_t counter = 0;
  CompactKdTree tree;
  CompactKdTree::NumberNodes(&tree, root, &counter);
  ASSERT_EQ(counter, 31);

  EXPECT_EQ(root->number, 0);
  EXPECT_EQ(root->child0->number, 1);
  EXPECT_EQ(root->child1->number, 2);
  EXPECT_EQ(root->child0->child0->number, 3);
  EXPECT_EQ(root->child0->child1->number, 4);
  EXPECT_EQ(root->child1->child0->number, 5);
  EXPECT_EQ(root->child1->child1->number, 6);
  // Depth 3 starts the next treelet, in depth-first order.
  BuildNode* d3 = root->child0->child0->child0;
  EXPECT_EQ(d3->number, 7);
  EXPECT_EQ(d3->child0->number, 8);
  EXPECT_EQ(d3->child1->number, 9);
  EXPECT_EQ(root->child0->child0->child1->number, 10);

  // Numbers are a permutation of 0..30.
  std::vector<int> seen(31, 0);
  for (BuildNode& n : f.nodes)
    if (n.child0) ++seen[n.number];
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

// Reference cells of every leaf by a recursive walk, with the plane computed
// as the descent defines it.
struct LeafBox {
  float lo[3], hi[3];
};
void CollectBoxes(const BuildNode* n, LeafBox box, bool signedForm, std::vector<LeafBox>& out) {
  if (!n->child0) {
    out[n->element] = box;
    return;
  }
  int axis;
  float f;
  if (signedForm) {
    const float s = std::bit_cast<float>(n->split);
    axis = s > 0.0f ? 0 : 1;
    f = std::fabs(s);
  } else {
    axis = static_cast<int>(n->split >> 30);
    f = std::bit_cast<float>(n->split & 0x3fffffffu);
  }
  const float plane = std::fma(f, box.hi[axis] - box.lo[axis], box.lo[axis]);
  LeafBox b0 = box, b1 = box;
  b0.hi[axis] = plane;
  b1.lo[axis] = plane;
  CollectBoxes(n->child0, b0, signedForm, out);
  CollectBoxes(n->child1, b1, signedForm, out);
}

// Random tree of `leaves` leaves with random axes and fractions in (0, 1].
BuildNode* RandomTree(Forest& f, std::mt19937_64& rng, int32_t leaves, bool signedForm) {
  std::vector<BuildNode*> open{f.Leaf(-1)};
  std::uniform_real_distribution<float> frac(0.01f, 1.0f);
  for (int32_t made = 1; made < leaves; ++made) {
    const size_t i = rng() % open.size();
    BuildNode* n = open[i];
    open.erase(open.begin() + static_cast<ptrdiff_t>(i));
    n->child0 = f.Leaf(-1);
    n->child1 = f.Leaf(-1);
    const uint32_t axis = static_cast<uint32_t>(rng() % (signedForm ? 2 : 3));
    n->split = signedForm ? MakeSignedSplit(axis, frac(rng)) : MakeAxisSplit(axis, frac(rng));
    open.push_back(n->child0);
    open.push_back(n->child1);
  }
  int32_t e = 0;
  for (BuildNode* n : open) n->element = e++;
  return &f.nodes.front();
}

// The leaf containing p by a linear scan over all cells (lower faces open,
// upper faces closed, as points on a plane go to the lower child).
int32_t ScanForLeaf(const std::vector<LeafBox>& boxes, const float* p, int dims) {
  int32_t found = -1;
  for (size_t k = 0; k < boxes.size(); ++k) {
    bool in = true;
    for (int a = 0; a < dims; ++a) in = in && boxes[k].lo[a] < p[a] && p[a] <= boxes[k].hi[a];
    if (in) {
      if (found >= 0) return -2;  // cells overlap
      found = static_cast<int32_t>(k);
    }
  }
  return found;
}

TEST(CompactKdTree, DescentsAgreeWithLinearScan) {
  for (bool signedForm : {false, true}) {
    for (int32_t leafCount : {2, 3, 17, 500}) {
      SCOPED_TRACE(testing::Message() << "signed " << signedForm << " leaves " << leafCount);
      std::mt19937_64 rng(1234 + leafCount);
      Forest f;
      BuildNode* root = RandomTree(f, rng, leafCount, signedForm);
      CompactKdTree tree;
      ASSERT_TRUE(CompactKdTreeFromBuildNodes(&tree, root));
      EXPECT_EQ(tree.root, 0);
      EXPECT_EQ(tree.count, leafCount - 1);

      std::vector<LeafBox> boxes(static_cast<size_t>(leafCount));
      CollectBoxes(root, LeafBox{{0, 0, 0}, {1, 1, 1}}, signedForm, boxes);
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      for (int i = 0; i < 2000; ++i) {
        float p[4] = {u(rng), u(rng), u(rng), 0.0f};
        if (p[0] == 0.0f || p[1] == 0.0f || p[2] == 0.0f) continue;
        const int32_t expect = ScanForLeaf(boxes, p, signedForm ? 2 : 3);
        ASSERT_GE(expect, 0);
        float lo[4], hi[4];
        if (signedForm) {
          ASSERT_EQ(CompactKdTree::FindLeaf2D(p, tree.nodes, tree.root), expect);
          ASSERT_EQ(CompactKdTree::SampleLeaf2D(p, tree.nodes, tree.root, lo, hi), expect);
        } else {
          ASSERT_EQ(CompactKdTree::FindLeaf(p, tree.nodes, tree.root), expect);
          ASSERT_EQ(CompactKdTree::SampleLeaf(p, tree.nodes, tree.root, lo, hi), expect);
          EXPECT_EQ(lo[3], 0.0f);
          EXPECT_EQ(hi[3], 1.0f);
        }
        for (int a = 0; a < (signedForm ? 2 : 3); ++a) {
          ASSERT_EQ(lo[a], boxes[expect].lo[a]);
          ASSERT_EQ(hi[a], boxes[expect].hi[a]);
        }
      }
      CompactKdTree::Free(&tree);
      EXPECT_TRUE(tree.Empty());
      EXPECT_EQ(tree.nodes, nullptr);
      EXPECT_EQ(tree.count, 0);
    }
  }
}

TEST(CompactKdTree, SingleLeafAndPlaneRule) {
  Forest f;
  CompactKdTree tree;
  ASSERT_TRUE(CompactKdTreeFromBuildNodes(&tree, f.Leaf(7)));
  EXPECT_EQ(tree.root, ~7);
  EXPECT_EQ(tree.nodes, nullptr);
  const float p[4] = {0.3f, 0.9f, 0.1f, 0.0f};
  float lo[4], hi[4];
  EXPECT_EQ(CompactKdTree::SampleLeaf(p, tree.nodes, tree.root, lo, hi), 7);
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(lo[a], 0.0f);
    EXPECT_EQ(hi[a], 1.0f);
  }
  EXPECT_EQ(CompactKdTree::SampleLeaf2D(p, tree.nodes, tree.root, lo, hi), 7);
  EXPECT_EQ(lo[0], 0.0f);
  EXPECT_EQ(hi[1], 1.0f);

  // One cut across z at 0.5 and one across y at 0.25 (signed): a point on
  // the plane belongs to the lower child, a point just above to the upper.
  BuildNode* z = f.Interior(f.Leaf(0), f.Leaf(1), MakeAxisSplit(2, 0.5f));
  ASSERT_TRUE(CompactKdTreeFromBuildNodes(&tree, z));
  const float onPlane[4] = {0.7f, 0.7f, 0.5f, 0.0f};
  const float above[4] = {0.7f, 0.7f, std::nextafter(0.5f, 1.0f), 0.0f};
  EXPECT_EQ(CompactKdTree::FindLeaf(onPlane, tree.nodes, tree.root), 0);
  EXPECT_EQ(CompactKdTree::SampleLeaf(above, tree.nodes, tree.root, lo, hi), 1);
  EXPECT_EQ(lo[2], 0.5f);
  EXPECT_EQ(hi[2], 1.0f);
  EXPECT_EQ(lo[0], 0.0f);

  BuildNode* y = f.Interior(f.Leaf(0), f.Leaf(1), MakeSignedSplit(1, 0.25f));
  ASSERT_TRUE(CompactKdTreeFromBuildNodes(&tree, y));
  const float onY[2] = {0.9f, 0.25f};
  const float aboveY[2] = {0.9f, std::nextafter(0.25f, 1.0f)};
  EXPECT_EQ(CompactKdTree::FindLeaf2D(onY, tree.nodes, tree.root), 0);
  EXPECT_EQ(CompactKdTree::SampleLeaf2D(aboveY, tree.nodes, tree.root, lo, hi), 1);
  EXPECT_EQ(lo[1], 0.25f);
  CompactKdTree::Free(&tree);
}

// A caterpillar whose every level has two interior children stresses the
// walk's pending stack: 10,000 levels deep, 20,000 interior nodes.
TEST(CompactKdTree, DeepTreeNumbersAndFlattensWithoutRecursionPerLevel) {
  Forest f;
  int32_t element = 0;
  constexpr int kDepth = 10000;
  BuildNode* tail = f.Leaf(element++);
  for (int i = 0; i < kDepth; ++i) {
    BuildNode* side = f.Interior(f.Leaf(element), f.Leaf(element + 1), MakeAxisSplit(1, 0.5f));
    element += 2;
    tail = f.Interior(tail, side, MakeAxisSplit(0, 0.999f));
  }
  CompactKdTree tree;
  ASSERT_TRUE(CompactKdTreeFromBuildNodes(&tree, tail));
  EXPECT_EQ(tree.count, 2 * kDepth);
  std::vector<int> seen(static_cast<size_t>(tree.count), 0);
  for (BuildNode& n : f.nodes)
    if (n.child0) ++seen[n.number];
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
  // The point at the origin runs down the whole spine to the first leaf.
  const float origin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(CompactKdTree::FindLeaf(origin, tree.nodes, tree.root), 0);
  CompactKdTree::Free(&tree);
}

TEST(CompactKdTree, RefusesMoreInteriorNodesThanReferencesHold) {
  Forest f;
  BuildNode* n = f.Leaf(0);
  for (int i = 0; i < kCompactKdMaxNodes + 1; ++i) n = f.Interior(n, f.Leaf(1), MakeAxisSplit(0, 0.5f));
  CompactKdTree tree;
  EXPECT_FALSE(CompactKdTreeFromBuildNodes(&tree, n));
  EXPECT_TRUE(tree.Empty());
  EXPECT_EQ(tree.nodes, nullptr);
}

TEST(CompactKdTree, RefusedNodeMemoryLeavesTreeEmpty) {
  Forest f;
  BuildNode* root = f.Interior(f.Leaf(0), f.Leaf(1), MakeAxisSplit(0, 0.5f));
  CompactKdTree tree;
  platform::ScopedAllocationFailure fail;
  EXPECT_FALSE(CompactKdTreeFromBuildNodes(&tree, root));
  EXPECT_TRUE(tree.Empty());
}

}  // namespace
