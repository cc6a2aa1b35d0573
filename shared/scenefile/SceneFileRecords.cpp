// The record chunks of a scene file read back: textures, maps, materials
// with their volume caches, cameras and lights. Every length, count and
// offset of a payload is checked against the payload before it is used, and
// a record that fails is handed out cleared, owning nothing.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "shared/bridge/VMSC_Load.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/records/TrackOpArray.h"
#include "shared/scenefile/SceneFile.h"
#include "shared/scenefile/SceneFileText.h"
#include "shared/scenefile/SceneRecordKinds.h"

namespace scenefile {

namespace {

using reader::kBadData;
using reader::kDoesNotBelong;
using reader::kFine;
using reader::kMemory;

constexpr uint64_t kVariableSize = 0;  // limit by the stored size (VariablePayloadLimit)

// The next chunk of `kind` from *position, whose marker must be `marker`
// (else 3), and its payload: at most `limit` bytes, or for a variable-size
// kind what its stored size allows.
int32_t FindPayload(SceneFileReader& r, ChunkKind kind, uint64_t* position, uint64_t limit, uint32_t marker,
                    std::vector<uint8_t>* payload) {
  if (r.NextChunkOfKind(kind, position) != kFine) return r.status;
  if (r.Header().marker != marker) return r.status = kDoesNotBelong;
  if (limit == kVariableSize) limit = VariablePayloadLimit(r.Header().payloadSize);
  return r.ReadPayload(limit, payload);
}

// The chunk at *position, which must follow the one just read: of `kind`
// (else 1) with marker 100 (else 3). *position moves past it.
int32_t ReadFollowingPayload(SceneFileReader& r, ChunkKind kind, uint64_t* position, std::vector<uint8_t>* payload) {
  if (*position == 0) return r.status = kBadData;  // the chain ended
  if (r.ReadChunkHeader(*position) != kFine) return r.status == reader::kEndOfChain ? r.status = kBadData : r.status;
  if (r.Header().kind != uint32_t(kind)) return r.status = kBadData;
  if (r.Header().marker != kMarker) return r.status = kDoesNotBelong;
  if (r.ReadPayload(VariablePayloadLimit(r.Header().payloadSize), payload) != kFine) return r.status;
  return r.NextChunk(position);
}

int32_t TypeWord(const std::vector<uint8_t>& payload) {
  int32_t type = 0;
  std::memcpy(&type, payload.data(), sizeof type);
  return type;
}

uint64_t SampleBytes(uint32_t count) { return uint64_t(count) * kStoredSampleBytes; }

// A list of `count` stored samples at `offset` lies after the payload's
// header and inside the payload.
bool SamplesInside(uint64_t size, uint64_t header, uint64_t offset, uint32_t count) {
  if (count == 0) return true;
  return offset >= header && offset <= size && SampleBytes(count) <= size - offset;
}

// New default records filled from the stored samples; the words a sample
// does not store read back as zero.
TrackOpRecord* UnpackSamples(const uint8_t* stored, uint32_t count) {
  TrackOpRecord* samples = AllocTrackOpArray(count);
  if (!samples) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    samples[i] = TrackOpRecord{};
    UnpackTransformSample(stored + uint64_t(i) * kStoredSampleBytes, &samples[i]);
  }
  return samples;
}

void ClearTexmap(TexmapRecord* map) {
  std::memset(static_cast<void*>(map), 0, sizeof *map);
  map->id = -1;
}

void ClearMaterial(MaterialRecord* material) {
  std::memset(static_cast<void*>(material), 0, sizeof *material);
  material->id = -1;
}

void ClearCamera(TempCamera* camera) {
  FreeTrackOpArray(camera->TransformOps);
  FreeTrackOpArray(camera->TargetOps);
  FreeTrackOpArray(camera->FocusOps);
  InitCameraRecord(*camera);
}

// Bytes 36 to 8,291: the names, the description and the first reserved word.
constexpr size_t kLightBodyBegin = 36;
constexpr size_t kLightBodyEnd = 8292;

void ClearLight(TempLight* light) {
  FreeTrackOpArray(light->TransformOps);
  light->TransformOps = nullptr;
  light->NumTransformOps = 0;
  ClearRecordBytes<bridgeLight>(*light, kLightBodyBegin, kLightBodyEnd);
  InitLightDesc(light->Desc);
  light->LightId = -1;
  light->OracleCamera = 0;
}

// The volume cache payload's header agrees with its size and every present
// channel lies inside its data.
bool VolumeCacheValid(const std::vector<uint8_t>& payload) {
  VolumeCachePayload head;
  if (payload.size() < sizeof head) return false;
  std::memcpy(&head, payload.data(), sizeof head);
  const uint64_t dataBytes = payload.size() - sizeof head;
  if (head.dataBytes != dataBytes) return false;
  uint64_t channelBytes = sizeof(float);
  for (int axis = 0; axis < 3; ++axis) {
    const int32_t n = head.resolution[axis];
    if (n < 0 || __builtin_mul_overflow(channelBytes, uint64_t(n), &channelBytes)) return false;
  }
  for (uint32_t c = 0; c < kVolumeChannels; ++c) {
    const uint64_t offset = head.channelOffsets[c];
    if (offset == kAbsentChannel) continue;
    if (offset % sizeof(float) != 0 || offset > dataBytes || channelBytes > dataBytes - offset) return false;
  }
  return true;
}

}  // namespace

int32_t SceneFileReader::ReadFileTextureChunk(FileTextureRecord* out, uint64_t* position) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  std::vector<uint8_t> payload;
  if (FindPayload(*this, ChunkKind::FileTexture, position, sizeof(FileTexturePayload), kMarker, &payload) != kFine)
    return status;
  FileTexturePayload stored;
  if (payload.size() != sizeof stored) return status = kBadData;
  std::memcpy(&stored, payload.data(), sizeof stored);
  if (!ConvertToWideFixed(out->Name, 64, stored.name, sizeof stored.name) ||
      !ConvertToWideFixed(out->Path, 384, stored.path, sizeof stored.path)) {
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    return status = kBadData;
  }
  out->LoadFlags = stored.loadFlags;
  out->Gamma = stored.gamma;
  out->TextureId = stored.textureId;
  return status;
}

int32_t SceneFileReader::ReadMemoryTextureChunk(MemoryTextureRecord* out, uint64_t* position) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  out->TextureId = -1;
  std::vector<uint8_t> payload;
  if (FindPayload(*this, ChunkKind::MemoryTexture, position, kVariableSize, kMarker, &payload) != kFine)
    return status;
  MemoryTexturePayload head;
  if (payload.size() < sizeof head) return status = kBadData;
  std::memcpy(&head, payload.data(), sizeof head);
  const uint64_t size = payload.size();
  const uint32_t texel = TexelBytes(head.pixelType);
  uint64_t pixelBytes = 0;
  if (head.length != size || texel == 0 || head.width < 0 || head.height < 0 ||
      __builtin_mul_overflow(uint64_t(head.width), uint64_t(head.height), &pixelBytes) ||
      __builtin_mul_overflow(pixelBytes, uint64_t(texel), &pixelBytes) || head.pixelsOffset < sizeof head ||
      head.pixelsOffset > size || size - head.pixelsOffset != pixelBytes)
    return status = kBadData;
  if (!ConvertToWideFixed(out->Name, 64, head.name, sizeof head.name)) {
    out->Name[0] = 0;
    return status = kBadData;
  }
  void* pixels = AllocatePixels(pixelBytes);
  if (pixelBytes && !pixels) {
    out->Name[0] = 0;
    return status = kMemory;
  }
  if (pixelBytes) std::memcpy(pixels, payload.data() + head.pixelsOffset, size_t(pixelBytes));
  out->LoadFlags = head.loadFlags;
  out->Gamma = head.gamma;
  out->Width = head.width;
  out->Height = head.height;
  out->TextureId = head.textureId;
  out->StorageType = head.storageType;
  out->PixelType = head.pixelType;
  out->Pixels = pixels;
  return status;
}

int32_t SceneFileReader::ReadTexmapChunk(TexmapRecord* out, uint64_t* position) {
  ClearTexmap(out);
  std::vector<uint8_t> payload;
  if (FindPayload(*this, ChunkKind::Texmap, position, sizeof(TexmapRecord), kMarker, &payload) != kFine)
    return status;
  if (payload.size() < sizeof(int32_t)) return status = kBadData;
  const TexmapKindInfo* kind = FindTexmapKind(TypeWord(payload));
  if (!kind || payload.size() != kind->length) return status = kBadData;
  std::unique_ptr<TexmapRecord> stored(new (std::nothrow) TexmapRecord());
  if (!stored) return status = kMemory;
  std::memcpy(static_cast<void*>(stored.get()), payload.data(), payload.size());
  kind->copy(*out, *stored);
  if (!WidenInPlace(out->Name, kNameBytes)) lostText.push_back("map name");
  return status;
}

int32_t SceneFileReader::ReadMaterialChunk(MaterialRecord* out, uint64_t* position) {
  ClearMaterial(out);
  std::vector<uint8_t> payload;
  if (FindPayload(*this, ChunkKind::Material, position, sizeof(MaterialRecord), kMarker, &payload) != kFine)
    return status;
  if (payload.size() < sizeof(int32_t)) return status = kBadData;
  const MaterialKindInfo* kind = FindMaterialKind(TypeWord(payload));
  if (!kind || payload.size() != kind->length) return status = kBadData;
  std::unique_ptr<MaterialRecord> stored(new (std::nothrow) MaterialRecord());
  if (!stored) return status = kMemory;
  std::memcpy(static_cast<void*>(stored.get()), payload.data(), payload.size());
  payload = {};
  kind->copy(*out, *stored);
  if (!WidenInPlace(out->Name, kNameBytes)) lostText.push_back("material name");
  if (out->type != MaterialType::VOLUMETRIC) return status;

  MaterialVolumetric& v = out->Volumetric;
  for (char16_t* channel : {v.Channel_Density, v.Channel_Intensity, v.Channel_Kelvin, v.Channel_Velocity,
                            v.Channel_PointPosition, v.Channel_PointRadius, v.Channel_PointVelocity,
                            v.Channel_PointUVW})
    if (!WidenInPlace(channel, kNameBytes)) lostText.push_back("volume channel name");
  if (!WidenInPlace(v.Path, kPathBytes)) lostText.push_back("volume cache path");
  if (!v.HasCacheData || *position == 0) return status;

  // The cache stands right after its material; a chunk of another kind
  // there is left for the walk to read next.
  if (ReadChunkHeader(*position) != kFine) {
    ClearMaterial(out);
    return status;
  }
  if (header_.kind != uint32_t(ChunkKind::VolumeCache)) return status;
  if (header_.marker != kMarker) {
    ClearMaterial(out);
    return status = kDoesNotBelong;
  }
  std::vector<uint8_t> cache;
  if (ReadPayload(VariablePayloadLimit(header_.payloadSize), &cache) != kFine || NextChunk(position) != kFine) {
    ClearMaterial(out);
    return status;
  }
  if (!VolumeCacheValid(cache)) {
    ClearMaterial(out);
    return status = kBadData;
  }
  uint8_t* block = VMSC_Load::PhxData::AllocatePayload(cache.size());
  if (!block) {
    ClearMaterial(out);
    return status = kMemory;
  }
  std::memcpy(block, cache.data(), cache.size());
  auto* phx = new (std::nothrow) VMSC_Load::PhxData(block, cache.size());
  if (!phx) {
    VMSC_Load::PhxData::FreePayload(block);
    ClearMaterial(out);
    return status = kMemory;
  }
  v.cacheData = phx;
  return status;
}

int32_t SceneFileReader::ReadCameraChunk(TempCamera* out, uint64_t* position) {
  ClearCamera(out);
  std::vector<uint8_t> payload;
  if (FindPayload(*this, ChunkKind::CameraDescription, position, CameraDescLength(kCameraKindPerspective), kMarker,
                  &payload) != kFine)
    return status;
  if (payload.size() < sizeof(int32_t)) return status = kBadData;
  const int32_t type = TypeWord(payload);
  const CameraDescCopyFn copyDesc = CameraDescCopy(type);
  if (!copyDesc || payload.size() != CameraDescLength(type)) return status = kBadData;
  CameraDesc stored;
  std::memset(&stored, 0, sizeof stored);
  std::memcpy(&stored, payload.data(), payload.size());
  copyDesc(out->Desc, stored);

  if (ReadFollowingPayload(*this, ChunkKind::CameraTransforms, position, &payload) != kFine) {
    ClearCamera(out);
    return status;
  }
  CameraTransformsPayload head;
  const uint64_t size = payload.size();
  if (size < sizeof head) {
    ClearCamera(out);
    return status = kBadData;
  }
  std::memcpy(&head, payload.data(), sizeof head);
  const uint64_t offsets[3] = {head.list1Offset, head.list2Offset, head.list3Offset};
  const uint32_t counts[3] = {head.count1, head.count2, head.count3};
  bool valid = head.length == size;
  for (int i = 0; i < 3; ++i) valid = valid && SamplesInside(size, sizeof head, offsets[i], counts[i]);
  if (!valid || !ConvertToWideFixed(out->Name, 64, head.name, sizeof head.name)) {
    ClearCamera(out);
    return status = kBadData;
  }
  TrackOpRecord* lists[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (counts[i] == 0) continue;
    lists[i] = UnpackSamples(payload.data() + offsets[i], counts[i]);
    if (!lists[i]) {
      for (TrackOpRecord* l : lists) FreeTrackOpArray(l);
      ClearCamera(out);
      return status = kMemory;
    }
  }
  out->TransformOps = lists[0];
  out->NumTransformOps = counts[0];
  out->TargetOps = lists[1];
  out->NumTargetOps = counts[1];
  out->FocusOps = lists[2];
  out->NumFocusOps = counts[2];
  out->HasTargetOps = head.hasTargetOps;
  out->TargetAxis = head.targetAxis;
  out->HasFocusOps = head.hasFocusOps;
  out->CameraId = head.cameraId;
  for (int i = 0; i < 3; ++i) out->Position[i] = head.position[i];
  out->Position[3] = 1.0f;
  return status;
}

int32_t SceneFileReader::ReadLightChunk(TempLight* out, uint64_t* position) {
  ClearLight(out);
  if (NextChunkOfKind(ChunkKind::LightDescription, position) != kFine) return status;
  const uint32_t marker = header_.marker;
  if (marker != kMarker && marker != kMarkerSmallLight) return status = kDoesNotBelong;
  std::vector<uint8_t> payload;
  if (ReadPayload(kLightDescStoredBytes, &payload) != kFine) return status;
  if (payload.size() < sizeof(int32_t)) return status = kBadData;
  const LightKindInfo* kind = FindLightKind(TypeWord(payload));
  if (!kind || payload.size() != kind->length) return status = kBadData;
  if (marker != kind->marker) return status = kDoesNotBelong;
  std::unique_ptr<LightDesc> stored(new (std::nothrow) LightDesc());
  if (!stored) return status = kMemory;
  std::memcpy(static_cast<void*>(stored.get()), payload.data(), payload.size());
  kind->copy(out->Desc, *stored);
  if (kind->pathOffset) {
    // The description holds the path as bytes; widen a typed copy of it.
    auto* bytes = reinterpret_cast<uint8_t*>(&out->Desc) + kind->pathOffset;
    char16_t path[kLightPathUnits];
    std::memcpy(path, bytes, sizeof path);
    if (!WidenInPlace(path, kPathBytes)) lostText.push_back("light path");
    std::memcpy(bytes, path, sizeof path);
  }

  if (ReadFollowingPayload(*this, ChunkKind::LightTransforms, position, &payload) != kFine) {
    ClearLight(out);
    return status;
  }
  LightTransformsPayload head;
  const uint64_t size = payload.size();
  if (size < sizeof head) {
    ClearLight(out);
    return status = kBadData;
  }
  std::memcpy(&head, payload.data(), sizeof head);
  if (head.length != size || !SamplesInside(size, sizeof head, head.samplesOffset, head.count) ||
      !ConvertToWideFixed(out->Name, 64, head.name, sizeof head.name) ||
      !ConvertToWideFixed(out->SecondName, 64, head.secondName, sizeof head.secondName)) {
    ClearLight(out);
    return status = kBadData;
  }
  TrackOpRecord* samples = nullptr;
  if (head.count) {
    samples = UnpackSamples(payload.data() + head.samplesOffset, head.count);
    if (!samples) {
      ClearLight(out);
      return status = kMemory;
    }
  }
  out->TransformOps = samples;
  out->NumTransformOps = head.count;
  out->LightId = head.lightId;
  out->OracleCamera = head.oracleCamera;
  return status;
}

}  // namespace scenefile
