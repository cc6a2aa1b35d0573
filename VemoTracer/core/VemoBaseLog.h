#pragma once
// The core's one log. Each finished line goes, prefixed with its number and
// channel name, to the bound render callback; without a callback lines are
// dropped.
#include <atomic>
#include <cstdint>

#include "shared/interfaces/IVemoLog.h"

class VemoBaseLog final : public IVemoLog {
 public:
  static constexpr int kLineChars = 1008;  // with the terminator

  // Callback operation a channel's lines go to.
  enum Kind : int32_t { kError = 0, kWarning = 1, kInfo = 2 };

  class BaseSubLog;

  class BaseRecord final : public IVemoLog::Record {
   public:
    constexpr BaseRecord() = default;
    Record* AppendHash(const Hash128& value) override;
    Record* AppendSize(int64_t value) override;
    Record* AppendInt64(int64_t value) override;
    Record* AppendDouble(double value) override;
    Record* AppendFloat(float value) override;
    Record* AppendBool(int32_t value) override;
    Record* AppendInt(int32_t value) override;
    Record* AppendText(const char16_t* text) override;
    Record* End() override;
    Record* EndWithCode(int64_t code) override;

    const char16_t* Text() const { return text_; }

   private:
    friend class BaseSubLog;
    void AppendAscii(const char* s);
    void AppendWide(const char16_t* s);
    Record* Send(bool withCode, int64_t code);

    BaseSubLog* channel_ = nullptr;
    int32_t length_ = 0;
    bool sent_ = false;
    char16_t text_[kLineChars] = {};
  };

  class BaseSubLog final : public IVemoLog::SubLog {
   public:
    constexpr BaseSubLog(VemoBaseLog* log, const char16_t* name, Kind kind)
        : log_(log), name_(name), kind_(kind) {}
    Record* AppendHash(const Hash128& value) override;
    Record* AppendSize(int64_t value) override;
    Record* AppendInt64(int64_t value) override;
    Record* AppendDouble(double value) override;
    Record* AppendFloat(float value) override;
    Record* AppendBool(int32_t value) override;
    Record* AppendInt(int32_t value) override;
    Record* AppendText(const char16_t* text) override;
    Record* End() override;
    Record* EndWithCode(int64_t code) override;

   private:
    friend class BaseRecord;
    // The calling thread's line of this channel.
    BaseRecord& Line();
    BaseRecord& BeginLine();

    VemoBaseLog* log_;
    const char16_t* name_;
    Kind kind_;
  };

  constexpr VemoBaseLog()
      : info_(this, u"Info", kInfo), warning_(this, u"Warning", kWarning), error_(this, u"Error", kError) {}

  SubLog* Info() override { return &info_; }
  SubLog* Warning() override { return &warning_; }
  SubLog* Error() override { return &error_; }
  void SetCallback(IVemoRenderCallback* callback) override;

 private:
  std::atomic<IVemoRenderCallback*> callback_{nullptr};
  BaseSubLog info_;
  BaseSubLog warning_;
  BaseSubLog error_;
  std::atomic<int32_t> counter_{1};
};

// The core's static log, ready before any constructor runs.
extern constinit VemoBaseLog gVemoLog;
