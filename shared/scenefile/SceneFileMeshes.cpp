// Geometry chunks read back as chains of loader objects. Every count and
// offset comes from the file: a payload's whole layout is checked before
// anything is allocated for it, and a chain that fails part way is released.
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "shared/bridge/VMSC_Load.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/scenefile/SceneFile.h"
#include "shared/scenefile/SceneFileText.h"

namespace scenefile {
namespace {

template <class T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Whether [offset, offset + bytes) lies within `size` bytes.
bool Inside(uint64_t offset, uint64_t bytes, uint64_t size) { return offset <= size && bytes <= size - offset; }

// The samples directly after the fixed header; `end` moves past them.
bool CheckSamples(uint64_t samplesOffset, uint32_t n, uint64_t headBytes, uint64_t size, uint64_t* end) {
  const uint64_t bytes = uint64_t(n) * kStoredSampleBytes;
  if (samplesOffset != (n ? headBytes : 0) || !Inside(headBytes, bytes, size)) return false;
  *end = headBytes + bytes;
  return true;
}

// `count` time blocks of `blockBytes` each, the first at `*end` (where the
// payload's first-block offset must point); `end` moves past the last.
bool CheckBlockRun(uint64_t firstOffset, int32_t count, uint64_t blockBytes, uint64_t size, uint64_t* end) {
  if (count < 0 || firstOffset != (count ? *end : 0)) return false;
  if (uint64_t(count) > (size - *end) / blockBytes) return false;
  *end += uint64_t(count) * blockBytes;
  return true;
}

// The fields every geometry object has, its names with their matte ids and
// its transform samples.
template <class Object, class Head>
int32_t FillObject(Object* object, const uint8_t* p, uint64_t samplesAt) {
  const Head head = Load<Head>(p);
  object->objectId = head.objectId;
  object->geometryId = head.geometryId;
  object->instanceId = head.instanceId;
  object->objectValue = head.objectValue;
  object->silent = head.silent;
  object->motionSegments = head.motionSegments;
  std::memcpy(object->objectColor, p + offsetof(Head, objectColor), sizeof object->objectColor);
  std::memcpy(object->objectParams, p + offsetof(Head, objectParams), sizeof object->objectParams);
  const auto* name = reinterpret_cast<const char*>(p + offsetof(Head, name));
  const auto* assetName = reinterpret_cast<const char*>(p + offsetof(Head, assetName));
  if (!ConvertToWideFixed(object->name, 64, name, kNameBytes) ||
      !ConvertToWideFixed(object->assetName, 64, assetName, kNameBytes))
    return reader::kBadData;
  // Matte ids hash the stored bytes, so they match the ids the exporting
  // side computed from the same UTF-8 text.
  object->objectMatteId = MurmurHash3_x86_32(name, int32_t(strnlen(name, kNameBytes)), 0);
  object->assetMatteId = MurmurHash3_x86_32(assetName, int32_t(strnlen(assetName, kNameBytes)), 0);
  const uint32_t n = head.numSamples;
  if (n == 0) return reader::kFine;
  TrackOpRecord* samples = VMSC_Load::AllocateTransformSamples(n);
  if (!samples) return reader::kMemory;
  object->AdoptTransformSamples(samples);
  for (uint32_t i = 0; i < n; ++i) {
    std::memset(static_cast<void*>(&samples[i]), 0, sizeof samples[i]);
    UnpackTransformSample(p + samplesAt + uint64_t(i) * kStoredSampleBytes, &samples[i]);
  }
  return reader::kFine;
}

// ---------------------------------------------------------------------------
// Triangle meshes

constexpr int kStaticArrays = 7;

struct MeshLayout {
  uint64_t arrayAt[kStaticArrays] = {};  // within the payload; 0 when not stored
  uint64_t arrayBytes[kStaticArrays] = {};
  uint64_t staticAt = 0;  // 0 without a static slice
  uint64_t firstTime = 0;
  uint64_t blockBytes = 0;
  uint64_t nv = 0, nc = 0, uvw = 0;
};

bool CheckMesh(const std::vector<uint8_t>& payload, MeshLayout* l) {
  const uint64_t size = payload.size();
  const uint8_t* p = payload.data();
  if (size < sizeof(TriangleMeshPayload)) return false;
  const auto head = Load<TriangleMeshPayload>(p);
  uint64_t end = 0;
  if (head.length != size || !CheckSamples(head.samplesOffset, head.numSamples, sizeof head, size, &end))
    return false;
  if (head.staticOffset) {
    if (head.staticOffset != end || !Inside(end, sizeof(StaticBlockHeader), size)) return false;
    const auto b = Load<StaticBlockHeader>(p + end);
    if (b.numVertices < 0 || b.numCorners < 0 || b.numTriangles < 0 || b.numEdgeCreases < 0 ||
        b.numVertexCreases < 0 || b.numUVWChannels < 0 || b.numUVWChannels > int32_t(kMaxUvwChannels))
      return false;
    const uint64_t t = uint64_t(b.numTriangles);
    const uint64_t offsets[kStaticArrays] = {b.triVertices,  b.triCorners,      b.edgeCreases,   b.vertexCreases,
                                             b.triangleBits, b.smoothingGroups, b.edgeVisibility};
    const uint64_t bytes[kStaticArrays] = {12 * t,
                                           16 * t,
                                           12 * uint64_t(b.numEdgeCreases),
                                           8 * uint64_t(b.numVertexCreases),
                                           4 * ((t + 31) / 32),
                                           4 * t,
                                           4 * ((3 * t + 31) / 32)};
    // Time blocks index both arrays: triangles without them are unusable.
    if (t != 0 && (offsets[0] == 0 || offsets[1] == 0)) return false;
    // Stored arrays follow the block header in the order of their offsets.
    uint64_t at = sizeof b;
    for (int i = 0; i < kStaticArrays; ++i) {
      if (!offsets[i]) continue;
      if (offsets[i] != at) return false;
      l->arrayAt[i] = end + at;
      l->arrayBytes[i] = bytes[i];
      at += bytes[i];
    }
    if (b.length != at || !Inside(end, at, size)) return false;
    l->staticAt = end;
    l->nv = uint64_t(b.numVertices);
    l->nc = uint64_t(b.numCorners);
    l->uvw = uint64_t(b.numUVWChannels);
    end += at;
  }
  l->blockBytes = sizeof(TimeBlockHeader) + 12 * l->nv + l->nc * (12 + 16 * l->uvw);
  l->firstTime = end;
  if (!CheckBlockRun(head.firstTimeOffset, head.numTimeBlocks, l->blockBytes, size, &end) || end != size)
    return false;
  for (int32_t i = 0; i < head.numTimeBlocks; ++i) {
    const auto b = Load<TimeBlockHeader>(p + l->firstTime + uint64_t(i) * l->blockBytes);
    if (b.length != l->blockBytes || b.positions != sizeof b || b.normals != b.positions + 12 * l->nv ||
        b.uvws != b.normals + 12 * l->nc)
      return false;
  }
  return true;
}

void AttachArray(bridgeStaticSlice* s, int i, void* a) {
  switch (i) {
    case 0: s->triVertices = static_cast<int32_t*>(a); break;
    case 1: s->triCorners = static_cast<int32_t*>(a); break;
    case 2: s->edgeCreases = static_cast<EdgeCreaseRecord*>(a); break;
    case 3: s->vertexCreases = static_cast<VertexCreaseRecord*>(a); break;
    case 4: s->triangleBits = static_cast<uint32_t*>(a); break;
    case 5: s->smoothingGroups = static_cast<uint32_t*>(a); break;
    default: s->edgeVisibility = static_cast<uint32_t*>(a); break;
  }
}

int32_t FillStaticSlice(VMSC_Load::TriangleMesh* mesh, const uint8_t* p, const MeshLayout& l) {
  auto* st = new (std::nothrow) VMSC_Load::StaticSliceT;
  if (!st) return reader::kMemory;
  mesh->staticSlice = st;
  const auto b = Load<StaticBlockHeader>(p + l.staticAt);
  st->numVertices = b.numVertices;
  st->numTriangles = b.numTriangles;
  st->numCorners = b.numCorners;
  st->numUVWChannels = b.numUVWChannels;
  st->numEdgeCreases = b.numEdgeCreases;
  st->numVertexCreases = b.numVertexCreases;
  for (int i = 0; i < kStaticArrays; ++i) {
    // An empty array stays absent.
    if (!l.arrayAt[i] || !l.arrayBytes[i]) continue;
    void* a = st->Allocate(l.arrayBytes[i]);
    if (!a) return reader::kMemory;
    AttachArray(st, i, a);
    std::memcpy(a, p + l.arrayAt[i], size_t(l.arrayBytes[i]));
  }
  return reader::kFine;
}

// A new time slice at *tail (the end of the mesh's list, which owns it from
// then on); *tail moves to its link.
int32_t FillTimeSlice(bridgeTimeSlice*** tail, const uint8_t* block, const MeshLayout& l) {
  auto* slice = new (std::nothrow) VMSC_Load::TimeSliceT;
  if (!slice) return reader::kMemory;
  **tail = slice;
  *tail = &slice->next;
  const auto b = Load<TimeBlockHeader>(block);
  slice->time0 = b.time0;
  slice->time1 = b.time1;
  if (l.nv) {
    slice->positions = static_cast<float*>(slice->Allocate(16 * l.nv));
    if (!slice->positions) return reader::kMemory;
    const uint8_t* in = block + b.positions;
    for (uint64_t v = 0; v < l.nv; ++v, in += 12) {
      float* out = slice->positions + 4 * v;
      std::memcpy(out, in, 12);
      out[3] = 1.0f;
    }
  }
  if (l.nc) {
    slice->corners = static_cast<CornerRecord*>(slice->Allocate(sizeof(CornerRecord) * l.nc));
    if (!slice->corners) return reader::kMemory;
    const uint8_t* normal = block + b.normals;
    const uint8_t* uvw = block + b.uvws;
    const size_t uvwBytes = size_t(16 * l.uvw);
    for (uint64_t c = 0; c < l.nc; ++c, normal += 12, uvw += uvwBytes) {
      CornerRecord& out = slice->corners[c];
      std::memcpy(out.normal, normal, 12);
      out.normal[3] = 1.0f;
      std::memcpy(out.uvw, uvw, uvwBytes);
      std::memset(reinterpret_cast<uint8_t*>(out.uvw) + uvwBytes, 0, sizeof out.uvw - uvwBytes);
    }
  }
  return reader::kFine;
}

int32_t BuildTriangleMesh(const std::vector<uint8_t>& payload, VMSC_Load::TriangleMesh** out, bool* hasNext) {
  MeshLayout l;
  if (!CheckMesh(payload, &l)) return reader::kBadData;
  const uint8_t* p = payload.data();
  const auto head = Load<TriangleMeshPayload>(p);
  auto* mesh = new (std::nothrow) VMSC_Load::TriangleMesh;
  if (!mesh) return reader::kMemory;
  *out = mesh;
  *hasNext = head.hasNext != 0;
  mesh->oracleCamera = head.oracleCamera;
  std::memcpy(mesh->subdivision, p + offsetof(TriangleMeshPayload, subdivision), sizeof mesh->subdivision);
  int32_t s = FillObject<VMSC_Load::TriangleMesh, TriangleMeshPayload>(mesh, p, head.samplesOffset);
  if (s == reader::kFine && l.staticAt) s = FillStaticSlice(mesh, p, l);
  bridgeTimeSlice** tail = &mesh->timeSlices;
  for (int32_t i = 0; s == reader::kFine && i < head.numTimeBlocks; ++i)
    s = FillTimeSlice(&tail, p + l.firstTime + uint64_t(i) * l.blockBytes, l);
  return s;
}

// ---------------------------------------------------------------------------
// Hair and particles: a header, samples, then time blocks of `count` items.

template <class Head>
bool CheckItems(const std::vector<uint8_t>& payload, int32_t count, uint64_t itemBytes, uint64_t* firstTime,
                uint64_t* blockBytes) {
  const uint64_t size = payload.size();
  const uint8_t* p = payload.data();
  const auto head = Load<Head>(p);
  uint64_t end = 0;
  if (head.length != size || count < 0 || !CheckSamples(head.samplesOffset, head.numSamples, sizeof head, size, &end))
    return false;
  *blockBytes = sizeof(ItemBlockHeader) + itemBytes * uint64_t(count);
  *firstTime = end;
  if (!CheckBlockRun(head.firstTimeOffset, head.numTimeBlocks, *blockBytes, size, &end) || end != size) return false;
  for (int32_t i = 0; i < head.numTimeBlocks; ++i) {
    const auto b = Load<ItemBlockHeader>(p + *firstTime + uint64_t(i) * *blockBytes);
    if (b.length != *blockBytes || b.items != sizeof b) return false;
  }
  return true;
}

int32_t BuildFurMesh(const std::vector<uint8_t>& payload, VMSC_Load::FurMesh** out, bool* hasNext) {
  if (payload.size() < sizeof(FurPayload)) return reader::kBadData;
  const uint8_t* p = payload.data();
  const auto head = Load<FurPayload>(p);
  constexpr uint64_t kStored = kStoredHairSegmentBytes;
  uint64_t firstTime = 0, blockBytes = 0;
  if (!CheckItems<FurPayload>(payload, head.numSegments, kStored, &firstTime, &blockBytes)) return reader::kBadData;
  auto* object = new (std::nothrow) VMSC_Load::FurMesh;
  if (!object) return reader::kMemory;
  *out = object;
  *hasNext = head.hasNext != 0;
  object->numSegments = head.numSegments;
  std::memcpy(object->hair, p + offsetof(FurPayload, hair), sizeof object->hair);
  int32_t s = FillObject<VMSC_Load::FurMesh, FurPayload>(object, p, head.samplesOffset);
  const uint64_t segments = uint64_t(head.numSegments);
  bridgeFurTimeSlice** tail = &object->timeSlices;
  for (int32_t i = 0; s == reader::kFine && i < head.numTimeBlocks; ++i) {
    auto* slice = new (std::nothrow) VMSC_Load::TimeSliceF;
    if (!slice) return reader::kMemory;
    *tail = slice;
    tail = &slice->next;
    const uint8_t* block = p + firstTime + uint64_t(i) * blockBytes;
    const auto b = Load<ItemBlockHeader>(block);
    slice->time0 = b.time0;
    slice->time1 = b.time1;
    if (!segments) continue;
    slice->segments = static_cast<HairSegment*>(slice->Allocate(sizeof(HairSegment) * segments));
    if (!slice->segments) return reader::kMemory;
    const uint8_t* in = block + b.items;
    for (uint64_t k = 0; k < segments; ++k, in += kStored) {
      auto* seg = reinterpret_cast<uint8_t*>(&slice->segments[k]);
      std::memcpy(seg, in, kStored);
      std::memset(seg + kStored, 0, sizeof(HairSegment) - kStored);
    }
  }
  return s;
}

int32_t BuildSprMesh(const std::vector<uint8_t>& payload, VMSC_Load::SprMesh** out, bool* hasNext) {
  if (payload.size() < sizeof(ParticlesPayload)) return reader::kBadData;
  const uint8_t* p = payload.data();
  const auto head = Load<ParticlesPayload>(p);
  uint64_t firstTime = 0, blockBytes = 0;
  if (!CheckItems<ParticlesPayload>(payload, head.numParticles, sizeof(SphereParticle), &firstTime, &blockBytes))
    return reader::kBadData;
  auto* object = new (std::nothrow) VMSC_Load::SprMesh;
  if (!object) return reader::kMemory;
  *out = object;
  *hasNext = head.hasNext != 0;
  object->numParticles = head.numParticles;
  int32_t s = FillObject<VMSC_Load::SprMesh, ParticlesPayload>(object, p, head.samplesOffset);
  const uint64_t bytes = uint64_t(head.numParticles) * sizeof(SphereParticle);
  bridgeSprTimeSlice** tail = &object->timeSlices;
  for (int32_t i = 0; s == reader::kFine && i < head.numTimeBlocks; ++i) {
    auto* slice = new (std::nothrow) VMSC_Load::TimeSliceS;
    if (!slice) return reader::kMemory;
    *tail = slice;
    tail = &slice->next;
    const uint8_t* block = p + firstTime + uint64_t(i) * blockBytes;
    const auto b = Load<ItemBlockHeader>(block);
    slice->time0 = b.time0;
    slice->time1 = b.time1;
    if (!bytes) continue;
    slice->particles = static_cast<SphereParticle*>(slice->Allocate(bytes, &slice->particleBytes));
    if (!slice->particles) return reader::kMemory;
    std::memcpy(slice->particles, block + b.items, size_t(bytes));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Chains

// The chain that starts at the next chunk of `kind` from *position: one
// object per chunk, linked in file order, until an object without a
// successor, the end of the file, or a chunk of another kind. That chunk is
// left at *position for the next walk.
template <class Object, class Build>
int32_t ReadChain(SceneFileReader& r, ChunkKind kind, Object** out, uint64_t* position, Build build) {
  *out = nullptr;
  if (r.NextChunkOfKind(kind, position) != reader::kFine) return r.status;
  Object* first = nullptr;
  Object* last = nullptr;
  const auto fail = [&](int32_t s) {
    if (first) first->Release();
    return r.status = s;
  };
  for (;;) {
    if (r.Header().marker != kMarker) return fail(reader::kDoesNotBelong);
    bool hasNext = false;
    {
      std::vector<uint8_t> payload;
      if (r.ReadPayload(VariablePayloadLimit(r.Header().payloadSize), &payload) != reader::kFine)
        return fail(r.status);
      Object* object = nullptr;
      const int32_t s = build(payload, &object, &hasNext);
      if (object) {
        if (last)
          last->next = object;
        else
          first = object;
        last = object;
      }
      if (s != reader::kFine) return fail(s);
    }
    if (!hasNext || *position == 0 || *position >= r.FileSize()) break;
    if (r.ReadChunkHeader(*position) != reader::kFine) return fail(r.status);
    if (r.Header().kind != uint32_t(kind)) break;
    if (r.NextChunk(position) != reader::kFine) return fail(r.status);
  }
  *out = first;
  return r.status;
}

}  // namespace

int32_t SceneFileReader::ReadTriangleMeshChunk(VMSC_Load::TriangleMesh** out, bool /*unused*/, uint64_t* position) {
  return ReadChain(*this, ChunkKind::TriangleMesh, out, position, BuildTriangleMesh);
}

int32_t SceneFileReader::ReadFurChunk(VMSC_Load::FurMesh** out, uint64_t* position) {
  return ReadChain(*this, ChunkKind::Hair, out, position, BuildFurMesh);
}

int32_t SceneFileReader::ReadParticlesChunk(VMSC_Load::SprMesh** out, uint64_t* position) {
  return ReadChain(*this, ChunkKind::Particles, out, position, BuildSprMesh);
}

}  // namespace scenefile
