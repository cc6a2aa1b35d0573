#include "shared/records/TrackOpArray.h"

#include <cstring>

#include "shared/memory/Pool.h"

namespace {

constexpr uint64_t kHeaderSize = 16;

TrackOpRecord* AllocRaw(uint32_t count) {
  if (count == 0) return nullptr;
  auto* block = static_cast<uint8_t*>(PoolAllocGlobal(kHeaderSize + uint64_t{count} * sizeof(TrackOpRecord), 0));
  if (!block) return nullptr;
  const uint64_t n = count;
  std::memcpy(block, &n, sizeof(n));
  std::memset(block + sizeof(n), 0, kHeaderSize - sizeof(n));
  return reinterpret_cast<TrackOpRecord*>(block + kHeaderSize);
}

}  // namespace

TrackOpRecord* AllocTrackOpArray(uint32_t count) {
  TrackOpRecord* ops = AllocRaw(count);
  if (ops) {
    const TrackOpRecord def = DefaultTrackOpRecord();
    for (uint32_t i = 0; i < count; ++i) ops[i] = def;
  }
  return ops;
}

void FreeTrackOpArray(TrackOpRecord* ops) {
  if (ops) PoolFreeIfAny(reinterpret_cast<uint8_t*>(ops) - kHeaderSize);
}

TrackOpRecord* CopyTrackOpArray(const TrackOpRecord* src, uint32_t count) {
  if (!src) return nullptr;
  TrackOpRecord* ops = AllocRaw(count);
  if (ops) std::memcpy(ops, src, uint64_t{count} * sizeof(TrackOpRecord));
  return ops;
}
