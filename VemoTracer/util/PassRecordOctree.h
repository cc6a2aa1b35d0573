#pragma once
// Octree over the pass records that light sub-paths leave in one render
// pass, so that camera paths can gather the records near their vertices.
//
// All render threads build it together after the tracing part of a pass:
// one thread calls BeginBuild, then every thread runs BuildWorker until the
// build is done. Over budget, the records are first thinned by
// power-proportional Russian roulette. Every record ends alone in a slot of
// a flat node; the records are copied into tree order.
//
// The queries read the tree without locks; no query may run during a build.
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VemoTracer/util/Spectrum8.h"
#include "platform/SpinLock.h"
#include "shared/memory/ThreadAllocator.h"

// One record: 32 four-byte words. The tree reads only the power, the
// position and, as the roulette's hash input, the seven words from the
// position to the end of the direction; it moves records as whole units.
struct alignas(32) PassRecord {
  Spectrum8 power;        // words 0-7
  Spectrum8 wavelengths;  // words 8-15
  float position[3];      // words 16-18
  float time;             // word 19
  float direction[3];     // words 20-22; zero in surface records
  uint32_t channelMask;   // word 23
  uint64_t owner;         // words 24-25; 0 in medium records
  int32_t depth;          // word 26
  uint32_t eventFlags;    // word 27
  uint32_t lightId;       // word 28
  float origin[3];        // words 29-31
};
static_assert(sizeof(PassRecord) == 128);
static_assert(offsetof(PassRecord, position) == 64 && offsetof(PassRecord, owner) == 96);

// A render thread's growable record buffer, as the render scheduler keeps
// it, and the chain that links the buffers of all threads of a pass. Only
// `records` and `count` are read here.
struct PassRecordBuffer {
  PassRecord* records;
  uint64_t count;
  uint64_t capacity;
  uint64_t spare;
};
struct PassRecordBufferChain {
  PassRecordBufferChain* next;
  PassRecordBuffer* buffer;
};

// Build node: per octant 0 (empty), the address of a child build node, or a
// record number with bit 63 set.
struct PassRecordBuildNode {
  uint64_t entries[8];
};
static_assert(sizeof(PassRecordBuildNode) == 64);

// Flat node: per octant 0 (empty), a node index (> 0), or the index of a
// record of the final array or'ed with kPassRecordSlotRecord. Octant i is the
// upper half on x for bit 0, on y for bit 1, on z for bit 2.
struct alignas(32) PassRecordNode {
  uint32_t slots[8];
};
static_assert(sizeof(PassRecordNode) == 32);

inline constexpr uint32_t kPassRecordSlotRecord = 0x80000000u;
// Records of one pass beyond this are ignored (index words keep the octant
// in their top three bits).
inline constexpr uint32_t kPassRecordMaxCount = 0x1fffffffu;
// Two or more records still sharing an octant of a node this deep are
// dropped, so inner nodes lie at depths 0 to 29.
inline constexpr int32_t kPassRecordMaxSplitDepth = 29;
// Nodes a query keeps pending. A path from the root holds at most 30 inner
// nodes, so the walk never leaves a pending node unpushed.
inline constexpr int32_t kPassRecordQueryStack = 32;

struct PassRecordJob;
struct ClassifyBlock;

class PassRecordOctree {
 public:
  PassRecordOctree();
  // Clear with freeAll, then the node allocators are released.
  ~PassRecordOctree();
  PassRecordOctree(const PassRecordOctree&) = delete;
  PassRecordOctree& operator=(const PassRecordOctree&) = delete;

  // Deletes the queued jobs; with freeAll also the recycled jobs, the arrays
  // and the build-node pages. Leaves the tree empty, unbuilt and idle. Not
  // while a build runs.
  void Clear(bool freeAll);

  // Prepares a build over the records of the chain, in chain order, and
  // queues its first jobs. Called on one thread while no worker runs; the
  // team size is read here (the frame's thread count outside a parallel
  // region). False on an allocation failure (the tree is then cleared with
  // freeAll and marked failed) and when the chain holds no record (the tree
  // is then empty and unbuilt); in both cases no worker needs to run.
  bool BeginBuild(const PassRecordBufferChain* chain);

  // Run by every thread of the team after BeginBuild returned true; returns
  // when the build has finished (true) or failed (false).
  bool BuildWorker();

  // --- Queries -------------------------------------------------------------
  // Each fills `out` with the matching records in walk order and returns
  // their number, stopping at `limit`; 0 while the tree is not built. Points
  // and boxes are four floats of which x, y and z count; `axis` is a unit
  // vector. A record on a face of the query box is inside it.
  //
  // Box queries (surface records): the record's owner equals `owner`, it
  // lies in [boxMin, boxMax], and, with d = position - apex,
  //   cone:     (d.axis * tangent)^2 > |axis x d|^2   (both nappes)
  //   cylinder: |d|^2 - (d.axis)^2 < radius^2
  uint32_t QueryConeBox(__m128 boxMin, __m128 boxMax, __m128 apex, __m128 axis, uint64_t owner,
                        float tangent, const PassRecord** out, uint32_t limit) const;
  uint32_t QueryCylinderBox(__m128 boxMin, __m128 boxMax, __m128 axisPoint, __m128 axis, uint64_t owner,
                            float radius, const PassRecord** out, uint32_t limit) const;
  // Segment queries (medium records, owner not tested): with d = position -
  // apex and along = d.axis, start <= along <= end and
  //   cone:     (along * tangent)^2 > |axis x d|^2
  //   cylinder: |d|^2 - along^2 < radius^2
  uint32_t QueryConeSegment(__m128 apex, __m128 axis, float tangent, float start, float end,
                            const PassRecord** out, uint32_t limit) const;
  uint32_t QueryCylinderSegment(__m128 apex, __m128 axis, float radius, float start, float end,
                                const PassRecord** out, uint32_t limit) const;

  // --- What the gatherers and tests read --------------------------------------
  bool IsBuilt() const { return built_.load(std::memory_order_acquire) != 0; }
  bool Failed() const { return error_.load(std::memory_order_acquire) != 0; }
  // The root cube; fourth lanes 0. +1e30 / -1e30 while empty.
  const float* RootMinimum() const { return rootMin_; }
  const float* RootMaximum() const { return rootMax_; }
  // Node 0 is the root.
  const PassRecordNode* Nodes() const { return nodes_; }
  uint32_t NodeCount() const { return nodeCount_; }
  // Once built: the kept records in tree order.
  const PassRecord* Records() const { return records_; }
  uint32_t RecordCount() const { return recordCount_; }
  // The budget of the last BeginBuild.
  uint64_t RecordBudget() const { return budget_; }

  // Records a pass may keep before thinning: image width x height x 2 x
  // causticRate, truncated; 0 for empty images and rates that are not
  // positive. The product is formed in 64 bits: as a 32-bit product it wraps
  // for images of 2^31 pixels and more.
  static uint64_t ComputeRecordBudget(int32_t width, int32_t height, float causticRate);

 private:
  struct SplitTally {
    uint64_t nodes = 0;
    uint64_t placed = 0;
  };

  PassRecordJob* TakeJob(int32_t t);
  void RecycleJob(PassRecordJob* job, int32_t t);
  void ReleaseJob(PassRecordJob* job);
  void DeleteQueuedJobs();
  // Appends a list of jobs (linked through next) and sets the phase; under the lock.
  void Enqueue(PassRecordJob* first, PassRecordJob* last, int32_t phase);
  void PushFront(PassRecordJob* first, PassRecordJob* last);
  // Jobs over [0, count) cut j = 0 .. parts-1 of `share` records, the last to
  // the end; null with the error flag set when a job cannot be had.
  bool CutJobs(int32_t kind, uint64_t count, uint64_t parts, uint64_t share, int32_t t,
               PassRecordJob** first, PassRecordJob** last);
  bool CutPerThread(int32_t kind, int32_t phase, int32_t t);
  void ResetCube();
  void ReleaseArrays();
  void Fail();

  void RunSum(PassRecordJob* job, int32_t t);
  void RunThin(PassRecordJob* job, int32_t t);
  void RunCompact(int32_t t);
  void RunBound(PassRecordJob* job, int32_t t);
  void RunSplitJob(PassRecordJob* job, int32_t t);
  void RunAssist(PassRecordJob* job);
  void RunFinish();
  bool Split(uint64_t* entry, uint32_t* src, uint32_t* dst, __m128 lo, __m128 hi, uint32_t start,
             uint32_t n, int32_t depth, int32_t t, SplitTally& tally);
  void ClassifyRange(uint32_t* words, uint32_t n, __m128 centre, uint32_t counts[8]) const;
  uint32_t TakeChunks(ClassifyBlock* block, __m128 centre, uint32_t counts[8]) const;
  void ClassifyShared(ClassifyBlock* block, __m128 centre, uint32_t counts[8]) const;
  void ReportPlaced(const SplitTally& tally, int32_t t);
  void Flatten(const PassRecordBuildNode* node, uint32_t index, uint32_t& nextNode, uint32_t& nextRecord);

  template <class NodeTest, class RecordTest>
  uint32_t Walk(NodeTest nodeTest, RecordTest recordTest, const PassRecord** out, uint32_t limit) const;

  alignas(16) float rootMin_[4];
  alignas(16) float rootMax_[4];
  PassRecordNode* nodes_ = nullptr;
  PassRecord* records_ = nullptr;  // final array, tree order
  std::atomic<uint8_t> built_{0};
  uint32_t recordCount_ = 0;
  uint32_t nodeCount_ = 0;
  std::atomic<int32_t> state_{2};  // 0 building, 1 finishing, 2 idle
  std::atomic<PassRecordJob*> jobHead_{nullptr};
  PassRecordJob* jobTail_ = nullptr;
  platform::SpinLock lock_;
  std::atomic<int32_t> phase_{0};
  // The total power as exact per-exponent sums of the records' lane sums, so
  // that it does not depend on how the records were cut into jobs.
  int64_t powerBins_[256] = {};
  double totalPower_ = 0.0;
  std::atomic<uint64_t> nodesMade_{0};
  std::atomic<uint64_t> summed_{0};
  std::atomic<uint64_t> thinned_{0};
  std::atomic<uint64_t> bounded_{0};
  std::atomic<uint64_t> placed_{0};
  std::atomic<uint8_t> error_{0};
  uint64_t budget_ = 0;
  int32_t threadCount_ = 1;
  uint64_t buildRoot_ = 0;
  uint32_t* index_[2] = {nullptr, nullptr};
  PassRecord* working_ = nullptr;
  // The working records' positions, four floats each: the split's
  // classification reads them in scattered order, and 16 bytes a record keep
  // far more of them in cache than whole records would.
  float* positions_ = nullptr;
  uint64_t recordCapacity_ = 0;
  uint64_t nodeCapacity_ = 0;
  // Build nodes of a build that never finished are still live.
  bool nodesLive_ = false;
  PassRecordJob* freeJobs_[256] = {};
  ThreadAllocatorArray nodeBlocks_{sizeof(PassRecordBuildNode), false};
};
