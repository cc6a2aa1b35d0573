#pragma once
// The walk of the object trees below the scene level: 64-byte quantized
// inner nodes (eight children at implicit slots, or four with explicit
// indices), tested one child per SIMD lane, visited nearest first or in lane
// order. What a leaf holds belongs to the object kind's kernel, which the
// walk calls as its leaf handler.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"

// The ray as the box tests use it; built once per query.
struct alignas(32) SlabRay {
  float origin[4];
  float direction[4];   // zero components replaced by 1e-10
  float reciprocal[4];  // of the replaced direction
  float originRcp[4];   // origin x reciprocal, rounded once
  uint32_t nearIsHigh[4];  // per axis: 1 when the high byte is the near bound
  float minDistance;
  float limit;  // current far distance; leaf handlers may lower it
  float time;
  uint8_t pad[4];

  static SlabRay FromLocal(const LocalRay& ray);
};

enum class WalkOrder : uint8_t {
  NearestCulled,  // nearest first; stacked entries at or beyond the limit are dropped
  Nearest,        // nearest first, every entered child visited
  Lane,           // lowest entered lane next, the rest stacked in lane order
};

// Walks the tree at `nodes` (slot i at 64 i bytes): indices below
// `innerCount` are inner nodes, the others leaves. `leaf(index, ray)` runs
// for every leaf reached; it returns false to end the walk. With `pairRule`
// two entered children at equal distance are visited lower lane first.
// The stack holds `kStackEntries`: a visited node stacks at most seven, so a
// tree of depth d needs 7 d + 1.
template <WalkOrder kOrder, bool kPairRule, uint32_t kStackEntries = kTraversalStackEntries, class LeafHandler>
void WalkQuantizedTree(const uint8_t* nodes, uint32_t innerCount, uint32_t root, SlabRay& ray, LeafHandler&& leaf);

#include "VemoTracer/accel/QuantizedWalk.inl"
