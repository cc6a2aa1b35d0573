#pragma once
// The object kernels the scene-level walk calls at a leaf, one per query and
// object kind; the five-slot tables select them by the object's kind word.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"

// Triangle meshes with index leaves (kind 1).
bool IntersectTriangles_ClosestHit(const void* mesh, const LocalRay* ray, HitRecord* hit);
void IntersectTriangles_AllCrossings(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                                     int32_t* remaining);
bool IntersectTriangles_AnyHit(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                               int32_t* remaining);
float IntersectTriangles_CrossingsToBlocker(const void* mesh, const LocalRay* ray, HitRecord* hit,
                                            CrossingRecord** cursor, int32_t* remaining);

// Triangle meshes with edge leaves (kinds 2 and 4).
bool IntersectTriangleEdges_ClosestHit(const void* mesh, const LocalRay* ray, HitRecord* hit);
void IntersectTriangleEdges_AllCrossings(const void* mesh, const LocalRay* ray, HitRecord* hit,
                                         CrossingRecord** cursor, int32_t* remaining);
bool IntersectTriangleEdges_AnyHit(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                                   int32_t* remaining);
float IntersectTriangleEdges_CrossingsToBlocker(const void* mesh, const LocalRay* ray, HitRecord* hit,
                                                CrossingRecord** cursor, int32_t* remaining);

// Triangle meshes with plane leaves (kind 3).
bool IntersectTrianglePlanes_ClosestHit(const void* mesh, const LocalRay* ray, HitRecord* hit);
void IntersectTrianglePlanes_AllCrossings(const void* mesh, const LocalRay* ray, HitRecord* hit,
                                          CrossingRecord** cursor, int32_t* remaining);
bool IntersectTrianglePlanes_AnyHit(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                                    int32_t* remaining);
float IntersectTrianglePlanes_CrossingsToBlocker(const void* mesh, const LocalRay* ray, HitRecord* hit,
                                                 CrossingRecord** cursor, int32_t* remaining);

// Sphere particle sets.
struct BspSprMesh {
  static bool ClosestHit(const void* set, const void* attributes, const LocalRay* ray, HitRecord* hit);
  static void AllCrossings(const void* set, const void* attributes, const LocalRay* ray, HitRecord* hit,
                           CrossingRecord** cursor, int32_t* remaining);
  static bool AnyHit(const void* set, const void* attributes, const LocalRay* ray, HitRecord* hit,
                     CrossingRecord** cursor, int32_t* remaining);
  static float CrossingsToBlocker(const void* set, const void* attributes, const LocalRay* ray, HitRecord* hit,
                                  CrossingRecord** cursor, int32_t* remaining);
};

// Hair meshes.
struct BspFurMesh {
  static bool ClosestHit(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit);
  static void AllCrossings(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                           CrossingRecord** cursor, int32_t* remaining);
  static bool AnyHit(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                     CrossingRecord** cursor, int32_t* remaining);
  static float CrossingsToBlocker(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                                  CrossingRecord** cursor, int32_t* remaining);
};
