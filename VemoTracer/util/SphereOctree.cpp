#include "VemoTracer/util/SphereOctree.h"

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "VemoTracer/core/ConstantTables.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"

namespace {

constexpr uint64_t kLeafEntryTag = uint64_t{1} << 63;
constexpr uint64_t kRecordNumberMask = 0x1fffffff;
constexpr int kOctantShift = 29;
constexpr float kEmptyBound = 1e30f;
// The child bounds are widened by a hair so that the rounding of the bound
// and of the query's distance can never cull a sphere whose own test (the
// one a leaf makes) would report the point inside.
constexpr float kBoundSlack = 1.0f + 1.0f / 65536.0f;

__m128 OctantMask(uint32_t octant) {
  return _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(OctantMasks[octant])));
}

// The cube of child `octant`: from the parent's centre to its maximum on the
// axes of the octant's bits, from its minimum to the centre on the others.
// Build and query derive child cubes only through this, so both see the same
// centres to the bit.
void ChildCube(__m128 lo, __m128 hi, __m128 centre, uint32_t octant, __m128* childLo, __m128* childHi) {
  const __m128 mask = OctantMask(octant);
  *childLo = _mm_blendv_ps(lo, centre, mask);
  *childHi = _mm_blendv_ps(centre, hi, mask);
}

__m128 CubeCentre(__m128 lo, __m128 hi) { return _mm_mul_ps(_mm_add_ps(lo, hi), _mm_set1_ps(0.5f)); }

template <class T>
T* AllocArray(uint64_t count) {
  if (count == 0 || count > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T*>(platform::VirtualAllocCommit(static_cast<size_t>(count) * sizeof(T)));
}

template <class T>
void ReleaseArray(T*& array, uint64_t* capacity) {
  platform::VirtualRelease(array);
  array = nullptr;
  *capacity = 0;
}

// Makes room for count elements, with a quarter of slack; false when refused.
template <class T>
bool EnsureCapacity(T*& array, uint64_t* capacity, uint64_t count) {
  if (*capacity >= count) return true;
  ReleaseArray(array, capacity);
  const uint64_t wanted = count + count / 4;
  array = AllocArray<T>(wanted);
  if (array == nullptr) return false;
  *capacity = wanted;
  return true;
}

bool IsLeafNode(const SphereBuildNode* node) { return (node->child[0] & kLeafEntryTag) != 0; }

uint32_t LeafRecordCount(const SphereBuildNode* node) {
  uint32_t n = 0;
  while (n < kSphereLeafMaxRecords && node->child[n] != 0) ++n;
  return n;
}

// Only spheres that can contain a point and keep the root cube finite.
bool UsableRecord(const SphereRecord& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.radius) &&
         r.radius > 0.0f;
}

// Splits words into those with the bit clear, then those with it set;
// returns the number with it clear. Every step swaps, whatever the bit, so
// octants in random order cost no mispredicted branches.
uint64_t PartitionByBit(uint64_t* words, uint64_t n, int bit) {
  uint64_t clear = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t w = words[i];
    words[i] = words[clear];
    words[clear] = w;
    clear += ((w >> bit) & 1) ^ 1;
  }
  return clear;
}

}  // namespace

SphereOctree::SphereOctree() { ResetContents(); }

SphereOctree::~SphereOctree() {
  Clear(true);
  ThreadAllocatorArrayDestroy(&nodeAllocators_);
}

void SphereOctree::DeleteJobList() {
  SphereOctreeJob* job = jobs_.exchange(nullptr, std::memory_order_acq_rel);
  while (job != nullptr) {
    SphereOctreeJob* next = job->next;
    PoolFreeIfAny(job);
    job = next;
  }
}

void SphereOctree::ReleaseArrays() {
  ReleaseArray(records_, &recordCapacity_);
  platform::VirtualRelease(indexWords_);
  indexWords_ = nullptr;
  ReleaseArray(nodes_, &nodeCapacity_);
  ReleaseArray(leaves4_, &leaf4Capacity_);
  ReleaseArray(leaves8_, &leaf8Capacity_);
}

// Everything but the arrays, the recycled jobs and the state.
void SphereOctree::ResetContents() {
  recordCount_ = 0;
  nodeCount_ = 0;
  leaf4Count_ = 0;
  leaf8Count_ = 0;
  buildRoot_ = 0;
  for (int k = 0; k < 4; ++k) {
    rootMin_[k] = kEmptyBound;
    rootMax_[k] = -kEmptyBound;
  }
  built_.store(0, std::memory_order_release);
  error_.store(0, std::memory_order_relaxed);
  bounded_.store(0, std::memory_order_relaxed);
  placed_.store(0, std::memory_order_relaxed);
}

void SphereOctree::Clear(bool freeAll) {
  DeleteJobList();
  if (freeAll) {
    for (SphereOctreeJob*& head : freeJobs_) {
      while (head != nullptr) {
        SphereOctreeJob* next = head->next;
        PoolFreeIfAny(head);
        head = next;
      }
    }
    ReleaseArrays();
    // Each allocator takes its own lock while it lets its pages go.
    for (poolmemThreadAllocator& a : nodeAllocators_.allocators) a.ReleasePages();
  }
  ResetContents();
  state_.store(kIdle, std::memory_order_release);
}

uint32_t SphereOctree::CountChainRecords(const SphereBufferChain* chain) {
  uint64_t total = 0;
  for (; chain != nullptr; chain = chain->next) {
    const SphereRecordBuffer* buffer = chain->buffer;
    if (buffer == nullptr || buffer->records == nullptr) continue;
    if (buffer->count >= kSphereMaxRecords - total) return kSphereMaxRecords;
    total += buffer->count;
  }
  return static_cast<uint32_t>(total);
}

SphereOctreeJob* SphereOctree::NewJob(int32_t thread) {
  if (thread >= 0 && thread < kSphereFreeLists && freeJobs_[thread] != nullptr) {
    SphereOctreeJob* job = freeJobs_[thread];
    freeJobs_[thread] = job->next;
    return job;
  }
  return static_cast<SphereOctreeJob*>(PoolAllocGlobal(sizeof(SphereOctreeJob), 0));
}

void SphereOctree::RecycleJob(SphereOctreeJob* job, int32_t thread) {
  if (thread >= 0 && thread < kSphereFreeLists) {
    job->next = freeJobs_[thread];
    freeJobs_[thread] = job;
  } else {
    PoolFreeIfAny(job);
  }
}

void SphereOctree::PushJob(SphereOctreeJob* job) {
  job->next = jobs_.load(std::memory_order_relaxed);
  jobs_.store(job, std::memory_order_release);
}

bool SphereOctree::BeginBuild(const SphereBufferChain* chain) {
  DeleteJobList();
  ResetContents();
  state_.store(kIdle, std::memory_order_release);

  const uint32_t capped = CountChainRecords(chain);
  if (capped == 0) return true;
  if (recordCapacity_ < capped) {
    ReleaseArray(records_, &recordCapacity_);
    platform::VirtualRelease(indexWords_);
    const uint64_t wanted = uint64_t{capped} + capped / 4;
    records_ = AllocArray<SphereRecord>(wanted);
    indexWords_ = AllocArray<uint64_t>(wanted);
    if (records_ == nullptr || indexWords_ == nullptr) {
      Clear(true);
      error_.store(1, std::memory_order_release);
      return false;
    }
    recordCapacity_ = wanted;
  }

  uint32_t n = 0;
  for (; chain != nullptr && n < capped; chain = chain->next) {
    const SphereRecordBuffer* buffer = chain->buffer;
    if (buffer == nullptr || buffer->records == nullptr) continue;
    for (uint64_t i = 0; i < buffer->count && n < capped; ++i) {
      const SphereRecord& r = buffer->records[i];
      if (!UsableRecord(r)) continue;
      records_[n] = r;
      indexWords_[n] = n;
      ++n;
    }
  }
  recordCount_ = n;
  if (n == 0) return true;

  const int32_t threads = omp_get_num_threads();
  uint64_t jobCount = threads > 1 ? uint64_t{4} * static_cast<uint64_t>(threads) : 1;
  uint64_t share = n / jobCount;
  if (share == 0) share = 1;
  if (share < 256) {
    share = n;
    jobCount = 1;
  }
  for (uint64_t j = 0; j < jobCount; ++j) {
    const uint64_t start = j * share;
    if (start >= n) break;
    const uint64_t end = (j == jobCount - 1 || start + share > n) ? n : start + share;
    SphereOctreeJob* job = NewJob(0);
    if (job == nullptr) {
      Clear(true);
      error_.store(1, std::memory_order_release);
      return false;
    }
    job->kind = SphereOctreeJob::kBound;
    job->start = start;
    job->length = end - start;
    PushJob(job);
  }
  bounded_.store(0, std::memory_order_relaxed);
  placed_.store(0, std::memory_order_relaxed);
  phase_.store(SphereOctreeJob::kBound, std::memory_order_relaxed);
  buildRoot_ = 0;
  state_.store(kBuilding, std::memory_order_release);
  return true;
}

bool SphereOctree::BuildWorker() {
  const int32_t thread = omp_get_thread_num();
  for (;;) {
    const int32_t state = state_.load(std::memory_order_acquire);
    if (state == kIdle) return error_.load(std::memory_order_acquire) == 0;
    // Help with the flattening and wait for its end: queries may follow as
    // soon as we return.
    if (state == kFinishing) {
      if (!HelpFinish()) _mm_pause();
      continue;
    }
    if (jobs_.load(std::memory_order_relaxed) == nullptr) {
      if (error_.load(std::memory_order_acquire) != 0) return false;
      _mm_pause();
      continue;
    }
    if (error_.load(std::memory_order_acquire) != 0) return false;

    SphereOctreeJob* job = nullptr;
    {
      std::lock_guard<platform::SpinLock> guard(lock_);
      if (state_.load(std::memory_order_relaxed) == kBuilding) {
        const int32_t phase = phase_.load(std::memory_order_relaxed);
        SphereOctreeJob* prev = nullptr;
        for (SphereOctreeJob* j = jobs_.load(std::memory_order_relaxed); j != nullptr; j = j->next) {
          if (j->kind != phase) {
            prev = j;
            continue;
          }
          if (prev == nullptr) {
            jobs_.store(j->next, std::memory_order_relaxed);
          } else {
            prev->next = j->next;
          }
          job = j;
          break;
        }
      }
    }
    if (job == nullptr) {
      _mm_pause();
      continue;
    }
    switch (job->kind) {
      case SphereOctreeJob::kBound: RunBound(*job, thread); break;
      case SphereOctreeJob::kSplit: RunSplit(*job, thread); break;
      default:
        state_.store(kFinishing, std::memory_order_release);
        Finish();
        break;
    }
    RecycleJob(job, thread);
  }
}

void SphereOctree::RunBound(const SphereOctreeJob& job, int32_t thread) {
  __m128 mn = _mm_set1_ps(kEmptyBound);
  __m128 mx = _mm_set1_ps(-kEmptyBound);
  const SphereRecord* r = records_ + job.start;
  for (uint64_t i = 0; i < job.length; ++i) {
    const __m128 c = _mm_loadu_ps(&r[i].x);
    mn = _mm_min_ps(mn, c);
    mx = _mm_max_ps(mx, c);
  }
  std::lock_guard<platform::SpinLock> guard(lock_);
  _mm_store_ps(rootMin_, _mm_min_ps(_mm_load_ps(rootMin_), mn));
  _mm_store_ps(rootMax_, _mm_max_ps(_mm_load_ps(rootMax_), mx));
  const uint64_t bounded = bounded_.fetch_add(job.length, std::memory_order_acq_rel) + job.length;
  if (bounded != recordCount_) return;

  // The last bound job turns the box into a cube and queues the root split.
  const __m128 keepXyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const __m128 lo = _mm_load_ps(rootMin_);
  const __m128 hi = _mm_load_ps(rootMax_);
  const __m128 centre = CubeCentre(lo, hi);
  alignas(16) float extent[4];
  _mm_store_ps(extent, _mm_sub_ps(hi, lo));
  const float half = 0.5f * std::fmax(extent[0], std::fmax(extent[1], extent[2]));
  const __m128 h = _mm_set1_ps(half);
  _mm_store_ps(rootMin_, _mm_and_ps(_mm_sub_ps(centre, h), keepXyz));
  _mm_store_ps(rootMax_, _mm_and_ps(_mm_add_ps(centre, h), keepXyz));

  SphereOctreeJob* root = NewJob(thread);
  if (root == nullptr) {
    error_.store(1, std::memory_order_release);
    return;
  }
  root->kind = SphereOctreeJob::kSplit;
  root->depth = 0;
  root->start = 0;
  root->length = recordCount_;
  root->entry = &buildRoot_;
  std::memcpy(root->lo, rootMin_, sizeof(root->lo));
  std::memcpy(root->hi, rootMax_, sizeof(root->hi));
  PushJob(root);
  phase_.store(SphereOctreeJob::kSplit, std::memory_order_relaxed);
}

void SphereOctree::RunSplit(const SphereOctreeJob& job, int32_t thread) {
  const uint64_t placed = Split(job.entry, _mm_load_ps(job.lo), _mm_load_ps(job.hi), job.start,
                                job.length, job.depth, thread);
  AddPlaced(placed, thread);
}

void SphereOctree::AddPlaced(uint64_t placed, int32_t thread) {
  if (placed == 0) return;
  const uint64_t total = placed_.fetch_add(placed, std::memory_order_acq_rel) + placed;
  if (total != recordCount_) return;
  std::lock_guard<platform::SpinLock> guard(lock_);
  if (phase_.load(std::memory_order_relaxed) == SphereOctreeJob::kFinish) return;
  SphereOctreeJob* job = NewJob(thread);
  if (job == nullptr) {
    error_.store(1, std::memory_order_release);
    return;
  }
  job->kind = SphereOctreeJob::kFinish;
  PushJob(job);
  phase_.store(SphereOctreeJob::kFinish, std::memory_order_relaxed);
}

uint64_t SphereOctree::Split(uint64_t* entry, __m128 lo, __m128 hi, uint64_t start, uint64_t n,
                             int32_t depth, int32_t thread) {
  void* block = (thread >= 0 && thread < static_cast<int32_t>(kThreadSlotCount))
                    ? nodeAllocators_.allocators[thread].Alloc()
                    : ThreadAllocAlloc(&nodeAllocators_);
  if (block == nullptr) {
    error_.store(1, std::memory_order_release);
    return 0;
  }
  auto* node = static_cast<SphereBuildNode*>(block);
  std::memset(node, 0, sizeof(*node));
  *entry = reinterpret_cast<uint64_t>(node);
  uint64_t* words = indexWords_ + start;

  if (depth >= 1 && n <= kSphereLeafMaxRecords) {
    for (uint64_t k = 0; k < n; ++k) node->child[k] = (words[k] & kRecordNumberMask) | kLeafEntryTag;
    return n;
  }

  const __m128 centre = CubeCentre(lo, hi);
  alignas(16) float childCentre[8][4];
  for (uint32_t o = 0; o < 8; ++o) {
    __m128 cl, ch;
    ChildCube(lo, hi, centre, o, &cl, &ch);
    _mm_store_ps(childCentre[o], CubeCentre(cl, ch));
  }
  uint64_t counts[8] = {};
  float radius2[8] = {};
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t record = words[k] & kRecordNumberMask;
    const SphereRecord& r = records_[record];
    const __m128 p = _mm_loadu_ps(&r.x);
    const uint32_t octant = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(centre, p))) & 7u;
    words[k] = record | (uint64_t{octant} << kOctantShift);
    ++counts[octant];
    const float* cc = childCentre[octant];
    const float dx = r.x - cc[0];
    const float dy = r.y - cc[1];
    const float dz = r.z - cc[2];
    const float reach = std::sqrt(dx * dx + dy * dy + dz * dz) + r.radius;
    const float reach2 = reach * reach;
    if (reach2 > radius2[octant]) radius2[octant] = reach2;
  }
  for (uint32_t o = 0; o < 8; ++o) node->radius2[o] = radius2[o];

  // Ascending octant order: by the z bit, then y, then x.
  const uint64_t z0 = PartitionByBit(words, n, kOctantShift + 2);
  const uint64_t y0 = PartitionByBit(words, z0, kOctantShift + 1);
  const uint64_t y1 = PartitionByBit(words + z0, n - z0, kOctantShift + 1);
  PartitionByBit(words, y0, kOctantShift);
  PartitionByBit(words + y0, z0 - y0, kOctantShift);
  PartitionByBit(words + z0, y1, kOctantShift);
  PartitionByBit(words + z0 + y1, n - z0 - y1, kOctantShift);

  uint64_t placed = 0;
  SphereOctreeJob* queued[8];
  int32_t queuedCount = 0;
  uint64_t offset = 0;
  for (uint32_t o = 0; o < 8; ++o) {
    const uint64_t count = counts[o];
    if (count == 0) continue;
    const uint64_t runStart = start + offset;
    offset += count;
    if (depth + 1 >= kSphereMaxDepth) {
      placed += count;  // dropped: the entry stays empty
      continue;
    }
    __m128 cl, ch;
    ChildCube(lo, hi, centre, o, &cl, &ch);
    if (n <= kSphereLocalSubtree) {
      placed += Split(&node->child[o], cl, ch, runStart, count, depth + 1, thread);
      continue;
    }
    SphereOctreeJob* job = NewJob(thread);
    if (job == nullptr) {
      error_.store(1, std::memory_order_release);
      break;
    }
    job->kind = SphereOctreeJob::kSplit;
    job->depth = depth + 1;
    job->start = runStart;
    job->length = count;
    job->entry = &node->child[o];
    _mm_store_ps(job->lo, cl);
    _mm_store_ps(job->hi, ch);
    queued[queuedCount++] = job;
  }
  if (queuedCount > 0) {
    std::lock_guard<platform::SpinLock> guard(lock_);
    for (int32_t k = 0; k < queuedCount; ++k) PushJob(queued[k]);
  }
  return placed;
}

void SphereOctree::CountNodes(const SphereBuildNode* node, int32_t depth, int32_t taskDepth, FlatCounts* counts) {
  ++counts->inner;
  for (uint64_t e : node->child) {
    if (e == 0) continue;
    const auto* child = reinterpret_cast<const SphereBuildNode*>(e);
    if (IsLeafNode(child)) {
      if (LeafRecordCount(child) <= 4) {
        ++counts->leaf4;
      } else {
        ++counts->leaf8;
      }
    } else if (depth + 1 == taskDepth) {
      finishTasks_[finishTaskCount_++].node = child;
    } else {
      CountNodes(child, depth + 1, taskDepth, counts);
    }
  }
}

void SphereOctree::Flatten(const SphereBuildNode* node, uint32_t index, int32_t depth, int32_t taskDepth,
                           FlatCounts* next, uint32_t* task) {
  SphereOctreeNode& flat = nodes_[index];
  for (uint32_t o = 0; o < 8; ++o) {
    flat.radius2[o] = node->radius2[o] * kBoundSlack;
    const uint64_t e = node->child[o];
    if (e == 0) {
      flat.slot[o] = 0;
      continue;
    }
    const auto* child = reinterpret_cast<const SphereBuildNode*>(e);
    if (!IsLeafNode(child)) {
      flat.slot[o] = static_cast<uint32_t>(next->inner++);
      continue;
    }
    const uint32_t n = LeafRecordCount(child);
    float *x, *y, *z, *r2;
    if (n <= 4) {
      const uint64_t li = next->leaf4++;
      SphereLeaf4& leaf = leaves4_[li];
      std::memset(&leaf, 0, sizeof(leaf));
      x = leaf.x, y = leaf.y, z = leaf.z, r2 = leaf.radius2;
      flat.slot[o] = kSphereLeaf4Tag | static_cast<uint32_t>(li);
    } else {
      const uint64_t li = next->leaf8++;
      SphereLeaf8& leaf = leaves8_[li];
      std::memset(&leaf, 0, sizeof(leaf));
      x = leaf.x, y = leaf.y, z = leaf.z, r2 = leaf.radius2;
      flat.slot[o] = kSphereLeaf8Tag | static_cast<uint32_t>(li);
    }
    for (uint32_t k = 0; k < n; ++k) {
      const SphereRecord& r = records_[child->child[k] & kRecordNumberMask];
      x[k] = r.x;
      y[k] = r.y;
      z[k] = r.z;
      r2[k] = r.radius * r.radius;
    }
  }
  // Children are numbered together, then each inner child's subtree follows.
  // A task's subtree takes the block of numbers it would have taken here.
  for (uint32_t o = 0; o < 8; ++o) {
    const uint64_t e = node->child[o];
    if (e == 0) continue;
    const auto* child = reinterpret_cast<const SphereBuildNode*>(e);
    if (IsLeafNode(child)) continue;
    if (depth + 1 == taskDepth) {
      FinishTask& t = finishTasks_[(*task)++];
      t.index = flat.slot[o];
      t.start = *next;
      next->inner += t.counts.inner - 1;
      next->leaf4 += t.counts.leaf4;
      next->leaf8 += t.counts.leaf8;
    } else {
      Flatten(child, flat.slot[o], depth + 1, taskDepth, next, task);
    }
  }
}

void SphereOctree::RunFinishRound(AssistKind kind) {
  assistDone_.store(0, std::memory_order_relaxed);
  assist_.store(uint64_t{kind} << 56 | uint64_t{finishTaskCount_} << 32, std::memory_order_release);
  while (HelpFinish()) {
  }
  while (assistDone_.load(std::memory_order_acquire) != finishTaskCount_) _mm_pause();
  assist_.store(0, std::memory_order_release);
}

bool SphereOctree::HelpFinish() {
  auto open = [](uint64_t v) { return (v >> 56) != kAssistNone && (v & 0xffffffffu) < ((v >> 32) & 0xffffu); };
  // Look before taking a number, so that idle spinning cannot run the
  // counter up.
  if (!open(assist_.load(std::memory_order_acquire))) return false;
  const uint64_t v = assist_.fetch_add(1, std::memory_order_acq_rel);
  if (!open(v)) return false;
  FinishTask& t = finishTasks_[v & 0xffffffffu];
  if ((v >> 56) == kAssistCount) {
    t.counts = {0, 0, 0};
    CountNodes(t.node, 0, 0, &t.counts);
  } else {
    FlatCounts next = t.start;
    Flatten(t.node, t.index, 0, 0, &next, nullptr);
  }
  assistDone_.fetch_add(1, std::memory_order_release);
  return true;
}

// The top of the tree is counted and numbered here; the subtrees below
// kSphereFinishTaskDepth are counted and filled by whichever workers are
// waiting, each from the numbers the serial walk would have reached, so the
// arrays come out the same whoever fills them.
void SphereOctree::Finish() {
  const auto* root = reinterpret_cast<const SphereBuildNode*>(buildRoot_);
  if (root == nullptr) {
    state_.store(kIdle, std::memory_order_release);
    return;
  }
  FlatCounts counts{0, 0, 0};
  finishTaskCount_ = 0;
  CountNodes(root, 0, kSphereFinishTaskDepth, &counts);
  RunFinishRound(kAssistCount);
  for (uint32_t k = 0; k < finishTaskCount_; ++k) {
    counts.inner += finishTasks_[k].counts.inner;
    counts.leaf4 += finishTasks_[k].counts.leaf4;
    counts.leaf8 += finishTasks_[k].counts.leaf8;
  }
  if (!EnsureCapacity(nodes_, &nodeCapacity_, counts.inner) ||
      !EnsureCapacity(leaves4_, &leaf4Capacity_, counts.leaf4) ||
      !EnsureCapacity(leaves8_, &leaf8Capacity_, counts.leaf8)) {
    Fail();
    return;
  }
  FlatCounts next{1, 0, 0};
  uint32_t task = 0;
  Flatten(root, 0, 0, kSphereFinishTaskDepth, &next, &task);
  RunFinishRound(kAssistFlatten);
  nodeCount_ = counts.inner;
  leaf4Count_ = counts.leaf4;
  leaf8Count_ = counts.leaf8;
  ThreadAllocatorArrayReset(&nodeAllocators_);
  buildRoot_ = 0;
  built_.store(1, std::memory_order_release);
  state_.store(kIdle, std::memory_order_release);
}

// A failed finish: everything goes back but the recycled jobs, which the
// other workers may still be handing to their own free lists; they go at the
// next full clear. The error is raised before the state turns idle so that
// no waiting worker reports success.
void SphereOctree::Fail() {
  {
    std::lock_guard<platform::SpinLock> guard(lock_);
    DeleteJobList();
  }
  ReleaseArrays();
  for (poolmemThreadAllocator& a : nodeAllocators_.allocators) a.ReleasePages();
  ResetContents();
  error_.store(1, std::memory_order_release);
  state_.store(kIdle, std::memory_order_release);
}

bool SphereOctree::ContainsPoint(__m128 point) const {
  if (built_.load(std::memory_order_acquire) == 0) return false;
  alignas(16) float q[4];
  _mm_store_ps(q, point);
  const __m256 qx = _mm256_set1_ps(q[0]);
  const __m256 qy = _mm256_set1_ps(q[1]);
  const __m256 qz = _mm256_set1_ps(q[2]);
  const __m128 half = _mm_set1_ps(0.5f);

  struct Pending {
    __m128 lo, hi;
    uint32_t node;
    uint32_t candidates;
  };
  Pending pending[kSphereQueryStack];
  int32_t pendingCount = 0;

  uint32_t node = 0;
  __m128 lo = _mm_load_ps(rootMin_);
  __m128 hi = _mm_load_ps(rootMax_);
  for (;;) {
    // Candidate children: occupied, and the point inside their bound.
    const SphereOctreeNode& n = nodes_[node];
    __m128 centre = CubeCentre(lo, hi);
    {
      alignas(16) float lower[4], upper[4];
      _mm_store_ps(lower, _mm_mul_ps(_mm_add_ps(lo, centre), half));
      _mm_store_ps(upper, _mm_mul_ps(_mm_add_ps(centre, hi), half));
      // Lane i is child i: upper half in x for odd i, in y for bit 1, in z for bit 2.
      const __m256 cx = _mm256_blend_ps(_mm256_set1_ps(lower[0]), _mm256_set1_ps(upper[0]), 0xAA);
      const __m256 cy = _mm256_blend_ps(_mm256_set1_ps(lower[1]), _mm256_set1_ps(upper[1]), 0xCC);
      const __m256 cz = _mm256_blend_ps(_mm256_set1_ps(lower[2]), _mm256_set1_ps(upper[2]), 0xF0);
      const __m256 dx = _mm256_sub_ps(qx, cx);
      const __m256 dy = _mm256_sub_ps(qy, cy);
      const __m256 dz = _mm256_sub_ps(qz, cz);
      const __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                      _mm256_mul_ps(dz, dz));
      const __m256 inside = _mm256_cmp_ps(_mm256_load_ps(n.radius2), d2, _CMP_GT_OQ);
      const __m256i slots = _mm256_load_si256(reinterpret_cast<const __m256i*>(n.slot));
      const __m256i empty = _mm256_cmpeq_epi32(slots, _mm256_setzero_si256());
      uint32_t candidates =
          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_andnot_ps(_mm256_castsi256_ps(empty), inside)));

      for (;;) {
        if (candidates == 0) {
          if (pendingCount == 0) return false;
          const Pending& top = pending[--pendingCount];
          node = top.node;
          lo = top.lo;
          hi = top.hi;
          candidates = top.candidates;
          centre = CubeCentre(lo, hi);
        }
        const uint32_t octant = static_cast<uint32_t>(__builtin_ctz(candidates));
        candidates &= candidates - 1;
        if (candidates != 0 && pendingCount < kSphereQueryStack) {
          pending[pendingCount++] = {lo, hi, node, candidates};
        }
        const uint32_t slot = nodes_[node].slot[octant];
        if ((slot & kSphereLeafBit) == 0) {
          __m128 cl, ch;
          ChildCube(lo, hi, centre, octant, &cl, &ch);
          node = slot;
          lo = cl;
          hi = ch;
          break;
        }
        const uint32_t li = slot & kSphereLeafIndexMask;
        if ((slot & kSphereLeaf4Tag) == kSphereLeaf4Tag) {
          const SphereLeaf4& leaf = leaves4_[li];
          const __m128 lx = _mm_sub_ps(_mm256_castps256_ps128(qx), _mm_load_ps(leaf.x));
          const __m128 ly = _mm_sub_ps(_mm256_castps256_ps128(qy), _mm_load_ps(leaf.y));
          const __m128 lz = _mm_sub_ps(_mm256_castps256_ps128(qz), _mm_load_ps(leaf.z));
          const __m128 ld2 =
              _mm_add_ps(_mm_add_ps(_mm_mul_ps(lx, lx), _mm_mul_ps(ly, ly)), _mm_mul_ps(lz, lz));
          if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_load_ps(leaf.radius2), ld2)) != 0) return true;
        } else {
          const SphereLeaf8& leaf = leaves8_[li];
          const __m256 lx = _mm256_sub_ps(qx, _mm256_load_ps(leaf.x));
          const __m256 ly = _mm256_sub_ps(qy, _mm256_load_ps(leaf.y));
          const __m256 lz = _mm256_sub_ps(qz, _mm256_load_ps(leaf.z));
          const __m256 ld2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(lx, lx), _mm256_mul_ps(ly, ly)),
                                           _mm256_mul_ps(lz, lz));
          if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(leaf.radius2), ld2, _CMP_GT_OQ)) != 0)
            return true;
        }
        candidates = 0;  // a leaf without a hit: go back to what is pending
      }
    }
  }
}
