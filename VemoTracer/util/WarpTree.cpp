#include "VemoTracer/util/WarpTree.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/VirtualMemory.h"
#include "shared/memory/ThreadAllocator.h"

using WeightPairSort = ParallelSortTemplate<SortTraitsWeightPair>;

void SortWeightPairsAuto(WeightPair* pairs, uint64_t count, int32_t threads) {
  WeightPairSort::Sort(pairs, count, threads);
}

void ParallelSortWeightPairs(WeightPair* pairs, uint64_t count, int32_t threads) {
  WeightPairSort::Split(pairs, count, threads);
}

namespace {

inline bool Before(const WeightPair& a, const WeightPair& b) {
  return SortTraitsWeightPair::KeyBefore(a.weight, b.weight);
}
inline bool SameKey(const WeightPair& a, const WeightPair& b) { return !Before(a, b) && !Before(b, a); }

inline void Exchange(WeightPair* a, WeightPair* b) { std::swap(*a, *b); }

// The one of three pairs with distinct keys whose key lies between the others.
WeightPair* Median(WeightPair* a, WeightPair* b, WeightPair* c) {
  if (Before(*a, *b)) return Before(*b, *c) ? b : (Before(*a, *c) ? c : a);
  return Before(*a, *c) ? a : (Before(*b, *c) ? c : b);
}

}  // namespace

void SortWeightPairs(WeightPair* first, WeightPair* last) {
  if (first == nullptr || last == nullptr || last <= first) return;
  struct Range {
    WeightPair* first;
    WeightPair* last;
  };
  Range stack[64];  // the larger part waits, so fewer than log2(count) ever do
  int32_t pending = 0;
  for (;;) {
    const uint64_t m = static_cast<uint64_t>(last - first);
    bool finished = true;
    if (m <= 7) {
      WeightPairSortNetwork[m](first);
    } else {
      // One scan: is the range in order, and which distinct keys does it start with?
      bool ordered = true;
      WeightPair* second = nullptr;
      WeightPair* third = nullptr;
      for (WeightPair* p = first + 1; p <= last; ++p) {
        if (Before(*p, p[-1])) ordered = false;
        if (third == nullptr && !SameKey(*p, *first) && (second == nullptr || !SameKey(*p, *second))) {
          if (second == nullptr) second = p;
          else third = p;
        }
        if (!ordered && third != nullptr) break;
      }
      if (ordered) {
        // nothing to do
      } else if (third == nullptr) {
        // Two keys: one partition puts the earlier key first.
        const WeightPair high = Before(*first, *second) ? *first : *second;
        WeightPair* i = first;
        WeightPair* j = last;
        for (;;) {
          while (i <= j && SameKey(*i, high)) ++i;
          while (j > i && !SameKey(*j, high)) --j;
          if (i >= j) break;
          Exchange(i, j);
        }
      } else {
        Exchange(first, Median(first, second, third));
        const WeightPair pivot = *first;
        WeightPair* i = first;
        WeightPair* j = last + 1;
        for (;;) {
          do ++i;
          while (i <= last && !Before(pivot, *i));
          do --j;
          while (j > first && !Before(*j, pivot));
          if (j < i) break;
          Exchange(i, j);
        }
        Exchange(first, j);
        // Left first .. j - 1, right i .. last; j .. i - 1 hold the pivot's key.
        const Range left{first, j - 1};
        const Range right{i, last};
        const int64_t nLeft = j - first;
        const int64_t nRight = last - i + 1;
        const bool leftLarger = nLeft >= nRight;
        const Range deferred = leftLarger ? left : right;
        const Range next = leftLarger ? right : left;
        if ((leftLarger ? nLeft : nRight) >= 2) stack[pending++] = deferred;
        if ((leftLarger ? nRight : nLeft) >= 2) {
          first = next.first;
          last = next.last;
          finished = false;
        }
      }
    }
    if (!finished) continue;
    if (pending == 0) return;
    --pending;
    first = stack[pending].first;
    last = stack[pending].last;
  }
}

namespace {

// Tree nodes use the head alone; entries use child0 as the link to the next
// entry of their list and carry their weight and element.
struct WarpNode {
  BuildNode head;
  float weight;
};
static_assert(std::is_standard_layout_v<WarpNode>);
inline constexpr uint32_t kWarpNodeBlock = (sizeof(WarpNode) + 15) & ~15u;

// The head is the first member, so a node and its head share an address.
inline WarpNode* NextEntry(WarpNode* e) { return reinterpret_cast<WarpNode*>(e->head.child0); }
inline void SetNextEntry(WarpNode* e, WarpNode* next) { e->head.child0 = next ? &next->head : nullptr; }

struct Cell {
  float lo[3];
  float hi[3];
};

// Outputs, each optional, indexed by element.
struct Outputs {
  float* area;
  float* rect;
  float* box;
};

enum class Form { kCompact2D, kCompact3D, kWide2D };

void WriteOutputs(const Outputs& out, int32_t element, const Cell& cell) {
  const size_t k = static_cast<size_t>(element);
  const float w = cell.hi[0] - cell.lo[0];
  const float h = cell.hi[1] - cell.lo[1];
  if (out.area) out.area[k] = w * h;
  if (out.rect) {
    float* r = out.rect + 4 * k;
    r[0] = cell.lo[0];
    r[1] = cell.lo[1];
    r[2] = w;
    r[3] = h;
  }
  if (out.box) {
    float* b = out.box + 8 * k;
    for (int a = 0; a < 3; ++a) {
      b[a] = cell.lo[a];
      b[4 + a] = cell.hi[a];
    }
    b[3] = 0.0f;
    b[7] = 1.0f;
  }
}

constexpr Cell kUnitCell{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};

// The bank of slab allocators for entries and tree nodes, in page memory,
// released with everything it handed out.
class NodeBank {
 public:
  NodeBank() {
    void* storage = platform::VirtualAllocCommit(sizeof(ThreadAllocatorArray));
    if (storage) array_ = ThreadAllocatorArrayInit(static_cast<ThreadAllocatorArray*>(storage), kWarpNodeBlock, true);
  }
  ~NodeBank() {
    if (!array_) return;
    ThreadAllocatorArrayDestroy(array_);
    array_->~ThreadAllocatorArray();
    platform::VirtualRelease(array_);
  }
  NodeBank(const NodeBank&) = delete;
  NodeBank& operator=(const NodeBank&) = delete;

  bool Ok() const { return array_ != nullptr; }

  WarpNode* New() {
    void* p = ThreadAllocAlloc(array_);
    if (!p) return nullptr;
    WarpNode* n = new (p) WarpNode{};
    n->head.element = -1;
    n->head.number = -1;
    return n;
  }

 private:
  ThreadAllocatorArray* array_ = nullptr;
};

class WarpBuilder {
 public:
  WarpBuilder(Form form, const Outputs& out) : form_(form), out_(out) {}

  NodeBank bank;
  int64_t interior = 0;

  // Splits the list of n entries over the cell into the subtree at node.
  bool Split(WarpNode* list, int64_t n, Cell cell, WarpNode* node) {
    const int dims = form_ == Form::kCompact3D ? 3 : 2;
    for (;;) {
      if (n == 1) {
        node->head.element = list->head.element;
        WriteOutputs(out_, list->head.element, cell);
        return true;
      }
      // Heaviest first, each entry to the lighter group; ties and zero
      // weights to B.
      WarpNode* head[2] = {nullptr, nullptr};
      WarpNode* tail[2] = {nullptr, nullptr};
      int64_t count[2] = {0, 0};
      double sum[2] = {0.0, 0.0};
      WarpNode* e = list;
      for (int64_t k = 0; k < n; ++k) {
        WarpNode* next = NextEntry(e);
        const int g = (count[0] == 0 || (count[1] > 0 && e->weight > 0.0f && sum[0] < sum[1])) ? 0 : 1;
        if (tail[g]) SetNextEntry(tail[g], e);
        else head[g] = e;
        tail[g] = e;
        ++count[g];
        sum[g] += e->weight;
        e = next;
      }
      const double total = sum[0] + sum[1];
      float t = total > 0.0 ? static_cast<float>(sum[0] / total) : 0.5f;
      if (!(t >= 0.0f && t <= 1.0f)) t = 0.5f;  // infinite weights
      if (t == 0.0f) {
        std::swap(head[0], head[1]);
        std::swap(count[0], count[1]);
        t = 1.0f;
      }

      int axis = 0;
      float extent[3];
      for (int a = 0; a < dims; ++a) extent[a] = cell.hi[a] - cell.lo[a];
      if (dims == 2) {
        axis = extent[1] > extent[0] ? 1 : 0;
      } else {
        const float largest = std::fmax(extent[0], std::fmax(extent[1], extent[2]));
        axis = extent[0] == largest ? 0 : (extent[1] == largest ? 1 : 2);
      }

      WarpNode* c0 = bank.New();
      WarpNode* c1 = bank.New();
      if (!c0 || !c1) return false;
      node->head.child0 = &c0->head;
      node->head.child1 = &c1->head;
      node->head.split = dims == 3 ? MakeAxisSplit(static_cast<uint32_t>(axis), t)
                                   : MakeSignedSplit(static_cast<uint32_t>(axis), t);
      ++interior;
      // The plane as the descent computes it.
      const float plane = std::fma(t, cell.hi[axis] - cell.lo[axis], cell.lo[axis]);
      Cell below = cell, above = cell;
      below.hi[axis] = plane;
      above.lo[axis] = plane;
      // Recurse into the smaller group, so the depth stays logarithmic.
      if (count[0] <= count[1]) {
        if (!Split(head[0], count[0], below, c0)) return false;
        list = head[1];
        n = count[1];
        cell = above;
        node = c1;
      } else {
        if (!Split(head[1], count[1], above, c1)) return false;
        list = head[0];
        n = count[0];
        cell = below;
        node = c0;
      }
    }
  }

 private:
  Form form_;
  Outputs out_;
};

void ZeroOutputs(const Outputs& out, int64_t count) {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  if (out.area) std::memset(out.area, 0, n * sizeof(float));
  if (out.rect) std::memset(out.rect, 0, 4 * n * sizeof(float));
  if (out.box) std::memset(out.box, 0, 8 * n * sizeof(float));
}

// The common build. On success *rootOut is the root build node (an interior
// node, or a leaf for a single element) while the builder lives; `finish`
// turns it into the output tree.
template <class Finish>
bool BuildWarp(Form form, const WeightPair* pairs, int32_t count, int32_t threads, const Outputs& out,
               int32_t limit, Finish&& finish) {
  ZeroOutputs(out, count);
  if (pairs == nullptr || count == 0) return true;
  if (count < 0 || count > limit) return false;
  // The outputs are indexed by element and hold count entries.
  for (int32_t k = 0; k < count; ++k)
    if (pairs[k].index < 0 || pairs[k].index >= count) return false;
  if (count == 1) return finish(nullptr, pairs[0].index);

  // A copy sorted heaviest first; without memory for it, the caller's order.
  const size_t n = static_cast<size_t>(count);
  WeightPair* copy = static_cast<WeightPair*>(platform::VirtualAllocCommit(n * sizeof(WeightPair)));
  const WeightPair* sorted = pairs;
  if (copy) {
    std::memcpy(copy, pairs, n * sizeof(WeightPair));
    if (form == Form::kCompact3D) SortWeightPairsAuto(copy, n, threads);
    else SortWeightPairs(copy, copy + (n - 1));
    sorted = copy;
  }

  WarpBuilder builder(form, out);
  bool ok = builder.bank.Ok();
  WarpNode* list = nullptr;
  WarpNode* tail = nullptr;
  int64_t entries = 0;
  for (size_t k = 0; k < n && ok; ++k) {
    const float w = sorted[k].weight;
    if (k >= 2 && !(w > 0.0f)) continue;  // no cell for zero weights beyond the first two
    WarpNode* e = builder.bank.New();
    if (!e) {
      ok = false;
      break;
    }
    e->weight = w > 0.0f ? w : 0.0f;
    e->head.element = sorted[k].index;
    if (tail) SetNextEntry(tail, e);
    else list = e;
    tail = e;
    ++entries;
  }
  platform::VirtualRelease(copy);
  WarpNode* root = ok ? builder.bank.New() : nullptr;
  ok = root && builder.Split(list, entries, kUnitCell, root);
  ok = ok && builder.interior <= static_cast<int64_t>(limit) && finish(&root->head, 0);
  return ok;
}

}  // namespace

bool BuildCompactWarpTree2D(CompactKdTree* tree, const WeightPair* pairs, int32_t count, int32_t,
                            float* area, float* rect) {
  CompactKdTree::Free(tree);
  const Outputs out{area, rect, nullptr};
  return BuildWarp(Form::kCompact2D, pairs, count, 1, out, kCompactWarpTreeMaxElements,
                   [&](BuildNode* root, int32_t single) {
                     if (!root) {
                       tree->root = static_cast<int16_t>(~single);
                       WriteOutputs(out, single, kUnitCell);
                       return true;
                     }
                     return CompactKdTreeFromBuildNodes(tree, root);
                   });
}

bool BuildCompactWarpTree3D(CompactKdTree* tree, const WeightPair* pairs, int32_t count, int32_t threads,
                            float* box) {
  CompactKdTree::Free(tree);
  const Outputs out{nullptr, nullptr, box};
  return BuildWarp(Form::kCompact3D, pairs, count, threads, out, kCompactWarpTreeMaxElements,
                   [&](BuildNode* root, int32_t single) {
                     if (!root) {
                       tree->root = static_cast<int16_t>(~single);
                       WriteOutputs(out, single, kUnitCell);
                       return true;
                     }
                     return CompactKdTreeFromBuildNodes(tree, root);
                   });
}

void WarpTree2D::Free(WarpTree2D* tree) {
  platform::VirtualRelease(tree->nodes);
  tree->nodes = nullptr;
  tree->count = 0;
  tree->root = kCompactKdEmptyRoot;
}

bool WarpTree2D::Build(WarpTree2D* tree, const WeightPair* pairs, int32_t count, int32_t, float* area) {
  Free(tree);
  const Outputs out{area, nullptr, nullptr};
  return BuildWarp(Form::kWide2D, pairs, count, 1, out, 0x7fffffff, [&](BuildNode* root, int32_t single) {
    if (!root) {
      tree->root = ~single;
      WriteOutputs(out, single, kUnitCell);
      return true;
    }
    CompactKdTree unused;
    int32_t counter = 0;
    CompactKdTree::NumberNodes(&unused, root, &counter);
    auto* nodes = static_cast<WarpTreeNode*>(
        platform::VirtualAllocCommit(static_cast<size_t>(counter) * sizeof(WarpTreeNode)));
    if (!nodes) return false;
    Flatten(tree, root, nodes);
    tree->nodes = nodes;
    tree->count = counter;
    tree->root = 0;
    return true;
  });
}

void WarpTree2D::Flatten(WarpTree2D* tree, BuildNode* root, WarpTreeNode* nodes) {
  if (!root || !root->child0) return;
  auto ref = [](const BuildNode* c) { return c->child0 ? c->number : ~c->element; };
  // Depth first; pending upper subtrees wait on a small local stack, and once
  // it is full the lower subtree is walked by recursion.
  constexpr int kStack = 64;
  BuildNode* pending[kStack];
  int sp = 0;
  BuildNode* n = root;
  for (;;) {
    WarpTreeNode& out = nodes[n->number];
    out.child0 = ref(n->child0);
    out.child1 = ref(n->child1);
    out.split = std::bit_cast<float>(n->split);
    BuildNode* a = n->child0->child0 ? n->child0 : nullptr;
    BuildNode* b = n->child1->child0 ? n->child1 : nullptr;
    if (a && b) {
      if (sp < kStack) {
        pending[sp++] = b;
      } else {
        Flatten(tree, a, nodes);
        n = b;
        continue;
      }
      n = a;
    } else if (a || b) {
      n = a ? a : b;
    } else {
      if (sp == 0) return;
      n = pending[--sp];
    }
  }
}

int32_t WarpTree2D::SampleLeaf(const float point[2], const WarpTreeNode* nodes, int32_t root, float lower[4],
                               float upper[4]) {
  float lo[2] = {0.0f, 0.0f};
  float hi[2] = {1.0f, 1.0f};
  int32_t r = root == kCompactKdEmptyRoot ? -1 : root;  // an empty tree names no element
  while (r >= 0) {
    const WarpTreeNode& node = nodes[r];
    const int axis = node.split > 0.0f ? 0 : 1;
    const float plane = std::fma(std::fabs(node.split), hi[axis] - lo[axis], lo[axis]);
    if (plane < point[axis]) {
      lo[axis] = plane;
      r = node.child1;
    } else {
      hi[axis] = plane;
      r = node.child0;
    }
  }
  lower[0] = lo[0];
  lower[1] = lo[1];
  lower[2] = 0.0f;
  lower[3] = 0.0f;
  upper[0] = hi[0];
  upper[1] = hi[1];
  upper[2] = 1.0f;
  upper[3] = 1.0f;
  return ~r;
}
