#include "VemoTracer/scene/SceneFileWriter.h"

#include <algorithm>
#include <exception>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/TrackOpRecord.h"

int32_t SceneFileWriter::Create(const char16_t* path) {
  status = kFine;
  position = 0;
  chunkCount_ = 0;
  lastChunk_ = 0;
  std::memset(header, 0, sizeof header);
  if (!file_.Create(path)) {
    status = kInputOutput;
    return status;
  }
  std::memcpy(header, scenefile::kMagic, sizeof scenefile::kMagic);
  const uint32_t version = kFormatVersion;
  std::memcpy(header + 16, &version, sizeof version);
  const uint64_t firstChunk = kHeaderBytes;
  std::memcpy(header + 28, &firstChunk, sizeof firstChunk);
  status = WriteBytes(header, kHeaderBytes);
  return status;
}

int32_t SceneFileWriter::WriteBytes(const void* bytes, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint64_t done = 0; done < length;) {
    const uint64_t piece = std::min(std::max<uint64_t>(ioPiece, 1), length - done);
    if (!file_.WriteAt(position, p + done, size_t(piece))) return kInputOutput;
    position += piece;
    done += piece;
  }
  return kFine;
}

int32_t SceneFileWriter::WriteChunk(scenefile::ChunkKind kind, uint32_t marker, const void* payload,
                                     uint64_t length) {
  if (status != kFine) return status;
  std::vector<uint8_t> packed;
  if (scenefile::Compress(payload, length, &packed) != scenefile::writer::kFine) return status = kMemory;
  scenefile::ChunkHeader h{};
  h.marker = marker;
  h.kind = uint32_t(kind);
  h.compressed = 1;
  h.headerSize = scenefile::kChunkHeaderBytes;
  h.payloadSize = packed.size();
  const uint64_t at = position;
  h.next = at + scenefile::kChunkHeaderBytes + h.payloadSize;
  if ((status = WriteBytes(&h, sizeof h)) != kFine) return status;
  if (!packed.empty() && (status = WriteBytes(packed.data(), packed.size())) != kFine) return status;
  lastChunk_ = at;
  ++chunkCount_;
  return status;
}

bool SceneFileWriter::StoreName(const char16_t* text, size_t units, char* field, size_t fieldBytes) {
  if (scenefile::NarrowToField(text, units, field, fieldBytes)) return true;
  status = kInvalidData;
  return false;
}

void SceneFileWriter::NarrowRecordField(char16_t* field, size_t units, size_t keep, const char16_t* record,
                                        const char16_t* fieldName) {
  // Text is stored as UTF-8 within the field; what cannot be kept is
  // reported, never stored half.
  if (scenefile::NarrowInPlace(field, units, keep)) return;
  gVemoLog.Warning()
      ->AppendText(u"Scene export: ")
      ->AppendText(record)
      ->AppendText(u": ")
      ->AppendText(fieldName)
      ->AppendText(u" cannot be stored and is left empty\n")
      ->End();
}

bool SceneFileWriter::Grow(std::vector<uint8_t>* buffer, uint64_t n) {
  try {
    buffer->resize(size_t(buffer->size() + n));
  } catch (const std::exception&) {
    status = kMemory;
    return false;
  }
  return true;
}

void SceneFileWriter::StoreSamples(uint8_t* at, const TrackOpRecord* samples, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    scenefile::PackTransformSample(samples[i], at + uint64_t(i) * scenefile::kStoredSampleBytes);
}

bool SceneFileWriter::PackTransformSamples(std::vector<uint8_t>* buffer, const TrackOpRecord* samples, uint32_t n) {
  const size_t at = buffer->size();
  if (!Grow(buffer, uint64_t(n) * scenefile::kStoredSampleBytes)) return false;
  StoreSamples(buffer->data() + at, samples, n);
  return true;
}

void SceneFileWriter::WriteSettingsChunk(const RenderSettings& settings) {
  if (status != kFine) return;
  auto copy = std::make_unique<RenderSettings>();
  std::memcpy(static_cast<void*>(copy.get()), &settings, sizeof(RenderSettings));
  static constexpr const char16_t* kRecord = u"render settings";
  NarrowRecordField(copy->ToneOperator.LUTPath, 384, 768, kRecord, u"LUTPath");
  const int32_t channels = std::clamp(copy->NumChannels, 0, 32);
  for (int32_t i = 0; i < 32; ++i) {
    AovChannel& c = copy->Channels[i];
    if (i < channels) {
      NarrowRecordField(c.name, 128, 128, kRecord, u"channel name");
      NarrowRecordField(c.TypeLabel, 128, 128, kRecord, u"channel TypeLabel");
    } else {
      std::fill_n(c.name, 64, u'\0');  // the first 128 bytes
      std::fill_n(c.TypeLabel, 64, u'\0');
    }
  }
  WriteChunk(scenefile::ChunkKind::Settings, scenefile::kMarker, copy.get(), scenefile::kStoredSettingsBytes);
}

int32_t SceneFileWriter::Finish() {
  // Finished once at the end of the scene; the end of the frame asks again.
  if (!file_.IsOpen()) return status;
  if (status == kFine && lastChunk_) {
    const uint64_t end = 0;
    if (!file_.WriteAt(lastChunk_ + offsetof(scenefile::ChunkHeader, next), &end, sizeof end)) status = kInputOutput;
  }
  if (status == kFine) {
    std::memcpy(header + 20, &chunkCount_, sizeof chunkCount_);
    if (!file_.WriteAt(0, header, kHeaderBytes)) status = kInputOutput;
  }
  file_.Close();
  return status;
}
