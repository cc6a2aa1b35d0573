#include "VemoTracer/util/PassRecordOctree.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "VemoTracer/core/ConstantTables.h"
#include "VemoTracer/core/FrameContext.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/TableHash.h"
#include "shared/memory/Pool.h"

// A unit of build work from the process-wide pool.
struct PassRecordJob {
  PassRecordJob* next;
  int32_t kind;
  int32_t subKind;
  void* target;  // split: the entry to fill; assist: the ClassifyBlock
  uint32_t* source;
  uint32_t* destination;
  alignas(16) float lo[4];  // assist: the centre
  alignas(16) float hi[4];
  uint32_t start;
  uint32_t length;
  int32_t depth;
};

// Classification of one large node shared between its splitting thread and
// assist jobs; 64 bytes from the pool.
struct ClassifyBlock {
  uint32_t* first;
  uint32_t length;
  uint32_t chunkLength;
  std::atomic<uint32_t> counts[8];
  std::atomic<int32_t> references;
  std::atomic<uint32_t> nextChunk;
  std::atomic<uint32_t> chunksDone;
};
static_assert(sizeof(ClassifyBlock) <= 64);

namespace {

enum : int32_t {
  kJobSum = 0,
  kJobThin = 1,
  kJobCompact = 2,
  kJobBound = 3,
  kJobNode = 4,
  kJobFinish = 6,
};
enum : int32_t { kNodeSplit = 4, kNodeAssist = 5 };
enum : int32_t { kStateBuilding = 0, kStateFinishing = 1, kStateIdle = 2 };

constexpr uint64_t kEntryRecord = uint64_t{1} << 63;
constexpr uint32_t kRecordNumberMask = kPassRecordMaxCount;
constexpr uint32_t kOctantShift = 29;
// Subtrees this small are built at once by the thread that split their parent.
constexpr uint32_t kSmallSubtree = 256;
// A node's classification is shared only when every helper gets more than this.
constexpr uint32_t kMinSharedChunk = 1024;
// The first jobs of a build are cut no smaller than this.
constexpr uint64_t kMinFirstShare = 256;
constexpr uint32_t kFreeLists = 256;
// Radius of a child cube's bounding sphere over the node's edge: sqrt(3)/4
// with 5 % margin.
constexpr float kChildRadius = 0.454663f;
// Slack on the child sphere relative to the coordinates' magnitude, so that
// rounding in the node and record tests never prunes a record that the
// record test would accept (also where a deep cube is only a few ulps wide).
constexpr float kRoundingPad = 1.0f / 262144.0f;

inline __m128 Centre(__m128 lo, __m128 hi) { return _mm_mul_ps(_mm_add_ps(lo, hi), _mm_set1_ps(0.5f)); }

// The build and the queries derive child cubes with exactly these operations,
// so a query meets the very centres that classified the records.
inline void ChildCube(__m128 lo, __m128 hi, __m128 centre, uint32_t octant, __m128* childLo, __m128* childHi) {
  const __m128 m = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(OctantMasks[octant])));
  *childLo = _mm_blendv_ps(lo, centre, m);
  *childHi = _mm_blendv_ps(centre, hi, m);
}

// A point on a dividing plane goes to the upper child.
inline uint32_t OctantOf(__m128 p, __m128 centre) {
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(centre, p))) & 7u;
}

inline __m128 LoadPosition(const PassRecord& r) { return _mm_load_ps(r.position); }

inline float LaneSum(const PassRecord& r) { return r.power.Sum(); }

// Adds a float exactly: bin e holds the sum of mantissas m of the values
// m x 2^(e - 150). Infinities and NaNs are left out.
inline void AddToBins(float f, int64_t* bins) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  uint32_t e = (b >> 23) & 0xffu;
  if (e == 255) return;
  const int64_t m = static_cast<int64_t>((b & 0x7fffffu) | (e != 0 ? 0x800000u : 0u));
  if (e == 0) e = 1;
  bins[e] += (b >> 31) != 0 ? -m : m;
}

inline double BinsTotal(const int64_t* bins) {
  double total = 0.0;
  for (int32_t e = 1; e < 255; ++e)
    if (bins[e] != 0) total += std::ldexp(static_cast<double>(bins[e]), e - 150);
  return total;
}

inline float RouletteNumber(const PassRecord& r) {
  const uint32_t h = TableHash32(r.position, 7 * sizeof(float));
  const uint32_t bits = (h >> 9) | 0x3f800000u;
  float u;
  std::memcpy(&u, &bits, 4);
  return u - 1.0f;
}

inline uint32_t OccupiedSlots(const PassRecordNode& node) {
  const __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(node.slots));
  const __m256i empty = _mm256_cmpeq_epi32(s, _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(empty))) & 0xffu;
}

// The node's records that the walk will test lie side by side (flattening
// numbers them together); start fetching them before the first test.
inline void PrefetchRecords(const PassRecordNode& node, uint32_t mask, const PassRecord* records) {
  for (; mask != 0; mask &= mask - 1) {
    const uint32_t slot = node.slots[__builtin_ctz(mask)];
    if ((slot & kPassRecordSlotRecord) != 0)
      _mm_prefetch(reinterpret_cast<const char*>(&records[slot & ~kPassRecordSlotRecord].position), _MM_HINT_T0);
  }
}

inline void SpinPause(int32_t n) {
  for (int32_t i = 0; i < n; ++i) platform::CpuRelax();
}

void DropBlockReference(ClassifyBlock* block) {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) PoolFreeIfAny(block);
}

template <class T>
T* AllocArray(uint64_t count) {
  return static_cast<T*>(platform::VirtualAllocCommit(static_cast<size_t>(count) * sizeof(T)));
}

// --- Record tests --------------------------------------------------------------
// Scalar, in a fixed order of operations.

struct Vec3 {
  float x, y, z;
};

inline Vec3 ToVec3(__m128 v) {
  alignas(16) float f[4];
  _mm_store_ps(f, v);
  return {f[0], f[1], f[2]};
}

inline bool InBox(const float* p, const Vec3& lo, const Vec3& hi) {
  return lo.x <= p[0] && p[0] <= hi.x && lo.y <= p[1] && p[1] <= hi.y && lo.z <= p[2] && p[2] <= hi.z;
}

// along = d.axis and the squared length of axis x d, d = p - apex.
struct AxisFrame {
  float along;
  float cross2;
  float dist2;
};

inline AxisFrame FrameOf(const float* p, const Vec3& apex, const Vec3& axis) {
  const float dx = p[0] - apex.x;
  const float dy = p[1] - apex.y;
  const float dz = p[2] - apex.z;
  const float along = dx * axis.x + dy * axis.y + dz * axis.z;
  const float cx = axis.y * dz - axis.z * dy;
  const float cy = axis.z * dx - axis.x * dz;
  const float cz = axis.x * dy - axis.y * dx;
  return {along, cx * cx + cy * cy + cz * cz, dx * dx + dy * dy + dz * dz};
}

inline bool InCone(const AxisFrame& f, float tangent) {
  const float a = f.along * tangent;
  return a * a > f.cross2;
}

inline bool InCylinder(const AxisFrame& f, float radius) {
  return f.dist2 - f.along * f.along < radius * radius;
}

// --- Node tests ----------------------------------------------------------------

// Children whose half of the node can hold a point of the box: an upper
// child needs boxMax >= middle, a lower one boxMin < middle, on every axis.
// Exact, since records were classified against the same middle.
struct BoxNodeTest {
  __m128 boxMin, boxMax;
  uint32_t operator()(__m128 lo, __m128 hi) const {
    const __m128 mid = Centre(lo, hi);
    const uint32_t up = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpge_ps(boxMax, mid)));
    const uint32_t low = static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(boxMin, mid)));
    const uint32_t mx = ((up & 1u) ? 0xaau : 0u) | ((low & 1u) ? 0x55u : 0u);
    const uint32_t my = ((up & 2u) ? 0xccu : 0u) | ((low & 2u) ? 0x33u : 0u);
    const uint32_t mz = ((up & 4u) ? 0xf0u : 0u) | ((low & 4u) ? 0x0fu : 0u);
    return mx & my & mz;
  }
};

// Bounding spheres of the eight children against the segment's cone or
// cylinder, one child per lane. A point within R of the child centre q has
// its along within R of q's and its distance from the axis within R of q's,
// so a cone point needs |cross(q)| < |along(q)| t + R (1 + t).
struct SegmentNodeTest {
  __m256 apexX, apexY, apexZ, axisX, axisY, axisZ;
  __m256 start, end;
  float apexMagnitude;
  float tangent;  // >= 0; cone
  float radius;   // >= 0; cylinder
  bool cone;

  uint32_t operator()(__m128 lo, __m128 hi) const {
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, lo);
    _mm_store_ps(h, hi);
    const float ex = h[0] - l[0], ey = h[1] - l[1], ez = h[2] - l[2];
    const float edge = std::max(ex, std::max(ey, ez));
    float magnitude = 0.0f;
    for (int32_t k = 0; k < 3; ++k) magnitude = std::max(magnitude, std::max(std::fabs(l[k]), std::fabs(h[k])));
    const float r = kChildRadius * edge + kRoundingPad * (magnitude + apexMagnitude);

    const __m256 quarter = _mm256_set1_ps(0.25f), threeQuarters = _mm256_set1_ps(0.75f);
    const __m256 fx = _mm256_blend_ps(quarter, threeQuarters, 0xaa);
    const __m256 fy = _mm256_blend_ps(quarter, threeQuarters, 0xcc);
    const __m256 fz = _mm256_blend_ps(quarter, threeQuarters, 0xf0);
    const __m256 dx = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(l[0]), _mm256_mul_ps(_mm256_set1_ps(ex), fx)), apexX);
    const __m256 dy = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(l[1]), _mm256_mul_ps(_mm256_set1_ps(ey), fy)), apexY);
    const __m256 dz = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(l[2]), _mm256_mul_ps(_mm256_set1_ps(ez), fz)), apexZ);
    const __m256 along =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, axisX), _mm256_mul_ps(dy, axisY)), _mm256_mul_ps(dz, axisZ));
    const __m256 cx = _mm256_sub_ps(_mm256_mul_ps(axisY, dz), _mm256_mul_ps(axisZ, dy));
    const __m256 cy = _mm256_sub_ps(_mm256_mul_ps(axisZ, dx), _mm256_mul_ps(axisX, dz));
    const __m256 cz = _mm256_sub_ps(_mm256_mul_ps(axisX, dy), _mm256_mul_ps(axisY, dx));
    const __m256 cross2 =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(cx, cx), _mm256_mul_ps(cy, cy)), _mm256_mul_ps(cz, cz));

    const __m256 rv = _mm256_set1_ps(r);
    __m256 bound;
    if (cone) {
      const __m256 absAlong = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), along);
      bound = _mm256_add_ps(_mm256_mul_ps(absAlong, _mm256_set1_ps(tangent)), _mm256_set1_ps(r * (1.0f + tangent)));
    } else {
      bound = _mm256_set1_ps(radius + r);
    }
    __m256 ok = _mm256_cmp_ps(_mm256_add_ps(along, rv), start, _CMP_GE_OQ);
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_sub_ps(along, rv), end, _CMP_LE_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(cross2, _mm256_mul_ps(bound, bound), _CMP_LT_OQ));
    return static_cast<uint32_t>(_mm256_movemask_ps(ok));
  }
};

SegmentNodeTest MakeSegmentTest(__m128 apex, __m128 axis, float start, float end) {
  const Vec3 a = ToVec3(apex), x = ToVec3(axis);
  SegmentNodeTest t;
  t.apexX = _mm256_set1_ps(a.x);
  t.apexY = _mm256_set1_ps(a.y);
  t.apexZ = _mm256_set1_ps(a.z);
  t.axisX = _mm256_set1_ps(x.x);
  t.axisY = _mm256_set1_ps(x.y);
  t.axisZ = _mm256_set1_ps(x.z);
  t.start = _mm256_set1_ps(start);
  t.end = _mm256_set1_ps(end);
  t.apexMagnitude = std::max(std::fabs(a.x), std::max(std::fabs(a.y), std::fabs(a.z)));
  t.tangent = 0.0f;
  t.radius = 0.0f;
  t.cone = true;
  return t;
}

}  // namespace

// --- Life cycle ------------------------------------------------------------------

PassRecordOctree::PassRecordOctree() { ResetCube(); }

PassRecordOctree::~PassRecordOctree() {
  Clear(true);
  ThreadAllocatorArrayDestroy(&nodeBlocks_);
}

void PassRecordOctree::ResetCube() {
  for (int32_t k = 0; k < 3; ++k) {
    rootMin_[k] = 1e30f;
    rootMax_[k] = -1e30f;
  }
  rootMin_[3] = 0.0f;
  rootMax_[3] = 0.0f;
}

void PassRecordOctree::ReleaseArrays() {
  platform::VirtualRelease(working_);
  platform::VirtualRelease(records_);
  platform::VirtualRelease(index_[0]);
  platform::VirtualRelease(index_[1]);
  platform::VirtualRelease(positions_);
  positions_ = nullptr;
  working_ = nullptr;
  records_ = nullptr;
  index_[0] = index_[1] = nullptr;
  recordCapacity_ = 0;
}

void PassRecordOctree::Clear(bool freeAll) {
  DeleteQueuedJobs();
  if (freeAll) {
    for (PassRecordJob*& head : freeJobs_) {
      while (head != nullptr) {
        PassRecordJob* next = head->next;
        PoolFreeIfAny(head);
        head = next;
      }
    }
    ReleaseArrays();
    platform::VirtualRelease(nodes_);
    nodes_ = nullptr;
    nodeCapacity_ = 0;
    ThreadAllocatorArrayDestroy(&nodeBlocks_);
    nodesLive_ = false;
  }
  recordCount_ = 0;
  nodeCount_ = 0;
  ResetCube();
  state_.store(kStateIdle, std::memory_order_release);
  error_.store(0, std::memory_order_release);
  built_.store(0, std::memory_order_release);
}

// --- Jobs ----------------------------------------------------------------------------

PassRecordJob* PassRecordOctree::TakeJob(int32_t t) {
  PassRecordJob* job = nullptr;
  if (t >= 0 && static_cast<uint32_t>(t) < kFreeLists && freeJobs_[t] != nullptr) {
    job = freeJobs_[t];
    freeJobs_[t] = job->next;
  } else {
    job = static_cast<PassRecordJob*>(PoolAllocGlobal(sizeof(PassRecordJob), 0));
    if (job == nullptr) return nullptr;
  }
  std::memset(static_cast<void*>(job), 0, sizeof(PassRecordJob));
  return job;
}

void PassRecordOctree::RecycleJob(PassRecordJob* job, int32_t t) {
  if (t >= 0 && static_cast<uint32_t>(t) < kFreeLists) {
    job->next = freeJobs_[t];
    freeJobs_[t] = job;
  } else {
    PoolFreeIfAny(job);
  }
}

// A queued assist job holds a reference to its block.
void PassRecordOctree::ReleaseJob(PassRecordJob* job) {
  if (job->kind == kJobNode && job->subKind == kNodeAssist && job->target != nullptr)
    DropBlockReference(static_cast<ClassifyBlock*>(job->target));
  PoolFreeIfAny(job);
}

void PassRecordOctree::DeleteQueuedJobs() {
  PassRecordJob* job = jobHead_.exchange(nullptr, std::memory_order_acq_rel);
  jobTail_ = nullptr;
  while (job != nullptr) {
    PassRecordJob* next = job->next;
    ReleaseJob(job);
    job = next;
  }
}

void PassRecordOctree::Enqueue(PassRecordJob* first, PassRecordJob* last, int32_t phase) {
  lock_.lock();
  if (first != nullptr) {
    last->next = nullptr;
    if (jobTail_ != nullptr) {
      jobTail_->next = first;
    } else {
      jobHead_.store(first, std::memory_order_relaxed);
    }
    jobTail_ = last;
  }
  if (phase >= 0) phase_.store(phase, std::memory_order_relaxed);
  lock_.unlock();
}

// Assist jobs go first, so that idle threads help at once.
void PassRecordOctree::PushFront(PassRecordJob* first, PassRecordJob* last) {
  lock_.lock();
  PassRecordJob* head = jobHead_.load(std::memory_order_relaxed);
  last->next = head;
  if (head == nullptr) jobTail_ = last;
  jobHead_.store(first, std::memory_order_relaxed);
  lock_.unlock();
}

bool PassRecordOctree::CutJobs(int32_t kind, uint64_t count, uint64_t parts, uint64_t share, int32_t t,
                               PassRecordJob** first, PassRecordJob** last) {
  *first = *last = nullptr;
  for (uint64_t j = 0; j < parts; ++j) {
    const uint64_t start = j * share;
    if (start >= count) break;
    const uint64_t length = (j + 1 == parts || start + share > count) ? count - start : share;
    PassRecordJob* job = TakeJob(t);
    if (job == nullptr) {
      while (*first != nullptr) {
        PassRecordJob* next = (*first)->next;
        RecycleJob(*first, t);
        *first = next;
      }
      *last = nullptr;
      return false;
    }
    job->kind = kind;
    job->start = static_cast<uint32_t>(start);
    job->length = static_cast<uint32_t>(length);
    if (*last != nullptr) {
      (*last)->next = job;
    } else {
      *first = job;
    }
    *last = job;
  }
  return true;
}

// One job per thread, each of count / threads records (at least 1), the last to the end.
bool PassRecordOctree::CutPerThread(int32_t kind, int32_t phase, int32_t t) {
  const uint64_t threads = static_cast<uint64_t>(threadCount_);
  const uint64_t share = std::max<uint64_t>(1, recordCount_ / threads);
  PassRecordJob *first, *last;
  if (!CutJobs(kind, recordCount_, threads, share, t, &first, &last)) {
    Fail();
    return false;
  }
  Enqueue(first, last, phase);
  return true;
}

void PassRecordOctree::Fail() { error_.store(1, std::memory_order_release); }

// --- Build ---------------------------------------------------------------------------

uint64_t PassRecordOctree::ComputeRecordBudget(int32_t width, int32_t height, float causticRate) {
  if (width <= 0 || height <= 0) return 0;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const float budget = static_cast<float>(pixels) * 2.0f * causticRate;
  if (!(budget >= 1.0f)) return 0;  // also NaN
  if (!(budget < 9.2e18f)) return uint64_t{1} << 63;
  return static_cast<uint64_t>(budget);
}

bool PassRecordOctree::BeginBuild(const PassRecordBufferChain* chain) {
  DeleteQueuedJobs();
  recordCount_ = 0;
  nodeCount_ = 0;
  ResetCube();
  state_.store(kStateIdle, std::memory_order_relaxed);
  error_.store(0, std::memory_order_relaxed);
  built_.store(0, std::memory_order_release);
  // Build nodes of a failed build were never handed back.
  if (nodesLive_) {
    ThreadAllocatorArrayReset(&nodeBlocks_);
    nodesLive_ = false;
  }

  threadCount_ = omp_in_parallel() ? omp_get_num_threads() : std::max<int32_t>(1, gSettings.MaxThreads);
  if (threadCount_ < 1) threadCount_ = 1;

  uint64_t count = 0;
  for (const PassRecordBufferChain* link = chain; link != nullptr; link = link->next) {
    const PassRecordBuffer* list = link->buffer;
    if (list == nullptr || list->records == nullptr) continue;
    count += std::min<uint64_t>(list->count, kPassRecordMaxCount);
    if (count >= kPassRecordMaxCount) {
      count = kPassRecordMaxCount;
      break;
    }
  }
  if (count == 0) return false;

  if (recordCapacity_ < count) {
    ReleaseArrays();
    const uint64_t capacity = count + count / 4;
    working_ = AllocArray<PassRecord>(capacity);
    records_ = AllocArray<PassRecord>(capacity);
    index_[0] = AllocArray<uint32_t>(capacity);
    index_[1] = AllocArray<uint32_t>(capacity);
    positions_ = AllocArray<float>(4 * capacity);
    if (working_ == nullptr || records_ == nullptr || index_[0] == nullptr || index_[1] == nullptr ||
        positions_ == nullptr) {
      Clear(true);
      Fail();
      return false;
    }
    recordCapacity_ = capacity;
  }

  uint64_t at = 0;
  for (const PassRecordBufferChain* link = chain; link != nullptr && at < count; link = link->next) {
    const PassRecordBuffer* list = link->buffer;
    if (list == nullptr || list->records == nullptr) continue;
    const uint64_t n = std::min<uint64_t>(list->count, count - at);
    std::memcpy(static_cast<void*>(working_ + at), list->records, static_cast<size_t>(n) * sizeof(PassRecord));
    at += n;
  }
  recordCount_ = static_cast<uint32_t>(count);
  std::memset(powerBins_, 0, sizeof(powerBins_));
  totalPower_ = 0.0;

  budget_ = ComputeRecordBudget(gSettings.ImageSizeX, gSettings.ImageSizeY, gSettings.CausticRateInd);
  const int32_t firstKind = budget_ < count ? kJobSum : kJobBound;

  const uint64_t threads = static_cast<uint64_t>(threadCount_);
  uint64_t parts = threads <= 1 ? threads : 4 * threads;
  uint64_t share = count / parts;
  if (share < kMinFirstShare) {
    parts = 1;
    share = count;
  }
  PassRecordJob *first, *last;
  if (!CutJobs(firstKind, count, parts, share, 0, &first, &last)) {
    Clear(true);
    Fail();
    return false;
  }

  summed_.store(0, std::memory_order_relaxed);
  thinned_.store(0, std::memory_order_relaxed);
  bounded_.store(0, std::memory_order_relaxed);
  placed_.store(0, std::memory_order_relaxed);
  nodesMade_.store(0, std::memory_order_relaxed);
  buildRoot_ = 0;
  nodesLive_ = true;
  Enqueue(first, last, firstKind);
  state_.store(kStateBuilding, std::memory_order_release);
  return true;
}

bool PassRecordOctree::BuildWorker() {
  const int32_t t = omp_get_thread_num();
  for (;;) {
    if (state_.load(std::memory_order_acquire) != kStateBuilding) {
      lock_.lock();
      const int32_t state = state_.load(std::memory_order_acquire);
      lock_.unlock();
      if (state != kStateBuilding) return error_.load(std::memory_order_acquire) == 0;
    }
    if (error_.load(std::memory_order_acquire) != 0) return false;
    if (jobHead_.load(std::memory_order_relaxed) == nullptr) {
      SpinPause(8);
      continue;
    }

    PassRecordJob* job = nullptr;
    lock_.lock();
    if (state_.load(std::memory_order_relaxed) == kStateBuilding) {
      const int32_t phase = phase_.load(std::memory_order_relaxed);
      PassRecordJob* prev = nullptr;
      for (PassRecordJob* j = jobHead_.load(std::memory_order_relaxed); j != nullptr; prev = j, j = j->next) {
        if (j->kind != phase) continue;
        if (prev != nullptr) {
          prev->next = j->next;
        } else {
          jobHead_.store(j->next, std::memory_order_relaxed);
        }
        if (jobTail_ == j) jobTail_ = prev;
        job = j;
        break;
      }
    }
    lock_.unlock();
    if (job == nullptr) {
      SpinPause(32);
      continue;
    }

    switch (job->kind) {
      case kJobSum:
        RunSum(job, t);
        break;
      case kJobThin:
        RunThin(job, t);
        break;
      case kJobCompact:
        RunCompact(t);
        break;
      case kJobBound:
        RunBound(job, t);
        break;
      case kJobNode:
        if (job->subKind == kNodeAssist) {
          RunAssist(job);
        } else {
          RunSplitJob(job, t);
        }
        break;
      case kJobFinish:
        state_.store(kStateFinishing, std::memory_order_release);
        RunFinish();
        break;
      default:
        break;
    }
    RecycleJob(job, t);
  }
}

void PassRecordOctree::RunSum(PassRecordJob* job, int32_t t) {
  int64_t bins[256] = {};
  const PassRecord* r = working_ + job->start;
  for (uint32_t i = 0; i < job->length; ++i) AddToBins(LaneSum(r[i]), bins);

  // The count is read under the lock: once the last job is in, the
  // compaction may rewrite it while this thread is still on its way out.
  lock_.lock();
  for (int32_t e = 0; e < 256; ++e) powerBins_[e] += bins[e];
  const uint64_t total = recordCount_;
  const uint64_t summed = summed_.fetch_add(job->length, std::memory_order_acq_rel) + job->length;
  lock_.unlock();
  if (summed != total) return;
  totalPower_ = BinsTotal(powerBins_);
  CutPerThread(kJobThin, kJobThin, t);
}

void PassRecordOctree::RunThin(PassRecordJob* job, int32_t t) {
  const double budget = static_cast<double>(budget_);
  const float scale = static_cast<float>(totalPower_ > 0.0 ? budget / totalPower_ : budget / recordCount_);
  PassRecord* r = working_ + job->start;
  for (uint32_t i = 0; i < job->length; ++i) {
    float keep = scale * LaneSum(r[i]);
    if (keep > 1.0f) keep = 1.0f;
    const __m256 power = r[i].power.v;
    // NaN keep probabilities fail the comparison: such records are dropped.
    if (keep > RouletteNumber(r[i])) {
      r[i].power.v = _mm256_div_ps(power, _mm256_set1_ps(keep));
    } else {
      r[i].power.v = _mm256_setzero_ps();
    }
  }

  // Compared with the count read under the lock: read afterwards, it may
  // already be the compacted count, and a thread whose sum happened to equal
  // that would start a second compaction.
  lock_.lock();
  const uint64_t total = recordCount_;
  const uint64_t thinned = thinned_.fetch_add(job->length, std::memory_order_acq_rel) + job->length;
  lock_.unlock();
  if (thinned != total) return;
  PassRecordJob* compact = TakeJob(t);
  if (compact == nullptr) {
    Fail();
    return;
  }
  compact->kind = kJobCompact;
  Enqueue(compact, compact, kJobCompact);
}

void PassRecordOctree::RunCompact(int32_t t) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < recordCount_; ++i) {
    const __m256 power = working_[i].power.v;
    if (_mm256_movemask_ps(_mm256_cmp_ps(power, _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0) continue;
    if (kept != i) std::memcpy(static_cast<void*>(working_ + kept), working_ + i, sizeof(PassRecord));
    ++kept;
  }
  recordCount_ = kept;
  if (kept == 0) {
    Fail();
    return;
  }
  CutPerThread(kJobBound, kJobBound, t);
}

void PassRecordOctree::RunBound(PassRecordJob* job, int32_t t) {
  const __m128 far = _mm_set1_ps(1e30f), nearest = _mm_set1_ps(-1e30f);
  __m128 lo = far, hi = nearest;
  uint32_t* index = index_[0];
  for (uint32_t i = job->start, end = job->start + job->length; i < end; ++i) {
    index[i] = i;
    const __m128 p = LoadPosition(working_[i]);
    _mm_store_ps(positions_ + 4 * static_cast<size_t>(i), p);
    // Coordinates that are not finite would make the cube useless for all.
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(p, p), _mm_setzero_ps());
    lo = _mm_min_ps(lo, _mm_blendv_ps(far, p, finite));
    hi = _mm_max_ps(hi, _mm_blendv_ps(nearest, p, finite));
  }

  lock_.lock();
  _mm_store_ps(rootMin_, _mm_min_ps(_mm_load_ps(rootMin_), lo));
  _mm_store_ps(rootMax_, _mm_max_ps(_mm_load_ps(rootMax_), hi));
  const uint64_t total = recordCount_;  // under the lock: the finish rewrites it
  const uint64_t bounded = bounded_.fetch_add(job->length, std::memory_order_acq_rel) + job->length;
  lock_.unlock();
  if (bounded != total) return;

  // The box becomes a cube around its centre.
  alignas(16) float mn[4], mx[4];
  _mm_store_ps(mn, _mm_load_ps(rootMin_));
  _mm_store_ps(mx, _mm_load_ps(rootMax_));
  const float extent = std::max(mx[0] - mn[0], std::max(mx[1] - mn[1], mx[2] - mn[2]));
  float centre[3];
  for (int32_t k = 0; k < 3; ++k) {
    centre[k] = mx[k] >= mn[k] ? (mn[k] + mx[k]) * 0.5f : 0.0f;  // 0: no finite coordinate on this axis
    if (!(mx[k] >= mn[k])) mn[k] = mx[k] = 0.0f;
  }
  float half = extent > 0.0f ? extent * 0.5f : 0.0f;
  // Rounding may leave an extreme record an ulp outside; widen until none is.
  for (int32_t step = 0; step < 64; ++step) {
    bool holds = true;
    for (int32_t k = 0; k < 3; ++k) holds = holds && centre[k] - half <= mn[k] && centre[k] + half >= mx[k];
    if (holds) break;
    half = std::nextafter(half, 3e38f);
  }
  for (int32_t k = 0; k < 3; ++k) {
    rootMin_[k] = centre[k] - half;
    rootMax_[k] = centre[k] + half;
  }
  rootMin_[3] = rootMax_[3] = 0.0f;

  PassRecordJob* root = TakeJob(t);
  if (root == nullptr) {
    Fail();
    return;
  }
  root->kind = kJobNode;
  root->subKind = kNodeSplit;
  root->target = &buildRoot_;
  root->source = index_[0];
  root->destination = index_[1];
  std::memcpy(root->lo, rootMin_, sizeof(root->lo));
  std::memcpy(root->hi, rootMax_, sizeof(root->hi));
  root->start = 0;
  root->length = recordCount_;
  root->depth = 0;
  nodesMade_.store(0, std::memory_order_relaxed);
  Enqueue(root, root, kJobNode);
}

void PassRecordOctree::ClassifyRange(uint32_t* words, uint32_t n, __m128 centre, uint32_t counts[8]) const {
  constexpr uint32_t kAhead = 16;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const uint32_t ahead = words[i + kAhead] & kRecordNumberMask;
      _mm_prefetch(reinterpret_cast<const char*>(positions_ + 4 * static_cast<size_t>(ahead)), _MM_HINT_T0);
    }
    const uint32_t record = words[i] & kRecordNumberMask;
    const uint32_t octant = OctantOf(_mm_load_ps(positions_ + 4 * static_cast<size_t>(record)), centre);
    words[i] = record | octant << kOctantShift;
    ++counts[octant];
  }
}

// Takes chunks until none is left; `counts` gets this caller's share.
// Returns the number of chunks done.
uint32_t PassRecordOctree::TakeChunks(ClassifyBlock* block, __m128 centre, uint32_t counts[8]) const {
  const uint32_t chunks = (block->length + block->chunkLength - 1) / block->chunkLength;
  uint32_t done = 0;
  for (;;) {
    const uint32_t k = block->nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunks) break;
    const uint32_t begin = k * block->chunkLength;
    const uint32_t end = std::min(block->length, begin + block->chunkLength);
    ClassifyRange(block->first + begin, end - begin, centre, counts);
    ++done;
  }
  return done;
}

void PassRecordOctree::ClassifyShared(ClassifyBlock* block, __m128 centre, uint32_t counts[8]) const {
  const uint32_t chunks = (block->length + block->chunkLength - 1) / block->chunkLength;
  const uint32_t done = TakeChunks(block, centre, counts);
  block->chunksDone.fetch_add(done, std::memory_order_acq_rel);
  while (block->chunksDone.load(std::memory_order_acquire) < chunks) platform::CpuRelax();
  for (int32_t o = 0; o < 8; ++o) counts[o] += block->counts[o].load(std::memory_order_relaxed);
  DropBlockReference(block);
}

void PassRecordOctree::RunAssist(PassRecordJob* job) {
  ClassifyBlock* block = static_cast<ClassifyBlock*>(job->target);
  uint32_t counts[8] = {};
  const uint32_t done = TakeChunks(block, _mm_load_ps(job->lo), counts);
  if (done != 0) {
    for (int32_t o = 0; o < 8; ++o) block->counts[o].fetch_add(counts[o], std::memory_order_relaxed);
    block->chunksDone.fetch_add(done, std::memory_order_acq_rel);
  }
  job->target = nullptr;
  DropBlockReference(block);
}

void PassRecordOctree::RunSplitJob(PassRecordJob* job, int32_t t) {
  SplitTally tally;
  if (!Split(static_cast<uint64_t*>(job->target), job->source, job->destination, _mm_load_ps(job->lo),
             _mm_load_ps(job->hi), job->start, job->length, job->depth, t, tally))
    return;
  ReportPlaced(tally, t);
}

bool PassRecordOctree::Split(uint64_t* entry, uint32_t* src, uint32_t* dst, __m128 lo, __m128 hi, uint32_t start,
                             uint32_t n, int32_t depth, int32_t t, SplitTally& tally) {
  const __m128 centre = Centre(lo, hi);
  uint32_t counts[8] = {};
  uint32_t* words = src + start;

  // All threads help classify the root, an eighth of them its children, ...
  const uint32_t helpers = 3 * depth < 32 ? static_cast<uint32_t>(threadCount_) >> (3 * depth) : 0u;
  ClassifyBlock* block = nullptr;
  if (helpers > 1 && n / helpers > kMinSharedChunk)
    block = static_cast<ClassifyBlock*>(PoolAllocGlobal(sizeof(ClassifyBlock), 0));
  if (block != nullptr) {
    block = new (block) ClassifyBlock{};
    block->first = words;
    block->length = n;
    block->chunkLength = n / helpers;
    PassRecordJob *first = nullptr, *last = nullptr;
    int32_t made = 0;
    for (uint32_t i = 0; i < helpers; ++i) {
      PassRecordJob* job = TakeJob(t);
      if (job == nullptr) break;  // this thread takes the chunks nobody helps with
      job->kind = kJobNode;
      job->subKind = kNodeAssist;
      job->target = block;
      _mm_store_ps(job->lo, centre);
      job->next = first;
      if (last == nullptr) last = job;
      first = job;
      ++made;
    }
    block->references.store(1 + made, std::memory_order_relaxed);
    if (first != nullptr) PushFront(first, last);
    ClassifyShared(block, centre, counts);
  } else {
    ClassifyRange(words, n, centre, counts);
  }

  // Scatter by octant, keeping the source order within each.
  uint32_t offsets[8];
  for (uint32_t o = 0, run = start; o < 8; ++o) {
    offsets[o] = run;
    run += counts[o];
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w = words[i];
    dst[offsets[w >> kOctantShift]++] = w;
  }

  PassRecordBuildNode* node = static_cast<PassRecordBuildNode*>(ThreadAllocAlloc(&nodeBlocks_));
  if (node == nullptr) {
    Fail();
    return false;
  }
  std::memset(node, 0, sizeof(*node));
  *entry = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
  ++tally.nodes;

  PassRecordJob *first = nullptr, *last = nullptr;
  uint32_t childStart = start;
  for (uint32_t o = 0; o < 8; ++o) {
    const uint32_t k = counts[o];
    const uint32_t at = childStart;
    childStart += k;
    if (k == 0) continue;
    if (k == 1) {
      node->entries[o] = (dst[at] & kRecordNumberMask) | kEntryRecord;
      ++tally.placed;
      continue;
    }
    if (depth >= kPassRecordMaxSplitDepth) {
      tally.placed += k;  // inseparable: dropped
      continue;
    }
    __m128 childLo, childHi;
    ChildCube(lo, hi, centre, o, &childLo, &childHi);
    if (n <= kSmallSubtree) {
      if (!Split(&node->entries[o], dst, src, childLo, childHi, at, k, depth + 1, t, tally)) return false;
      continue;
    }
    PassRecordJob* job = TakeJob(t);
    if (job == nullptr) {
      while (first != nullptr) {
        PassRecordJob* next = first->next;
        RecycleJob(first, t);
        first = next;
      }
      Fail();
      return false;
    }
    job->kind = kJobNode;
    job->subKind = kNodeSplit;
    job->target = &node->entries[o];
    job->source = dst;
    job->destination = src;
    _mm_store_ps(job->lo, childLo);
    _mm_store_ps(job->hi, childHi);
    job->start = at;
    job->length = k;
    job->depth = depth + 1;
    if (last != nullptr) {
      last->next = job;
    } else {
      first = job;
    }
    last = job;
  }
  if (first != nullptr) Enqueue(first, last, -1);
  return true;
}

void PassRecordOctree::ReportPlaced(const SplitTally& tally, int32_t t) {
  nodesMade_.fetch_add(tally.nodes, std::memory_order_relaxed);
  if (tally.placed == 0) return;
  // The count is read before this thread's share goes in: after it, the last
  // share may be in and the finishing thread rewriting the count.
  const uint64_t total = recordCount_;
  const uint64_t placed = placed_.fetch_add(tally.placed, std::memory_order_acq_rel) + tally.placed;
  if (placed != total) return;
  PassRecordJob* job = TakeJob(t);
  if (job == nullptr) {
    Fail();
    return;
  }
  job->kind = kJobFinish;
  lock_.lock();
  if (phase_.load(std::memory_order_relaxed) != kJobFinish) {
    job->next = nullptr;
    if (jobTail_ != nullptr) {
      jobTail_->next = job;
    } else {
      jobHead_.store(job, std::memory_order_relaxed);
    }
    jobTail_ = job;
    phase_.store(kJobFinish, std::memory_order_relaxed);
    job = nullptr;
  }
  lock_.unlock();
  if (job != nullptr) RecycleJob(job, t);
}

void PassRecordOctree::RunFinish() {
  const uint64_t nodes = nodesMade_.load(std::memory_order_acquire);
  if (nodeCapacity_ < nodes) {
    platform::VirtualRelease(nodes_);
    nodeCapacity_ = 0;
    nodes_ = AllocArray<PassRecordNode>(nodes + nodes / 4);
    if (nodes_ == nullptr) {
      // Other threads may still be recycling their last jobs, so the job
      // lists stay; the build nodes go back at the next build.
      ReleaseArrays();
      recordCount_ = 0;
      nodeCount_ = 0;
      ResetCube();
      Fail();
      state_.store(kStateIdle, std::memory_order_release);
      return;
    }
    nodeCapacity_ = nodes + nodes / 4;
  }
  uint32_t nextNode = 1, nextRecord = 0;
  if (buildRoot_ != 0) {
    Flatten(reinterpret_cast<const PassRecordBuildNode*>(static_cast<uintptr_t>(buildRoot_)), 0, nextNode,
            nextRecord);
  } else {
    std::memset(&nodes_[0], 0, sizeof(PassRecordNode));
  }
  // Flatten left the tree order of the records in the first index array.
  constexpr uint32_t kAhead = 8;
  const uint32_t* order = index_[0];
  for (uint32_t i = 0; i < nextRecord; ++i) {
    if (i + kAhead < nextRecord) {
      const char* ahead = reinterpret_cast<const char*>(working_ + order[i + kAhead]);
      for (uint32_t line = 0; line < sizeof(PassRecord); line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
    }
    std::memcpy(static_cast<void*>(records_ + i), working_ + order[i], sizeof(PassRecord));
  }
  nodeCount_ = nextNode;
  recordCount_ = nextRecord;
  ThreadAllocatorArrayReset(&nodeBlocks_);
  nodesLive_ = false;
  built_.store(1, std::memory_order_release);
  state_.store(kStateIdle, std::memory_order_release);
}

// Depth first, each node's children numbered together before any is entered.
// Records are numbered here and copied afterwards; index_[0], free once the
// split is done, keeps their working-array numbers in tree order.
void PassRecordOctree::Flatten(const PassRecordBuildNode* node, uint32_t index, uint32_t& nextNode,
                               uint32_t& nextRecord) {
  PassRecordNode& flat = nodes_[index];
  const PassRecordBuildNode* children[8];
  uint32_t childIndex[8];
  int32_t childCount = 0;
  for (uint32_t o = 0; o < 8; ++o) {
    const uint64_t e = node->entries[o];
    if (e == 0) {
      flat.slots[o] = 0;
    } else if ((e & kEntryRecord) != 0) {
      index_[0][nextRecord] = static_cast<uint32_t>(e & kRecordNumberMask);
      flat.slots[o] = nextRecord++ | kPassRecordSlotRecord;
    } else if (nextNode < nodeCapacity_) {
      children[childCount] = reinterpret_cast<const PassRecordBuildNode*>(static_cast<uintptr_t>(e));
      childIndex[childCount] = nextNode++;
      flat.slots[o] = childIndex[childCount++];
    } else {
      flat.slots[o] = 0;  // more nodes than were counted: cannot happen
    }
  }
  for (int32_t i = 0; i < childCount; ++i) Flatten(children[i], childIndex[i], nextNode, nextRecord);
}

// --- Queries ------------------------------------------------------------------------

template <class NodeTest, class RecordTest>
uint32_t PassRecordOctree::Walk(NodeTest nodeTest, RecordTest recordTest, const PassRecord** out,
                                uint32_t limit) const {
  if (!IsBuilt() || limit == 0 || nodeCount_ == 0) return 0;
  struct Pending {
    __m128 lo, hi;
    uint32_t node, mask;
  };
  Pending stack[kPassRecordQueryStack];
  int32_t top = 0;
  uint32_t found = 0;
  uint32_t node = 0;
  __m128 lo = _mm_load_ps(rootMin_), hi = _mm_load_ps(rootMax_);
  uint32_t mask = nodeTest(lo, hi) & OccupiedSlots(nodes_[0]);
  PrefetchRecords(nodes_[0], mask, records_);
  for (;;) {
    while (mask == 0) {
      if (top == 0) return found;
      const Pending& p = stack[--top];
      node = p.node;
      lo = p.lo;
      hi = p.hi;
      mask = p.mask;
    }
    const uint32_t child = static_cast<uint32_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    const uint32_t slot = nodes_[node].slots[child];
    if ((slot & kPassRecordSlotRecord) != 0) {
      const PassRecord& r = records_[slot & ~kPassRecordSlotRecord];
      if (recordTest(r)) {
        out[found++] = &r;
        if (found == limit) return found;
      }
      continue;
    }
    // With the stack full the node's other children would be skipped; trees
    // of at most 30 levels never fill it.
    if (mask != 0 && top < kPassRecordQueryStack) stack[top++] = {lo, hi, node, mask};
    ChildCube(lo, hi, Centre(lo, hi), child, &lo, &hi);
    node = slot;
    mask = nodeTest(lo, hi) & OccupiedSlots(nodes_[node]);
    PrefetchRecords(nodes_[node], mask, records_);
  }
}

uint32_t PassRecordOctree::QueryConeBox(__m128 boxMin, __m128 boxMax, __m128 apex, __m128 axis, uint64_t owner,
                                        float tangent, const PassRecord** out, uint32_t limit) const {
  const Vec3 lo = ToVec3(boxMin), hi = ToVec3(boxMax), a = ToVec3(apex), x = ToVec3(axis);
  return Walk(
      BoxNodeTest{boxMin, boxMax},
      [&](const PassRecord& r) {
        return r.owner == owner && InBox(r.position, lo, hi) && InCone(FrameOf(r.position, a, x), tangent);
      },
      out, limit);
}

uint32_t PassRecordOctree::QueryCylinderBox(__m128 boxMin, __m128 boxMax, __m128 axisPoint, __m128 axis,
                                            uint64_t owner, float radius, const PassRecord** out,
                                            uint32_t limit) const {
  const Vec3 lo = ToVec3(boxMin), hi = ToVec3(boxMax), a = ToVec3(axisPoint), x = ToVec3(axis);
  return Walk(
      BoxNodeTest{boxMin, boxMax},
      [&](const PassRecord& r) {
        return r.owner == owner && InBox(r.position, lo, hi) && InCylinder(FrameOf(r.position, a, x), radius);
      },
      out, limit);
}

uint32_t PassRecordOctree::QueryConeSegment(__m128 apex, __m128 axis, float tangent, float start, float end,
                                            const PassRecord** out, uint32_t limit) const {
  const Vec3 a = ToVec3(apex), x = ToVec3(axis);
  SegmentNodeTest test = MakeSegmentTest(apex, axis, start, end);
  test.tangent = std::fabs(tangent);
  return Walk(
      test,
      [&](const PassRecord& r) {
        const AxisFrame f = FrameOf(r.position, a, x);
        return start <= f.along && f.along <= end && InCone(f, tangent);
      },
      out, limit);
}

uint32_t PassRecordOctree::QueryCylinderSegment(__m128 apex, __m128 axis, float radius, float start, float end,
                                                const PassRecord** out, uint32_t limit) const {
  const Vec3 a = ToVec3(apex), x = ToVec3(axis);
  SegmentNodeTest test = MakeSegmentTest(apex, axis, start, end);
  test.radius = std::fabs(radius);
  test.cone = false;
  return Walk(
      test,
      [&](const PassRecord& r) {
        const AxisFrame f = FrameOf(r.position, a, x);
        return start <= f.along && f.along <= end && InCylinder(f, radius);
      },
      out, limit);
}
