#include "VemoTracer/render/FloatKeySort.h"

#include <cstddef>
#include <cstring>

#include "VemoTracer/util/SortNetworks.h"

namespace {

inline void SwapPairs(FloatKeyPair* a, FloatKeyPair* b) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  std::memcpy(a, &y, 8);
  std::memcpy(b, &x, 8);
}

// Exchanges pairs i and j when key i is greater. Selects rather than a branch:
// the keys are data and the branch would mispredict half the time.
void ExchangeByKey(FloatKeyPair* r, size_t i, size_t j) {
  uint64_t a, b;
  std::memcpy(&a, &r[i], 8);
  std::memcpy(&b, &r[j], 8);
  const bool exchange = r[i].key > r[j].key;
  const uint64_t lo = exchange ? b : a;
  const uint64_t hi = exchange ? a : b;
  std::memcpy(&r[i], &lo, 8);
  std::memcpy(&r[j], &hi, 8);
}

// The larger part of every partition waits here while the smaller one is
// sorted, so at most log2(count) ranges are pending: one place per bit of a
// 64-bit count can never overflow.
constexpr int kPendingRanges = 64;

// Sorts [lo, hi], hi >= lo.
void SortRange(FloatKeyPair* lo, FloatKeyPair* hi) {
  FloatKeyPair* pendingLo[kPendingRanges];
  FloatKeyPair* pendingHi[kPendingRanges];
  int pending = 0;
  for (;;) {
    const ptrdiff_t d = hi - lo;
    if (d < 8) {
      SortNetworkByFloatKey[d](lo);
      if (pending == 0) return;
      --pending;
      lo = pendingLo[pending];
      hi = pendingHi[pending];
      continue;
    }

    SwapPairs(lo, lo + (d + 1) / 2);
    const float p = lo->key;
    FloatKeyPair* i = lo;
    FloatKeyPair* j = hi + 1;
    // Both scans test their bound before they read, so neither looks past
    // the range. Keys equal to the pivot and NaN keys stop neither scan.
    for (;;) {
      do ++i;
      while (i <= hi && !(i->key > p));
      do --j;
      while (j > lo && !(j->key < p));
      if (j < i) break;
      SwapPairs(i, j);
    }
    SwapPairs(lo, j);

    // Left part [lo, j - 1], right part [i, hi]; the pairs between them
    // equal the pivot and are in place.
    const bool leftHasTwo = lo + 1 < j;
    const bool rightHasTwo = i < hi;
    if (j - lo > hi - i) {
      if (leftHasTwo) {
        pendingLo[pending] = lo;
        pendingHi[pending] = j - 1;
        ++pending;
      }
      if (rightHasTwo) {
        lo = i;
        continue;
      }
    } else {
      if (rightHasTwo) {
        pendingLo[pending] = i;
        pendingHi[pending] = hi;
        ++pending;
      }
      if (leftHasTwo) {
        hi = j - 1;
        continue;
      }
    }
    if (pending == 0) return;
    --pending;
    lo = pendingLo[pending];
    hi = pendingHi[pending];
  }
}

}  // namespace

const std::array<FloatKeyNetworkFn, 8> SortNetworkByFloatKey = sortnet::MakeTable<FloatKeyPair, ExchangeByKey>();

void SortByFloatKey_KeyIndex(FloatKeyPair* first, FloatKeyPair* last) {
  if (last < first) return;
  SortRange(first, last);
}

void SortByFloatKey_FloatPair(FloatKeyPair* first, uint64_t count) {
  if (count < 2) return;
  SortRange(first, first + (count - 1));
}
