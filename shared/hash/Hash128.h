#pragma once
#include <cstdint>

// A 128-bit hash or key: first (low) word, then second (high) word, each
// little-endian when stored.
struct Hash128 {
  uint64_t first = 0;
  uint64_t second = 0;

  friend constexpr bool operator==(const Hash128&, const Hash128&) = default;
};
static_assert(sizeof(Hash128) == 16);
