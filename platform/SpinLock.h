#pragma once
// Spin locks for short critical sections: a word of 0 (free) or 1 (held).
//
// The free functions work on a lock word that lives inside another record
// (a page header, an arena); the classes wrap one such word and meet the
// standard Lockable requirements, so std::lock_guard works with them.
#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace platform {

// Tells the processor that this thread is spinning.
inline void CpuRelax() { _mm_pause(); }

// One attempt: reads first, so that waiting threads spin on a shared line.
template <class T>
inline bool SpinTryAcquire(std::atomic<T>& word) {
  return word.load(std::memory_order_relaxed) == 0 &&
         word.exchange(T{1}, std::memory_order_acquire) == T{0};
}

// Spins until the lock is had, with no limit and no yield. Waiters read the
// word and pause between looks with runs of pauses that double up to a cap,
// so that a crowd of them does not hammer the line the holder must release.
inline constexpr uint32_t kMaxPauseRun = 256;
template <class T>
inline void SpinAcquire(std::atomic<T>& word) {
  uint32_t run = 1;
  while (!SpinTryAcquire(word)) {
    do {
      for (uint32_t i = 0; i < run; ++i) CpuRelax();
      if (run < kMaxPauseRun) run <<= 1;
    } while (word.load(std::memory_order_relaxed) != 0);
  }
}

// Makes up to `attempts` attempts (at least one); false when all failed.
template <class T>
inline bool SpinAcquireLimited(std::atomic<T>& word, uint32_t attempts) {
  for (uint32_t failed = 0;;) {
    if (SpinTryAcquire(word)) return true;
    if (++failed >= attempts) return false;
    CpuRelax();
  }
}

template <class T>
inline void SpinRelease(std::atomic<T>& word) {
  word.store(T{0}, std::memory_order_release);
}

template <class T>
class BasicSpinLock {
 public:
  void lock() { SpinAcquire(word_); }
  bool try_lock() { return SpinTryAcquire(word_); }
  bool try_lock_limited(uint32_t attempts) { return SpinAcquireLimited(word_, attempts); }
  void unlock() { SpinRelease(word_); }
  bool is_locked() const { return word_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<T> word_{0};
};

using SpinLock = BasicSpinLock<uint32_t>;
using ByteSpinLock = BasicSpinLock<uint8_t>;
using SpinLock64 = BasicSpinLock<uint64_t>;

// They take the place of plain lock words in fixed-layout records.
static_assert(sizeof(SpinLock) == 4 && sizeof(ByteSpinLock) == 1 && sizeof(SpinLock64) == 8);
static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

}  // namespace platform
