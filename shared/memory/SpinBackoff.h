#pragma once
// Lock acquisition for the allocators' spin words.
//
// Waiters spin on a plain read and pause between attempts with runs of
// _mm_pause that double up to a cap, so that a crowd of waiters does not
// hammer the line the holder needs to release.
#include <atomic>
#include <cstdint>

#include "platform/SpinLock.h"

namespace memory_detail {
inline constexpr uint32_t kMaxPauseRun = 256;
}

// Spins until the lock is had; no limit, no yield.
template <class T>
inline void SpinAcquireBackoff(std::atomic<T>& word) {
  uint32_t run = 1;
  while (!platform::SpinTryAcquire(word)) {
    do {
      for (uint32_t i = 0; i < run; ++i) platform::CpuRelax();
      if (run < memory_detail::kMaxPauseRun) run <<= 1;
    } while (word.load(std::memory_order_relaxed) != 0);
  }
}

// At most `failedAttempts` failed attempts (at least one attempt is made);
// false when the lock could not be had.
template <class T>
inline bool SpinAcquireBounded(std::atomic<T>& word, uint32_t failedAttempts) {
  return platform::SpinAcquireLimited(word, failedAttempts);
}
