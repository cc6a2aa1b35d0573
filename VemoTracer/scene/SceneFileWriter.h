#pragma once
// Writer of an exported scene file: the 36-byte header, then one chunk per
// record handed to the core, each a 32-byte header and a zstd payload. Once
// the status is not 0 every further call returns it without writing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Files.h"
#include "shared/scenefile/SceneFile.h"

struct RenderSettings;
struct FileTextureRecord;
struct MemoryTextureRecord;
struct TexmapRecord;
struct MaterialRecord;
struct TrackOpRecord;
class bridgeCamera;
class bridgeLight;
class bridgeTriangleMesh;
class bridgeFurMesh;
class bridgeSprMesh;

class SceneFileWriter {
 public:
  enum Status : int32_t { kFine = 0, kMemory = 1, kInputOutput = 2, kInvalidData = 3 };
  static constexpr uint32_t kHeaderBytes = scenefile::kFileHeaderBytes;
  static constexpr uint32_t kFormatVersion = scenefile::kVersion;

  // Creates (or replaces) the file and writes the header with a chunk count
  // of 0; the result is the writer's status.
  int32_t Create(const char16_t* path);
  // Appends bytes at the write position, in pieces of at most ioPiece
  // bytes; 2 on any short or failed write.
  int32_t WriteBytes(const void* bytes, uint64_t length);
  // One chunk: its header and the compressed payload (an empty payload is a
  // header alone).
  int32_t WriteChunk(scenefile::ChunkKind kind, uint32_t marker, const void* payload, uint64_t length);

  // The records, each as its chunk (or pair of chunks); each returns the
  // status. A record that cannot be stored (unknown kind or type, a name
  // that does not convert or fit) sets 3 and writes nothing.
  void WriteSettingsChunk(const RenderSettings& settings);
  int32_t WriteFileTextureChunk(const FileTextureRecord& record);
  int32_t WriteMemoryTextureChunk(const MemoryTextureRecord& record);
  int32_t WriteTexmapChunk(const TexmapRecord& record);
  // Kind 5, then kind 13 when a volumetric material's cache is present.
  int32_t WriteMaterialChunk(const MaterialRecord& record);
  int32_t WriteCameraChunk(const bridgeCamera& camera);  // kinds 2 and 3
  int32_t WriteLightChunk(const bridgeLight& light);     // kinds 9 and 10
  // One object of a chain each.
  int32_t WriteTriangleMeshChunk(const bridgeTriangleMesh& mesh);
  int32_t WriteFurChunk(const bridgeFurMesh& object);
  int32_t WriteParticlesChunk(const bridgeSprMesh& object);

  // Ends the chunk chain (the last chunk's link 0), writes the final chunk
  // count into the header and closes the file; returns the status.
  int32_t Finish();
  void Close() { file_.Close(); }
  bool IsOpen() const { return file_.IsOpen(); }
  uint64_t ChunkCount() const { return chunkCount_; }

  int32_t status = kFine;
  uint64_t position = 0;
  uint8_t header[kHeaderBytes] = {};
  // Writes go in pieces of at most this many bytes.
  uint64_t ioPiece = scenefile::kIoPiece;

 private:
  // A name in a payload field of its own: false (status 3) when it does
  // not convert or fit.
  bool StoreName(const char16_t* text, size_t units, char* field, size_t fieldBytes);
  // A text field of a copied record narrowed in place; text that is lost is
  // reported as a warning naming the record and the field.
  static void NarrowRecordField(char16_t* field, size_t units, size_t keep, const char16_t* record,
                                const char16_t* fieldName);
  // n samples in their stored form at `at`.
  static void StoreSamples(uint8_t* at, const TrackOpRecord* samples, uint32_t n);
  // Appends n samples in their stored form; false (status 1) without memory.
  bool PackTransformSamples(std::vector<uint8_t>* buffer, const TrackOpRecord* samples, uint32_t n);
  // Grows a payload by n zero bytes; false (status 1) without memory.
  bool Grow(std::vector<uint8_t>* buffer, uint64_t n);

  platform::OutputFile file_;
  uint64_t chunkCount_ = 0;
  uint64_t lastChunk_ = 0;  // 0: no chunk yet
};
