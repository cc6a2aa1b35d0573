#pragma once
// What the scheduler's parts share inside the render layer: the settings
// that have no settings-file key under the names the settings record gives
// them, the per-thread pass sums and the display's row slots.
#include <cstdint>

#include "VemoTracer/core/FrameContext.h"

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

// One thread's sums over a pass before they go to the scheduler.
struct ThreadPassSums {
  int64_t cameraPaths = 0;
  int64_t pathsStarted = 0;
  int64_t raysCast = 0;
  int64_t buckets = 0;
  int64_t subpathCalls = 0;
  int64_t subpathsTraced = 0;
  int64_t causticGatherHits = 0;
  int64_t mediumGatherHits = 0;
  int64_t causticGatherMisses = 0;
  int64_t mediumGatherMisses = 0;
  int64_t kind0Results = 0;
  int64_t kind1Results = 0;
  int64_t surfaceChains = 0;
  int64_t surfaceChainSteps = 0;
  int64_t volumeChains = 0;
  int64_t volumeChainSteps = 0;
  int64_t surfaceChainSets = 0;
  int64_t volumeChainSets = 0;
  int64_t splats = 0;
  float subpathValue = 0;
};

struct DisplayRowSlot {
  float* pixels;  // RGBA, the padded row width
  std::atomic<uint8_t> ready;
  std::atomic<uint8_t> claimed;
  uint8_t mapColours;
  int32_t row;
};
