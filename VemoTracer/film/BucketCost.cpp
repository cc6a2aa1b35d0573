#include "VemoTracer/film/BucketCost.h"

#include <cstring>
#include <utility>

#include "VemoTracer/film/Film.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"

namespace {

// Ranges shorter than this go to the networks (which cover up to eight).
constexpr int64_t kNetworkLimit = 8;

inline void OrderPair(SortRecord8& a, SortRecord8& b) {
  if (a.Key < b.Key) std::swap(a, b);
}

// Hoare partition of [lo, hi] (hi > lo) around the median of three, placed
// at the middle. Both scans stop at keys that do not compare strictly past
// the pivot, so a NaN only stops them; the answer j lies in [lo, hi - 1] and
// every key in [lo, j] is not below any key in [j + 1, hi].
int64_t Partition(SortRecord8* a, int64_t lo, int64_t hi) {
  const int64_t mid = lo + (hi - lo) / 2;
  OrderPair(a[lo], a[mid]);
  OrderPair(a[mid], a[hi]);
  OrderPair(a[lo], a[mid]);
  const float pivot = a[mid].Key;
  int64_t i = lo - 1;
  int64_t j = hi + 1;
  for (;;) {
    do ++i;
    while (a[i].Key > pivot);
    do --j;
    while (a[j].Key < pivot);
    if (i >= j) return j;
    std::swap(a[i], a[j]);
  }
}

}  // namespace

void SortBucketPairs(SortRecord8* pairs, uint32_t count) {
  if (count < 2) return;
  // The smaller side is sorted first and the larger one waits on the stack,
  // so the stack never holds more than log2(count) ranges.
  struct Range {
    int64_t lo, hi;
  };
  Range stack[64];
  int32_t depth = 0;
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count) - 1;
  for (;;) {
    if (hi - lo + 1 < kNetworkLimit) {
      if (hi > lo) SortNetwork8[hi - lo](pairs + lo);
      if (depth == 0) return;
      --depth;
      lo = stack[depth].lo;
      hi = stack[depth].hi;
      continue;
    }
    const int64_t j = Partition(pairs, lo, hi);
    if (j - lo < hi - j) {
      stack[depth++] = {j + 1, hi};
      hi = j;
    } else {
      stack[depth++] = {lo, j};
      lo = j + 1;
    }
  }
}

void SortBucketsByTime(Film& film) {
  Bucket* old = film.Buckets.Table;
  const uint32_t n = film.Buckets.Count;
  if (!old || n == 0) return;

  auto* pairs = static_cast<SortRecord8*>(PoolAllocGlobal(uint64_t{n} * sizeof(SortRecord8), 0));
  if (!pairs) return;
  for (uint32_t k = 0; k < n; ++k) pairs[k] = SortRecord8{k, old[k].Cost};
  SortBucketPairs(pairs, n);

  auto* fresh = static_cast<Bucket*>(platform::VirtualAllocCommit(size_t{n} * sizeof(Bucket)));
  if (!fresh) {
    PoolFreeIfAny(pairs);
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    fresh[k] = old[pairs[k].Data];
    fresh[k].Cost = 0.0f;
  }
  platform::VirtualRelease(old);
  PoolFreeIfAny(pairs);
  film.Buckets.Table = fresh;
}
