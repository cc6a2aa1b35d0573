#include "VemoTracer/render/AdaptationCells.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "VemoTracer/util/Random.h"
#include "platform/SpinLock.h"
#include "shared/hash/CityHash.h"

namespace {

constexpr uint64_t kEmitterHashMask = (uint64_t{1} << 56) - 1;
constexpr uint64_t kPathHashMask = (uint64_t{1} << 55) - 1;
constexpr uint64_t kNotCausticBit = uint64_t{1} << 63;

uint64_t HashWithoutKey(const AdaptationCellEntry& cell) {
  AdaptationCellEntry bytes = cell;
  bytes.key = 0;
  return CityHash64(&bytes, sizeof bytes);
}

uint64_t ClampedOrdinal(int32_t n) { return uint64_t(std::clamp(n, 0, kMaxCellKeyOrdinal)); }

// Key 0 marks an empty slot; a cell whose key came out 0 would be stored and
// counted, yet read as empty and be overwritten and counted again. 1 shares
// its home slot.
uint64_t NonZero(uint64_t key) { return key ? key : 1; }

bool Finite3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

void SetPosition(AdaptationCellEntry& cell, float x, float y, float z) {
  cell.position[0] = x;
  cell.position[1] = y;
  cell.position[2] = z;
}

constexpr int32_t kMaxSegmentPoints = 64;

void PrefetchSlot(const AdaptationCellTable& table, uint64_t key) {
  __builtin_prefetch(&table.entries[(key >> 11) & (table.capacity - 1)], 1);
}

bool InsertCounted(const AdaptationCellTable& table, AdaptationCellEntry& cell, uint64_t key,
                   AdaptationCounts& counts, AdaptationTable which) {
  cell.key = key;
  if (!InsertAdaptationCell(table, cell)) return false;
  ++counts.added[static_cast<uint32_t>(which)];
  return true;
}

}  // namespace

uint64_t EmitterCellKey(const AdaptationCellEntry& cell, int32_t pathDepth) {
  return NonZero((HashWithoutKey(cell) & kEmitterHashMask) | (ClampedOrdinal(pathDepth) << 56));
}

uint64_t PathCellKey(const AdaptationCellEntry& cell, int32_t index, bool caustic) {
  return NonZero((HashWithoutKey(cell) & kPathHashMask) | (ClampedOrdinal(index) << 55) |
                 (caustic ? 0 : kNotCausticBit));
}

bool InsertAdaptationCell(const AdaptationCellTable& table, const AdaptationCellEntry& cell) {
  if (!table.entries || table.capacity < 2 || !std::has_single_bit(table.capacity)) return false;
  if (cell.value == kCellLocked) return false;  // it could never be released
  AdaptationCellEntry& slot = table.entries[(cell.key >> 11) & (table.capacity - 1)];
  std::atomic_ref<uint32_t> lock(slot.value);
  uint32_t old;
  for (;;) {
    while (lock.load(std::memory_order_relaxed) == kCellLocked) platform::CpuRelax();
    old = lock.exchange(kCellLocked, std::memory_order_acquire);
    if (old != kCellLocked) break;
  }
  const bool empty = slot.key == 0;
  if (!empty && cell.key >= slot.key) {
    lock.store(old, std::memory_order_release);
    return false;
  }
  slot.data[0] = cell.data[0];
  slot.data[1] = cell.data[1];
  slot.key = cell.key;
  slot.position[0] = cell.position[0];
  slot.position[1] = cell.position[1];
  slot.position[2] = cell.position[2];
  lock.store(cell.value, std::memory_order_release);
  return empty;
}

bool InsertEmitterCell(const AdaptationState& state, AdaptationCounts& counts, int32_t lightId,
                       const Float4& position, float weight, int32_t pathDepth) {
  const AdaptationCellTable table = state.Table(AdaptationTable::Emitter);
  if (!table.entries) return false;
  // A NaN may carry the all-ones lock pattern and would leave its slot held.
  if (!std::isfinite(weight) || !Finite3(position.x, position.y, position.z)) return false;
  AdaptationCellEntry cell{};
  cell.data[0] = uint32_t(lightId);
  SetPosition(cell, position.x, position.y, position.z);
  cell.value = std::bit_cast<uint32_t>(weight);
  return InsertCounted(table, cell, EmitterCellKey(cell, pathDepth), counts, AdaptationTable::Emitter);
}

bool InsertEmitterCell(const AdaptationState& state, AdaptationCounts& counts, int32_t lightId,
                       const Float4& position, float recordWeight, const Spectrum8& contribution, int32_t pathDepth) {
  const float r = contribution[0], g = contribution[1], b = contribution[2];
  // A NaN lane must not hide behind the maximum.
  if (!Finite3(r, g, b)) return false;
  return InsertEmitterCell(state, counts, lightId, position, recordWeight * std::max({r, g, b}), pathDepth);
}

void InsertLightCacheCell(const AdaptationState& state, const PathVertexRecord& record, int32_t index,
                          AdaptationCounts& counts, float weight, bool caustic, uint64_t seed) {
  SplitMix64 seeder{seed};
  const uint64_t r1 = seeder.Next();
  const uint64_t r2 = seeder.Next();
  const PathVertexRecord& r = record;
  if (r.value == 0.0f || (r.x == 0.0f && r.y == 0.0f && r.z == 0.0f)) return;
  if (!std::isfinite(r.cosTheta) || !std::isfinite(r.phi) || !std::isfinite(r.t0) || !std::isfinite(r.t1) ||
      !Finite3(r.x, r.y, r.z))
    return;
  const float scaled = r.value * weight;
  if (!std::isfinite(scaled)) return;
  if (scaled < 0.0f) caustic = r.phi < 0.0f;

  AdaptationCellEntry cell{};
  cell.data[0] = std::bit_cast<uint32_t>(r.cosTheta);
  cell.data[1] = std::bit_cast<uint32_t>(caustic ? r.phi - kCausticPhiShift : r.phi);
  SetPosition(cell, r.x, r.y, r.z);

  if (r.t0 == 0.0f && r.t1 == 0.0f) {
    const AdaptationCellTable table = state.Table(AdaptationTable::Path);
    if (!table.entries) return;
    cell.value = std::bit_cast<uint32_t>(std::fabs(scaled));
    InsertCounted(table, cell, PathCellKey(cell, index, caustic), counts, AdaptationTable::Path);
    return;
  }

  const AdaptationCellTable table = state.Table(AdaptationTable::VolumePath);
  if (!table.entries) return;
  const int32_t n = caustic ? 64 : 16;
  const float step = caustic ? 1.0f / 64.0f : 1.0f / 16.0f;
  cell.value = std::bit_cast<uint32_t>(std::fabs(scaled * step));
  cell.key = PathCellKey(cell, index, caustic);

  // The cells land on unrelated slots of a large table: all keys first, each
  // slot's line requested at once, so that the misses overlap.
  AdaptationCellEntry cells[kMaxSegmentPoints + 1];
  int32_t count = 0;
  cells[count++] = cell;
  // |cos theta| may exceed 1 by a rounding; the direction stays a unit one.
  const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - r.cosTheta * r.cosTheta));
  const float dx = sinTheta * std::cos(r.phi);
  const float dy = sinTheta * std::sin(r.phi);
  const float dz = r.cosTheta;
  const float u = UniformFloatFromBits(r1 + r2);
  for (int32_t k = 0; k < n; ++k) {
    const float s = u + float(k) * step;
    const float t = r.t0 + (r.t1 - r.t0) * (s - std::floor(s));
    const float px = r.x + dx * t;
    const float py = r.y + dy * t;
    const float pz = r.z + dz * t;
    if (!Finite3(px, py, pz)) continue;
    AdaptationCellEntry& c = cells[count++];
    c = cell;
    SetPosition(c, px, py, pz);
    c.key = PathCellKey(c, k, caustic);
  }
  for (int32_t i = 0; i < count; ++i) PrefetchSlot(table, cells[i].key);
  for (int32_t i = 0; i < count; ++i)
    if (InsertAdaptationCell(table, cells[i])) ++counts.added[static_cast<uint32_t>(AdaptationTable::VolumePath)];
}
