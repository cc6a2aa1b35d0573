#pragma once
// A render callback that answers every call as a host without a user
// interface would: the core stands it in where a caller gave none.
#include "shared/interfaces/IVemoRenderCallback.h"

class NullRenderCallback : public IVemoRenderCallback {
 public:
  bool OnProgress(const ProgressInfo*) override { return true; }
  bool PollAbort(int32_t* state) override {
    if (state) *state = 0;
    return false;
  }
  int32_t GetDisplayMode() override { return 0; }
  bool GetToneAdjustments(ToneAdjust* adjust) override {
    if (adjust) *adjust = DefaultToneAdjust();
    return false;
  }
  bool PullSettingsChanges(ToneSettings*) override { return false; }
  void SetStatusText(const char16_t*, const char16_t*, bool) override {}
  void SetStatusDetail(const char16_t*, bool) override {}
  void SetStatusCode(int32_t, bool) override {}
  void PutPixels(int32_t, int32_t, int32_t, const float*, bool) override {}
  bool MapValues(float*, int32_t) override { return false; }
  bool MapColors(float*, int32_t) override { return false; }
  void RefreshDisplay() override {}
  float* ApplyDisplayGamma(float* out, const float* in) override {
    for (int i = 0; i < 4; ++i) out[i] = in[i];
    return out;
  }
  float* EvalHostTexmap(float* out, void*, const ShadingContext*) override {
    for (int i = 0; i < 4; ++i) out[i] = 0.0f;
    return out;
  }
  bool IsPostEditDone(bool) override { return true; }
  void ReportError(const char16_t*, int32_t, int64_t) override {}
  void ReportWarning(const char16_t*, int32_t, int64_t) override {}
  void ReportInfo(const char16_t*, int32_t, int64_t) override {}

  virtual ~NullRenderCallback() = default;
};
