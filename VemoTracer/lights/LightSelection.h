#pragma once
// The probability with which next-event estimation picks a light at a
// vertex; read-only, callable from every render thread.
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"

// The vertex a selection probability is asked for.
struct LightSelectionQuery {
  Float4 position;
  const void* cell;  // the adaptation cell around the vertex, null for none
};

// Which weight of the light the probability follows.
enum class LightWeightKind : int32_t { Ordinary = 0 };

// Light ids are the light's index shifted left by 8; an id whose upper 24
// bits are all ones names no light.
inline constexpr uint32_t kLightIdShift = 8;
inline constexpr uint32_t kNoLightId = 0xFFFFFF00u;
constexpr bool IsNoLightId(uint32_t id) { return (id & kNoLightId) == kNoLightId; }

// 0 for no light, an id outside the light table, or an empty table.
float LightSelectionProbability(LightWeightKind kind, uint32_t lightId, const LightSelectionQuery& query);
