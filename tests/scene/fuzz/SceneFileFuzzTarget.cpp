#include <cstring>

#include "shared/bridge/BridgeMesh.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/RenderSettings.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/NullTracer.h"
#include "tests/scene/fuzz/SceneFileFuzz.h"

namespace {

volatile uint64_t gSink;

class ReadingTracer final : public NullTracer {
 public:
  int32_t BeginFrame(const RenderSettings* s, IVemoRenderCallback*, bool) override {
    Touch(s, sizeof(RenderSettings));
    Touch(s->Channels, sizeof(AovChannel) * size_t(s->NumChannels));
    return 0;
  }
  int32_t AddMaterial(const MaterialRecord* r) override {
    Touch(r, sizeof *r);
    if (r->type == MaterialType::VOLUMETRIC && r->Volumetric.cacheData) {
      const IPhxCache& c = *r->Volumetric.cacheData;
      int32_t res[3];
      float xf[12];
      c.GetGridInfo(res);
      c.GetTransform(xf);
      const uint64_t voxels = uint64_t(res[0]) * uint64_t(res[1]) * uint64_t(res[2]);
      for (int32_t ch = 0; ch < kPhxChannelCount; ++ch)
        if (c.HasChannel(ch)) Touch(c.GetChannel(ch, 0), voxels * sizeof(float));
    }
    return 0;
  }
  int32_t AddTexmap(const TexmapRecord* r) override { return Touch(r, sizeof *r); }
  int32_t AddMemoryTexture(const MemoryTextureRecord* r, IVemoRenderCallback*) override {
    return Touch(r->Pixels, uint64_t(r->Width) * uint64_t(r->Height) * scenefile::TexelBytes(r->PixelType));
  }
  int32_t AddFileTexture(const FileTextureRecord* r, IVemoRenderCallback*) override { return Touch(r, sizeof *r); }
  int32_t AddTriangleMesh(bridgeTriangleMesh* first, IVemoRenderCallback*) override {
    for (const bridgeTriangleMesh* m = first; m; m = m->next) {
      Touch(m->transformSamples, sizeof(TrackOpRecord) * uint64_t(m->numTransformSamples));
      uint64_t vertices = 0, corners = 0;
      if (const bridgeStaticSlice* s = m->staticSlice) {
        const uint64_t t = uint64_t(s->numTriangles);
        vertices = uint64_t(s->numVertices);
        corners = uint64_t(s->numCorners);
        Touch(s->triVertices, 12 * t);
        Touch(s->triCorners, 16 * t);
        Touch(s->edgeCreases, 12 * uint64_t(s->numEdgeCreases));
        Touch(s->vertexCreases, 8 * uint64_t(s->numVertexCreases));
        Touch(s->triangleBits, 4 * ((t + 31) / 32), true);
        Touch(s->smoothingGroups, 4 * t, true);
        Touch(s->edgeVisibility, 4 * ((3 * t + 31) / 32), true);
      }
      for (const bridgeTimeSlice* t = m->timeSlices; t; t = t->next) {
        Touch(t->positions, 16 * vertices);
        Touch(t->corners, sizeof(CornerRecord) * corners);
      }
    }
    return 0;
  }
  int32_t AddFurMesh(bridgeFurMesh* first, IVemoRenderCallback*) override {
    for (const bridgeFurMesh* m = first; m; m = m->next) {
      Touch(m->transformSamples, sizeof(TrackOpRecord) * uint64_t(m->numTransformSamples));
      for (const bridgeFurTimeSlice* t = m->timeSlices; t; t = t->next)
        Touch(t->segments, sizeof(HairSegment) * uint64_t(m->numSegments));
    }
    return 0;
  }
  int32_t AddSphereParticles(bridgeSprMesh* first, IVemoRenderCallback*) override {
    for (const bridgeSprMesh* m = first; m; m = m->next) {
      Touch(m->transformSamples, sizeof(TrackOpRecord) * uint64_t(m->numTransformSamples));
      for (const bridgeSprTimeSlice* t = m->timeSlices; t; t = t->next)
        Touch(t->particles, sizeof(SphereParticle) * uint64_t(m->numParticles));
    }
    return 0;
  }
  int32_t AddLight(const bridgeLight* l) override {
    Touch(l, sizeof *l);
    return Touch(l->TransformOps, sizeof(TrackOpRecord) * uint64_t(l->NumTransformOps));
  }
  int32_t AddCamera(const bridgeCamera* c) override {
    Touch(c, sizeof *c);
    Touch(c->TransformOps, sizeof(TrackOpRecord) * uint64_t(c->NumTransformOps));
    Touch(c->TargetOps, sizeof(TrackOpRecord) * uint64_t(c->NumTargetOps));
    return Touch(c->FocusOps, sizeof(TrackOpRecord) * uint64_t(c->NumFocusOps));
  }

 private:
  // Reads every byte. A null array must come with a count of 0, unless the
  // array is optional (absent whatever the count).
  static int32_t Touch(const void* p, uint64_t bytes, bool optional = false) {
    if (!p) {
      if (bytes && !optional) __builtin_trap();
      return 0;
    }
    const auto* b = static_cast<const uint8_t*>(p);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < bytes; ++i) sum += b[i];
    gSink = gSink + sum;
    return 0;
  }
};

}  // namespace

int SceneFileFuzzOne(const uint8_t* data, size_t size) {
  ReadingTracer tracer;
  scenefile::LoadSceneImage(tracer, data, size, u"fuzz input", nullptr, nullptr);
  return 0;
}
