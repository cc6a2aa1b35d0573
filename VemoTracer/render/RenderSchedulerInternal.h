#pragma once
// What the scheduler's parts share inside the render layer: the settings
// that have no settings-file key under the names the settings record gives
// them, the per-thread pass sums and the display's row slots.
#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"

inline constexpr int32_t kMaxRenderThreads = 256;
inline constexpr int32_t kAdaptationPassBudget = 16;
inline constexpr int32_t kMinChainBudget = 16;
inline constexpr uint64_t kDeferredListStartCapacity = 1024;

// Settings without a file key, read through the record's own names.
inline int32_t AdaptNoiseA() { return gSettings.ImageAdaptationParamA; }
inline int32_t AdaptNoiseB() { return gSettings.ImageAdaptationParamB; }
inline int32_t AdaptNoiseC() { return gSettings.ImageAdaptationParamC; }
inline int32_t KeepRefining() { return gSettings.UseSubKernels; }
inline int32_t DisplayPassInterval() { return gSettings.PollMode; }
inline int32_t QuickPreview() { return gSettings.DraftMode; }
inline int32_t SilentRender() { return gSettings.SilentRender; }
inline int32_t PostRenderToneEdit() { return gSettings.PauseAfterFirstFrame; }

// A wait that spins briefly, then yields: the render threads may share the
// processors with other work, and a spinning thread would take the time of
// the one it waits for.
class Backoff {
 public:
  void Pause() {
    if (++spins_ < kSpinsBeforeYield) _mm_pause();
    else std::this_thread::yield();
  }
  void Reset() { spins_ = 0; }

 private:
  static constexpr uint32_t kSpinsBeforeYield = 64;
  uint32_t spins_ = 0;
};

// One thread's sums over a pass before they go to the scheduler.
struct ThreadPassSums {
  int64_t cameraPaths = 0;
  int64_t pathsStarted = 0;
  int64_t raysCast = 0;
  int64_t buckets = 0;
  PathStatistics path{};  // summed from the kernel calls' results
};

struct DisplayRowSlot {
  float* pixels;  // RGBA, the padded row width
  std::atomic<uint8_t> ready;
  std::atomic<uint8_t> claimed;
  uint8_t mapColours;
  int32_t row;
};
