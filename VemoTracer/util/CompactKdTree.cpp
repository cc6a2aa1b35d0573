#include "VemoTracer/util/CompactKdTree.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <initializer_list>

#include "platform/VirtualMemory.h"

namespace {

inline bool IsInterior(const BuildNode* n) { return n != nullptr && n->child0 != nullptr; }

// Pre-order walk over the interior nodes: a node, the subtree of child0,
// then that of child1. Pending upper subtrees wait on a small local stack;
// once it is full the lower subtree is walked by recursion, so a degenerate
// tree costs one frame per 64 levels rather than one per level.
template <class Visit>
void WalkInterior(BuildNode* n, Visit& visit) {
  constexpr int kStack = 64;
  BuildNode* pending[kStack];
  int sp = 0;
  for (;;) {
    visit(n);
    BuildNode* a = n->child0;
    BuildNode* b = n->child1;
    const bool ia = IsInterior(a);
    const bool ib = IsInterior(b);
    if (ia && ib) {
      if (sp < kStack) {
        pending[sp++] = b;
      } else {
        WalkInterior(a, visit);
        n = b;
        continue;
      }
      n = a;
    } else if (ia) {
      n = a;
    } else if (ib) {
      n = b;
    } else {
      if (sp == 0) return;
      n = pending[--sp];
    }
  }
}

// A node reached without a number starts a treelet: itself, its interior
// children, then their interior children, lower pair first.
void NumberTreelet(BuildNode* n, int32_t* counter) {
  n->number = (*counter)++;
  BuildNode* kids[2] = {n->child0, n->child1};
  for (BuildNode* k : kids)
    if (IsInterior(k) && k->number < 0) k->number = (*counter)++;
  for (BuildNode* k : kids) {
    if (!IsInterior(k)) continue;
    for (BuildNode* g : {k->child0, k->child1})
      if (IsInterior(g) && g->number < 0) g->number = (*counter)++;
  }
}

inline int16_t ChildRef(const BuildNode* c) {
  return IsInterior(c) ? static_cast<int16_t>(c->number) : static_cast<int16_t>(~c->element);
}

// Row a selects lane a, for blending the plane into one lane of a corner.
alignas(16) constexpr int32_t kAxisLane[4][4] = {
    {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};

// One axis-form step: moves one face of the cell to the plane and returns
// the child reference taken.
inline int32_t AxisStep(const CompactKdNode& node, __m128 p, __m128& lo, __m128& hi) {
  const uint32_t axis = node.split >> kSplitAxisShift;
  const __m128 f = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(node.split & kSplitFractionMask)));
  const __m128 plane = _mm_fmadd_ps(f, _mm_sub_ps(hi, lo), lo);
  const __m128 above = _mm_cmplt_ps(plane, p);
  const __m128 lane = _mm_load_ps(reinterpret_cast<const float*>(kAxisLane[axis]));
  lo = _mm_blendv_ps(lo, plane, _mm_and_ps(lane, above));
  hi = _mm_blendv_ps(hi, plane, _mm_andnot_ps(above, lane));
  const int up = (_mm_movemask_ps(above) >> axis) & 1;
  return up ? node.child1 : node.child0;
}

inline int32_t SignedStep(const CompactKdNode& node, const float p[2], float lo[2], float hi[2]) {
  const float s = std::bit_cast<float>(node.split);
  const int axis = s > 0.0f ? 0 : 1;
  const float plane = std::fma(std::fabs(s), hi[axis] - lo[axis], lo[axis]);
  if (plane < p[axis]) {
    lo[axis] = plane;
    return node.child1;
  }
  hi[axis] = plane;
  return node.child0;
}

}  // namespace

uint32_t MakeAxisSplit(uint32_t axis, float f) {
  return (axis << kSplitAxisShift) | (std::bit_cast<uint32_t>(f) & kSplitFractionMask);
}

uint32_t MakeSignedSplit(uint32_t axis, float f) { return std::bit_cast<uint32_t>(axis == 0 ? f : -f); }

void CompactKdTree::Free(CompactKdTree* tree) {
  if (tree->nodes) platform::VirtualRelease(tree->nodes);
  tree->nodes = nullptr;
  tree->count = 0;
  tree->root = kCompactKdEmptyRoot;
}

void CompactKdTree::NumberNodes(CompactKdTree*, BuildNode* root, int32_t* counter) {
  auto visit = [counter](BuildNode* n) {
    if (n->number < 0) NumberTreelet(n, counter);
  };
  WalkInterior(root, visit);
}

void CompactKdTree::Flatten(CompactKdTree*, BuildNode* root, CompactKdNode* nodes) {
  auto visit = [nodes](BuildNode* n) {
    CompactKdNode& out = nodes[n->number];
    out.child0 = ChildRef(n->child0);
    out.child1 = ChildRef(n->child1);
    out.split = n->split;
  };
  WalkInterior(root, visit);
}

int32_t CompactKdTree::SampleLeaf(const float point[4], const CompactKdNode* nodes, int32_t root, float lower[4],
                                  float upper[4]) {
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_set1_ps(1.0f);
  int32_t r = root;
  if (r >= 0) {
    const __m128 p = _mm_loadu_ps(point);
    do r = AxisStep(nodes[r], p, lo, hi);
    while (r >= 0);
  }
  _mm_storeu_ps(lower, lo);
  _mm_storeu_ps(upper, hi);
  return ~r;
}

int32_t CompactKdTree::FindLeaf(const float point[4], const CompactKdNode* nodes, int32_t root) {
  int32_t r = root;
  if (r < 0) return ~r;
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_set1_ps(1.0f);
  const __m128 p = _mm_loadu_ps(point);
  do r = AxisStep(nodes[r], p, lo, hi);
  while (r >= 0);
  return ~r;
}

int32_t CompactKdTree::SampleLeaf2D(const float point[2], const CompactKdNode* nodes, int32_t root,
                                    float lower[2], float upper[2]) {
  float lo[2] = {0.0f, 0.0f};
  float hi[2] = {1.0f, 1.0f};
  int32_t r = root;
  while (r >= 0) r = SignedStep(nodes[r], point, lo, hi);
  lower[0] = lo[0];
  lower[1] = lo[1];
  upper[0] = hi[0];
  upper[1] = hi[1];
  return ~r;
}

int32_t CompactKdTree::FindLeaf2D(const float point[2], const CompactKdNode* nodes, int32_t root) {
  float lo[2] = {0.0f, 0.0f};
  float hi[2] = {1.0f, 1.0f};
  int32_t r = root;
  while (r >= 0) r = SignedStep(nodes[r], point, lo, hi);
  return ~r;
}

bool CompactKdTreeFromBuildNodes(CompactKdTree* tree, BuildNode* root) {
  CompactKdTree::Free(tree);
  if (root == nullptr) return false;
  if (!IsInterior(root)) {
    tree->root = ~root->element;
    return true;
  }
  int32_t count = 0;
  CompactKdTree::NumberNodes(tree, root, &count);
  if (count > kCompactKdMaxNodes) return false;
  auto* nodes = static_cast<CompactKdNode*>(
      platform::VirtualAllocCommit(static_cast<size_t>(count) * sizeof(CompactKdNode)));
  if (nodes == nullptr) return false;
  CompactKdTree::Flatten(tree, root, nodes);
  tree->nodes = nodes;
  tree->count = count;
  tree->root = 0;
  return true;
}
