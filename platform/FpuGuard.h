#pragma once
// Flush-to-zero and denormals-are-zero for the calling thread.
//
// Both are bits of the thread's MXCSR register: a thread that renders sets
// them on entry and gives the register its previous bits back on exit, since
// the thread (an OpenMP worker, the host's thread) outlives the work. A thread
// created while a guard is on starts with the bits set: it copies its
// creator's register.
#include <xmmintrin.h>

#include <cstdint>

namespace platform {

inline constexpr uint32_t kMxcsrFlushToZero = 0x8000;      // FTZ, bit 15
inline constexpr uint32_t kMxcsrDenormalsAreZero = 0x0040;  // DAZ, bit 6

class FpuGuard {
 public:
  FpuGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kMxcsrFlushToZero | kMxcsrDenormalsAreZero); }

  // Only the two bits go back: exception flags raised meanwhile stay raised.
  ~FpuGuard() {
    constexpr uint32_t kBits = kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
    _mm_setcsr((_mm_getcsr() & ~kBits) | (saved_ & kBits));
  }

  FpuGuard(const FpuGuard&) = delete;
  FpuGuard& operator=(const FpuGuard&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace platform
