#pragma once
// A render callback that records what the core reports, safe to call from
// many threads at once.
#include <mutex>
#include <string>
#include <vector>

#include "tests/scene/NullCallback.h"

class RecordingCallback final : public NullCallback {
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
