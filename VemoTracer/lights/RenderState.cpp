#include "VemoTracer/lights/RenderState.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/SpinLock.h"
#include "shared/memory/Pool.h"

RenderState* gRenderState = nullptr;

namespace {

uint32_t DescriptionBytes(int32_t kind) {
  if (kind == kLightKindMeshLeaf) return kMeshLeafLightBytes;
  if (kind == kLightKindMeshMedium) return kMeshMediumLightBytes;
  const uint32_t n = LightDescLength(kind);
  return n ? n : uint32_t(sizeof(LightDesc));
}

}  // namespace

void RenderState::FreeTables() {
  for (QueuedLight* q = pending_; q;) {
    QueuedLight* next = q->next;
    PoolFreeIfAny(q->tracks);
    PoolFreeIfAny(q);
    q = next;
  }
  pending_ = nullptr;
  pendingCount_.store(0, std::memory_order_relaxed);
  PoolFreeIfAny(entries_);
  entries_ = nullptr;
  entryCount_ = 0;
  PoolFreeIfAny(pairs_);
  pairs_ = nullptr;
  pairCount_ = 0;
}

void RenderState::Reset(uint32_t lightCapacity, uint32_t elementCapacity) {
  FreeTables();
  lightCapacity_ = lightCapacity;
  elementCapacity_ = elementCapacity;
}

int32_t RenderState::QueueLight(const bridgeLight& light, const CameraSampler* oracle) {
  const int32_t kind = light.Desc.Kind;
  if (kind < kLightKindFirst || kind > kLightKindLast) return 2;
  if (!light.TransformOps || light.NumTransformOps == 0) return 3;
  auto* q = static_cast<QueuedLight*>(PoolAllocGlobal(sizeof(QueuedLight), 1));
  if (!q) return 4;
  const uint64_t trackBytes = uint64_t{light.NumTransformOps} * sizeof(TrackOpRecord);
  q->tracks = static_cast<TrackOpRecord*>(PoolAllocGlobal(trackBytes, 0));
  if (!q->tracks) {
    PoolFreeIfAny(q);
    return 4;
  }
  std::memcpy(static_cast<void*>(q->tracks), light.TransformOps, trackBytes);
  q->trackCount = light.NumTransformOps;
  q->kind = kind;
  q->lightKey = light.LightId;
  q->oracleCamera = light.OracleCamera;
  q->oracle = oracle;
  q->descBytes = DescriptionBytes(kind);
  std::memcpy(&q->desc, &light.Desc, q->descBytes);
  platform::SpinAcquire(pendingLock_);
  q->next = pending_;
  pending_ = q;
  pendingCount_.fetch_add(1, std::memory_order_relaxed);
  platform::SpinRelease(pendingLock_);
  return 0;
}

int32_t RenderState::BuildLights() {
  PoolFreeIfAny(entries_);
  entries_ = nullptr;
  entryCount_ = 0;
  const uint32_t n = PendingCount();
  if (n == 0) return 0;
  entries_ = static_cast<LightEntry*>(PoolAllocGlobal(uint64_t{n} * sizeof(LightEntry), 1));
  if (!entries_) return 4;
  // The list is newest first; entries follow the queue order.
  uint32_t i = n;
  for (const QueuedLight* q = pending_; q && i > 0; q = q->next) {
    LightEntry& e = entries_[--i];
    e.kind = q->kind;
    e.source = q;
    e.intersect = nullptr;
    e.objectKey = uint32_t(q->lightKey);
    if (q->kind == kLightKindMeshLeaf) {
      int32_t key;
      std::memcpy(&key, reinterpret_cast<const uint8_t*>(&q->desc) + 7920, sizeof(key));
      e.objectKey = uint32_t(key);
    }
  }
  entryCount_ = n;
  return 0;
}

void RenderState::RemapLightKey(uint32_t oldKey, int32_t newKey) {
  if (entryCount_ == 0) return;
  const uint32_t guess = oldKey + 2147483647u;
  if (guess < entryCount_ && entries_[guess].objectKey == oldKey) {
    entries_[guess].objectKey = uint32_t(newKey);
    return;
  }
  for (uint32_t i = 0; i < entryCount_; ++i)
    if (entries_[i].objectKey == oldKey) entries_[i].objectKey = uint32_t(newKey);
}

int32_t RenderState::FinishLightBuild() {
  PoolFreeIfAny(pairs_);
  pairs_ = nullptr;
  pairCount_ = 0;
  if (entryCount_ == 0) return 0;
  pairs_ = static_cast<LightKeyPair*>(PoolAllocGlobal(uint64_t{entryCount_} * sizeof(LightKeyPair), 0));
  if (!pairs_) return 4;
  for (uint32_t i = 0; i < entryCount_; ++i) pairs_[i] = {entries_[i].objectKey, int32_t(i)};
  std::stable_sort(pairs_, pairs_ + entryCount_,
                   [](const LightKeyPair& a, const LightKeyPair& b) { return a.key < b.key; });
  pairCount_ = entryCount_;
  return 0;
}

bool RenderState::SetIntersector(uint32_t index, LightIntersectFn fn) {
  if (index >= entryCount_) return false;
  entries_[index].intersect = fn;
  return true;
}

bool IntersectLight(uint32_t lightKey, const LocalRay* ray, HitRecord* hit, uint32_t leafKindMask) {
  const RenderState* state = gRenderState;
  const uint32_t index = lightKey >> 8;
  if (!state || index >= state->EntryCount()) return false;
  const LightEntry& e = state->Entries()[index];
  return e.intersect && e.intersect(e, lightKey, ray, hit, leafKindMask);
}
