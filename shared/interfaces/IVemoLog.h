#pragma once
// The core's log: three channels (info, warning, error) whose finished lines go
// to the bound render callback. A line is begun with one of a channel's first
// eight operations, extended on the returned record and sent with End.
#include <cstddef>
#include <cstdint>

#include "shared/hash/Hash128.h"

class IVemoRenderCallback;

class IVemoLog {
 public:
  class SubLog;

  // A line being built. Every operation appends and returns the same record.
  class Record {
   public:
    virtual Record* AppendHash(const Hash128& value) = 0;  // "%llx.%llx", first word first
    virtual Record* AppendSize(int64_t value) = 0;         // "%zi"
    virtual Record* AppendInt64(int64_t value) = 0;        // "%zi"
    virtual Record* AppendDouble(double value) = 0;        // "%f"
    virtual Record* AppendFloat(float value) = 0;          // "%f"
    virtual Record* AppendBool(int32_t value) = 0;         // "%i"
    virtual Record* AppendInt(int32_t value) = 0;          // "%i"
    virtual Record* AppendText(const char16_t* text) = 0;  // "%ls"
    virtual Record* End() = 0;
    virtual Record* EndWithCode(int64_t code) = 0;

   protected:
    ~Record() = default;
  };

  // One channel. The first eight operations begin a new line with the piece.
  class SubLog {
   public:
    virtual Record* AppendHash(const Hash128& value) = 0;
    virtual Record* AppendSize(int64_t value) = 0;
    virtual Record* AppendInt64(int64_t value) = 0;
    virtual Record* AppendDouble(double value) = 0;
    virtual Record* AppendFloat(float value) = 0;
    virtual Record* AppendBool(int32_t value) = 0;
    virtual Record* AppendInt(int32_t value) = 0;
    virtual Record* AppendText(const char16_t* text) = 0;
    virtual Record* End() = 0;
    virtual Record* EndWithCode(int64_t code) = 0;

   protected:
    ~SubLog() = default;
  };

  virtual SubLog* Info() = 0;
  virtual SubLog* Warning() = 0;
  virtual SubLog* Error() = 0;
  // Binds the callback (or null), restarts the line numbers at 1 and writes
  // the log's header line to the debugger output.
  virtual void SetCallback(IVemoRenderCallback* callback) = 0;

 protected:
  ~IVemoLog() = default;
};
