// Geometry chunks of the scene file: one chunk per object of a triangle
// mesh, hair or particle chain. Each payload is sized from the object's
// counts first and built in one buffer: meshes of tens of millions of
// triangles must not be copied while they grow.
#include <climits>
#include <cstring>
#include <vector>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/records/TrackOpRecord.h"

namespace {

using scenefile::kNameBytes;
using scenefile::kStoredSampleBytes;

template <class T>
void Store(uint8_t* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
}

// Number of slices of a list; false when an i32 cannot count them.
template <class Slice>
bool CountSlices(const Slice* slice, int32_t* count) {
  int64_t n = 0;
  for (; slice; slice = slice->next)
    if (++n > INT32_MAX) return false;
  *count = int32_t(n);
  return true;
}

// Bytes of a static slice's arrays, in their stored order.
struct StaticArrays {
  const void* data[7];
  uint64_t bytes[7];
};

StaticArrays ArraysOf(const bridgeStaticSlice& s) {
  const uint64_t t = uint64_t(s.numTriangles);
  return {{s.triVertices, s.triCorners, s.edgeCreases, s.vertexCreases, s.triangleBits, s.smoothingGroups,
           s.edgeVisibility},
          {12 * t, 16 * t, 12 * uint64_t(s.numEdgeCreases), 8 * uint64_t(s.numVertexCreases), 4 * ((t + 31) / 32),
           4 * t, 4 * ((3 * t + 31) / 32)}};
}

// Arrays are stored when present; triVertices always has its place at 88
// (empty without triangles), as readers of the format expect.
bool StoredArray(const StaticArrays& a, int i) { return i == 0 || a.data[i]; }

}  // namespace

int32_t SceneFileWriter::WriteTriangleMeshChunk(const bridgeTriangleMesh& mesh) {
  if (status != kFine) return status;
  char name[kNameBytes], assetName[kNameBytes];
  if (!StoreName(mesh.name, 64, name, kNameBytes) || !StoreName(mesh.assetName, 64, assetName, kNameBytes))
    return status;

  const bridgeStaticSlice* st = mesh.staticSlice;
  int32_t numTimeBlocks = 0;
  if (!CountSlices(mesh.timeSlices, &numTimeBlocks)) return status = kInvalidData;
  if (mesh.numTransformSamples && !mesh.transformSamples) return status = kInvalidData;
  StaticArrays arrays{};
  uint64_t staticBytes = 0;
  if (st) {
    if (st->numVertices < 0 || st->numCorners < 0 || st->numTriangles < 0 || st->numEdgeCreases < 0 ||
        st->numVertexCreases < 0 || st->numUVWChannels < 0 || st->numUVWChannels > int32_t(scenefile::kMaxUvwChannels))
      return status = kInvalidData;
    // The time blocks index into both arrays: a mesh with triangles lacking
    // one of them cannot be read back.
    if (st->numTriangles != 0 && (!st->triVertices || !st->triCorners)) return status = kInvalidData;
    arrays = ArraysOf(*st);
    staticBytes = sizeof(scenefile::StaticBlockHeader);
    for (int i = 0; i < 7; ++i)
      if (StoredArray(arrays, i)) staticBytes += arrays.bytes[i];
  }
  const uint64_t nv = st ? uint64_t(st->numVertices) : 0;
  const uint64_t nc = st ? uint64_t(st->numCorners) : 0;
  const uint64_t uvw = st ? uint64_t(st->numUVWChannels) : 0;
  for (const bridgeTimeSlice* t = mesh.timeSlices; t; t = t->next)
    if ((nv && !t->positions) || (nc && !t->corners)) return status = kInvalidData;

  const uint64_t n = mesh.numTransformSamples;
  const uint64_t samplesAt = sizeof(scenefile::TriangleMeshPayload);
  const uint64_t staticAt = samplesAt + n * kStoredSampleBytes;
  const uint64_t firstTime = staticAt + staticBytes;
  const uint64_t blockBytes = sizeof(scenefile::TimeBlockHeader) + 12 * nv + nc * (12 + 16 * uvw);
  const uint64_t total = firstTime + uint64_t(numTimeBlocks) * blockBytes;

  scenefile::TriangleMeshPayload head{};
  head.length = total;
  head.staticOffset = st ? staticAt : 0;
  head.firstTimeOffset = numTimeBlocks ? firstTime : 0;
  head.samplesOffset = n ? samplesAt : 0;
  head.numSamples = uint32_t(n);
  head.objectId = mesh.objectId;
  head.numTimeBlocks = numTimeBlocks;
  head.hasNext = mesh.next ? 1 : 0;
  head.geometryId = mesh.geometryId;
  head.oracleCamera = mesh.oracleCamera;
  head.instanceId = mesh.instanceId;
  head.objectValue = mesh.objectValue;
  head.silent = mesh.silent;
  head.motionSegments = mesh.motionSegments;
  std::memcpy(head.objectColor, mesh.objectColor, sizeof head.objectColor);
  std::memcpy(head.objectParams, mesh.objectParams, sizeof head.objectParams);
  std::memcpy(head.subdivision, mesh.subdivision, sizeof head.subdivision);
  std::memcpy(head.name, name, kNameBytes);
  std::memcpy(head.assetName, assetName, kNameBytes);

  std::vector<uint8_t> payload;
  if (!Grow(&payload, total)) return status;
  uint8_t* p = payload.data();
  Store(p, head);
  StoreSamples(p + samplesAt, mesh.transformSamples, uint32_t(n));

  if (st) {
    scenefile::StaticBlockHeader block{};
    block.length = staticBytes;
    uint64_t offsets[7] = {};
    uint64_t at = sizeof block;
    uint8_t* out = p + staticAt;
    for (int i = 0; i < 7; ++i) {
      if (!StoredArray(arrays, i)) continue;
      offsets[i] = at;
      if (arrays.bytes[i]) std::memcpy(out + at, arrays.data[i], size_t(arrays.bytes[i]));
      at += arrays.bytes[i];
    }
    block.triVertices = offsets[0];
    block.triCorners = offsets[1];
    block.edgeCreases = offsets[2];
    block.vertexCreases = offsets[3];
    block.triangleBits = offsets[4];
    block.smoothingGroups = offsets[5];
    block.edgeVisibility = offsets[6];
    block.numVertices = st->numVertices;
    block.numCorners = st->numCorners;
    block.numTriangles = st->numTriangles;
    block.numUVWChannels = st->numUVWChannels;
    block.numEdgeCreases = st->numEdgeCreases;
    block.numVertexCreases = st->numVertexCreases;
    Store(out, block);
  }

  uint8_t* out = p + firstTime;
  for (const bridgeTimeSlice* t = mesh.timeSlices; t; t = t->next, out += blockBytes) {
    scenefile::TimeBlockHeader block{};
    block.length = blockBytes;
    block.time0 = t->time0;
    block.time1 = t->time1;
    block.positions = sizeof block;
    block.normals = block.positions + 12 * nv;
    block.uvws = block.normals + 12 * nc;
    Store(out, block);
    uint8_t* q = out + sizeof block;
    for (uint64_t v = 0; v < nv; ++v, q += 12) std::memcpy(q, t->positions + 4 * v, 12);
    for (uint64_t c = 0; c < nc; ++c, q += 12) std::memcpy(q, t->corners[c].normal, 12);
    if (uvw)
      for (uint64_t c = 0; c < nc; ++c, q += 16 * uvw) std::memcpy(q, t->corners[c].uvw, size_t(16 * uvw));
  }
  return WriteChunk(scenefile::ChunkKind::TriangleMesh, scenefile::kMarker, p, total);
}

namespace {

// The header fields hair and particle payloads share, in their own order.
template <class Head, class Object>
void FillItemHead(Head* head, const Object& object, uint64_t total, uint64_t firstTime, int32_t numTimeBlocks) {
  const uint64_t n = object.numTransformSamples;
  head->length = total;
  head->firstTimeOffset = numTimeBlocks ? firstTime : 0;
  head->samplesOffset = n ? sizeof(Head) : 0;
  head->numTimeBlocks = numTimeBlocks;
  head->numSamples = uint32_t(n);
  head->objectId = object.objectId;
  head->hasNext = object.next ? 1 : 0;
  head->geometryId = object.geometryId;
  head->instanceId = object.instanceId;
  head->objectValue = object.objectValue;
  head->silent = object.silent;
  head->motionSegments = object.motionSegments;
  std::memcpy(head->objectColor, object.objectColor, sizeof head->objectColor);
  std::memcpy(head->objectParams, object.objectParams, sizeof head->objectParams);
}

}  // namespace

int32_t SceneFileWriter::WriteFurChunk(const bridgeFurMesh& object) {
  if (status != kFine) return status;
  char name[kNameBytes], assetName[kNameBytes];
  if (!StoreName(object.name, 64, name, kNameBytes) || !StoreName(object.assetName, 64, assetName, kNameBytes))
    return status;
  int32_t numTimeBlocks = 0;
  if (object.numSegments < 0 || !CountSlices(object.timeSlices, &numTimeBlocks) ||
      (object.numTransformSamples && !object.transformSamples))
    return status = kInvalidData;
  const uint64_t segments = uint64_t(object.numSegments);
  for (const bridgeFurTimeSlice* t = object.timeSlices; t; t = t->next)
    if (segments && !t->segments) return status = kInvalidData;

  constexpr uint64_t kStored = scenefile::kStoredHairSegmentBytes;
  const uint64_t samplesAt = sizeof(scenefile::FurPayload);
  const uint64_t firstTime = samplesAt + uint64_t(object.numTransformSamples) * kStoredSampleBytes;
  const uint64_t blockBytes = sizeof(scenefile::ItemBlockHeader) + kStored * segments;
  const uint64_t total = firstTime + uint64_t(numTimeBlocks) * blockBytes;

  scenefile::FurPayload head{};
  FillItemHead(&head, object, total, firstTime, numTimeBlocks);
  head.numSegments = object.numSegments;
  std::memcpy(head.hair, object.hair, sizeof head.hair);
  std::memcpy(head.name, name, kNameBytes);
  std::memcpy(head.assetName, assetName, kNameBytes);

  std::vector<uint8_t> payload;
  if (!Grow(&payload, total)) return status;
  uint8_t* p = payload.data();
  Store(p, head);
  StoreSamples(p + samplesAt, object.transformSamples, object.numTransformSamples);
  uint8_t* out = p + firstTime;
  for (const bridgeFurTimeSlice* t = object.timeSlices; t; t = t->next, out += blockBytes) {
    scenefile::ItemBlockHeader block{blockBytes, t->time0, t->time1, sizeof(scenefile::ItemBlockHeader)};
    Store(out, block);
    uint8_t* q = out + sizeof block;
    for (uint64_t i = 0; i < segments; ++i, q += kStored) std::memcpy(q, &t->segments[i], kStored);
  }
  return WriteChunk(scenefile::ChunkKind::Hair, scenefile::kMarker, p, total);
}

int32_t SceneFileWriter::WriteParticlesChunk(const bridgeSprMesh& object) {
  if (status != kFine) return status;
  char name[kNameBytes], assetName[kNameBytes];
  if (!StoreName(object.name, 64, name, kNameBytes) || !StoreName(object.assetName, 64, assetName, kNameBytes))
    return status;
  int32_t numTimeBlocks = 0;
  if (object.numParticles < 0 || !CountSlices(object.timeSlices, &numTimeBlocks) ||
      (object.numTransformSamples && !object.transformSamples))
    return status = kInvalidData;
  const uint64_t particleBytes = uint64_t(object.numParticles) * sizeof(SphereParticle);
  for (const bridgeSprTimeSlice* t = object.timeSlices; t; t = t->next)
    if (particleBytes && !t->particles) return status = kInvalidData;

  const uint64_t samplesAt = sizeof(scenefile::ParticlesPayload);
  const uint64_t firstTime = samplesAt + uint64_t(object.numTransformSamples) * kStoredSampleBytes;
  const uint64_t blockBytes = sizeof(scenefile::ItemBlockHeader) + particleBytes;
  const uint64_t total = firstTime + uint64_t(numTimeBlocks) * blockBytes;

  scenefile::ParticlesPayload head{};
  FillItemHead(&head, object, total, firstTime, numTimeBlocks);
  head.numParticles = object.numParticles;
  std::memcpy(head.name, name, kNameBytes);
  std::memcpy(head.assetName, assetName, kNameBytes);

  std::vector<uint8_t> payload;
  if (!Grow(&payload, total)) return status;
  uint8_t* p = payload.data();
  Store(p, head);
  StoreSamples(p + samplesAt, object.transformSamples, object.numTransformSamples);
  uint8_t* out = p + firstTime;
  for (const bridgeSprTimeSlice* t = object.timeSlices; t; t = t->next, out += blockBytes) {
    scenefile::ItemBlockHeader block{blockBytes, t->time0, t->time1, sizeof(scenefile::ItemBlockHeader)};
    Store(out, block);
    if (particleBytes) std::memcpy(out + sizeof block, t->particles, size_t(particleBytes));
  }
  return WriteChunk(scenefile::ChunkKind::Particles, scenefile::kMarker, p, total);
}
