#pragma once
// One hit of a ray cast with everything later code needs to shade it: the
// context a map may read, the surface identity, and the raw hit the scene
// traversal wrote. Owned by a path record or a thread workspace, never shared.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/core/ShadingContext.h"

class iBSDF;

inline constexpr float kMissDistance = 1e30f;

struct alignas(32) ShadingPoint {
  ShadingContext context;
  iBSDF* material;     // null for a miss and for light hits; not owned
  int32_t lightIndex;  // -1: not a light hit
  HitRecord hit;

  void Reset() {
    context.Reset();
    material = nullptr;
    lightIndex = -1;
  }
};
