#include "VemoTracer/accel/ModelRecord.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/accel/MeshModelEntry.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/util/TransformTrack.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"

namespace {

void LogMemoryFail() { gVemoLog.Error()->AppendText(u"BSP Creator: Memory allocation fail\n")->End(); }

// The host's list is outside input: a null list counts as empty.
uint32_t TrackCountOf(const ModelMeshFields& mesh) { return mesh.tracks ? mesh.trackCount : 0; }

void TakeMeshFields(ModelRecord* r, const ModelMeshFields& mesh, ResourceEntry* geometry) {
  r->geometry = geometry;
  r->next = nullptr;
  r->renderId = mesh.renderId;
  r->groupNameHash = mesh.groupNameHash;
  r->nameHash = mesh.nameHash;
  std::memcpy(r->settings, mesh.settings, sizeof(r->settings));
}

// A stored record is outside input: every size in it must agree with the
// bytes of the file before the record is used.
bool StoredRecordIsSound(const void* view, uint64_t length) {
  if (length < sizeof(ModelRecord)) return false;
  ModelRecord head;
  std::memcpy(&head, view, sizeof(head));
  if (head.totalSize != length || head.trackOffset < sizeof(ModelRecord) || head.trackOffset > length) return false;
  const uint64_t sliceBytes = head.trackOffset - sizeof(ModelRecord);
  if (sliceBytes % sizeof(BoundingSlice) != 0) return false;
  if (head.sliceCount == 0 || head.sliceCount > sliceBytes / sizeof(BoundingSlice)) return false;
  return length - head.trackOffset == uint64_t{head.trackCount} * sizeof(TrackOpRecord);
}

ModelRecord* LoadCachedRecord(const Hash128& key, const ModelRecordInput& input, const ModelMeshFields& mesh,
                              int32_t* level) {
  uint64_t length = 0;
  int32_t mapLevel = 0;
  const void* view = gDataCacheFileManager->MapView(key, &length, &mapLevel, 0, 0);
  if (!view) return nullptr;
  ModelRecord* record = nullptr;
  if (StoredRecordIsSound(view, length)) {
    record = static_cast<ModelRecord*>(PoolAllocGlobal(length, 0));
    if (!record) {
      FoldLevel(level, 4);
      LogMemoryFail();
    } else {
      std::memcpy(record, view, length);
      TakeMeshFields(record, mesh, input.geometry);
    }
  }
  gDataCacheFileManager->UnmapView(view);
  return record;
}

}  // namespace

ModelMeshFields ModelFieldsFromFurMesh(const bridgeFurMesh& mesh) {
  return ModelFieldsOfMesh(mesh, ModelKind::Hair, mesh.objectValue);
}

bool SliceBoxesSimilar(const BoundingSlice& a, const BoundingSlice& b, float tolerance, bool* aContainsB) {
  bool similar = true, contains = true;
  for (int k = 0; k < 3; ++k) {
    const float e = (a.max[k] - a.min[k]) * tolerance;
    if (!(std::fabs(b.min[k] - a.min[k]) <= e) || !(std::fabs(b.max[k] - a.max[k]) <= e)) similar = false;
    if (!(a.min[k] <= b.min[k] && b.max[k] <= a.max[k])) contains = false;
  }
  if (aContainsB) *aContainsB = contains;
  return similar;
}

uint32_t MergeModelSlices(BoundingSlice* slices, uint32_t count, float tolerance) {
  if (count == 0) return 0;
  uint32_t j = 0;
  for (uint32_t k = 1; k < count; ++k) {
    bool contains = false;
    if (SliceBoxesSimilar(slices[j], slices[k], tolerance, &contains)) {
      if (!contains) {
        for (int a = 0; a < 3; ++a) {
          slices[j].min[a] = std::min(slices[j].min[a], slices[k].min[a]);
          slices[j].max[a] = std::max(slices[j].max[a], slices[k].max[a]);
        }
      }
      slices[j].end = slices[k].end;
    } else {
      slices[++j] = slices[k];
    }
  }
  return j + 1;
}

Hash128 ModelRecordKey(const Hash128& geometryHash, const ModelMeshFields& mesh) {
  Hash128 key = geometryHash;
  key = CityHashFold(mesh.tracks, uint64_t{TrackCountOf(mesh)} * sizeof(TrackOpRecord), key);
  key = CityHashFold(&mesh.meshValue, 4, key);
  // The slice count shapes the record as much as the geometry does.
  key = CityHashFold(&mesh.boundSlices, 4, key);
  const double one = 1.0;
  key = CityHashFold(&one, 8, key);
  key = CityHashFold(&gFrame.ShutterOpen, 4, key);
  key = CityHashFold(&gFrame.ShutterClose, 4, key);
  key = CityHashFold(gFrame.OriginOffset, 12, key);
  const uint8_t kind = ModelKindByte(mesh.kind);
  return CityHashFold(&kind, 1, key);
}

ModelRecord* BuildModelRecord(const ModelRecordInput& input, const ModelMeshFields& mesh, int32_t threads,
                              IVemoRenderCallback* callback, int32_t* level) {
  const bool useCache = !mesh.scatter && gDataCacheFileManager != nullptr;
  const Hash128 key = useCache ? ModelRecordKey(input.geometryHash, mesh) : Hash128{};
  if (useCache) {
    int32_t loadLevel = 0;
    ModelRecord* cached = LoadCachedRecord(key, input, mesh, &loadLevel);
    if (loadLevel) {
      FoldLevel(level, loadLevel);
      return nullptr;
    }
    if (cached) return cached;
  }

  const float open = gFrame.ShutterOpen, close = gFrame.ShutterClose;
  const int32_t n = open < close ? std::clamp(mesh.boundSlices, 1, 255) : 1;
  const uint32_t k = TrackCountOf(mesh);

  int32_t trackLevel = 0;
  uint64_t trackSize = 0;
  TransformTrack* track = BuildTrackWithShutter(mesh.tracks, k, &trackSize, &trackLevel);
  if (trackLevel >= 4 || !track) FoldLevel(level, 4);

  const uint64_t bytes = ModelRecordBytes(static_cast<uint32_t>(n), k);
  auto* record = static_cast<ModelRecord*>(PoolAllocGlobal(bytes, 1));
  BoundingInfo* scratch = static_cast<BoundingInfo*>(PoolAllocGlobal(BoundingInfoBytes(255), 1));
  if (!record || !scratch) {
    LogMemoryFail();
    FoldLevel(level, 4);
  }
  if (*level > 0 || !input.pass) {
    PoolFreeIfAny(record);
    PoolFreeIfAny(scratch);
    PoolFreeIfAny(track);
    if (!input.pass) FoldLevel(level, 2);
    return nullptr;
  }

  InitBoundingInfo(scratch, n, open, close);
  IntervalBoundsShared shared;
  const int32_t steps = open == close ? 0 : std::max(input.subStepsMinusOne, 0) + 1;
  const IntervalBoundsJob job{&shared, scratch, track, steps, callback};
  const int32_t team = mesh.scatter ? 1 : std::max(threads, 1);
#pragma omp parallel num_threads(team)
  input.pass(job, input.passContext);
  PoolFreeIfAny(track);
  if (shared.abort.load()) {
    PoolFreeIfAny(record);
    PoolFreeIfAny(scratch);
    FoldLevel(level, 5);
    return nullptr;
  }

  BoundingSlice* slices = record->Slices();
  std::memcpy(slices, scratch->Slices(), sizeof(BoundingSlice) * static_cast<uint32_t>(n));
  PoolFreeIfAny(scratch);
  const uint32_t kept = MergeModelSlices(slices, static_cast<uint32_t>(n), input.mergeTolerance);

  record->geometry = input.geometry;
  record->clientKey = mesh.clientKey;
  record->trackOffset = sizeof(ModelRecord) + uint64_t(n) * sizeof(BoundingSlice);
  record->totalSize = bytes;
  record->trackCount = k;
  record->minusOne = -1;
  record->sliceCount = static_cast<uint8_t>(kept);
  record->kind = ModelKindByte(mesh.kind);
  record->objectId = mesh.objectId;
  record->meshValue = mesh.meshValue;
  TakeMeshFields(record, mesh, input.geometry);
  for (int a = 0; a < 3; ++a) record->boxMin[a] = 1e30f, record->boxMax[a] = -1e30f;
  for (uint32_t i = 0; i < kept; ++i) {
    for (int a = 0; a < 3; ++a) {
      record->boxMin[a] = std::min(record->boxMin[a], slices[i].min[a]);
      record->boxMax[a] = std::max(record->boxMax[a], slices[i].max[a]);
    }
  }
  const float dx = record->boxMax[0] - record->boxMin[0], dy = record->boxMax[1] - record->boxMin[1],
              dz = record->boxMax[2] - record->boxMin[2];
  // An empty box (no geometry) costs nothing rather than a huge negative.
  const float area = dx >= 0.0f && dy >= 0.0f && dz >= 0.0f ? 2.0f * (dx * dy + dy * dz + dz * dx) : 0.0f;
  record->cost = area * input.expectedCost;
  if (k) {
    std::memcpy(reinterpret_cast<uint8_t*>(record) + record->trackOffset, mesh.tracks,
                uint64_t{k} * sizeof(TrackOpRecord));
  }

  if (useCache && *level == 0) {
    // The stored copy carries no pointers.
    record->geometry = nullptr;
    const int32_t written =
        gDataCacheFileManager->WriteFile(key, record, bytes, std::max(threads, 1), false, nullptr, 0, false);
    record->geometry = input.geometry;
    if (written != 0) gVemoLog.Warning()->AppendText(u"  Could not save bounding info to cache")->End();
  }
  return record;
}

void FreeModelRecord(ModelRecord* record) { PoolFreeIfAny(record); }

bool ModelList::Add(ModelRecord* record, int32_t objectId, uint64_t clientKey) {
  if (!record) return false;
  if (count >= kMaxRecords) {
    FreeModelRecord(record);
    return false;
  }
  record->objectId = objectId;
  record->clientKey = clientKey;
  record->next = head;
  head = record;
  ++count;
  return true;
}

void ModelList::Clear() {
  while (head) {
    ModelRecord* next = head->next;
    FreeModelRecord(head);
    head = next;
  }
  count = 0;
}

ModelRecord* MasterTable::Find(int32_t id) const {
  const HashBucketNode* node = table_.Find(KeyOf(id));
  return node ? static_cast<ModelRecord*>(node->value) : nullptr;
}

bool MasterTable::Insert(int32_t id, ModelRecord* record) {
  if (id < 0) return true;
  dirty_ = true;
  return table_.Insert(KeyOf(id), record);
}

void MasterTable::Clear() {
  // Clearing the buckets touches 256 KB: skipped while nothing was entered.
  if (!dirty_) return;
  table_.Clear();
  dirty_ = false;
}
