#pragma once
// Fixed compare-exchange networks for runs of up to eight records, called by
// the film quicksorts in place of recursing into short ranges. Each table is
// indexed by (run length - 1); entry 0 leaves its single record alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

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

extern const std::array<SortNetwork16Fn, 8> SortNetwork16;
extern const std::array<SortNetwork8Fn, 8> SortNetwork8;

// The Bose-Nelson compare-exchange orders for 2 to 8 records. Every family of
// networks applies them in this order, so equal keys end up in the same
// relative order whatever is sorted.
namespace sortnet {

struct Comparator {
  uint8_t i, j;
};

inline constexpr Comparator kNet2[] = {{0, 1}};
inline constexpr Comparator kNet3[] = {{1, 2}, {0, 2}, {0, 1}};
inline constexpr Comparator kNet4[] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
inline constexpr Comparator kNet5[] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}};
inline constexpr Comparator kNet6[] = {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4},
                                       {0, 3}, {1, 4}, {2, 5}, {2, 4}, {1, 3}, {2, 3}};
inline constexpr Comparator kNet7[] = {{1, 2}, {0, 2}, {0, 1}, {3, 4}, {5, 6}, {3, 5}, {4, 6}, {4, 5},
                                       {0, 4}, {0, 3}, {1, 5}, {2, 6}, {2, 5}, {1, 3}, {2, 4}, {2, 3}};
inline constexpr Comparator kNet8[] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7},
                                       {4, 6}, {5, 7}, {5, 6}, {0, 4}, {1, 5}, {1, 4}, {2, 6},
                                       {3, 7}, {3, 6}, {2, 4}, {3, 5}, {3, 4}};

// A network as straight-line code: `Exchange(first, i, j)` for every
// comparator in order, with constant offsets.
template <class Record, void (*Exchange)(Record*, size_t, size_t), const auto& Net, size_t... K>
inline void Apply(Record* first, std::index_sequence<K...>) {
  (Exchange(first, Net[K].i, Net[K].j), ...);
}

template <class Record, void (*Exchange)(Record*, size_t, size_t), const auto& Net>
void Network(Record* first) {
  Apply<Record, Exchange, Net>(first, std::make_index_sequence<std::size(Net)>{});
}

template <class Record>
void NetworkOfOne(Record*) {}

// The table of a family: entry n - 1 sorts n records (entry 0 does nothing).
template <class Record, void (*Exchange)(Record*, size_t, size_t)>
constexpr std::array<void (*)(Record*), 8> MakeTable() {
  return {NetworkOfOne<Record>,           Network<Record, Exchange, kNet2>, Network<Record, Exchange, kNet3>,
          Network<Record, Exchange, kNet4>, Network<Record, Exchange, kNet5>, Network<Record, Exchange, kNet6>,
          Network<Record, Exchange, kNet7>, Network<Record, Exchange, kNet8>};
}

}  // namespace sortnet
