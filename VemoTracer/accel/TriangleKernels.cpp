// Placeholder bodies until the triangle kernels land: nothing is hit.
#include "VemoTracer/accel/ObjectKernels.h"

#define VEMO_NO_HIT_MESH_KERNELS(P)                                                                           \
  bool P##_ClosestHit(const void*, const LocalRay*, HitRecord*) { return false; }                           \
  void P##_AllCrossings(const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {}           \
  bool P##_AnyHit(const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) { return false; }   \
  float P##_CrossingsToBlocker(const void*, const LocalRay* ray, HitRecord*, CrossingRecord**, int32_t*) { \
    return ray->maxDistance[0];                                                                             \
  }
VEMO_NO_HIT_MESH_KERNELS(IntersectTriangles)
VEMO_NO_HIT_MESH_KERNELS(IntersectTriangleEdges)
VEMO_NO_HIT_MESH_KERNELS(IntersectTrianglePlanes)
