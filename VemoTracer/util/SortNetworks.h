#pragma once
// Fixed compare-exchange networks for runs of up to eight records, called by
// the film quicksorts in place of recursing into short ranges. Each table is
// indexed by (run length - 1); entry 0 leaves its single record alone.
#include <cstdint>

// 16-byte record ordered by its first word, unsigned, smallest first.
struct SortRecord16 {
  uint32_t Key;
  uint32_t Data[3];
};
static_assert(sizeof(SortRecord16) == 16);

// 8-byte record ordered by its second word as a float, largest first. A NaN
// key compares false both ways and so is never swapped.
struct SortRecord8 {
  uint32_t Data;
  float Key;
};
static_assert(sizeof(SortRecord8) == 8);

using SortNetwork16Fn = void (*)(SortRecord16* first);
using SortNetwork8Fn = void (*)(SortRecord8* first);

extern const SortNetwork16Fn SortNetwork16[8];
extern const SortNetwork8Fn SortNetwork8[8];
