// Placeholder bodies until these kernels land: nothing is hit.
#include "VemoTracer/accel/ObjectKernels.h"

bool BspFurMesh::ClosestHit(const void*, const void*, const LocalRay*, HitRecord*) { return false; }
void BspFurMesh::AllCrossings(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {}
bool BspFurMesh::AnyHit(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {
  return false;
}
float BspFurMesh::CrossingsToBlocker(const void*, const void*, const LocalRay* ray, HitRecord*, CrossingRecord**,
                                     int32_t*) {
  return ray->maxDistance[0];
}
