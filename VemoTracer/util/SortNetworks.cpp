#include "VemoTracer/util/SortNetworks.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

struct Comparator {
  uint8_t i, j;
};

// Both families share the comparator order, so equal keys end up in the same
// relative order whichever record size is sorted.
constexpr Comparator kNet2[] = {{0, 1}};
constexpr Comparator kNet3[] = {{1, 2}, {0, 2}, {0, 1}};
constexpr Comparator kNet4[] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
constexpr Comparator kNet5[] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3},
                                {0, 2}, {1, 4}, {1, 3}, {1, 2}};
constexpr Comparator kNet6[] = {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4},
                                {0, 3}, {1, 4}, {2, 5}, {2, 4}, {1, 3}, {2, 3}};
constexpr Comparator kNet7[] = {{1, 2}, {0, 2}, {0, 1}, {3, 4}, {5, 6}, {3, 5},
                                {4, 6}, {4, 5}, {0, 4}, {0, 3}, {1, 5}, {2, 6},
                                {2, 5}, {1, 3}, {2, 4}, {2, 3}};
constexpr Comparator kNet8[] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7},
                                {4, 6}, {5, 7}, {5, 6}, {0, 4}, {1, 5}, {1, 4}, {2, 6},
                                {3, 7}, {3, 6}, {2, 4}, {3, 5}, {3, 4}};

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

template <class Record, const auto& Net, size_t... K>
inline void ApplyNetwork(Record* r, std::index_sequence<K...>) {
  (CompareExchange(r, Net[K].i, Net[K].j), ...);
}

template <class Record, const auto& Net>
void Network(Record* first) {
  ApplyNetwork<Record, Net>(first, std::make_index_sequence<std::size(Net)>{});
}

template <class Record>
void NetworkNone(Record*) {}

}  // namespace

constexpr SortNetwork16Fn SortNetwork16[8] = {
    NetworkNone<SortRecord16>,         Network<SortRecord16, kNet2>,
    Network<SortRecord16, kNet3>,      Network<SortRecord16, kNet4>,
    Network<SortRecord16, kNet5>,      Network<SortRecord16, kNet6>,
    Network<SortRecord16, kNet7>,      Network<SortRecord16, kNet8>,
};

constexpr SortNetwork8Fn SortNetwork8[8] = {
    NetworkNone<SortRecord8>,    Network<SortRecord8, kNet2>, Network<SortRecord8, kNet3>,
    Network<SortRecord8, kNet4>, Network<SortRecord8, kNet5>, Network<SortRecord8, kNet6>,
    Network<SortRecord8, kNet7>, Network<SortRecord8, kNet8>,
};
