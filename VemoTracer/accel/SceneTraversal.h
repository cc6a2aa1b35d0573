#pragma once
// The scene-level ray queries: the walk over the scene tree of instances and
// lights, the step of the ray into an instance's space, and the five-slot
// tables through which every query reaches the kernel of an object kind.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"

// The object tables of the four queries, indexed by an object's kind word
// (slot 0: an object with nothing to traverse).
struct SceneObjectTables {
  MeshClosestHitFn meshClosestHit[kQueryTableSlots];
  AttrClosestHitFn hairClosestHit[kQueryTableSlots];
  AttrClosestHitFn particleClosestHit[kQueryTableSlots];
  MeshAllCrossingsFn meshAllCrossings[kQueryTableSlots];
  AttrAllCrossingsFn hairAllCrossings[kQueryTableSlots];
  AttrAllCrossingsFn particleAllCrossings[kQueryTableSlots];
  MeshAnyHitFn meshAnyHit[kQueryTableSlots];
  AttrAnyHitFn hairAnyHit[kQueryTableSlots];
  AttrAnyHitFn particleAnyHit[kQueryTableSlots];
  MeshCrossingsToBlockerFn meshCrossingsToBlocker[kQueryTableSlots];
  AttrCrossingsToBlockerFn hairCrossingsToBlocker[kQueryTableSlots];
  AttrCrossingsToBlockerFn particleCrossingsToBlocker[kQueryTableSlots];
};

extern const SceneObjectTables kSceneObjectTables;

// The top tables, indexed by the scene tree's kind word.
extern const TopClosestHitFn kTopClosestHit[kQueryTableSlots];
extern const TopAllCrossingsFn kTopAllCrossings[kQueryTableSlots];
extern const TopAnyHitFn kTopAnyHit[kQueryTableSlots];
extern const TopCrossingsToBlockerFn kTopCrossingsToBlocker[kQueryTableSlots];

// Byte offset of the kind word in each object kind's block.
inline constexpr uint32_t kMeshKindWordOffset = 24;
inline constexpr uint32_t kHairKindWordOffset = 36;
inline constexpr uint32_t kParticleKindWordOffset = 36;

// The top kernels over the scene tree block `tree` (header first). The
// context's stack pointer must lie within its storage.
// 1 and the nearest hit in `result`, or 0 with `result` untouched.
int32_t SceneTree_ClosestHit(const void* tree, TraversalContext* context, const Ray* ray, HitRecord* result);
// Every surface crossing, appended to the list.
void SceneTree_AllCrossings(const void* tree, TraversalContext* context, const Ray* ray, CrossingRecord** cursor,
                            int32_t* remaining);
// 1 when something blocks the ray (or the list filled up); passing
// crossings appended.
int32_t SceneTree_AnyHit(const void* tree, TraversalContext* context, const Ray* ray, CrossingRecord** cursor,
                         int32_t* remaining);
// The ray's far distance lowered to the first blocker; crossings on the way
// appended.
float SceneTree_CrossingsToBlocker(const void* tree, TraversalContext* context, const Ray* ray,
                                   CrossingRecord** cursor, int32_t* remaining);

// The same walks with other object tables (tests put stand-in kernels in).
int32_t SceneTree_ClosestHitWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                 const Ray* ray, HitRecord* result);
void SceneTree_AllCrossingsWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                const Ray* ray, CrossingRecord** cursor, int32_t* remaining);
int32_t SceneTree_AnyHitWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                             const Ray* ray, CrossingRecord** cursor, int32_t* remaining);
float SceneTree_CrossingsToBlockerWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                       const Ray* ray, CrossingRecord** cursor, int32_t* remaining);
