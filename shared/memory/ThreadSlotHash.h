#pragma once
// The slot (0..255) that a thread id falls into: the same slot picks the
// thread's pool arena and its allocator in every ThreadAllocatorArray, so a
// thread keeps meeting the same few locks and render threads rarely collide.
#include <cstdint>

#include "platform/Time.h"

inline constexpr uint32_t kThreadSlotCount = 256;

// All arithmetic is modulo 2^32.
constexpr uint32_t ThreadSlotHash(uint32_t threadId) {
  uint32_t h = threadId * 0xFFFFFFC1u;  // -63
  h ^= h >> 17;
  h *= 0xFFFFFE01u;  // -511
  h ^= h << 4;
  h *= 0xFFFFFFF9u;  // -7
  h ^= h << 10;
  h ^= h >> 15;
  return h & (kThreadSlotCount - 1);
}

// The calling thread's slot; the id is cached per thread, so no system call.
inline uint32_t CurrentThreadSlot() { return ThreadSlotHash(platform::CurrentThreadId()); }
