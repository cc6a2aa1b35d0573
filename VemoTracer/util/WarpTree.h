#pragma once
// Warp trees: map the unit square (cube) onto weighted elements. The leaf
// cells tile the domain and element e's cell has an area (volume)
// proportional to its weight, so a uniform point lands in e's cell with
// probability weight(e) / total, and its position inside the cell, rescaled,
// is again uniform and can serve the next decision.
//
// The elements, sorted by decreasing weight, are split into two groups of
// nearly equal weight, the cell is cut across its longer side in the same
// proportion, and both halves are split again.
#include <cstdint>

#include "VemoTracer/util/CompactKdTree.h"
#include "VemoTracer/util/ParallelSort.h"

// A builder's input: the builders copy the caller's array and never change it.
struct WeightPair {
  float weight;
  int32_t index;  // the element
};
static_assert(sizeof(WeightPair) == 8);

// Element limit of the compact forms (16-bit references).
inline constexpr int32_t kCompactWarpTreeMaxElements = 32767;

// --- Sorting weight pairs by descending weight -------------------------------

struct SortTraitsWeightPair {
  using Record = WeightPair;
  using Key = float;
  static float GetKey(const WeightPair& r) { return r.weight; }
  static bool KeyBefore(float a, float b) { return FloatKeyDescendingBefore(a, b); }
};

// The sort's entry: nothing for fewer than 2 pairs, the parallel mode above
// 8,192 pairs with more than one thread, else the serial loop.
void SortWeightPairsAuto(WeightPair* pairs, uint64_t count, int32_t threads);
// The parallel mode itself.
void ParallelSortWeightPairs(WeightPair* pairs, uint64_t count, int32_t threads);
// Entry k sorts k + 1 pairs in place; entry 0 does nothing.
inline constexpr const auto& WeightPairSortNetwork = ParallelSortTemplate<SortTraitsWeightPair>::kNetworks;

// The 2-D builders' sort of the inclusive range first .. last: a range
// already in order is left alone, one holding two distinct weights is split
// once, and otherwise the pivot is the median of the first weight and the
// next two distinct ones. Not stable.
void SortWeightPairs(WeightPair* first, WeightPair* last);

// --- Builders -----------------------------------------------------------------
//
// All builders free the output tree and zero the `count` entries of each
// output array given (null: not wanted) first. Pairs whose index lies outside
// 0 .. count - 1 are refused, since the outputs are indexed by element. An
// empty input (null pairs or count 0) gives an empty tree and true.
// Elements that get no leaf (zero weight beyond the first two) keep zeros.
// False, with an empty tree, when the count exceeds the tree form's limit, an
// index is out of range, or memory is refused.

// Compact 2-D form, signed split words. area: w * h per element; rect: four
// floats (x0, y0, w, h) per element. The integer argument is not used.
bool BuildCompactWarpTree2D(CompactKdTree* tree, const WeightPair* pairs, int32_t count, int32_t unused,
                            float* area, float* rect);

// Compact 3-D form, axis split words. box: eight floats per element, the
// lower corner (x, y, z, 0) then the upper corner (x, y, z, 1). The thread
// count serves only the sort.
bool BuildCompactWarpTree3D(CompactKdTree* tree, const WeightPair* pairs, int32_t count, int32_t threads,
                            float* box);

// The 2-D form with 32-bit references, for up to 2,147,483,647 elements.
struct WarpTreeNode {
  int32_t child0;  // r >= 0 an interior node, r < 0 the leaf of element ~r
  int32_t child1;
  float split;  // > 0: fraction across x; <= 0: minus the fraction across y
};
static_assert(sizeof(WarpTreeNode) == 12);

struct WarpTree2D {
  WarpTreeNode* nodes = nullptr;  // whole committed pages; null without interior nodes
  int32_t count = 0;
  int32_t root = kCompactKdEmptyRoot;  // 0, ~element for a single leaf, or empty

  bool Empty() const { return root == kCompactKdEmptyRoot; }

  static void Free(WarpTree2D* tree);

  // area: w * h per element. The integer argument is not used.
  static bool Build(WarpTree2D* tree, const WeightPair* pairs, int32_t count, int32_t unused, float* area);

  // Writes every numbered interior build node below and including `root`
  // into the slot of its number.
  static void Flatten(WarpTree2D* tree, BuildNode* root, WarpTreeNode* nodes);

  // Descends with the point (x, y); writes the leaf's cell as (x0, y0, 0, 0)
  // and (x1, y1, 1, 1). A point on a plane belongs to the lower child.
  static int32_t SampleLeaf(const float point[2], const WarpTreeNode* nodes, int32_t root, float lower[4],
                            float upper[4]);
};
