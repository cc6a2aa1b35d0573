// Placeholder bodies until these kernels land: nothing is hit.
#include "VemoTracer/accel/ObjectKernels.h"

bool BspSprMesh::ClosestHit(const void*, const void*, const LocalRay*, HitRecord*) { return false; }
void BspSprMesh::AllCrossings(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {}
bool BspSprMesh::AnyHit(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {
  return false;
}
float BspSprMesh::CrossingsToBlocker(const void*, const void*, const LocalRay* ray, HitRecord*, CrossingRecord**,
                                     int32_t*) {
  return ray->maxDistance[0];
}
