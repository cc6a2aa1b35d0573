#include "VemoTracer/scene/SceneFileWriter.h"

#include <cstring>

int32_t SceneFileWriter::Create(const char16_t* path) {
  status = kFine;
  position = 0;
  std::memset(header, 0, sizeof header);
  if (!file_.Create(path)) {
    status = kInputOutput;
    return status;
  }
  std::memcpy(header, "vemorendererfile", 16);
  const uint32_t version = kFormatVersion;
  std::memcpy(header + 16, &version, sizeof version);
  const uint64_t headerSize = kHeaderBytes;
  std::memcpy(header + 28, &headerSize, sizeof headerSize);
  status = WriteBytes(header, kHeaderBytes);
  return status;
}

int32_t SceneFileWriter::WriteBytes(const void* bytes, uint64_t length) {
  if (!file_.WriteAt(position, bytes, length)) return kInputOutput;
  position += length;
  return kFine;
}

// The writer knows no chunk formats besides the header: an export cannot be
// completed and says so when the frame ends.
void SceneFileWriter::WriteSettingsChunk(const RenderSettings&) {
  if (status == kFine) status = kInvalidData;
}

int32_t SceneFileWriter::Finish() {
  file_.Close();
  return status;
}
