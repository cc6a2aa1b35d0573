#pragma once
// Writer of an exported scene file: the 36-byte header, then one chunk per
// record handed to the core.
#include <cstdint>

#include "platform/Files.h"

struct RenderSettings;

class SceneFileWriter {
 public:
  enum Status : int32_t { kFine = 0, kMemory = 1, kInputOutput = 2, kInvalidData = 3 };
  static constexpr uint32_t kHeaderBytes = 36;
  static constexpr uint32_t kFormatVersion = 103;

  // Creates (or replaces) the file and writes the header; the result is the
  // writer's status.
  int32_t Create(const char16_t* path);
  // Appends bytes at the write position; 2 on any short or failed write.
  int32_t WriteBytes(const void* bytes, uint64_t length);
  void WriteSettingsChunk(const RenderSettings& settings);
  // Ends the chunk chain and closes the file; returns the status.
  int32_t Finish();
  void Close() { file_.Close(); }
  bool IsOpen() const { return file_.IsOpen(); }

  int32_t status = kFine;
  uint64_t position = 0;
  uint8_t header[kHeaderBytes] = {};

 private:
  platform::OutputFile file_;
};
