#pragma once
// The model record that the scene tree places for one mesh chain of any kind
// (triangles, hair, particles): its world boxes per motion slice of the
// shutter, its own transform records and a pointer to its geometry block.
// The builder here is shared by every mesh kind; each kind supplies only the
// pass that bounds its geometry.
#include <cstdint>
#include <cstring>

#include "VemoTracer/accel/MotionBounds.h"
#include "shared/hash/Hash128.h"
#include "shared/memory/HashBucketTable.h"
#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

class IVemoRenderCallback;
class bridgeFurMesh;
struct ResourceEntry;

// The mesh kind of a record; the numbers are the scene leaf kinds.
enum class ModelKind : uint8_t {
  Triangles = 1,
  Hair = 8,
  Particles = 16,
};
constexpr uint8_t ModelKindByte(ModelKind kind) { return static_cast<uint8_t>(kind); }

// 136-byte head; n BoundingSlice records and k TrackOpRecords follow.
struct ModelRecord {
  ResourceEntry* geometry;
  ModelRecord* next;
  uint64_t clientKey;
  uint64_t trackOffset;  // 136 + 32 n
  uint64_t totalSize;
  uint32_t trackCount;
  int32_t minusOne;
  uint8_t sliceCount;  // after merging
  uint8_t kind;      // a ModelKind byte; bit 1 or 2: an emitter record that stands for a light
  uint16_t emission;  // triangle records: 0xFFFF unknown, 1 emits, 0 does not
  int32_t renderId;
  float cost;
  int32_t objectId;
  int32_t lightKey;  // emitter records
  int32_t meshValue;
  int32_t secondValue;
  uint32_t groupNameHash;
  uint32_t nameHash;
  float boxMin[3];
  float boxMax[3];
  uint32_t settings[6];
  uint8_t pad3[4];

  BoundingSlice* Slices() { return reinterpret_cast<BoundingSlice*>(this + 1); }
  const BoundingSlice* Slices() const { return reinterpret_cast<const BoundingSlice*>(this + 1); }
  const TrackOpRecord* Tracks() const {
    return reinterpret_cast<const TrackOpRecord*>(reinterpret_cast<const uint8_t*>(this) + trackOffset);
  }
};
VEMO_CHECK_SIZE(ModelRecord, 136);
VEMO_CHECK_OFFSET(ModelRecord, next, 8);
VEMO_CHECK_OFFSET(ModelRecord, clientKey, 16);
VEMO_CHECK_OFFSET(ModelRecord, trackOffset, 24);
VEMO_CHECK_OFFSET(ModelRecord, totalSize, 32);
VEMO_CHECK_OFFSET(ModelRecord, trackCount, 40);
VEMO_CHECK_OFFSET(ModelRecord, minusOne, 44);
VEMO_CHECK_OFFSET(ModelRecord, sliceCount, 48);
VEMO_CHECK_OFFSET(ModelRecord, kind, 49);
VEMO_CHECK_OFFSET(ModelRecord, emission, 50);
VEMO_CHECK_OFFSET(ModelRecord, renderId, 52);
VEMO_CHECK_OFFSET(ModelRecord, lightKey, 64);
VEMO_CHECK_OFFSET(ModelRecord, secondValue, 72);
VEMO_CHECK_OFFSET(ModelRecord, cost, 56);
VEMO_CHECK_OFFSET(ModelRecord, objectId, 60);
VEMO_CHECK_OFFSET(ModelRecord, meshValue, 68);
VEMO_CHECK_OFFSET(ModelRecord, groupNameHash, 76);
VEMO_CHECK_OFFSET(ModelRecord, nameHash, 80);
VEMO_CHECK_OFFSET(ModelRecord, boxMin, 84);
VEMO_CHECK_OFFSET(ModelRecord, boxMax, 96);
VEMO_CHECK_OFFSET(ModelRecord, settings, 108);

inline uint64_t ModelRecordBytes(uint32_t slices, uint32_t tracks) {
  return sizeof(ModelRecord) + uint64_t{slices} * sizeof(BoundingSlice) + uint64_t{tracks} * sizeof(TrackOpRecord);
}

// What the record takes from the chain's first mesh.
struct ModelMeshFields {
  uint64_t clientKey = 0;
  int32_t objectId = 0;
  int32_t renderId = -1;
  int32_t meshValue = 0;
  uint32_t groupNameHash = 0;
  uint32_t nameHash = 0;
  uint32_t settings[6] = {};
  const TrackOpRecord* tracks = nullptr;
  uint32_t trackCount = 0;  // checked against the list by the builder
  int32_t boundSlices = 1;  // clamped to 1..255
  bool scatter = false;     // no cache, bounds on the calling thread
  ModelKind kind = ModelKind::Hair;
};

// The record fields every mesh kind's bridge object carries under the same
// names; `meshValue` is the kind's own.
template <class Mesh>
ModelMeshFields ModelFieldsOfMesh(const Mesh& mesh, ModelKind kind, int32_t meshValue) {
  ModelMeshFields f;
  f.clientKey = mesh.clientKey;
  f.objectId = mesh.objectId;
  f.renderId = mesh.instanceId;
  f.meshValue = meshValue;
  f.groupNameHash = mesh.assetMatteId;
  f.nameHash = mesh.objectMatteId;
  std::memcpy(&f.settings[0], mesh.objectColor, 12);
  std::memcpy(&f.settings[3], mesh.objectParams, 12);
  f.tracks = mesh.transformSamples;
  f.trackCount = mesh.numTransformSamples;
  f.boundSlices = mesh.motionSegments;
  f.scatter = false;
  f.kind = kind;
  return f;
}

ModelMeshFields ModelFieldsFromFurMesh(const bridgeFurMesh& mesh);

// The kind's bounding pass, run by every thread of one team.
using ModelBoundsPass = void (*)(const IntervalBoundsJob& job, const void* context);

struct ModelRecordInput {
  ResourceEntry* geometry = nullptr;
  Hash128 geometryHash;  // the block's stored hash
  float expectedCost = 0.0f;
  int32_t subStepsMinusOne = 0;
  float mergeTolerance = 0.0f;
  ModelBoundsPass pass = nullptr;
  const void* passContext = nullptr;
};

// Two slice boxes are similar when every bound of b lies within the
// tolerance times a's extent of the same bound of a.
bool SliceBoxesSimilar(const BoundingSlice& a, const BoundingSlice& b, float tolerance, bool* aContainsB);

// Merges runs of similar slices in place; returns the count kept.
uint32_t MergeModelSlices(BoundingSlice* slices, uint32_t count, float tolerance);

// The data-cache key of a record built from that block for the mesh and the
// current frame (shutter and origin offset).
Hash128 ModelRecordKey(const Hash128& geometryHash, const ModelMeshFields& mesh);

// Builds (or loads from the data cache) the record; null with *level raised
// on failure (4 out of memory, 5 stopped). *level is only raised.
ModelRecord* BuildModelRecord(const ModelRecordInput& input, const ModelMeshFields& mesh, int32_t threads,
                              IVemoRenderCallback* callback, int32_t* level);

void FreeModelRecord(ModelRecord* record);

// The scene builder's list of model records, newest first.
struct ModelList {
  static constexpr uint64_t kMaxRecords = 2147483647;
  ModelRecord* head = nullptr;
  uint64_t count = 0;

  // Takes the record (with the mesh's object id and client key) to the
  // front; a full list frees it instead and returns false.
  bool Add(ModelRecord* record, int32_t objectId, uint64_t clientKey);
  // Frees every record.
  void Clear();
};

// Masters by mesh id, so that instances reuse their geometry: 16,384
// buckets (bucket = id & 16,383), entries pushed at the front of their bucket
// from 24,576-byte blocks of 1,023. Records stay owned by the list.
class MasterTable {
 public:
  MasterTable() { table_.Init(); }
  ~MasterTable() { table_.Release(); }
  MasterTable(const MasterTable&) = delete;
  MasterTable& operator=(const MasterTable&) = delete;

  // The newest master of the id.
  ModelRecord* Find(int32_t id) const;
  // A negative id is never entered (true, nothing done); false without memory.
  bool Insert(int32_t id, ModelRecord* record);
  // Returns every entry block and clears the buckets; the bucket array stays.
  void Clear();

 private:
  static uint64_t KeyOf(int32_t id) { return uint64_t(int64_t(id)); }
  HashBucketTable table_;
  bool dirty_ = false;  // an entry was inserted since the last Clear
};
