#include "VemoTracer/core/VemoBaseLog.h"

#include <cinttypes>
#include <cstdio>

#include "platform/Debug.h"
#include "shared/interfaces/IVemoRenderCallback.h"

constinit VemoBaseLog gVemoLog;

namespace {

// Each thread builds its lines in its own buffers, one per channel kind, so
// lines written from several threads at once arrive whole.
thread_local VemoBaseLog::BaseRecord tLines[3];

constexpr char16_t kHeader[] = u"##################### Vemo Renderer Log #######################\n";

}  // namespace

void VemoBaseLog::SetCallback(IVemoRenderCallback* callback) {
  callback_.store(callback, std::memory_order_release);
  counter_.store(1, std::memory_order_relaxed);
  platform::DebugOutput(kHeader);
}

// ---- record ---------------------------------------------------------------

void VemoBaseLog::BaseRecord::AppendWide(const char16_t* s) {
  if (!s) return;
  // Too long a line is cut: the buffer must never overrun.
  while (*s && length_ < kLineChars - 1) text_[length_++] = *s++;
  text_[length_] = 0;
}

void VemoBaseLog::BaseRecord::AppendAscii(const char* s) {
  while (*s && length_ < kLineChars - 1) text_[length_++] = static_cast<char16_t>(static_cast<unsigned char>(*s++));
  text_[length_] = 0;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendHash(const Hash128& value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRIx64 ".%" PRIx64, value.first, value.second);
  AppendAscii(buf);
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendSize(int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, value);
  AppendAscii(buf);
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendInt64(int64_t value) { return AppendSize(value); }

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendDouble(double value) {
  char buf[352];  // "%f" of the largest double has 316 digits
  std::snprintf(buf, sizeof buf, "%f", value);
  AppendAscii(buf);
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendFloat(float value) { return AppendDouble(value); }

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendBool(int32_t value) { return AppendInt(value); }

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendInt(int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%" PRId32, value);
  AppendAscii(buf);
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::AppendText(const char16_t* text) {
  AppendWide(text);
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::Send(bool withCode, int64_t code) {
  IVemoRenderCallback* callback =
      channel_ ? channel_->log_->callback_.load(std::memory_order_acquire) : nullptr;
  if (callback && !sent_) {
    if (length_ > 0 && text_[length_ - 1] == u'\n') text_[--length_] = 0;
    const int32_t flag = withCode ? 1 : 0;
    const int64_t sentCode = withCode ? code : 0;
    switch (channel_->kind_) {
      case kError: callback->ReportError(text_, flag, sentCode); break;
      case kWarning: callback->ReportWarning(text_, flag, sentCode); break;
      case kInfo: callback->ReportInfo(text_, flag, sentCode); break;
    }
  }
  sent_ = true;
  return this;
}

IVemoLog::Record* VemoBaseLog::BaseRecord::End() { return Send(false, 0); }

IVemoLog::Record* VemoBaseLog::BaseRecord::EndWithCode(int64_t code) { return Send(true, code); }

// ---- channel --------------------------------------------------------------

VemoBaseLog::BaseRecord& VemoBaseLog::BaseSubLog::Line() { return tLines[kind_]; }

VemoBaseLog::BaseRecord& VemoBaseLog::BaseSubLog::BeginLine() {
  BaseRecord& line = Line();
  line.channel_ = this;
  line.sent_ = false;
  line.length_ = 0;
  line.text_[0] = 0;
  const int32_t number = log_->counter_.fetch_add(1, std::memory_order_relaxed);
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "%" PRId32 " [", number);
  line.AppendAscii(prefix);
  line.AppendWide(name_);
  line.AppendAscii("]: ");
  return line;
}

IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendHash(const Hash128& v) { return BeginLine().AppendHash(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendSize(int64_t v) { return BeginLine().AppendSize(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendInt64(int64_t v) { return BeginLine().AppendInt64(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendDouble(double v) { return BeginLine().AppendDouble(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendFloat(float v) { return BeginLine().AppendFloat(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendBool(int32_t v) { return BeginLine().AppendBool(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendInt(int32_t v) { return BeginLine().AppendInt(v); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::AppendText(const char16_t* t) { return BeginLine().AppendText(t); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::End() { return Line().End(); }
IVemoLog::Record* VemoBaseLog::BaseSubLog::EndWithCode(int64_t code) { return Line().EndWithCode(code); }
