#include "VemoTracer/film/RowNoise.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FilterKernel32.h"
#include "VemoTracer/film/ImageAdaptation.h"
#include "platform/SpinLock.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"

namespace {

constexpr int32_t kMaxRadius = 15;
constexpr int32_t kMaxSlots = 2 * kMaxRadius + 1;
constexpr float kDecisionLimit = 1e10f;

// Index nodes come from blocks of 1024 slots of 24 bytes; slot 0 is the
// block header. The newest block (RowScratchTable::OverflowChain) carries
// the free-node list.
struct RowNode {
  int64_t key;
  RowNode* next;
  RowScratchSlot* value;
};
static_assert(sizeof(RowNode) == 24);

struct NodeBlockHeader {
  void* previous;  // first word: the chain that FreeOverflowChain walks
  uint64_t handedOut;
  RowNode* freeNodes;
};
static_assert(sizeof(NodeBlockHeader) == sizeof(RowNode));

constexpr uint64_t kNodesPerBlock = 1024;
constexpr uint64_t kNodeBlockBytes = kNodesPerBlock * sizeof(RowNode);

// RowScratchTable::Locks holds the two lock bits of the cache.
constexpr uint64_t kCacheLockBit = 1;
constexpr uint64_t kNodeLockBit = 2;

void LockBit(uint64_t& word, uint64_t bit) {
  std::atomic_ref<uint64_t> w(word);
  while (w.fetch_or(bit, std::memory_order_acquire) & bit) {
    while (w.load(std::memory_order_relaxed) & bit) platform::CpuRelax();
  }
}

void UnlockBit(uint64_t& word, uint64_t bit) {
  std::atomic_ref<uint64_t>(word).fetch_and(~bit, std::memory_order_release);
}

std::atomic_ref<int32_t> RefCount(RowScratchSlot& s) { return std::atomic_ref<int32_t>(s.Users); }
std::atomic_ref<int32_t> Ready(RowScratchSlot& s) { return std::atomic_ref<int32_t>(s.Ready); }

RowTableBucket* Buckets(RowScratchTable& t) { return static_cast<RowTableBucket*>(t.Entries); }

RowNode* Lookup(RowScratchTable& t, int32_t row) {
  RowTableBucket& b = Buckets(t)[static_cast<uint64_t>(row) & (t.Capacity - 1)];
  std::atomic_ref<uint16_t> readers(b.readers);
  std::atomic_ref<uint16_t> writers(b.writers);
  readers.fetch_add(1, std::memory_order_acquire);
  while (writers.load(std::memory_order_acquire) != 0) {
    readers.fetch_sub(1, std::memory_order_release);
    platform::CpuRelax();
    readers.fetch_add(1, std::memory_order_acquire);
  }
  RowNode* n = static_cast<RowNode*>(std::atomic_ref<void*>(b.head).load(std::memory_order_acquire));
  while (n && n->key != row) n = n->next;
  readers.fetch_sub(1, std::memory_order_release);
  return n;
}

// Under the cache lock.
RowNode* TakeNode(RowScratchTable& t) {
  LockBit(t.Locks, kNodeLockBit);
  RowNode* node = nullptr;
  auto* newest = static_cast<NodeBlockHeader*>(t.OverflowChain);
  if (newest && newest->freeNodes) {
    node = newest->freeNodes;
    newest->freeNodes = node->next;
  } else if (newest && newest->handedOut < kNodesPerBlock - 1) {
    ++newest->handedOut;
    node = reinterpret_cast<RowNode*>(newest) + newest->handedOut;
  } else if (void* block = platform::VirtualAllocCommit(kNodeBlockBytes)) {
    auto* h = static_cast<NodeBlockHeader*>(block);
    h->previous = newest;
    h->handedOut = 1;
    h->freeNodes = nullptr;
    t.OverflowChain = block;
    node = reinterpret_cast<RowNode*>(block) + 1;
  }
  UnlockBit(t.Locks, kNodeLockBit);
  return node;
}

void GiveNode(RowScratchTable& t, RowNode* node) {
  LockBit(t.Locks, kNodeLockBit);
  auto* newest = static_cast<NodeBlockHeader*>(t.OverflowChain);
  node->next = newest->freeNodes;
  node->value = nullptr;
  newest->freeNodes = node;
  UnlockBit(t.Locks, kNodeLockBit);
}

void Insert(RowScratchTable& t, RowNode* node) {
  const uint64_t bucket = static_cast<uint64_t>(node->key) & (t.Capacity - 1);
  RowTableBucket* buckets = Buckets(t);
  AcquireEntryLock(buckets, bucket);
  node->next = static_cast<RowNode*>(buckets[bucket].head);
  std::atomic_ref<void*>(buckets[bucket].head).store(node, std::memory_order_release);
  ReleaseEntryLock(buckets, bucket);
  ++t.Count;
}

void Unlink(RowScratchTable& t, RowNode* node) {
  const uint64_t bucket = static_cast<uint64_t>(node->key) & (t.Capacity - 1);
  RowTableBucket* buckets = Buckets(t);
  AcquireEntryLock(buckets, bucket);
  RowNode** link = reinterpret_cast<RowNode**>(&buckets[bucket].head);
  while (*link && *link != node) link = &(*link)->next;
  if (*link) *link = node->next;
  ReleaseEntryLock(buckets, bucket);
  --t.Count;
  GiveNode(t, node);
}

enum SlotKind : int32_t { kEmpty, kWaiting, kEntry, kPrivate };

struct RowSlot {
  int32_t row;
  int32_t kind;
  bool indexed;
  RowScratchSlot* entry;
  float* planes;
};

struct FilterSetup {
  int32_t width;
  int32_t height;
  uint64_t width8;
  int32_t radius;
};

// Takes the row of one slot from the cache (or resolves it privately).
// False when no memory was left for a private row.
bool AcquireRow(Film& cam, RowSlot& s, const FilterSetup& f, int32_t channel, bool firstPair) {
  RowScratch& sc = cam.Scratch;
  RowScratchTable& t = sc.Table;
  LockBit(t.Locks, kCacheLockBit);
  RowNode* node = Lookup(t, s.row);
  if (node && node->value && node->value->RowId == s.row) {
    RefCount(*node->value).fetch_add(1, std::memory_order_acq_rel);
    UnlockBit(t.Locks, kCacheLockBit);
    s.entry = node->value;
    s.planes = s.entry->Buffer;
    s.indexed = true;
    s.kind = kWaiting;
    return true;
  }
  if (sc.FreeHead >= 0) {
    RowScratchSlot& e = sc.Slots[sc.FreeHead];
    sc.FreeHead = e.NextFree;
    e.NextFree = -1;
    RefCount(e).store(1, std::memory_order_relaxed);
    Ready(e).store(0, std::memory_order_relaxed);
    e.RowId = s.row;
    s.indexed = false;
    if (RowNode* fresh = TakeNode(t)) {
      fresh->key = s.row;
      fresh->value = &e;
      Insert(t, fresh);
      s.indexed = true;
    }
    UnlockBit(t.Locks, kCacheLockBit);
    s.entry = &e;
    s.planes = e.Buffer;
    ReadHalfBrightnessRow(cam, s.planes, s.planes + f.width8, channel, firstPair, s.row);
    Ready(e).store(1, std::memory_order_release);
    s.kind = kEntry;
    return true;
  }
  UnlockBit(t.Locks, kCacheLockBit);
  auto* p = static_cast<float*>(PoolAllocGlobal(2 * f.width8 * sizeof(float), 0));
  if (!p) return false;
  ReadHalfBrightnessRow(cam, p, p + f.width8, channel, firstPair, s.row);
  s.planes = p;
  s.entry = nullptr;
  s.kind = kPrivate;
  return true;
}

void ReleaseRow(Film& cam, RowSlot& s) {
  if (s.kind == kPrivate) {
    PoolFreeIfAny(s.planes);
  } else if (s.kind == kWaiting || s.kind == kEntry) {
    RowScratch& sc = cam.Scratch;
    RowScratchTable& t = sc.Table;
    LockBit(t.Locks, kCacheLockBit);
    RowScratchSlot& e = *s.entry;
    if (RefCount(e).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (s.indexed) {
        RowNode* node = Lookup(t, s.row);
        while (node && node->value != &e) {
          node = node->next;
          while (node && node->key != s.row) node = node->next;
        }
        if (node) Unlink(t, node);
      }
      // An entry whose node could not be had is unindexed: nobody else
      // holds it, so it goes straight back to the free list.
      e.RowId = -1;
      Ready(e).store(0, std::memory_order_relaxed);
      e.NextFree = sc.FreeHead;
      sc.FreeHead = static_cast<int32_t>(&e - sc.Slots);
    }
    UnlockBit(t.Locks, kCacheLockBit);
  }
  s.kind = kEmpty;
  s.entry = nullptr;
  s.planes = nullptr;
}

bool CacheUsable(const Film& cam, uint64_t width8) {
  const RowScratch& sc = cam.Scratch;
  if (sc.SlotCount <= 0 || !sc.Slots || !sc.Buffers || !sc.Table.Entries || sc.Table.Capacity == 0) return false;
  if ((sc.Table.Capacity & (sc.Table.Capacity - 1)) != 0) return false;
  // A cache set up for a narrower film cannot hold this film's rows.
  return sc.Stride >= 2 * width8 * sizeof(float);
}

// Replace the kept pair when the new one disagrees more relative to its level.
template <bool Quadratic>
inline bool Replaces(float y, float z, float a, float b) {
  const float m = std::min(kDecisionLimit, std::max((y + z) * 0.5f, 0.0f));
  const float d = std::min(kDecisionLimit, std::fabs(y - z));
  const float mk = std::min(kDecisionLimit, std::max((a + b) * 0.5f, 0.0f));
  const float dk = std::min(kDecisionLimit, std::fabs(a - b));
  if constexpr (Quadratic) return d * d * mk > m * dk * dk;
  return d * mk > m * dk;
}

struct Outputs {
  bool active1, active2;
  bool seen1, seen2;
};

// Blurs the neighbourhood with kernel N and updates the kept pairs.
template <bool Quadratic>
void ApplyKernel(int32_t n, const RowSlot* slots, const FilterSetup& f, Outputs& o, RowNoisePair out1,
                 RowNoisePair out2) {
  const FilterKernel32& k = FilmKernelBank[n];
  const int32_t side = 2 * n + 1;
  alignas(32) float w[kMaxSlots][kMaxSlots];
  for (int32_t dy = -n; dy <= n; ++dy) {
    for (int32_t dx = -n; dx <= n; ++dx) {
      const int32_t r = dy + 15 + k.rowShift, c = dx + 15 + k.columnShift;
      w[dy + n][dx + n] = (r >= 0 && r < 32 && c >= 0 && c < 32) ? k.weights[r][c] : 0.0f;
    }
  }
  const int32_t width = f.width;
  alignas(32) float ys[8], zs[8];
  for (int32_t x0 = 0; x0 < width; x0 += 8) {
    if (x0 - n >= 0 && x0 + 7 + n < width) {
      __m256 y = _mm256_setzero_ps(), z = _mm256_setzero_ps();
      for (int32_t i = 0; i < side; ++i) {
        const float* pa = slots[f.radius - n + i].planes + x0 - n;
        const float* pb = pa + f.width8;
        for (int32_t j = 0; j < side; ++j) {
          const __m256 wv = _mm256_set1_ps(w[i][j]);
          y = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pa + j), y);
          z = _mm256_fmadd_ps(wv, _mm256_loadu_ps(pb + j), z);
        }
      }
      _mm256_store_ps(ys, y);
      _mm256_store_ps(zs, z);
    } else {
      for (int32_t l = 0; l < 8; ++l) {
        const int32_t x = x0 + l;
        float y = 0.0f, z = 0.0f;
        if (x < width) {
          for (int32_t i = 0; i < side; ++i) {
            const float* pa = slots[f.radius - n + i].planes;
            const float* pb = pa + f.width8;
            for (int32_t j = 0; j < side; ++j) {
              const int32_t xc = std::clamp(x - n + j, 0, width - 1);
              y = std::fma(w[i][j], pa[xc], y);
              z = std::fma(w[i][j], pb[xc], z);
            }
          }
        }
        ys[l] = y;
        zs[l] = z;
      }
    }
    const int32_t lanes = std::min(8, width - x0);
    for (int32_t l = 0; l < lanes; ++l) {
      const int32_t x = x0 + l;
      if (o.active1 && (!o.seen1 || Replaces<Quadratic>(ys[l], zs[l], out1.a[x], out1.b[x]))) {
        out1.a[x] = ys[l];
        out1.b[x] = zs[l];
      }
      if (o.active2 && (!o.seen2 || Replaces<false>(ys[l], zs[l], out2.a[x], out2.b[x]))) {
        out2.a[x] = ys[l];
        out2.b[x] = zs[l];
      }
    }
  }
  if (o.active1) o.seen1 = true;
  if (o.active2) o.seen2 = true;
}

void NoiseMapPass(const FilterSetup& f, RowNoisePair p, float* noiseRow, RowNoiseStats& s, float cap,
                  float target) {
  for (int32_t x = 0; x < f.width; ++x) {
    const float a = p.a[x], b = p.b[x];
    const float mean = std::max((a + b) * 0.5f, 0.0f);
    const float diff = std::fabs(a - b);
    s.sumOfMeans += mean;
    float e = 0.0f;
    bool converged = false;
    if (mean > 0.0f) {
      e = diff / std::sqrt(mean);
      if (e >= cap) e = 1000.0f;
      converged = diff / mean <= target;
    }
    const float previous = std::fabs(noiseRow[x]);
    const float carry = previous > 0.05f ? 0.5f * previous : 0.0f;
    const float n = std::max(e, carry);
    noiseRow[x] = converged ? std::copysign(n, -1.0f) : n;
    if (n > 0.0f) {
      s.sum += n;
      s.minimum = std::min(s.minimum, n);
      s.maximum = std::max(s.maximum, n);
    }
  }
}

void SnrPass(const FilterSetup& f, RowNoisePair p, float* display, RowNoiseStats& s) {
  for (int32_t x = 0; x < f.width; ++x) {
    const float a = p.a[x], b = p.b[x];
    const float mean = std::max((a + b) * 0.5f, 0.0f);
    const float diff = std::fabs(a - b);
    s.sumOfMeans += mean;
    float v;
    if (diff == 0.0f || mean <= 0.0f) {
      v = 100.0f;
    } else if (mean <= diff) {
      v = 0.0f;
    } else {
      v = 20.0f * std::log10(mean / diff);
      s.sum += v;
      s.minimum = std::min(s.minimum, v);
      s.maximum = std::max(s.maximum, v);
      s.count += 1.0f;
    }
    if (display) display[x] = v;
  }
}

struct FilterArgs {
  int32_t y, channel;
  bool firstPair;
  float* noiseRow;
  float* display;
  RowNoisePair out1, out2;
  RowNoiseStats *stats1, *stats2;
  int32_t start1, largest1, start2, largest2;
};

template <bool Out1, bool Out2, bool Quadratic>
void RunFilter(Film& cam, const FilterArgs& a) {
  RowNoiseStats scratchStats{};
  RowNoiseStats& s1 = Out1 && a.stats1 ? *a.stats1 : scratchStats;
  RowNoiseStats& s2 = Out2 && a.stats2 ? *a.stats2 : scratchStats;
  s1 = RowNoiseStats{};
  s2 = RowNoiseStats{};

  const int32_t largest1 = Out1 ? ClampNoiseWindowDiameter(a.largest1) : 0;
  const int32_t largest2 = Out2 ? ClampNoiseWindowDiameter(a.largest2) : 0;
  FilterSetup f{};
  f.width = cam.FilmWidth;
  f.height = cam.FilmHeight;
  f.width8 = (static_cast<uint64_t>(std::max(f.width, 0)) + 7) & ~uint64_t{7};
  f.radius = std::max(largest1, largest2) / 2;
  const float cap = cam.CausticMetropolis ? 2.5e29f : 5.0f;
  const float target = cam.NoiseThresholdScale;

  if (f.width <= 0 || f.height <= 0 || a.y < 0 || a.y >= f.height) return;
  if ((Out1 && (!a.noiseRow || !a.out1.a || !a.out1.b)) || (Out2 && (!a.out2.a || !a.out2.b))) return;
  if (!CacheUsable(cam, f.width8)) return;
  if (Out1) s1.minimum = 1.0f;
  if (Out2) s2.minimum = 100.0f;

  RowSlot slots[kMaxSlots];
  const int32_t count = 2 * f.radius + 1;
  for (int32_t i = 0; i < count; ++i)
    slots[i] = RowSlot{std::clamp(a.y + i - f.radius, 0, f.height - 1), kEmpty, false, nullptr, nullptr};

  bool failed = false;
  for (bool incomplete = true; incomplete && !failed;) {
    incomplete = false;
    for (int32_t i = 0; i < count && !failed; ++i) {
      RowSlot& s = slots[i];
      if (s.kind == kEmpty && !AcquireRow(cam, s, f, a.channel, a.firstPair)) failed = true;
      if (s.kind == kWaiting) {
        if (Ready(*s.entry).load(std::memory_order_acquire) == 1)
          s.kind = kEntry;
        else
          incomplete = true;
      }
    }
    if (incomplete) platform::CpuRelax();
  }

  if (!failed) {
    Outputs o{};
    for (int32_t n = 0; n <= f.radius; ++n) {
      o.active1 = Out1 && a.start1 <= 2 * n && 2 * n <= largest1;
      o.active2 = Out2 && a.start2 <= 2 * n && 2 * n <= largest2;
      if (o.active1 || o.active2) ApplyKernel<Quadratic>(n, slots, f, o, a.out1, a.out2);
    }
    // An output whose start lies beyond its largest diameter has no
    // estimate: it keeps its initial statistics and its rows untouched.
    if (Out1 && o.seen1) NoiseMapPass(f, a.out1, a.noiseRow, s1, cap, target);
    if (Out2 && o.seen2) SnrPass(f, a.out2, a.display, s2);
  } else {
    s1 = RowNoiseStats{};
    s2 = RowNoiseStats{};
  }
  for (int32_t i = 0; i < count; ++i) ReleaseRow(cam, slots[i]);
}

}  // namespace

int32_t ClampNoiseWindowDiameter(int32_t diameter) {
  if (diameter < 0 || diameter > 30) return 30;
  return diameter & ~1;
}

void AcquireEntryLock(RowTableBucket* table, uint64_t bucket) {
  RowTableBucket& b = table[bucket];
  std::atomic_ref<uint16_t>(b.writers).fetch_add(1, std::memory_order_acq_rel);
  while (std::atomic_ref<uint16_t>(b.readers).load(std::memory_order_acquire) != 0) platform::CpuRelax();
  std::atomic_ref<int32_t> flag(b.flag);
  while (flag.exchange(1, std::memory_order_acquire) != 0) {
    while (flag.load(std::memory_order_relaxed) != 0) platform::CpuRelax();
  }
}

void ReleaseEntryLock(RowTableBucket* table, uint64_t bucket) {
  RowTableBucket& b = table[bucket];
  std::atomic_ref<uint16_t>(b.writers).fetch_sub(1, std::memory_order_acq_rel);
  std::atomic_ref<int32_t>(b.flag).store(0, std::memory_order_release);
}

uint64_t RowTableIndexedCount(const RowScratchTable& table) { return table.Count; }

void RowNoiseFilter_MapSnrQuadratic(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                    RowNoisePair out1, RowNoisePair out2, RowNoiseStats* stats1, RowNoiseStats* stats2,
                                    int32_t start1, int32_t largest1, int32_t start2, int32_t largest2, void*) {
  RunFilter<true, true, true>(
      film, {y, channel, firstPair, noiseRow, nullptr, out1, out2, stats1, stats2, start1, largest1, start2, largest2});
}

void RowNoiseFilter_MapSnrLinear(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                 RowNoisePair out1, RowNoisePair out2, RowNoiseStats* stats1, RowNoiseStats* stats2,
                                 int32_t start1, int32_t largest1, int32_t start2, int32_t largest2, void*) {
  RunFilter<true, true, false>(
      film, {y, channel, firstPair, noiseRow, nullptr, out1, out2, stats1, stats2, start1, largest1, start2, largest2});
}

void RowNoiseFilter_MapQuadratic(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                 RowNoisePair out1, RowNoiseStats* stats1, int32_t start1, int32_t largest1, void*) {
  RunFilter<true, false, true>(
      film, {y, channel, firstPair, noiseRow, nullptr, out1, {}, stats1, nullptr, start1, largest1, 0, 0});
}

void RowNoiseFilter_MapLinear(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                              RowNoisePair out1, RowNoiseStats* stats1, int32_t start1, int32_t largest1, void*) {
  RunFilter<true, false, false>(
      film, {y, channel, firstPair, noiseRow, nullptr, out1, {}, stats1, nullptr, start1, largest1, 0, 0});
}

void RowNoiseFilter_SnrDisplay(Film& film, int32_t y, int32_t channel, bool firstPair, float* displayRow,
                               RowNoisePair out2, RowNoiseStats* stats2, int32_t start2, int32_t largest2, void*) {
  RunFilter<false, true, false>(
      film, {y, channel, firstPair, nullptr, displayRow, {}, out2, nullptr, stats2, 0, 0, start2, largest2});
}

void RowNoiseFilter_Snr(Film& film, int32_t y, int32_t channel, bool firstPair, RowNoisePair out2,
                        RowNoiseStats* stats2, int32_t start2, int32_t largest2, void*) {
  RunFilter<false, true, false>(
      film, {y, channel, firstPair, nullptr, nullptr, {}, out2, nullptr, stats2, 0, 0, start2, largest2});
}
