#pragma once
// The one fold of result levels: a level only ever rises to the worst
// outcome seen.
#include <atomic>
#include <cstdint>

#include "shared/interfaces/VemoResultLevel.h"

inline void FoldLevel(int32_t* level, int32_t value) {
  if (level && *level < value) *level = value;
}

// For a level that several threads raise at once.
inline void FoldLevel(std::atomic<int32_t>& level, int32_t value) {
  int32_t seen = level.load(std::memory_order_relaxed);
  while (seen < value && !level.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}
