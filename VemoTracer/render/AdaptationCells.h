#pragma once
// Adaptation cells as the tracing kernel records them during training passes:
// emitter cells (which light lit which place) and path cells (how much light
// came back along a direction from a surface vertex, or from points along a
// medium segment), stored into the adaptation state's tables.
//
// A table keeps, per home slot, the cell with the smallest key. Keys carry
// the path depth (emitter cells) or the record index and a caustic bit (path
// cells) above a hash of the cell's bytes, so the shallowest cell, or the
// earliest record with caustic cells first, wins its slot, and among equals
// the hash makes a fair random choice.
#include <cstddef>
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/util/Spectrum8.h"

// One slot of an adaptation table. The bytes are hashed into the key, so the
// layout is exact. `value` doubles as the slot's lock: it holds kCellLocked
// while a thread owns the slot, and the owner releases it by storing a weight.
struct alignas(32) AdaptationCellEntry {
  uint32_t data[2];  // path cells: bits of cos theta and phi; emitter cells: light id, 0
  uint64_t key;      // 0: empty slot
  float position[3];
  uint32_t value;    // bits of the cell's weight
};
static_assert(sizeof(AdaptationCellEntry) == kAdaptationCellBytes);
static_assert(offsetof(AdaptationCellEntry, data) == 0 && offsetof(AdaptationCellEntry, key) == 8 &&
              offsetof(AdaptationCellEntry, position) == 16 && offsetof(AdaptationCellEntry, value) == 28);

inline constexpr uint32_t kCellLocked = 0xffffffffu;

// What the kernel records at a path vertex for path adaptation.
struct PathVertexRecord {
  float cosTheta;  // z of the sampled direction, in [-1, 1]
  float phi;       // its angle about z, in [0, 2 pi)
  float t0, t1;    // the medium segment along the direction; both 0 at a surface
  float x, y, z;   // the vertex
  float value;     // light that came back so far; negative for a record the kernel stopped adding to
};
static_assert(sizeof(PathVertexRecord) == 32);

// Caustic path cells store phi - 4 pi, so that phi < 0 marks them.
inline constexpr float kCausticPhiShift = 12.566371f;

// Depths and indices fill an 8-bit field of the key; larger ones are clamped
// so that they never reach the bits above it.
inline constexpr int32_t kMaxCellKeyOrdinal = 255;

// Keys of a cell whose bytes are final (its key field is ignored).
uint64_t EmitterCellKey(const AdaptationCellEntry& cell, int32_t pathDepth);
uint64_t PathCellKey(const AdaptationCellEntry& cell, int32_t index, bool caustic);

// Stores the cell (its key set, non-zero) into its home slot unless the slot
// holds a smaller or equal key. True only when the slot was empty. A table
// without entries takes nothing. Safe from every render thread at once.
bool InsertAdaptationCell(const AdaptationCellTable& table, const AdaptationCellEntry& cell);

// The emitter cell of one light sample that reached the vertex at
// `position`, with the given weight. Non-finite positions or weights are
// dropped. A success raises the emitter count. True when the cell filled an
// empty slot.
bool InsertEmitterCell(const AdaptationState& state, AdaptationCounts& counts, int32_t lightId,
                       const Float4& position, float weight, int32_t pathDepth);
// The same with weight = recordWeight x the largest of lanes 0 to 2 of the
// contribution; a non-finite colour lane drops the sample.
bool InsertEmitterCell(const AdaptationState& state, AdaptationCounts& counts, int32_t lightId,
                       const Float4& position, float recordWeight, const Spectrum8& contribution, int32_t pathDepth);

// The path cells of one vertex record: one path cell for a surface vertex;
// for a medium segment the vertex and 16 points stratified along the segment
// (64 for a caustic path), each with that share of the weight, as
// volume-path cells. `index` is the record's place among the path's records
// with a non-negative value, `weight` the sample's record weight, `caustic`
// the path's caustic flag and `seed` the sum of the path's generator words
// before it advances (it places the segment points). Records with a
// non-finite field, weight or result are dropped.
void InsertLightCacheCell(const AdaptationState& state, const PathVertexRecord& record, int32_t index,
                          AdaptationCounts& counts, float weight, bool caustic, uint64_t seed);
