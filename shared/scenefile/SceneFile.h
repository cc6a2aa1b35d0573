#pragma once
// The exported scene file's container: a 36-byte file header, then a chain
// of chunks, each a 32-byte chunk header and a zstd-compressed payload. The
// writer (in the core) appends chunks; the reader walks the chain and hands
// out payloads. Both keep one status word: once it is not 0, every further
// operation returns it without touching the file.
#include <cstdint>
#include <vector>

#include "platform/Files.h"
#include "shared/scenefile/SceneFileText.h"
#include "shared/scenefile/ScenePayloads.h"
#include "shared/scenefile/SceneRecordKinds.h"

struct RenderSettings;
class IVemoTracer;
class IVemoRenderCallback;
struct FileTextureRecord;
struct MemoryTextureRecord;
struct TexmapRecord;
struct MaterialRecord;
class TempCamera;
class TempLight;
namespace VMSC_Load {
class TriangleMesh;
class FurMesh;
class SprMesh;
}  // namespace VMSC_Load

namespace scenefile {

inline constexpr char kMagic[16] = {'v', 'e', 'm', 'o', 'r', 'e', 'n', 'd', 'e', 'r', 'e', 'r', 'f', 'i', 'l', 'e'};
inline constexpr uint32_t kVersion = 103;
inline constexpr uint32_t kFileHeaderBytes = 36;
inline constexpr uint32_t kChunkHeaderBytes = 32;
inline constexpr uint32_t kMarker = 100;
inline constexpr uint32_t kMarkerSmallLight = 101;  // light kinds 1, 2 and 6
inline constexpr int kCompressionLevel = 10;
inline constexpr uint64_t kIoPiece = uint64_t(1) << 30;  // reads and writes go in pieces of 1 GiB

enum class ChunkKind : uint32_t {
  Settings = 1,
  CameraDescription = 2,
  CameraTransforms = 3,
  Texmap = 4,
  Material = 5,
  TriangleMesh = 6,
  Particles = 7,
  Hair = 8,
  LightDescription = 9,
  LightTransforms = 10,
  FileTexture = 11,
  MemoryTexture = 12,
  VolumeCache = 13,
};

// Status words of the writer.
namespace writer {
inline constexpr int32_t kFine = 0;
inline constexpr int32_t kMemory = 1;
inline constexpr int32_t kInputOutput = 2;
inline constexpr int32_t kCannotStore = 3;
}  // namespace writer

// Status words of the reader.
namespace reader {
inline constexpr int32_t kFine = 0;
inline constexpr int32_t kBadData = 1;
inline constexpr int32_t kMemory = 2;
inline constexpr int32_t kDoesNotBelong = 3;
inline constexpr int32_t kInputOutput = 4;
inline constexpr int32_t kEndOfChain = 5;
}  // namespace reader

struct ChunkHeader {
  uint32_t marker;
  uint32_t kind;
  uint32_t compressed;
  uint32_t headerSize;
  uint64_t payloadSize;
  uint64_t next;
};
static_assert(sizeof(ChunkHeader) == kChunkHeaderBytes);

// One zstd frame of level 10 with its content size; empty for n = 0. 1 when
// zstd or memory fails.
int32_t Compress(const void* src, uint64_t n, std::vector<uint8_t>* out);
// The frame's content, which must be recorded in its header, not 0, and at
// most `limit` bytes. 1 for a bad frame, 2 without memory.
int32_t Decompress(const void* src, uint64_t m, uint64_t limit, std::vector<uint8_t>* out);

// The most a chunk of variable size may hold when `stored` bytes of it are
// in the file: zstd's largest ratio (32768:1) plus one block; a frame that
// declares more is bad data.
inline uint64_t VariablePayloadLimit(uint64_t stored) {
  constexpr uint64_t kRatio = 32768, kSlack = 131072;
  return stored > (~uint64_t(0) - kSlack) / kRatio ? ~uint64_t(0) : stored * kRatio + kSlack;
}

// Bytes of the settings record a settings chunk holds.
inline constexpr uint32_t kStoredSettingsBytes = 33968;

// Pixel buffers of the memory textures a reader rebuilds; the caller frees
// them after handing the record over.
void* AllocatePixels(uint64_t bytes);
void FreePixels(const void* pixels);

class SceneFileReader {
 public:
  // 0 usable; 1 not a scene file (short header, other magic, chunk count
  // 0, first chunk outside the file); 3 a version above 103; 4 the file
  // cannot be opened or its size read.
  int32_t Open(const platform::PathArg& path);
  // The same over a file image in memory, which must outlive the reader.
  int32_t OpenMemory(const uint8_t* bytes, uint64_t size);
  void Close();

  // The chunk header at `offset` (0: the file's first chunk) into
  // Header(). 5 at or beyond the end of the file; 1 for a short header, a
  // header size below 32 or a payload that passes the end of the file.
  int32_t ReadChunkHeader(uint64_t offset);
  const ChunkHeader& Header() const { return header_; }
  uint64_t HeaderOffset() const { return headerOffset_; }
  // The offset of the chunk after the current one, 0 at the end of the
  // chain: past the current chunk, inside the file, and within the header's
  // count of chunks; a chain that breaks these rules is bad data.
  int32_t NextChunk(uint64_t* next);

  // The current chunk's payload, decompressed when its flag says so, of at
  // most `limit` bytes. 1 bad data, 2 memory, 4 a read that fails.
  int32_t ReadPayload(uint64_t limit, std::vector<uint8_t>* out);

  // Walks from `offset` (0: the first chunk) to the next chunk of `kind`;
  // 5 when the chain ends first.
  int32_t FindChunk(ChunkKind kind, uint64_t offset);

  // The walk of the per-kind readers: from *position (0: the first chunk)
  // to the next chunk of `kind`, leaving *position at the chunk after it (0
  // at the end of the chain). 5 when the chain ends first. A status of 5
  // left by an earlier walk is cleared; any other status returns at once.
  int32_t NextChunkOfKind(ChunkKind kind, uint64_t* position);

  // Per-kind readers, each (out, walk position): 0 with one rebuilt record
  // or chain, 5 when no further chunk of the kind exists, or a failure
  // (1 bad data, 2 memory, 3 a wrong marker, 4 a read that fails). A
  // failure hands nothing out: records are left cleared, chains null. A
  // record is cleared whole before it is filled, so nothing of an earlier
  // record stays beyond the stored part of this one.
  int32_t ReadFileTextureChunk(FileTextureRecord* out, uint64_t* position);
  // The pixels come from AllocatePixels.
  int32_t ReadMemoryTextureChunk(MemoryTextureRecord* out, uint64_t* position);
  int32_t ReadTexmapChunk(TexmapRecord* out, uint64_t* position);
  // A volumetric material's cache becomes a VMSC_Load::PhxData in the
  // record, which the caller releases.
  int32_t ReadMaterialChunk(MaterialRecord* out, uint64_t* position);
  int32_t ReadCameraChunk(TempCamera* out, uint64_t* position);
  int32_t ReadLightChunk(TempLight* out, uint64_t* position);
  // Chains: the caller releases the first object. `unused` has no effect.
  int32_t ReadTriangleMeshChunk(VMSC_Load::TriangleMesh** out, bool unused, uint64_t* position);
  int32_t ReadFurChunk(VMSC_Load::FurMesh** out, uint64_t* position);
  int32_t ReadParticlesChunk(VMSC_Load::SprMesh** out, uint64_t* position);

  // Text fields of the last record that were converted back in place and
  // lost (rule W); the loader warns about them and clears the list.
  std::vector<const char*> lostText;

  // Number of the chunk read last within the file's chain, from 1.
  uint64_t ChunkNumber() const { return visited_; }
  // Reads go in pieces of at most this many bytes.
  uint64_t ioPiece = kIoPiece;

  // The settings of the file's first settings chunk over the caller's
  // record: the stored part replaces the caller's, whose per-run fields
  // (image size, paths, threads, export switches) stay. The names of text
  // fields that could not be converted back go to `lost`. 5 without a
  // settings chunk, 1 for a payload of another size.
  int32_t ReadSettingsChunk(RenderSettings* settings, std::vector<const char*>* lost);

  int32_t status = reader::kFine;
  uint64_t FileSize() const { return fileSize_; }
  uint64_t ChunkCount() const { return chunkCount_; }
  uint32_t Version() const { return version_; }

 private:
  bool ReadAt(uint64_t offset, void* out, uint64_t n, uint64_t* got);

  platform::File file_;
  const uint8_t* memory_ = nullptr;  // a file image in memory, else null
  uint64_t fileSize_ = 0;
  uint64_t chunkCount_ = 0;
  uint64_t firstChunk_ = 0;
  uint32_t version_ = 0;
  ChunkHeader header_{};
  uint64_t headerOffset_ = 0;
  uint64_t visited_ = 0;      // chunks of the current walk
  uint64_t lastCounted_ = 0;  // offset of the last chunk counted
};

// Feeds a scene file through a renderer interface as a live host would:
// BeginFrame with the file's settings over the caller's, then every record
// kind in the file's order of kinds. The frame stays open for the caller.
// Returns the highest level of the calls, at least 2 for a bad file or a
// record that does not belong, 3 when the file cannot be read or has no
// settings, 4 when memory ran out. Messages name the file and the chunk.
int32_t LoadSceneFile(IVemoTracer& tracer, const char16_t* path, const RenderSettings* settings,
                      IVemoRenderCallback* callback);
// The same over a file image in memory; `name` names it in messages.
int32_t LoadSceneImage(IVemoTracer& tracer, const uint8_t* bytes, uint64_t size, const char16_t* name,
                       const RenderSettings* settings, IVemoRenderCallback* callback);

}  // namespace scenefile
