#pragma once
// The interface through which the core talks back to the program that drives
// it. Each client implements it once; the core keeps the frame's callback and
// calls it from its render threads.
#include <cstdint>

#include "shared/records/Layout.h"

struct ToneSettings;
struct ShadingContext;

// Progress of a render, filled by the scheduler. Clients read the first four
// fields; the rest are statistics a host may pass on unchanged.
struct ProgressInfo {
  float Progress;      // 0..1, 1 = finished
  int32_t Phase;       // INT32_MIN+1 at render start, > 0 while passes run, <= 0 while estimating
  int32_t CameraValue;
  int32_t PassesDone;
  uint8_t Statistics[40];
};
VEMO_CHECK_SIZE(ProgressInfo, 56);

constexpr int32_t kProgressPhaseStart = -2147483647;

// Post-processing adjustments a host may hand over between passes.
struct ToneAdjust {
  uint8_t Flags[4];              // 0 by default
  uint8_t Flag4;                 // 1 by default
  uint8_t Flag5;                 // 1 by default
  int8_t PauseAfterFirstFrame;   // -1 by default
  uint8_t Reserved;
  float RemoveFireFlies;         // -10 by default
  float NoiseReductionAmount;    // -10 by default
};
VEMO_CHECK_SIZE(ToneAdjust, 16);
VEMO_CHECK_OFFSET(ToneAdjust, PauseAfterFirstFrame, 6);
VEMO_CHECK_OFFSET(ToneAdjust, RemoveFireFlies, 8);

// The adjustments a render uses when it has no callback.
constexpr ToneAdjust DefaultToneAdjust() {
  return ToneAdjust{{0, 0, 0, 0}, 1, 1, -1, 0, -10.0f, -10.0f};
}

// Codes of SetStatusCode; the host turns each into its own status text.
enum VemoStatusCode : int32_t {
  kStatusPreparing = 0,
  kStatusRendering = 1,
  kStatusTraining = 2,
  kStatusUpdatingEmitters = 3,
  kStatusUpdatingGuidesSurface = 4,
  kStatusUpdatingGuidesVolume = 5,
  kStatusSaving = 6,
  kStatusUpdatingCaches = 7,
  kStatusFinishing = 8,
  kStatusCanceling = 9,
  kStatusStopping = 10,
};

class IVemoRenderCallback {
 public:
  // false asks the render to stop.
  virtual bool OnProgress(const ProgressInfo* info) = 0;
  // true: the user wants to end; *state 0 cancels at once, otherwise the
  // render stops after the pass.
  virtual bool PollAbort(int32_t* state) = 0;
  virtual int32_t GetDisplayMode() = 0;
  virtual bool GetToneAdjustments(ToneAdjust* adjust) = 0;
  // The host overwrites the given tone block with its current values.
  virtual bool PullSettingsChanges(ToneSettings* tone) = 0;
  virtual void SetStatusText(const char16_t* title, const char16_t* detail, bool force) = 0;
  virtual void SetStatusDetail(const char16_t* text, bool force) = 0;
  virtual void SetStatusCode(int32_t code, bool force) = 0;
  // One run of `count` pixels of row y from column x, four floats each.
  virtual void PutPixels(int32_t x, int32_t y, int32_t count, const float* rgba, bool mapColors) = 0;
  virtual bool MapValues(float* values, int32_t count) = 0;
  virtual bool MapColors(float* rgba, int32_t count) = 0;
  virtual void RefreshDisplay() = 0;
  // Four floats in, four out; returns `out`.
  virtual float* ApplyDisplayGamma(float* out, const float* in) = 0;
  // Called from every render thread at once: must be thread-safe.
  virtual float* EvalHostTexmap(float* out, void* hostMap, const ShadingContext* context) = 0;
  virtual bool IsPostEditDone(bool waiting) = 0;
  // Called from whichever thread ends a log line. flag 1 carries a code.
  virtual void ReportError(const char16_t* text, int32_t flag, int64_t code) = 0;
  virtual void ReportWarning(const char16_t* text, int32_t flag, int64_t code) = 0;
  virtual void ReportInfo(const char16_t* text, int32_t flag, int64_t code) = 0;

 protected:
  ~IVemoRenderCallback() = default;
};
