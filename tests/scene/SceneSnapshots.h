#pragma once
// Records and chains as comparable bytes, and a renderer interface that
// records what a scene file loader hands it. A snapshot holds what the scene
// file keeps of a record, so that a record sent to the export and the one
// the loader rebuilds compare equal byte for byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "platform/Utf.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/NullTracer.h"

namespace snapshot {

using Bytes = std::vector<uint8_t>;

template <class T>
void Put(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
// An empty array counts as absent.
inline void PutRaw(Bytes& out, const void* p, size_t n) {
  if (!p || n == 0) {
    Put(out, uint8_t(0));
    return;
  }
  Put(out, uint8_t(1));
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// The stored words of each sample.
inline void PutSamples(Bytes& out, const TrackOpRecord* s, uint32_t n) {
  Put(out, n);
  for (uint32_t i = 0; s && i < n; ++i) {
    uint8_t stored[scenefile::kStoredSampleBytes];
    scenefile::PackTransformSample(s[i], stored);
    out.insert(out.end(), stored, stored + sizeof stored);
  }
}
inline void PutName(Bytes& out, const char16_t* name) { PutRaw(out, name, 64 * sizeof(char16_t)); }

inline uint32_t MatteId(const char16_t* name) {
  const std::string utf8 = platform::Utf16ToUtf8(std::u16string_view(name, platform::Utf16LengthBounded(name, 64)));
  return MurmurHash3_x86_32(utf8.data(), int32_t(utf8.size()), 0);
}

inline Bytes Of(const bridgeCamera& c) {
  Bytes out;
  PutRaw(out, &c.Desc, CameraDescLength(c.Desc.Kind));
  PutSamples(out, c.TransformOps, c.NumTransformOps);
  PutSamples(out, c.TargetOps, c.NumTargetOps);
  PutSamples(out, c.FocusOps, c.NumFocusOps);
  Put(out, c.HasTargetOps);
  Put(out, c.TargetAxis);
  Put(out, c.HasFocusOps);
  Put(out, c.CameraId);
  PutRaw(out, c.Position, 12);
  PutName(out, c.Name);
  return out;
}

inline Bytes Of(const bridgeLight& l) {
  Bytes out;
  PutRaw(out, &l.Desc, LightDescLength(l.Desc.Kind));
  PutSamples(out, l.TransformOps, l.NumTransformOps);
  Put(out, l.LightId);
  Put(out, l.OracleCamera);
  PutName(out, l.Name);
  PutName(out, l.SecondName);
  return out;
}

inline Bytes Of(const bridgeTriangleMesh& m) {
  Bytes out;
  Put(out, uint8_t(m.next != nullptr));
  Put(out, m.objectId);
  Put(out, m.geometryId);
  Put(out, m.oracleCamera);
  Put(out, m.instanceId);
  Put(out, m.objectValue);
  Put(out, m.silent);
  Put(out, m.motionSegments);
  Put(out, m.objectColor);
  Put(out, m.objectParams);
  Put(out, m.subdivision);
  PutName(out, m.name);
  PutName(out, m.assetName);
  PutSamples(out, m.transformSamples, m.numTransformSamples);
  int64_t vertices = 0, corners = 0;
  const bridgeStaticSlice* s = m.staticSlice;
  Put(out, uint8_t(s != nullptr));
  if (s) {
    vertices = s->numVertices;
    corners = s->numCorners;
    const int64_t t = s->numTriangles;
    Put(out, s->numVertices);
    Put(out, s->numTriangles);
    Put(out, s->numCorners);
    Put(out, s->numUVWChannels);
    Put(out, s->numEdgeCreases);
    Put(out, s->numVertexCreases);
    PutRaw(out, s->triVertices, size_t(12 * t));
    PutRaw(out, s->triCorners, size_t(16 * t));
    PutRaw(out, s->edgeCreases, size_t(12 * s->numEdgeCreases));
    PutRaw(out, s->vertexCreases, size_t(8 * s->numVertexCreases));
    PutRaw(out, s->triangleBits, size_t(4 * ((t + 31) / 32)));
    PutRaw(out, s->smoothingGroups, size_t(4 * t));
    PutRaw(out, s->edgeVisibility, size_t(4 * ((3 * t + 31) / 32)));
  }
  for (const bridgeTimeSlice* t = m.timeSlices; t; t = t->next) {
    Put(out, t->time0);
    Put(out, t->time1);
    PutRaw(out, t->positions, size_t(16 * vertices));
    PutRaw(out, t->corners, size_t(sizeof(CornerRecord) * corners));
  }
  return out;
}

inline Bytes Of(const bridgeFurMesh& m) {
  Bytes out;
  Put(out, uint8_t(m.next != nullptr));
  Put(out, m.numSegments);
  Put(out, m.hair);
  Put(out, m.objectId);
  Put(out, m.silent);
  Put(out, m.objectColor);
  Put(out, m.objectParams);
  Put(out, m.geometryId);
  Put(out, m.instanceId);
  Put(out, m.motionSegments);
  Put(out, m.objectValue);
  PutName(out, m.name);
  PutName(out, m.assetName);
  PutSamples(out, m.transformSamples, m.numTransformSamples);
  for (const bridgeFurTimeSlice* t = m.timeSlices; t; t = t->next) {
    Put(out, t->time0);
    Put(out, t->time1);
    for (int32_t i = 0; t->segments && i < m.numSegments; ++i)
      PutRaw(out, &t->segments[i], scenefile::kStoredHairSegmentBytes);
  }
  return out;
}

inline Bytes Of(const bridgeSprMesh& m) {
  Bytes out;
  Put(out, uint8_t(m.next != nullptr));
  Put(out, m.numParticles);
  Put(out, m.objectId);
  Put(out, m.silent);
  Put(out, m.objectColor);
  Put(out, m.objectParams);
  Put(out, m.geometryId);
  Put(out, m.instanceId);
  Put(out, m.motionSegments);
  Put(out, m.objectValue);
  PutName(out, m.name);
  PutName(out, m.assetName);
  PutSamples(out, m.transformSamples, m.numTransformSamples);
  for (const bridgeSprTimeSlice* t = m.timeSlices; t; t = t->next) {
    Put(out, t->time0);
    Put(out, t->time1);
    PutRaw(out, t->particles, sizeof(SphereParticle) * size_t(m.numParticles));
  }
  return out;
}

// One object per mesh of a chain, with whether its matte ids are the
// hashes of its names.
template <class Mesh>
std::vector<Bytes> Chain(const Mesh* first, bool* mattesMatch = nullptr) {
  using Base = std::remove_pointer_t<decltype(first->next)>;
  std::vector<Bytes> out;
  for (const Base* m = first; m; m = m->next) {
    out.push_back(Of(*m));
    if (mattesMatch && (m->objectMatteId != MatteId(m->name) || m->assetMatteId != MatteId(m->assetName)))
      *mattesMatch = false;
  }
  return out;
}

// What a volume cache holds: resolution, transform, present channels' data.
inline Bytes Of(const IPhxCache& cache) {
  Bytes out;
  int32_t res[3];
  float xf[12];
  cache.GetGridInfo(res);
  cache.GetTransform(xf);
  Put(out, res);
  Put(out, xf);
  const size_t voxels = size_t(res[0]) * size_t(res[1]) * size_t(res[2]);
  for (int32_t c = 0; c < kPhxChannelCount; ++c) {
    const float* data = cache.HasChannel(c) ? cache.GetChannel(c, 0) : nullptr;
    PutRaw(out, data, voxels * sizeof(float));
  }
  return out;
}

}  // namespace snapshot

// Records every call a loader makes and what it hands over; every call
// answers `answer`. Messages go to the core's log.
class RecordingTracer final : public NullTracer {
 public:
  using Bytes = snapshot::Bytes;
  struct MemoryTexture {
    MemoryTextureRecord record;
    Bytes pixels;
  };

  std::vector<std::string> calls;
  std::unique_ptr<RenderSettings> settings;
  std::vector<FileTextureRecord> fileTextures;
  std::vector<MemoryTexture> memoryTextures;
  std::vector<Bytes> maps, materials, volumes, cameras, lights;
  std::vector<std::vector<Bytes>> meshes, hair, particles;
  bool mattesMatch = true;
  int32_t answer = 0;

  int32_t Count(const std::string& call) const {
    int32_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

  IVemoLog* GetLog() override { return &gVemoLog; }
  int32_t EndFrame(IVemoRenderCallback*) override { return Call("EndFrame"); }
  int32_t BeginFrame(const RenderSettings* s, IVemoRenderCallback* callback, bool) override {
    gVemoLog.SetCallback(callback);
    settings = std::make_unique<RenderSettings>();
    std::memcpy(static_cast<void*>(settings.get()), s, sizeof(RenderSettings));
    return Call("BeginFrame");
  }
  int32_t AddMaterial(const MaterialRecord* r) override {
    Keep(materials, r, sizeof(MaterialRecord));
    if (r->type == MaterialType::VOLUMETRIC && r->Volumetric.cacheData)
      volumes.push_back(snapshot::Of(*r->Volumetric.cacheData));
    return Call("AddMaterial");
  }
  int32_t AddTexmap(const TexmapRecord* r) override {
    Keep(maps, r, sizeof(TexmapRecord));
    return Call("AddTexmap");
  }
  int32_t AddMemoryTexture(const MemoryTextureRecord* r, IVemoRenderCallback*) override {
    MemoryTexture t{*r, {}};
    t.record.Pixels = nullptr;
    const uint64_t n = uint64_t(r->Width) * uint64_t(r->Height) * scenefile::TexelBytes(r->PixelType);
    if (r->Pixels) t.pixels.assign(static_cast<const uint8_t*>(r->Pixels), static_cast<const uint8_t*>(r->Pixels) + n);
    memoryTextures.push_back(std::move(t));
    return Call("AddMemoryTexture");
  }
  int32_t AddFileTexture(const FileTextureRecord* r, IVemoRenderCallback*) override {
    fileTextures.push_back(*r);
    return Call("AddFileTexture");
  }
  int32_t BeginGeometry() override { return Call("BeginGeometry"); }
  int32_t AddTriangleMesh(bridgeTriangleMesh* first, IVemoRenderCallback*) override {
    meshes.push_back(snapshot::Chain(first, &mattesMatch));
    return Call("AddTriangleMesh");
  }
  int32_t AddFurMesh(bridgeFurMesh* first, IVemoRenderCallback*) override {
    hair.push_back(snapshot::Chain(first, &mattesMatch));
    return Call("AddFurMesh");
  }
  int32_t AddSphereParticles(bridgeSprMesh* first, IVemoRenderCallback*) override {
    particles.push_back(snapshot::Chain(first, &mattesMatch));
    return Call("AddSphereParticles");
  }
  int32_t BuildScene(IVemoRenderCallback*) override { return Call("BuildScene"); }
  int32_t BeginLights() override { return Call("BeginLights"); }
  int32_t EndLights() override { return Call("EndLights"); }
  int32_t AddLight(const bridgeLight* l) override {
    lights.push_back(snapshot::Of(*l));
    return Call("AddLight");
  }
  int32_t AddCamera(const bridgeCamera* c) override {
    cameras.push_back(snapshot::Of(*c));
    return Call("AddCamera");
  }
  int32_t EndScene() override { return Call("EndScene"); }
  int32_t Render(IVemoRenderCallback*) override { return Call("Render"); }
  int32_t RenderInteractive(IVemoRenderCallback*, bool) override { return Call("RenderInteractive"); }

 private:
  int32_t Call(const char* name) {
    calls.push_back(name);
    return answer;
  }
  static void Keep(std::vector<Bytes>& into, const void* r, size_t n) {
    const auto* b = static_cast<const uint8_t*>(r);
    into.emplace_back(b, b + n);
  }
};
