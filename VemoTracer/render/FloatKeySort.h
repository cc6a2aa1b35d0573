#pragma once
// In-place ascending sort of short arrays of (float key, 32-bit payload)
// pairs, used to visit hits or records in distance order. A quicksort with a
// middle pivot hands every range of up to eight pairs to a fixed
// compare-exchange network. No allocation, no recursion.
//
// Comparisons are strict and ordered: equal keys are never exchanged by a
// network, and a comparison that involves a NaN never exchanges anything. The
// sort is not stable, and with NaN keys the result is a permutation of the
// input whose order is otherwise unspecified.
#include <array>
#include <cstdint>

struct FloatKeyPair {
  float key;
  union {
    uint32_t index;  // SortByFloatKey_KeyIndex: an entry of the caller's array
    float value;     // SortByFloatKey_FloatPair
  };
};
static_assert(sizeof(FloatKeyPair) == 8);

// Entry n - 1 sorts the n pairs that start at `first` (n = 1 .. 8); entry 0
// does nothing. Each network applies its compare-exchanges in a fixed order,
// so where equal and NaN keys end is fully determined.
using FloatKeyNetworkFn = void (*)(FloatKeyPair* first);
extern const std::array<FloatKeyNetworkFn, 8> SortNetworkByFloatKey;

// Sorts [first, last], both inclusive. A range with last before first is
// left alone.
void SortByFloatKey_KeyIndex(FloatKeyPair* first, FloatKeyPair* last);

// Sorts the count pairs from `first`; a count below 2 returns at once.
void SortByFloatKey_FloatPair(FloatKeyPair* first, uint64_t count);
