// The record chunks of the export: textures, maps, materials with their
// volume caches, cameras and lights. Each record is checked in full before
// its first chunk is written, so a record that cannot be stored leaves no
// chunk behind.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "platform/Utf.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"

namespace {

using scenefile::ChunkKind;
using scenefile::kMarker;

// The text of a name field up to its terminator or its end, for warnings.
std::u16string NameOf(const char16_t* field, size_t units) {
  return std::u16string(field, platform::Utf16LengthBounded(field, units));
}

// A channel name of a volumetric material and the name of it in warnings.
struct VolumeText {
  char16_t* field;
  const char16_t* label;
};
constexpr size_t kChannelNameUnits = 128;
constexpr size_t kVolumePathUnits = 768;

// The bytes a stored sample list takes; the writer has checked the count.
uint64_t SampleBytes(uint32_t count) { return uint64_t(count) * scenefile::kStoredSampleBytes; }

// The kind 13 payload of a cache: the header, then every present channel
// in order of its id. kInvalidData for a grid that cannot be stored.
int32_t PackVolumeCache(const IPhxCache& cache, std::vector<uint8_t>* out) {
  scenefile::VolumeCachePayload head{};
  int32_t resolution[3] = {};
  cache.GetGridInfo(resolution);
  float transform[12] = {};
  cache.GetTransform(transform);
  uint64_t voxels = 1;
  for (int axis = 0; axis < 3; ++axis) {
    if (resolution[axis] < 0 || __builtin_mul_overflow(voxels, uint64_t(resolution[axis]), &voxels))
      return SceneFileWriter::kInvalidData;
    head.resolution[axis] = resolution[axis];
  }
  for (int i = 0; i < 12; ++i) head.transform[i] = transform[i];
  uint64_t channelBytes = 0;
  if (__builtin_mul_overflow(voxels, uint64_t(sizeof(float)), &channelBytes)) return SceneFileWriter::kInvalidData;

  const float* channels[scenefile::kVolumeChannels] = {};
  uint64_t dataBytes = 0;
  for (uint32_t c = 0; c < scenefile::kVolumeChannels; ++c) {
    if (cache.HasChannel(int32_t(c))) channels[c] = cache.GetChannel(int32_t(c), 0);
    if (!channels[c]) {
      head.channelOffsets[c] = scenefile::kAbsentChannel;
      continue;
    }
    head.channelOffsets[c] = dataBytes;
    if (__builtin_add_overflow(dataBytes, channelBytes, &dataBytes)) return SceneFileWriter::kInvalidData;
  }
  head.dataBytes = dataBytes;
  if (dataBytes > uint64_t(out->max_size()) - sizeof head) return SceneFileWriter::kInvalidData;
  try {
    out->resize(size_t(sizeof head + dataBytes));
  } catch (const std::exception&) {
    return SceneFileWriter::kMemory;
  }
  std::memcpy(out->data(), &head, sizeof head);
  uint8_t* at = out->data() + sizeof head;
  for (uint32_t c = 0; c < scenefile::kVolumeChannels; ++c) {
    if (!channels[c]) continue;
    if (channelBytes) std::memcpy(at, channels[c], size_t(channelBytes));
    at += channelBytes;
  }
  return SceneFileWriter::kFine;
}

}  // namespace

int32_t SceneFileWriter::WriteFileTextureChunk(const FileTextureRecord& record) {
  if (status != kFine) return status;
  scenefile::FileTexturePayload payload{};
  payload.loadFlags = record.LoadFlags;
  payload.gamma = record.Gamma;
  payload.textureId = record.TextureId;
  if (!StoreName(record.Name, 64, payload.name, sizeof payload.name)) return status;
  if (!StoreName(record.Path, 384, payload.path, sizeof payload.path)) return status;
  return WriteChunk(ChunkKind::FileTexture, kMarker, &payload, sizeof payload);
}

int32_t SceneFileWriter::WriteMemoryTextureChunk(const MemoryTextureRecord& record) {
  if (status != kFine) return status;
  const uint32_t texel = scenefile::TexelBytes(record.PixelType);
  uint64_t pixelBytes = 0;
  // Counted in 64 bits: a texture of 2^31 bytes or more is stored whole.
  if (texel == 0 || record.Width < 0 || record.Height < 0 ||
      __builtin_mul_overflow(uint64_t(record.Width), uint64_t(record.Height), &pixelBytes) ||
      __builtin_mul_overflow(pixelBytes, uint64_t(texel), &pixelBytes) || (pixelBytes && !record.Pixels))
    return status = kInvalidData;
  scenefile::MemoryTexturePayload head{};
  head.length = sizeof head + pixelBytes;
  head.width = record.Width;
  head.height = record.Height;
  head.loadFlags = record.LoadFlags;
  head.gamma = record.Gamma;
  head.textureId = record.TextureId;
  head.storageType = record.StorageType;
  head.pixelType = record.PixelType;
  head.pixelsOffset = sizeof head;
  if (!StoreName(record.Name, 64, head.name, sizeof head.name)) return status;
  std::vector<uint8_t> payload;
  if (!Grow(&payload, sizeof head + pixelBytes)) return status;
  std::memcpy(payload.data(), &head, sizeof head);
  if (pixelBytes) std::memcpy(payload.data() + sizeof head, record.Pixels, size_t(pixelBytes));
  return WriteChunk(ChunkKind::MemoryTexture, kMarker, payload.data(), payload.size());
}

int32_t SceneFileWriter::WriteTexmapChunk(const TexmapRecord& record) {
  if (status != kFine) return status;
  // Kind 16 has no stored form: only its host can evaluate it.
  const TexmapKindInfo* kind = FindTexmapKind(record.type);
  if (!kind) return status = kInvalidData;
  std::unique_ptr<TexmapRecord> copy(new (std::nothrow) TexmapRecord());
  if (!copy) return status = kMemory;
  kind->copy(*copy, record);
  NarrowRecordField(copy->Name, kTexmapNameUnits, scenefile::kNameBytes, NameOf(record.Name, kTexmapNameUnits).c_str(),
                    u"map name");
  return WriteChunk(ChunkKind::Texmap, kMarker, copy.get(), kind->length);
}

int32_t SceneFileWriter::WriteMaterialChunk(const MaterialRecord& record) {
  if (status != kFine) return status;
  const MaterialKindInfo* kind = FindMaterialKind(record.type);
  if (!kind) return status = kInvalidData;
  std::unique_ptr<MaterialRecord> copy(new (std::nothrow) MaterialRecord());
  if (!copy) return status = kMemory;
  kind->copy(*copy, record);
  const std::u16string name = NameOf(record.Name, kMaterialNameUnits);
  NarrowRecordField(copy->Name, kMaterialNameUnits, scenefile::kNameBytes, name.c_str(), u"material name");

  std::vector<uint8_t> cache;
  if (record.type == MaterialType::VOLUMETRIC) {
    // The path keeps as much room as the other paths of the file, the
    // channel names the room of a name.
    MaterialVolumetric& v = copy->Volumetric;
    const VolumeText channels[] = {
        {v.Channel_Density, u"Density channel"},           {v.Channel_Intensity, u"Intensity channel"},
        {v.Channel_Kelvin, u"Kelvin channel"},             {v.Channel_Velocity, u"Velocity channel"},
        {v.Channel_PointPosition, u"PointPosition channel"}, {v.Channel_PointRadius, u"PointRadius channel"},
        {v.Channel_PointVelocity, u"PointVelocity channel"}, {v.Channel_PointUVW, u"PointUVW channel"},
    };
    for (const VolumeText& c : channels)
      NarrowRecordField(c.field, kChannelNameUnits, scenefile::kNameBytes, name.c_str(), c.label);
    NarrowRecordField(v.Path, kVolumePathUnits, scenefile::kPathBytes, name.c_str(), u"cache path");
    IPhxCache* const phx = record.Volumetric.cacheData;
    copy->Volumetric.HasCacheData = phx ? 1 : 0;
    if (phx && (status = PackVolumeCache(*phx, &cache)) != kFine) return status;
  }
  if (WriteChunk(ChunkKind::Material, kMarker, copy.get(), kind->length) != kFine) return status;
  if (record.type == MaterialType::VOLUMETRIC && copy->Volumetric.HasCacheData)
    WriteChunk(ChunkKind::VolumeCache, kMarker, cache.data(), cache.size());
  return status;
}

int32_t SceneFileWriter::WriteCameraChunk(const bridgeCamera& camera) {
  if (status != kFine) return status;
  const int32_t type = camera.Desc.Kind;
  const scenefile::CameraDescCopyFn copyDesc = scenefile::CameraDescCopy(type);
  if (!copyDesc) return status = kInvalidData;
  struct List {
    const TrackOpRecord* samples;
    uint32_t count;
  };
  const List lists[3] = {{camera.TransformOps, camera.NumTransformOps},
                         {camera.TargetOps, camera.NumTargetOps},
                         {camera.FocusOps, camera.NumFocusOps}};
  for (const List& l : lists)
    if (l.count && !l.samples) return status = kInvalidData;

  scenefile::CameraTransformsPayload head{};
  if (!StoreName(camera.Name, 64, head.name, sizeof head.name)) return status;
  const uint64_t list1 = sizeof head;
  const uint64_t list2 = list1 + SampleBytes(lists[0].count);
  const uint64_t list3 = list2 + SampleBytes(lists[1].count);
  head.length = list3 + SampleBytes(lists[2].count);
  head.list1Offset = list1;
  head.count1 = lists[0].count;
  head.list2Offset = list2;
  head.count2 = lists[1].count;
  head.list3Offset = list3;
  head.count3 = lists[2].count;
  head.hasTargetOps = camera.HasTargetOps;
  head.targetAxis = camera.TargetAxis;
  head.hasFocusOps = camera.HasFocusOps;
  head.cameraId = camera.CameraId;
  for (int i = 0; i < 3; ++i) head.position[i] = camera.Position[i];
  std::vector<uint8_t> transforms;
  if (!Grow(&transforms, sizeof head)) return status;
  std::memcpy(transforms.data(), &head, sizeof head);
  for (const List& l : lists)
    if (!PackTransformSamples(&transforms, l.samples, l.count)) return status;

  CameraDesc desc;
  std::memset(&desc, 0, sizeof desc);
  copyDesc(desc, camera.Desc);
  if (WriteChunk(ChunkKind::CameraDescription, kMarker, &desc, CameraDescLength(type)) != kFine) return status;
  return WriteChunk(ChunkKind::CameraTransforms, kMarker, transforms.data(), transforms.size());
}

int32_t SceneFileWriter::WriteLightChunk(const bridgeLight& light) {
  if (status != kFine) return status;
  const scenefile::LightKindInfo* kind = scenefile::FindLightKind(light.Desc.Kind);
  if (!kind) return status = kInvalidData;
  if (light.NumTransformOps && !light.TransformOps) return status = kInvalidData;

  scenefile::LightTransformsPayload head{};
  if (!StoreName(light.Name, 64, head.name, sizeof head.name)) return status;
  if (!StoreName(light.SecondName, 64, head.secondName, sizeof head.secondName)) return status;
  head.length = sizeof head + SampleBytes(light.NumTransformOps);
  head.samplesOffset = sizeof head;
  head.count = light.NumTransformOps;
  head.lightId = light.LightId;
  head.oracleCamera = light.OracleCamera;
  std::vector<uint8_t> transforms;
  if (!Grow(&transforms, sizeof head)) return status;
  std::memcpy(transforms.data(), &head, sizeof head);
  if (!PackTransformSamples(&transforms, light.TransformOps, light.NumTransformOps)) return status;

  std::unique_ptr<LightDesc> desc(new (std::nothrow) LightDesc());
  if (!desc) return status = kMemory;
  kind->copy(*desc, light.Desc);
  if (kind->pathOffset) {
    // The description holds the path as bytes; narrow a typed copy of it.
    auto* bytes = reinterpret_cast<uint8_t*>(desc.get()) + kind->pathOffset;
    char16_t path[scenefile::kLightPathUnits];
    std::memcpy(path, bytes, sizeof path);
    NarrowRecordField(path, scenefile::kLightPathUnits, scenefile::kPathBytes, NameOf(light.Name, 64).c_str(),
                      u"light path");
    std::memcpy(bytes, path, sizeof path);
  }
  if (WriteChunk(ChunkKind::LightDescription, kind->marker, desc.get(), kind->length) != kFine) return status;
  return WriteChunk(ChunkKind::LightTransforms, kMarker, transforms.data(), transforms.size());
}
