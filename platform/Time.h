#pragma once
// Clocks and the thread id.
#include <time.h>

#include <cstdint>

namespace platform {

// Monotonic ticks: nanoseconds since an arbitrary start (boot), never going back.
inline constexpr uint64_t kTicksPerSecond = 1000000000;

inline uint64_t MonotonicTicks() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(t.tv_nsec);
}

// Monotonic seconds since the same start; differences measure elapsed time.
inline double MonotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds on the monotonic clock since the process first asked; the core's
// timer for progress, statistics and time limits.
double GetTimeSeconds();

// Wall-clock time in nanoseconds since 1970 (UTC), the scale of file times.
inline int64_t WallClockNanoseconds() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// The kernel's id of the calling thread (gettid); cached per thread, so it
// costs no system call after the first.
uint32_t CurrentThreadId();

}  // namespace platform
