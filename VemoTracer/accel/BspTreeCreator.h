#pragma once
// The builder template behind every tree of the core.
//
// A derived builder hands `BspTreeCreator<Item, Info>::Build` an array of
// items (a weighted box and a payload each). The template builds a two-child
// hierarchy by a parallel top-down surface-area search over the split
// directions, widens it into 4- and 8-child nodes, limits its depth, gives
// every node its 64-byte units and writes the wide nodes into one buffer. The
// leaves (their units and bytes) belong to the derived builder, which
// overrides the virtual hooks for its own leaf kinds first and hands
// everything else to the base operations.
//
// `Info` supplies the instance's rules (see BspDefaultInfo for the scene
// rules and the exact signatures): where an item keeps its box, how an item
// projects onto a direction, the cost of a leaf, when a range becomes a leaf,
// and the group key of a child range.
#include <immintrin.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/BspNodes.h"
#include "VemoTracer/accel/SplitDirectionTable.h"
#include "VemoTracer/core/ResultLevel.h"
#include "platform/SpinLock.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/memory/ThreadAllocator.h"

inline constexpr int32_t kBspTreeTypeUnset = 2147483647;
inline constexpr int32_t kBspMaxStatDepth = 32;
inline constexpr double kBspAbortPollSeconds = 0.25;
// Block sizes of the three allocator arrays.
inline constexpr uint32_t kBspNodeBlockBytes = 128;
inline constexpr uint32_t kBspLeafBlockBytes = 80;
inline constexpr uint32_t kBspTaskBlockBytes = 192;
// Straddler sets above this are never searched exhaustively, whatever the
// options say: the search doubles with every straddler.
inline constexpr uint32_t kBspMaxExhaustiveStraddlers = 20;
// Items times directions that one thread builds alone, without the shared
// task list (see LocalLimit).
inline constexpr uint32_t kBspLocalWork = 524288;

// Minimum x, y, z and weight; maximum x, y, z and a spare lane.
struct BspBox {
  float Min[4];
  float Max[4];
};
static_assert(sizeof(BspBox) == 32);

inline constexpr BspBox kBspEmptyBox = {{1e30f, 1e30f, 1e30f, 0.0f}, {-1e30f, -1e30f, -1e30f, -1e30f}};

inline void BspBoxMerge(BspBox& a, const BspBox& b) {
  // Lane for lane what std::min / std::max give (the operand order keeps
  // a's value on ties and NaNs); the weights add.
  const __m128 amin = _mm_loadu_ps(a.Min), bmin = _mm_loadu_ps(b.Min);
  const __m128 amax = _mm_loadu_ps(a.Max), bmax = _mm_loadu_ps(b.Max);
  _mm_storeu_ps(a.Min, _mm_blend_ps(_mm_min_ps(bmin, amin), _mm_add_ps(amin, bmin), 8));
  _mm_storeu_ps(a.Max, _mm_max_ps(bmax, amax));
}
// 2(dx dy + dy dz + dz dx); 0 for an empty box.
inline double BspBoxArea(const BspBox& b) {
  double dx = double(b.Max[0]) - b.Min[0], dy = double(b.Max[1]) - b.Min[1], dz = double(b.Max[2]) - b.Min[2];
  if (!(dx >= 0.0) || !(dy >= 0.0) || !(dz >= 0.0)) return 0.0;
  return 2.0 * (dx * dy + dy * dz + dz * dx);
}
// Surface-area cost of a set: area x weight, 0 when the weight is not positive.
inline double BspBoxCost(const BspBox& b) { return b.Min[3] > 0.0f ? BspBoxArea(b) * double(b.Min[3]) : 0.0; }

// Build records. Both kinds start with the same head, so that a child slot
// can hold either.
struct BspBuildRecord {
  BspBox Box;  // the reference box
  BspNodeKind Kind;
  int32_t Unit;  // -1 until assigned
  BspBuildRecord* Next;  // list of everything the build created
};

struct BspBuildNode : BspBuildRecord {
  // A two-child node keeps its children in slots 0 and 2.
  BspBuildRecord* Child[8];
  uint8_t Direction;  // split table entry; 0 for a split by item order
};
static_assert(sizeof(BspBuildNode) <= kBspNodeBlockBytes);

struct BspBuildLeaf : BspBuildRecord {
  uint32_t FirstItem;
  uint32_t ItemCount;
  float Spare;
  const void* GroupKey;
};
static_assert(sizeof(BspBuildLeaf) <= kBspLeafBlockBytes);

inline bool BspIsInterior(const BspBuildRecord* r) { return BspIsInteriorKind(r->Kind); }
inline BspBuildNode* BspAsNode(BspBuildRecord* r) { return static_cast<BspBuildNode*>(r); }
inline BspBuildLeaf* BspAsLeaf(BspBuildRecord* r) { return static_cast<BspBuildLeaf*>(r); }

enum class BspTaskKind : int32_t {
  SplitRequest = 1,
  SplitTask = 2,
  DirectionTask = 3,
  LeafTask = 4,
};

struct BspBuildTask {
  BspBuildTask* Next;  // towards older tasks
  BspBuildTask* Prev;  // towards newer tasks
  BspBuildTask* Parent;  // split task of a direction task
  BspTaskKind Kind;
  int32_t Direction;  // of a direction task
  BspBox Box;
  BspBox RefBox;
  float Centre[4];
  BspBuildRecord** Slot;
  const void* GroupKey;
  double AreaWeight;  // the leaf cost of the range
  double Area;
  uint32_t FirstItem;
  uint32_t ItemCount;
  // Split task only.
  double BestCost;  // -1 when none
  std::atomic<double> SharedBest;  // -1 when none; read without the flag
  std::atomic<int32_t> Pending;
  int32_t ChosenDirection;
  float Position;
  int16_t StraddlerSide;
  std::atomic<uint8_t> Flag;
  uint8_t Spare;
  uint32_t StraddlerCount;
};
static_assert(sizeof(BspBuildTask) <= kBspTaskBlockBytes);

struct BspBuildResult {
  float BoundsMin[4];  // fourth: sum of all item weights
  float BoundsMax[4];
  void* Buffer;  // caller's after the build (platform::VirtualRelease)
  uint64_t Size;  // bytes
  uint32_t LeafStart;
  uint32_t FourChildStart;
  uint32_t TotalUnits;
  uint32_t RootUnit;
  int32_t TreeType;
  uint32_t Spare0;
  uint64_t Extra[4];  // free for the derived hooks
};

struct BspBuildStats {
  std::atomic<int32_t> FourChildWritten;
  std::atomic<int32_t> EightChildWritten;
  int32_t LeafCounters[3];
  float LeafSums[2];
  int32_t MaxLeafDepth;
  int32_t MinLeafDepth;
  float LeafDepthSum;
  int32_t LeavesPerDepth[kBspMaxStatDepth];
  int32_t WideHistogram[kBspMaxStatDepth][9];
  int32_t ItemsInLeaves;
  std::atomic<int32_t> SplitsByClass[3];  // item order, axes, other directions

  void Clear();
  // Counts a placed leaf of `items` at `depth`.
  void NoteLeaf(int32_t depth, uint32_t items) {
    MaxLeafDepth = std::max(MaxLeafDepth, depth);
    MinLeafDepth = std::min(MinLeafDepth, depth);
    LeafDepthSum += float(depth);
    if (depth >= 0 && depth < kBspMaxStatDepth) ++LeavesPerDepth[depth];
    ItemsInLeaves += int32_t(items);
  }
};

// A growable set of used unit numbers.
struct IdBitSet {
  uint64_t Capacity = 0;  // bits
  uint64_t Hint = 0;      // no clear bit below (in whole words)
  uint64_t* Bits = nullptr;

  static constexpr uint64_t kChunkBits = 65536;
  bool Init();
  bool Clear();
  bool Grow(uint64_t bits);
  bool Set(uint64_t bit);
  bool Test(uint64_t bit) const { return bit < Capacity && (Bits[bit >> 6] >> (bit & 63)) & 1; }
  int64_t FindFirstFree();
  void Free();
};

// Boxes of the open set of a sweep; the spare lane holds each box's end key.
struct SweepBoxArray {
  BspBox* Buffer = nullptr;
  uint64_t Capacity = 0;
  uint64_t Length = 0;
  uint64_t Count = 0;
  BspBox Running = kBspEmptyBox;
  uint8_t Recompute = 0;

  bool Init(uint64_t capacity);
  void Reset();
  void Free();
  // False when the array cannot grow.
  bool Push(const BspBox& box, float endKey);
};

struct BspSweepEvent {
  float Key;
  float Other;  // the other end of the item's interval
  uint32_t Item;
};
static_assert(sizeof(BspSweepEvent) == 12);

struct BspSweepRecord {
  BspBox Box;
  double Cost;
  int32_t Count;
  int32_t Spare;
};
static_assert(sizeof(BspSweepRecord) == 48);

// Per-thread scratch of the direction evaluation. Events and sweep records
// are only used by the exact evaluation, so they hold twice the exact-sweep
// limit (or the item count when smaller).
struct BspThreadScratch {
  BspSweepEvent* Events = nullptr;
  BspSweepRecord* Sweep = nullptr;
  uint64_t ItemCapacity = 0;
  SweepBoxArray Open;

  bool Init(uint64_t itemCount, uint64_t exactLimit);
  void Free();
};

// A chosen split of one direction.
struct BspSplitCandidate {
  double Cost = -1.0;
  float Position = 0.0f;
  int32_t Side = 1;
  uint32_t StraddlerCount = 0;
};

// Item-independent steps of the serial stages.
bool BspPrefer8Wide(const BspBuildNode* n, int32_t depth, const BspBuildRecord* parent, const BspBuildOptions& o);
// Gathers the frontier of the two-child subtree below n into its first k slots.
void BspCollapse(BspBuildNode* n, int32_t k, bool interiorOnly8);
// The kinds widening makes, from the enabled kinds; Leaf where no kind of
// that width is enabled.
struct BspWideKindPair {
  BspNodeKind Four;
  BspNodeKind Eight;
};
BspWideKindPair BspWideKinds(const BspBuildOptions& o);
// Whether the build produces kind k (with nothing enabled, only Wide8Float).
bool BspKindEnabled(const BspBuildOptions& o, BspNodeKind k);
// Bytes whose decoded planes r + q x step (one fused multiply-add) hold [a, b].
void QuantizeBoxToBytes(float r, float step, float a, float b, uint8_t* qmin, uint8_t* qmax);
// The step of a byte node axis from `origin` over `extent`, raised until 255
// steps reach `top`.
float ByteNodeStep(float origin, float extent, float top);
// Half float of v rounded away from the box: upward when `up`, else downward.
uint16_t EncodeHalfOffset(double v, bool up);
// Writes one wide node's bytes at its unit.
void BspWriteWideNode(const BspBuildNode* n, uint8_t* buffer);
int32_t BspSubtreeHeight(const BspBuildRecord* r);
// The depth-limiting pass; false when its working block cannot be had.
bool BspLimitDepth(BspBuildRecord* root);

// The scene instance's rules, and the defaults of every instance: the item's
// box is its member `box`.
template <class Item>
struct BspDefaultInfo {
  static const BspBox& Box(const Item& it) { return it.box; }
  // The interval of the item's box corners relative to `centre` along `dir`.
  static void Project(const Item& it, const float* dir, const float* centre, float* lo, float* hi) {
    const BspBox& b = Box(it);
    float l = 0.0f, h = 0.0f;
    for (int k = 0; k < 3; ++k) {
      float p = (b.Min[k] - centre[k]) * dir[k];
      float q = (b.Max[k] - centre[k]) * dir[k];
      l += std::min(p, q);
      h += std::max(p, q);
    }
    *lo = l;
    *hi = h;
  }
  static double LeafCost(const BspBox& box, uint32_t /*count*/, const BspBuildOptions& /*o*/) {
    return BspBoxCost(box);
  }
  static bool LeafAtRequest(uint32_t count, const void* /*groupKey*/, const BspBuildOptions& /*o*/) {
    return count < 2;
  }
  static bool LeafAtSplit(const BspBuildTask& /*t*/, const BspBuildOptions& /*o*/) { return false; }
  static const void* ChildGroupKey(const Item* /*items*/, uint32_t /*first*/, uint32_t /*count*/,
                                   const void* /*parentKey*/) {
    return nullptr;
  }
  // Instances whose leaves must keep to one group (a material) set this:
  // the root then carries a group key only when all its items share the
  // first item's group, and a small range without one is split by group
  // (the first item's group left, every other right).
  static constexpr bool kGroupsItems = false;
  static bool SameGroup(const Item& /*a*/, const Item& /*b*/) { return true; }
};

// The three allocator arrays of a builder (nodes, leaves, tasks) in one
// virtual-memory block; null when it cannot be had.
ThreadAllocatorArray* BspCreateAllocators(ThreadAllocatorArray** nodes, ThreadAllocatorArray** leaves,
                                          ThreadAllocatorArray** tasks);
void BspDestroyAllocators(ThreadAllocatorArray* storage);

template <class Item, class Info>
class BspTreeCreator {
 public:
  virtual ~BspTreeCreator() {
    BspDestroyAllocators(allocatorStorage_);
    ids.Free();
  }

  // 1. Turns a two-child node into a wide node and recurses.
  virtual void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent);
  // 3. Gives units to the nodes of one wide kind; the number of such nodes reached.
  virtual int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind,
                              void* context, int32_t* level, uint64_t implicitIndex);
  // 4. Places the leaves.
  virtual void AssignLeafUnits(BspBuildRecord* /*root*/, uint64_t* /*counter*/, void* /*context*/,
                               BspBuildResult* /*result*/, int32_t* /*level*/) {}
  // 5.
  virtual void LimitDepth(BspBuildRecord* root) {
    if (!BspLimitDepth(root)) FoldLevel(level_, kLevelOutOfMemory);
  }
  // 6.
  virtual int32_t GetChildCount(BspNodeKind kind) { return BspChildCountOfKind(kind); }
  // 7. Writes wide nodes this thread owns and recurses.
  virtual void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                         int32_t* level);
  // 8 .. 11: hooks of the derived builders.
  virtual void ComputeItemLayout(void* /*context*/, BspBuildResult* /*result*/, int32_t* /*level*/) {}
  virtual void ComputeBlockSize(void* /*context*/, BspBuildResult* /*result*/, int32_t* /*level*/) {}
  virtual void RemapItems(void* /*context*/, BspBuildResult* /*result*/, BspBuildRecord* /*created*/,
                          int32_t* /*level*/) {}
  virtual void AfterWrite(void* /*context*/, BspBuildResult* /*result*/, BspBuildRecord* /*created*/,
                          int32_t* /*level*/) {}

  // Builds over `items` (reordered in place). `level` receives the highest
  // level (left untouched for zero items). Returns `result`.
  BspBuildResult* Build(BspBuildResult* result, Item* items, uint32_t itemCount, void* context,
                        int32_t threadCount, int32_t* level, IVemoRenderCallback* callback);

  int32_t Level() const { return level_.load(std::memory_order_relaxed); }

  // Set up by the derived builder.
  ThreadAllocatorArray* nodeAllocators = nullptr;  // 128-byte blocks
  ThreadAllocatorArray* leafAllocators = nullptr;  // 80-byte blocks
  ThreadAllocatorArray* taskAllocators = nullptr;  // 192-byte blocks
  const BspBuildOptions* options = nullptr;
  IdBitSet ids;
  BspBuildStats stats{};
  // The instance's rules; instances whose projection needs the build's data
  // keep it here (the scene, hair and particle rules are stateless).
  Info rules{};

 protected:
  // The parallel stages; every thread of the team runs them.
  void BuildParallel();
  void ReduceItemBounds();
  void WriteTreeParallel(BspBuildResult* result, uint8_t* buffer, void* context);
  // The allocators, the unit set and the statistics of a new builder.
  void InitBuilderState() {
    allocatorStorage_ = BspCreateAllocators(&nodeAllocators, &leafAllocators, &taskAllocators);
    ids.Init();
    stats.Clear();
  }
  ThreadAllocatorArray* allocatorStorage_ = nullptr;  // null without memory

  // One thread's share of the writing.
  void WriteLeaf(BspBuildRecord* root, BspBuildResult* result, uint8_t* buffer, void* context, int32_t* level) {
    if (root) WriteNode(root, result, buffer, context, level);
  }

  BspBuildRecord* root_ = nullptr;
  BspBuildRecord* created_ = nullptr;

 private:
  // Spinning workers hammer the lists and counters: each gets its own
  // cache line, away from the fields the evaluations read.
  struct alignas(64) TaskList {
    std::atomic<BspBuildTask*> newest{nullptr};
    BspBuildTask* oldest = nullptr;
    std::atomic<uint8_t> lock{0};
    std::atomic<int32_t> pushing{0};
  };

  // Records made by one thread's local subtree build: linked into the
  // created list, counted off `remaining_` and the statistics in one go.
  struct LocalChain {
    BspBuildRecord* head = nullptr;
    BspBuildRecord* tail = nullptr;
    int64_t items = 0;
    int32_t splits[3] = {0, 0, 0};
  };
  // A child range waiting for its request.
  struct ChildRange {
    BspBox box;
    BspBuildRecord** slot;
    const void* key;
    uint32_t first;
    uint32_t count;
  };

  void Push(TaskList& list, BspBuildTask* t);
  void Unlink(TaskList& list, BspBuildTask* t);
  BspBuildTask* TakeTask();
  void LinkCreated(BspBuildRecord* r);
  void FlushChain(LocalChain* chain);
  BspBuildTask* NewTask();
  void RunTask(BspBuildTask* t, BspThreadScratch* scratch);
  void RunSplitRequest(BspBuildTask* t, BspThreadScratch* scratch);
  void RunDirectionTask(BspBuildTask* t, BspThreadScratch* scratch);
  void RunSplitTask(BspBuildTask* t);
  void RunLeafTask(BspBuildTask* t);
  // Builds the whole subtree of a small request on this thread, depth first.
  void BuildLocal(const BspBuildTask* request, BspThreadScratch* scratch);
  // Ranges up to this size are built by one thread without the shared list.
  uint32_t LocalLimit() const;
  void InitRequest(BspBuildTask* t, const BspBox& box, BspBuildRecord** slot, const void* key, uint32_t first,
                   uint32_t count);
  void InitSplit(BspBuildTask* s, const BspBuildTask* r);
  void AcceptCandidate(BspBuildTask* s, int32_t d, const BspSplitCandidate& c);
  // Null when the record cannot be had (the level is raised).
  BspBuildLeaf* MakeLeaf(const BspBuildTask* t, LocalChain* chain);
  // Partitions a split task's items and makes its node; the number of child
  // ranges to request (0 when it became a leaf or failed).
  int32_t FinishSplit(BspBuildTask* t, LocalChain* chain, ChildRange* kids);
  void PushRequest(const BspBox& box, BspBuildRecord** slot, const void* key, uint32_t first, uint32_t count);
  void BoundsShare(BspBox* shared, std::atomic<uint8_t>* lock);
  // Thread 0 only.
  void PollAbortIfDue();

  // `axisExtent`: the node's extents along the three axes when known
  // (the same for every direction of a node), else null.
  BspSplitCandidate EvaluateDirectionExact(BspBuildTask* split, int32_t dir, BspThreadScratch* s,
                                           const float* axisExtent);
  BspSplitCandidate EvaluateDirectionBinned(BspBuildTask* split, int32_t dir, const float* axisExtent);
  void AxisExtents(const BspBuildTask* split, float* extent);
  // Extent along dir and whether the direction is too thin against the axes.
  bool DirectionUsable(const BspBuildTask* split, int32_t dir, bool binned, const float* axisExtent, float* lo,
                       float* hi);
  void OfferShared(BspBuildTask* split, double cost);
  void PartitionItems(BspBuildTask* t, uint32_t* leftCount, BspBox* leftBox, BspBox* rightBox);
  // FindBestAssignment: bit i set sends straddler i left.
  double AssignRecurse(uint32_t first, int32_t i, const BspBox& l, const BspBox& r, double bound, uint32_t* mask);
  BspBox RangeBox(uint32_t first, uint32_t count) const;

  void FreeLists();
  void FreeCreated();

  Item* items_ = nullptr;
  uint32_t itemCount_ = 0;
  IVemoRenderCallback* callback_ = nullptr;
  int32_t threadCount_ = 1;
  TaskList ready_;
  double lastPoll_ = 0.0;  // thread 0's last abort poll
  alignas(64) std::atomic<int64_t> remaining_{0};
  alignas(64) std::atomic<int32_t> level_{0};
  alignas(64) BspBox bounds_ = kBspEmptyBox;
  double boundsWeight_ = 0.0;
  std::atomic<uint8_t> boundsLock_{0};
  std::atomic<uint8_t> rootMixed_{0};  // some item's group differs from the first's
};

#include "VemoTracer/accel/BspTreeCreator.inl"
