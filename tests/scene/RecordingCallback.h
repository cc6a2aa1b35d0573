#pragma once
// A render callback that records what the core reports, safe to call from
// many threads at once.
#include <mutex>
#include <string>
#include <vector>

#include "shared/interfaces/IVemoRenderCallback.h"

class RecordingCallback final : public IVemoRenderCallback {
 public:
  struct Report {
    int kind;  // 0 error, 1 warning, 2 info
    std::u16string text;
    int32_t flag;
    int64_t code;
  };

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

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
  void ReportError(const char16_t* t, int32_t f, int64_t c) override { Add(0, t, f, c); }
  void ReportWarning(const char16_t* t, int32_t f, int64_t c) override { Add(1, t, f, c); }
  void ReportInfo(const char16_t* t, int32_t f, int64_t c) override { Add(2, t, f, c); }

 private:
  void Add(int kind, const char16_t* text, int32_t flag, int64_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({kind, text ? std::u16string(text) : std::u16string(), flag, code});
  }

  std::mutex mutex_;
  std::vector<Report> reports_;
};
