#include "VemoTracer/util/SortNetworks.h"

#include <cstddef>
#include <cstring>

namespace {

// Selects instead of branches: the keys are data-dependent and mispredict.
inline void CompareExchange(SortRecord16* r, size_t i, size_t j) {
  uint64_t a[2], b[2];
  std::memcpy(a, &r[i], 16);
  std::memcpy(b, &r[j], 16);
  const bool swap = r[i].Key > r[j].Key;
  const uint64_t lo0 = swap ? b[0] : a[0], lo1 = swap ? b[1] : a[1];
  const uint64_t hi0 = swap ? a[0] : b[0], hi1 = swap ? a[1] : b[1];
  const uint64_t lo[2] = {lo0, lo1}, hi[2] = {hi0, hi1};
  std::memcpy(&r[i], lo, 16);
  std::memcpy(&r[j], hi, 16);
}

inline void CompareExchange(SortRecord8* r, size_t i, size_t j) {
  uint64_t a, b;
  std::memcpy(&a, &r[i], 8);
  std::memcpy(&b, &r[j], 8);
  const bool swap = r[i].Key < r[j].Key;
  const uint64_t lo = swap ? b : a, hi = swap ? a : b;
  std::memcpy(&r[i], &lo, 8);
  std::memcpy(&r[j], &hi, 8);
}

}  // namespace

const std::array<SortNetwork16Fn, 8> SortNetwork16 = sortnet::MakeTable<SortRecord16, CompareExchange>();
const std::array<SortNetwork8Fn, 8> SortNetwork8 = sortnet::MakeTable<SortRecord8, CompareExchange>();
