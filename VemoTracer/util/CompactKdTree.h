#pragma once
// Compact kd-trees: the flat storage form of every sampling tree. A tree of
// splitting planes cuts the unit square or cube into cells and names one
// element at each leaf cell. Interior nodes are eight bytes, numbered so that
// every three levels of a descent read one run of at most seven nodes.
//
// Split words come in two forms, fixed by the tree's builder:
//  - axis form (3-D trees): bits 31-30 the axis (0 x, 1 y, 2 z), bits 29-0
//    the low bits of a fraction 0 < f <= 1 (whose top two bits are clear);
//  - signed form (2-D trees): a float s, s > 0 a fraction across x, s <= 0
//    minus a fraction across y.
// Either way the plane lies at lo + f * (hi - lo) of the current cell, and a
// point on the plane belongs to the lower child.
#include <cstdint>

// A child reference r >= 0 is an interior node; r < 0 the leaf of element ~r.
struct CompactKdNode {
  int16_t child0;  // below the plane
  int16_t child1;  // above the plane
  uint32_t split;
};
static_assert(sizeof(CompactKdNode) == 8);

inline constexpr int32_t kCompactKdEmptyRoot = 0x7fffffff;
inline constexpr int32_t kCompactKdMaxNodes = 32767;
inline constexpr int32_t kCompactKdMaxElements = 32767;

inline constexpr uint32_t kSplitAxisShift = 30;
inline constexpr uint32_t kSplitFractionMask = 0x3fffffffu;

// The common head of every builder's node. Builders derive their own node
// type from it; a node is interior exactly when child0 is non-null.
struct BuildNode {
  BuildNode* child0;
  BuildNode* child1;
  uint32_t split;
  int32_t element;  // the leaf's element; -1 on interior importance-tree nodes
  int32_t number;   // -1 until numbered
};

// An axis-form split word; f must lie in (0, 1].
uint32_t MakeAxisSplit(uint32_t axis, float f);
// A signed-form split word: f across x, -f across y.
uint32_t MakeSignedSplit(uint32_t axis, float f);

struct CompactKdTree {
  CompactKdNode* nodes = nullptr;  // whole committed pages; null without interior nodes
  int32_t count = 0;               // interior nodes
  int32_t root = kCompactKdEmptyRoot;  // 0, ~element for a single leaf, or empty

  bool Empty() const { return root == kCompactKdEmptyRoot; }

  // Releases the nodes and leaves the tree empty.
  static void Free(CompactKdTree* tree);

  // Numbers every interior node at and below `root` (which must be interior)
  // in three-level treelets, depth first, starting at *counter.
  static void NumberNodes(CompactKdTree* tree, BuildNode* root, int32_t* counter);

  // Writes every numbered interior node below and including `root` into the
  // slot of its number.
  static void Flatten(CompactKdTree* tree, BuildNode* root, CompactKdNode* nodes);

  // Axis-form descent with a point (x, y, z, ignored); writes the leaf's
  // cell as lower (x, y, z, 0) and upper (x, y, z, 1) corners.
  static int32_t SampleLeaf(const float point[4], const CompactKdNode* nodes, int32_t root, float lower[4],
                            float upper[4]);
  static int32_t FindLeaf(const float point[4], const CompactKdNode* nodes, int32_t root);

  // Signed-form descent with a point (x, y); writes the leaf's cell as
  // (x0, y0) and (x1, y1).
  static int32_t SampleLeaf2D(const float point[2], const CompactKdNode* nodes, int32_t root, float lower[2],
                              float upper[2]);
  static int32_t FindLeaf2D(const float point[2], const CompactKdNode* nodes, int32_t root);
};

// The builders' last step: frees the tree, numbers the build tree under
// `root`, allocates one node per interior node and flattens into them. A
// leaf root gives the single-leaf tree. False, with the tree left empty,
// when there are more than 32,767 interior nodes or memory is refused.
bool CompactKdTreeFromBuildNodes(CompactKdTree* tree, BuildNode* root);
