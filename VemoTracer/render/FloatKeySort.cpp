#include "VemoTracer/render/FloatKeySort.h"

#include <cstddef>
#include <cstring>

namespace {

inline void SwapPairs(FloatKeyPair* a, FloatKeyPair* b) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  std::memcpy(a, &y, 8);
  std::memcpy(b, &x, 8);
}

// Exchanges pairs I and J when key I is greater. Selects rather than a branch:
// the keys are data and the branch would mispredict half the time.
template <int I, int J>
struct CE {
  static_assert(I < J);
  static void Apply(FloatKeyPair* r) {
    uint64_t a, b;
    std::memcpy(&a, &r[I], 8);
    std::memcpy(&b, &r[J], 8);
    const bool exchange = r[I].key > r[J].key;
    const uint64_t lo = exchange ? b : a;
    const uint64_t hi = exchange ? a : b;
    std::memcpy(&r[I], &lo, 8);
    std::memcpy(&r[J], &hi, 8);
  }
};

// The steps run in the order listed, as straight-line code with constant
// offsets.
template <class... Steps>
void Network(FloatKeyPair* first) {
  (Steps::Apply(first), ...);
}

void NetworkOfOne(FloatKeyPair*) {}

// Bose-Nelson networks for 2 to 8 pairs.
void Network2(FloatKeyPair* r) { Network<CE<0, 1>>(r); }
void Network3(FloatKeyPair* r) { Network<CE<1, 2>, CE<0, 2>, CE<0, 1>>(r); }
void Network4(FloatKeyPair* r) { Network<CE<0, 1>, CE<2, 3>, CE<0, 2>, CE<1, 3>, CE<1, 2>>(r); }
void Network5(FloatKeyPair* r) {
  Network<CE<0, 1>, CE<3, 4>, CE<2, 4>, CE<2, 3>, CE<0, 3>, CE<0, 2>, CE<1, 4>, CE<1, 3>,
          CE<1, 2>>(r);
}
void Network6(FloatKeyPair* r) {
  Network<CE<1, 2>, CE<0, 2>, CE<0, 1>, CE<4, 5>, CE<3, 5>, CE<3, 4>, CE<0, 3>, CE<1, 4>,
          CE<2, 5>, CE<2, 4>, CE<1, 3>, CE<2, 3>>(r);
}
void Network7(FloatKeyPair* r) {
  Network<CE<1, 2>, CE<0, 2>, CE<0, 1>, CE<3, 4>, CE<5, 6>, CE<3, 5>, CE<4, 6>, CE<4, 5>,
          CE<0, 4>, CE<0, 3>, CE<1, 5>, CE<2, 6>, CE<2, 5>, CE<1, 3>, CE<2, 4>, CE<2, 3>>(r);
}
void Network8(FloatKeyPair* r) {
  Network<CE<0, 1>, CE<2, 3>, CE<0, 2>, CE<1, 3>, CE<1, 2>, CE<4, 5>, CE<6, 7>, CE<4, 6>,
          CE<5, 7>, CE<5, 6>, CE<0, 4>, CE<1, 5>, CE<1, 4>, CE<2, 6>, CE<3, 7>, CE<3, 6>,
          CE<2, 4>, CE<3, 5>, CE<3, 4>>(r);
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

constexpr FloatKeyNetworkFn SortNetworkByFloatKey[8] = {
    NetworkOfOne, Network2, Network3, Network4, Network5, Network6, Network7, Network8,
};

void SortByFloatKey_KeyIndex(FloatKeyPair* first, FloatKeyPair* last) {
  if (last < first) return;
  SortRange(first, last);
}

void SortByFloatKey_FloatPair(FloatKeyPair* first, uint64_t count) {
  if (count < 2) return;
  SortRange(first, first + (count - 1));
}
