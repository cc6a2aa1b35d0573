#include "shared/scenefile/SceneFile.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/Thread.h"
#include "shared/records/RenderSettings.h"
#include "shared/scenefile/SceneFileText.h"

namespace scenefile {

namespace {
// Below this a payload compresses faster on the calling thread alone.
constexpr uint64_t kParallelCompressionBytes = uint64_t(4) << 20;
}  // namespace

int32_t Compress(const void* src, uint64_t n, std::vector<uint8_t>* out) {
  out->clear();
  if (n == 0) return writer::kFine;
  // One call with the library's bound: no retry loop can grow without end.
  const size_t bound = ZSTD_compressBound(size_t(n));
  if (ZSTD_isError(bound)) return writer::kMemory;
  try {
    out->resize(bound);
  } catch (const std::bad_alloc&) {
    return writer::kMemory;
  }
  // Large payloads (meshes, pixels, voxels) compress on every processor;
  // the frame is the same standard frame with its content size.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (!context) {
    out->clear();
    return writer::kMemory;
  }
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kCompressionLevel);
  if (n >= kParallelCompressionBytes) ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, platform::AvailableProcessorCount());
  const size_t got = ZSTD_compress2(context, out->data(), bound, src, size_t(n));
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(got) || got == 0) {
    out->clear();
    return writer::kMemory;
  }
  out->resize(got);
  return writer::kFine;
}

int32_t Decompress(const void* src, uint64_t m, uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const unsigned long long size = ZSTD_getFrameContentSize(src, size_t(m));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0 || size > limit)
    return reader::kBadData;
  try {
    out->resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return reader::kMemory;
  }
  const size_t got = ZSTD_decompress(out->data(), out->size(), src, size_t(m));
  if (ZSTD_isError(got) || got != size) {
    out->clear();
    return reader::kBadData;
  }
  return reader::kFine;
}

namespace {

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void PackTransformSample(const TrackOpRecord& sample, uint8_t* out) {
  const auto* b = reinterpret_cast<const uint8_t*>(&sample);
  std::memcpy(out, b, 8);
  std::memcpy(out + 8, b + 16, 24);
  std::memcpy(out + 32, b + 8, 4);
}

void UnpackTransformSample(const uint8_t* in, TrackOpRecord* sample) {
  auto* b = reinterpret_cast<uint8_t*>(sample);
  std::memcpy(b, in, 8);
  std::memcpy(b + 16, in + 8, 24);
  std::memcpy(b + 8, in + 32, 4);
}

uint32_t TexelBytes(int32_t pixelType) {
  static constexpr uint32_t kBytes[12] = {4, 8, 8, 16, 1, 2, 2, 4, 8, 16, 16, 32};
  return pixelType >= 0 && pixelType < 12 ? kBytes[pixelType] : 0;
}

void* AllocatePixels(uint64_t bytes) { return bytes ? std::malloc(size_t(bytes)) : nullptr; }
void FreePixels(const void* pixels) { std::free(const_cast<void*>(pixels)); }

bool SceneFileReader::ReadAt(uint64_t offset, void* out, uint64_t n, uint64_t* got) {
  *got = 0;
  if (memory_) {
    if (offset < fileSize_) *got = std::min(n, fileSize_ - offset);
    if (*got) std::memcpy(out, memory_ + offset, size_t(*got));
    return true;
  }
  size_t piece = 0;
  if (!file_.ReadAt(offset, out, size_t(n), &piece)) return false;
  *got = piece;
  return true;
}

void SceneFileReader::Close() {
  file_.Close();
  memory_ = nullptr;
}

int32_t SceneFileReader::OpenMemory(const uint8_t* bytes, uint64_t size) {
  Close();
  memory_ = bytes ? bytes : reinterpret_cast<const uint8_t*>("");
  fileSize_ = bytes ? size : 0;
  return Open(platform::PathArg(""));
}

int32_t SceneFileReader::Open(const platform::PathArg& path) {
  status = reader::kFine;
  visited_ = 0;
  if (!memory_) {
    file_.Close();
    platform::FileInfo info;
    if (!file_.OpenRead(path) || !file_.GetInfo(info)) return status = reader::kInputOutput;
    fileSize_ = info.size;
  }
  uint8_t head[kFileHeaderBytes];
  uint64_t got = 0;
  if (!ReadAt(0, head, sizeof head, &got)) return status = reader::kInputOutput;
  if (got < sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0) return status = reader::kBadData;
  version_ = LoadU32(head + 16);
  chunkCount_ = LoadU64(head + 20);
  firstChunk_ = LoadU64(head + 28);
  if (version_ > kVersion) return status = reader::kDoesNotBelong;
  if (chunkCount_ == 0 || firstChunk_ < kFileHeaderBytes || firstChunk_ >= fileSize_) return status = reader::kBadData;
  return status;
}

int32_t SceneFileReader::ReadChunkHeader(uint64_t offset) {
  if (status == reader::kEndOfChain) status = reader::kFine;
  if (status != reader::kFine) return status;
  if (offset == 0) {
    offset = firstChunk_;
    visited_ = 0;
    lastCounted_ = 0;
  }
  if (offset >= fileSize_) return status = reader::kEndOfChain;
  uint8_t raw[kChunkHeaderBytes];
  uint64_t got = 0;
  if (!ReadAt(offset, raw, sizeof raw, &got)) return status = reader::kInputOutput;
  if (got < sizeof raw) return status = reader::kBadData;
  ChunkHeader h;
  h.marker = LoadU32(raw);
  h.kind = LoadU32(raw + 4);
  h.compressed = LoadU32(raw + 8);
  h.headerSize = LoadU32(raw + 12);
  h.payloadSize = LoadU64(raw + 16);
  h.next = LoadU64(raw + 24);
  // The payload must lie inside the file before anything is allocated for it.
  if (h.headerSize < kChunkHeaderBytes || h.headerSize > fileSize_ - offset ||
      h.payloadSize > fileSize_ - offset - h.headerSize)
    return status = reader::kBadData;
  header_ = h;
  headerOffset_ = offset;
  // A chunk looked at ahead and read again when the walk resumes there
  // counts once.
  if (offset > lastCounted_) {
    ++visited_;
    lastCounted_ = offset;
  }
  return status;
}

int32_t SceneFileReader::NextChunk(uint64_t* next) {
  *next = 0;
  if (status != reader::kFine) return status;
  const uint64_t n = header_.next;
  if (n == 0 || n >= fileSize_) {
    // The chain ends here; a file that ends before the chunks its header
    // counts was cut short and is not read as a smaller scene.
    if (visited_ != chunkCount_) return status = reader::kBadData;
    return status;
  }
  const uint64_t end = headerOffset_ + header_.headerSize + header_.payloadSize;
  // A chain goes forward, stays in the file and holds no more chunks than
  // the file header counts: a cycle or a backward link is bad data.
  if (n < end || visited_ >= chunkCount_) return status = reader::kBadData;
  *next = n;
  return status;
}

int32_t SceneFileReader::ReadPayload(uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  if (status != reader::kFine) return status;
  const uint64_t at = headerOffset_ + header_.headerSize;
  const uint64_t m = header_.payloadSize;
  if (m == 0) return status;
  if (!header_.compressed && m > limit) return status = reader::kBadData;
  std::vector<uint8_t> stored;
  try {
    stored.resize(size_t(m));
  } catch (const std::bad_alloc&) {
    return status = reader::kMemory;
  }
  for (uint64_t done = 0; done < m;) {
    const uint64_t piece = std::min(std::max<uint64_t>(ioPiece, 1), m - done);
    uint64_t got = 0;
    if (!ReadAt(at + done, stored.data() + done, piece, &got) || got != piece)
      return status = reader::kInputOutput;
    done += piece;
  }
  if (!header_.compressed) {
    *out = std::move(stored);
    return status;
  }
  return status = Decompress(stored.data(), m, limit, out);
}

int32_t SceneFileReader::FindChunk(ChunkKind kind, uint64_t offset) {
  for (int32_t s = ReadChunkHeader(offset); s == reader::kFine; s = ReadChunkHeader(offset)) {
    if (header_.kind == uint32_t(kind)) return status;
    if (NextChunk(&offset) != reader::kFine) return status;
    if (offset == 0) return status = reader::kEndOfChain;
  }
  return status;
}

int32_t SceneFileReader::NextChunkOfKind(ChunkKind kind, uint64_t* position) {
  if (status == reader::kEndOfChain) status = reader::kFine;
  if (status != reader::kFine) return status;
  if (FindChunk(kind, *position) != reader::kFine) return status;
  return NextChunk(position);
}

int32_t SceneFileReader::ReadSettingsChunk(RenderSettings* settings, std::vector<const char*>* lost) {
  if (FindChunk(ChunkKind::Settings, 0) != reader::kFine) return status;
  if (header_.marker != kMarker) return status = reader::kDoesNotBelong;
  std::vector<uint8_t> payload;
  if (ReadPayload(kStoredSettingsBytes, &payload) != reader::kFine) return status;
  if (payload.size() != kStoredSettingsBytes) return status = reader::kBadData;
  auto loaded = std::make_unique<RenderSettings>();
  InitRenderSettings(*loaded);
  auto stored = std::make_unique<RenderSettings>();
  std::memcpy(static_cast<void*>(stored.get()), payload.data(), kStoredSettingsBytes);
  CopyRenderSettingsFields(*loaded, *stored);
  // The channel count bounds the channel table before the names are read.
  loaded->NumChannels = std::clamp(loaded->NumChannels, 0, 32);
  loaded->MaxTextureChannels = std::clamp(loaded->MaxTextureChannels, 0, 8);
  if (!WidenInPlace(loaded->ToneOperator.LUTPath, 768)) lost->push_back("LUTPath");
  for (int i = 0; i < 32; ++i) {
    AovChannel& c = loaded->Channels[i];
    if (i < loaded->NumChannels) {
      if (!WidenInPlace(c.name, 128)) lost->push_back("channel name");
      if (!WidenInPlace(c.TypeLabel, 128)) lost->push_back("channel TypeLabel");
    } else {
      std::fill_n(c.name, 64, u'\0');  // the first 128 bytes
      std::fill_n(c.TypeLabel, 64, u'\0');
    }
  }
  CopyRenderSettingsFields(*settings, *loaded);
  return status;
}

}  // namespace scenefile
