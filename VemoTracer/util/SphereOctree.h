#pragma once
// Spatial index over the gather spheres recorded during a render pass,
// answering one question: does a point lie strictly inside any of them?
//
// Every render thread rebuilds it after the tracing part of a pass: one
// thread calls BeginBuild, then all threads run BuildWorker together. The
// build hands out jobs phase by phase (bound the centres, split octants,
// flatten); subtrees of at most 256 records are built by one thread without
// touching the shared job list. Queries run only between builds.
//
// What the index leaves out, by design:
// - records beyond 0x1fffffff in one pass;
// - records whose centre or radius is not finite, or whose radius is not
//   above 0 (they contain no point, or would poison the root cube);
// - more than eight records that share a cube down to depth 30 (coincident
//   or nearly coincident centres): they are dropped from the tree.
#include <immintrin.h>

#include <atomic>
#include <cstdint>

#include "platform/SpinLock.h"
#include "shared/memory/ThreadAllocator.h"

// One recorded sphere.
struct SphereRecord {
  float x, y, z, radius;
};
static_assert(sizeof(SphereRecord) == 16);

// A thread's growable sphere buffer and the chain that links the buffers of
// all threads of a pass.
struct SphereRecordBuffer {
  SphereRecord* records;
  uint64_t count;
  uint64_t capacity;
  uint64_t spare;
};
struct SphereBufferChain {
  SphereBufferChain* next;
  SphereRecordBuffer* buffer;
};

// Build node: eight child entries (0, a node address, or in a leaf a record
// number with bit 63 set) and, for an inner node, per child the squared
// radius of a sphere about the child cube's centre that encloses all its
// spheres.
struct alignas(32) SphereBuildNode {
  uint64_t child[8];
  float radius2[8];
};
static_assert(sizeof(SphereBuildNode) == 96);

// Flat inner node. A slot is 0 (empty), an inner-node index (> 0),
// kSphereLeaf4Tag | index or kSphereLeaf8Tag | index.
struct alignas(32) SphereOctreeNode {
  uint32_t slot[8];
  float radius2[8];
};
static_assert(sizeof(SphereOctreeNode) == 64);

inline constexpr uint32_t kSphereLeafBit = 0x80000000u;
inline constexpr uint32_t kSphereLeaf4Tag = 0xc0000000u;
inline constexpr uint32_t kSphereLeaf8Tag = 0x80000000u;
inline constexpr uint32_t kSphereLeafIndexMask = 0x3fffffffu;

// 1 to 4 and 5 to 8 spheres as structure of arrays; unused lanes are zero.
struct alignas(16) SphereLeaf4 {
  float x[4], y[4], z[4], radius2[4];
};
struct alignas(32) SphereLeaf8 {
  float x[8], y[8], z[8], radius2[8];
};
static_assert(sizeof(SphereLeaf4) == 64 && sizeof(SphereLeaf8) == 128);

// One unit of build work, taken from the process-wide pool and recycled.
struct SphereOctreeJob {
  enum Kind : int32_t { kBound = 0, kSplit = 1, kFinish = 2 };
  SphereOctreeJob* next;
  int32_t kind;
  int32_t depth;     // split: root 0
  uint64_t start;    // bound: records; split: index words
  uint64_t length;
  uint64_t* entry;   // split: the child entry to fill
  alignas(16) float lo[4];  // split: the node's cube, fourth lanes 0
  alignas(16) float hi[4];
};

inline constexpr uint32_t kSphereMaxRecords = 0x1fffffff;
inline constexpr int32_t kSphereMaxDepth = 30;  // children this deep are dropped
inline constexpr uint32_t kSphereLeafMaxRecords = 8;
inline constexpr uint64_t kSphereLocalSubtree = 256;  // built by one thread
inline constexpr int32_t kSphereQueryStack = 32;
inline constexpr int32_t kSphereFreeLists = 256;
// The finish flattens the subtrees below this depth as separate tasks that
// the waiting workers share; at most 8^3 of them.
inline constexpr int32_t kSphereFinishTaskDepth = 3;
inline constexpr uint32_t kSphereFinishTasks = 512;

class SphereOctree {
 public:
  enum State : int32_t { kBuilding = 0, kFinishing = 1, kIdle = 2 };

  // Empty and idle, not built.
  SphereOctree();
  // Clear(true), then the build-node allocators are destroyed.
  ~SphereOctree();
  SphereOctree(const SphereOctree&) = delete;
  SphereOctree& operator=(const SphereOctree&) = delete;

  // Drops queued jobs and the built tree. With freeAll also the recycled
  // jobs, every array and the build-node pages go back. Not during a build.
  void Clear(bool freeAll);

  // One thread, inside the render team: copies the records of the chain and
  // queues the first jobs. False on an allocation failure (the octree is
  // then cleared and the error flag set). A chain without records leaves the
  // octree idle and unbuilt; BuildWorker then returns true at once.
  bool BeginBuild(const SphereBufferChain* chain);

  // Every thread of the team, after BeginBuild returned true. Returns when
  // the build is complete (true) or has failed (false).
  bool BuildWorker();

  // The point (x, y, z; the fourth lane is ignored) lies strictly inside a
  // recorded sphere. False while not built.
  bool ContainsPoint(__m128 point) const;

  // The records of a chain that a build would take: the sum of the counts,
  // capped at 0x1fffffff (the sum cannot wrap).
  static uint32_t CountChainRecords(const SphereBufferChain* chain);

  bool IsBuilt() const { return built_.load(std::memory_order_acquire) != 0; }
  bool HasError() const { return error_.load(std::memory_order_acquire) != 0; }
  int32_t GetState() const { return state_.load(std::memory_order_acquire); }
  uint32_t RecordCount() const { return recordCount_; }
  const SphereOctreeNode* Nodes() const { return nodes_; }
  uint64_t NodeCount() const { return nodeCount_; }
  const SphereLeaf4* Leaves4() const { return leaves4_; }
  uint64_t Leaf4Count() const { return leaf4Count_; }
  const SphereLeaf8* Leaves8() const { return leaves8_; }
  uint64_t Leaf8Count() const { return leaf8Count_; }
  const float* RootMin() const { return rootMin_; }
  const float* RootMax() const { return rootMax_; }

 private:
  struct FlatCounts {
    uint64_t inner, leaf4, leaf8;
  };
  // One subtree of the finish: its root, its size, and where its numbering starts.
  struct FinishTask {
    const SphereBuildNode* node;
    FlatCounts counts;
    FlatCounts start;
    uint32_t index;
  };
  enum AssistKind : uint32_t { kAssistNone = 0, kAssistCount = 1, kAssistFlatten = 2 };

  void DeleteJobList();
  void ReleaseArrays();
  void ResetContents();
  SphereOctreeJob* NewJob(int32_t thread);
  void RecycleJob(SphereOctreeJob* job, int32_t thread);
  void PushJob(SphereOctreeJob* job);  // caller holds the lock
  void Fail();

  void RunBound(const SphereOctreeJob& job, int32_t thread);
  void RunSplit(const SphereOctreeJob& job, int32_t thread);
  // Builds one node and, for small ranges, its whole subtree; returns the
  // records placed (leaf records and dropped ones) by what it built here.
  uint64_t Split(uint64_t* entry, __m128 lo, __m128 hi, uint64_t start, uint64_t n, int32_t depth,
                 int32_t thread);
  void AddPlaced(uint64_t placed, int32_t thread);
  void Finish();
  // Counts the tree; a nonzero taskDepth stops at inner nodes of that depth
  // and lists them as finish tasks instead.
  void CountNodes(const SphereBuildNode* node, int32_t depth, int32_t taskDepth, FlatCounts* counts);
  // Numbers and fills node `index` and its subtree (down to taskDepth, where
  // the tasks take over with their own counters).
  void Flatten(const SphereBuildNode* node, uint32_t index, int32_t depth, int32_t taskDepth, FlatCounts* next,
               uint32_t* task);
  // Shares one round of finish tasks with the waiting workers; returns when all are done.
  void RunFinishRound(AssistKind kind);
  // Runs one task of the current round, if any is left; false when none was.
  bool HelpFinish();

  // Flat arrays.
  SphereOctreeNode* nodes_ = nullptr;
  uint64_t nodeCapacity_ = 0;
  uint64_t nodeCount_ = 0;
  SphereLeaf4* leaves4_ = nullptr;
  uint64_t leaf4Capacity_ = 0;
  uint64_t leaf4Count_ = 0;
  SphereLeaf8* leaves8_ = nullptr;
  uint64_t leaf8Capacity_ = 0;
  uint64_t leaf8Count_ = 0;

  alignas(16) float rootMin_[4];
  alignas(16) float rootMax_[4];

  std::atomic<uint8_t> built_{0};
  std::atomic<int32_t> state_{kIdle};
  std::atomic<SphereOctreeJob*> jobs_{nullptr};
  platform::SpinLock lock_;  // job list, root cube, phase, state changes
  std::atomic<uint64_t> bounded_{0};
  std::atomic<uint64_t> placed_{0};
  std::atomic<int32_t> phase_{0};
  std::atomic<uint8_t> error_{0};

  uint64_t buildRoot_ = 0;  // address of the build-time root node
  uint64_t* indexWords_ = nullptr;
  SphereRecord* records_ = nullptr;
  uint64_t recordCapacity_ = 0;
  uint32_t recordCount_ = 0;

  SphereOctreeJob* freeJobs_[kSphereFreeLists] = {};
  // The finish round: kind << 56 | task count << 32 | next task.
  std::atomic<uint64_t> assist_{0};
  std::atomic<uint32_t> assistDone_{0};
  uint32_t finishTaskCount_ = 0;
  FinishTask finishTasks_[kSphereFinishTasks];
  ThreadAllocatorArray nodeAllocators_{sizeof(SphereBuildNode), false};
};
