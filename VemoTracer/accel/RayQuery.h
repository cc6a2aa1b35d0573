#pragma once
// The records every level of a ray query shares: the caller's ray and its
// traversal context, the object-space ray the lower levels receive, the hit
// record (also the crossing record of the list queries), and the keys that
// name one primitive of one instance.
#include <cstddef>
#include <cstdint>

#include "shared/records/Layout.h"

// Low 32 bits: instance (scene-tree leaf slot); high 32 bits: primitive
// within the object, all ones for the whole instance. All ones: none.
using IgnoreKey = uint64_t;
inline constexpr IgnoreKey kNoKey = ~IgnoreKey{0};
constexpr IgnoreKey WholeInstanceKey(uint32_t slot) { return (IgnoreKey{0xFFFFFFFFu} << 32) | slot; }
constexpr IgnoreKey PrimitiveKey(uint32_t slot, uint32_t primitive) { return (IgnoreKey{primitive} << 32) | slot; }

// Leaf kinds of the scene tree, also the hit kinds of a HitRecord. Each is
// one bit, so that sets of kinds (the leaf-kind masks) are bit masks.
enum class HitKind : uint16_t {
  Triangle = 1,
  LightPassing = 2,   // a light that does not block rays
  LightBlocking = 4,  // a light that blocks rays
  Hair = 8,
  Sphere = 16,
};
constexpr uint32_t HitKindBit(HitKind kind) { return static_cast<uint16_t>(kind); }

// Options in the upper bits of the leaf-kind mask.
inline constexpr uint32_t kMaskKindBits = 0xFFu;

struct alignas(16) Ray {
  float origin[4];     // fourth component 1.0
  float direction[4];  // fourth component ignored; distances are in its length
  float callerData[2][4];
  float time;
  float minDistance;
  float maxDistance;
  uint8_t pad[4];
};
VEMO_CHECK_SIZE(Ray, 80);
VEMO_CHECK_OFFSET(Ray, time, 64);
VEMO_CHECK_OFFSET(Ray, minDistance, 68);
VEMO_CHECK_OFFSET(Ray, maxDistance, 72);

struct TraversalStackEntry {
  float distance;
  uint32_t node;
};

inline constexpr uint32_t kTraversalStackEntries = 168;

struct TraversalContext {
  TraversalStackEntry* stack;  // set by the caller to `storage`
  IgnoreKey ignore[2];
  uint8_t callerData[32];
  uint32_t leafKindMask;  // low byte: leaf kinds to skip; upper bits: options
  TraversalStackEntry storage[kTraversalStackEntries];
  uint8_t pad[4];

  void Reset(uint32_t mask) {
    stack = storage;
    ignore[0] = ignore[1] = kNoKey;
    leafKindMask = mask;
  }
};
VEMO_CHECK_OFFSET(TraversalContext, ignore, 8);
VEMO_CHECK_OFFSET(TraversalContext, leafKindMask, 56);
VEMO_CHECK_OFFSET(TraversalContext, storage, 60);

// The ray in an object's space; the distances are those of the Ray.
struct alignas(32) LocalRay {
  float minDistance[8];
  float maxDistance[8];
  float origin[4];     // fourth component 1.0
  float direction[4];  // fourth component 0.0
  float time;
  uint8_t pad[28];
};
VEMO_CHECK_SIZE(LocalRay, 128);
VEMO_CHECK_OFFSET(LocalRay, origin, 64);
VEMO_CHECK_OFFSET(LocalRay, direction, 80);
VEMO_CHECK_OFFSET(LocalRay, time, 96);

struct alignas(32) HitRecord {
  float distance[8];
  float secondDistance[8];
  float normal[4];
  float tangent[4];
  IgnoreKey hitKey;
  IgnoreKey secondKey;
  float instanceP[4];
  float instanceQ[4];
  int32_t instanceC;
  int32_t instanceD;
  float primitiveParameter;
  HitKind hitKind;
  uint16_t instanceWord;
  int32_t objectIdOverride;
  int32_t modelIndex;
  const void* object;
  uint8_t primitiveA[16];
  uint8_t primitiveB[16];
  float side;
  uint32_t primitiveIndex;
  int32_t material;
  float sliceWeight;
  float u, v;
  float instanceTransform[3][4];
  // Query parameters, not part of a result.
  IgnoreKey ignore[2];
  uint32_t instanceIndex;
  int32_t instanceAttribute;
  uint32_t leafKindMask;
  uint8_t pad[4];
  // The first record of the whole crossing list, set by the scene level so
  // that a full list can give up its farthest crossing for a nearer one;
  // null when a kernel is called on its own.
  HitRecord* listStart;
};
VEMO_CHECK_SIZE(HitRecord, 320);
VEMO_CHECK_OFFSET(HitRecord, listStart, 312);
VEMO_CHECK_OFFSET(HitRecord, secondDistance, 32);
VEMO_CHECK_OFFSET(HitRecord, normal, 64);
VEMO_CHECK_OFFSET(HitRecord, tangent, 80);
VEMO_CHECK_OFFSET(HitRecord, hitKey, 96);
VEMO_CHECK_OFFSET(HitRecord, secondKey, 104);
VEMO_CHECK_OFFSET(HitRecord, instanceP, 112);
VEMO_CHECK_OFFSET(HitRecord, instanceQ, 128);
VEMO_CHECK_OFFSET(HitRecord, instanceC, 144);
VEMO_CHECK_OFFSET(HitRecord, primitiveParameter, 152);
VEMO_CHECK_OFFSET(HitRecord, hitKind, 156);
VEMO_CHECK_OFFSET(HitRecord, instanceWord, 158);
VEMO_CHECK_OFFSET(HitRecord, objectIdOverride, 160);
VEMO_CHECK_OFFSET(HitRecord, modelIndex, 164);
VEMO_CHECK_OFFSET(HitRecord, object, 168);
VEMO_CHECK_OFFSET(HitRecord, primitiveA, 176);
VEMO_CHECK_OFFSET(HitRecord, primitiveB, 192);
VEMO_CHECK_OFFSET(HitRecord, side, 208);
VEMO_CHECK_OFFSET(HitRecord, primitiveIndex, 212);
VEMO_CHECK_OFFSET(HitRecord, material, 216);
VEMO_CHECK_OFFSET(HitRecord, sliceWeight, 220);
VEMO_CHECK_OFFSET(HitRecord, u, 224);
VEMO_CHECK_OFFSET(HitRecord, instanceTransform, 232);
VEMO_CHECK_OFFSET(HitRecord, ignore, 280);
VEMO_CHECK_OFFSET(HitRecord, instanceIndex, 296);
VEMO_CHECK_OFFSET(HitRecord, instanceAttribute, 300);
VEMO_CHECK_OFFSET(HitRecord, leafKindMask, 304);

// The bytes of a hit that a ClosestHit result carries.
inline constexpr size_t kHitResultBytes = offsetof(HitRecord, ignore);

// A crossing of the list queries has the hit record's layout; its query
// parameters are not used.
using CrossingRecord = HitRecord;

// Object kernels, by query. Mesh kernels take (object, ray, hit); hair and
// particle kernels take the instance attribute record (or null) as well.
using MeshClosestHitFn = bool (*)(const void* object, const LocalRay* ray, HitRecord* hit);
using MeshAllCrossingsFn = void (*)(const void* object, const LocalRay* ray, HitRecord* hit,
                                    CrossingRecord** cursor, int32_t* remaining);
using MeshAnyHitFn = bool (*)(const void* object, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                              int32_t* remaining);
using MeshCrossingsToBlockerFn = float (*)(const void* object, const LocalRay* ray, HitRecord* hit,
                                           CrossingRecord** cursor, int32_t* remaining);

using AttrClosestHitFn = bool (*)(const void* object, const void* attributes, const LocalRay* ray, HitRecord* hit);
using AttrAllCrossingsFn = void (*)(const void* object, const void* attributes, const LocalRay* ray, HitRecord* hit,
                                    CrossingRecord** cursor, int32_t* remaining);
using AttrAnyHitFn = bool (*)(const void* object, const void* attributes, const LocalRay* ray, HitRecord* hit,
                              CrossingRecord** cursor, int32_t* remaining);
using AttrCrossingsToBlockerFn = float (*)(const void* object, const void* attributes, const LocalRay* ray,
                                           HitRecord* hit, CrossingRecord** cursor, int32_t* remaining);

// Top kernels, entered with the scene tree.
using TopClosestHitFn = int32_t (*)(const void* tree, TraversalContext* context, const Ray* ray, HitRecord* result);
using TopAllCrossingsFn = void (*)(const void* tree, TraversalContext* context, const Ray* ray,
                                   CrossingRecord** cursor, int32_t* remaining);
using TopAnyHitFn = int32_t (*)(const void* tree, TraversalContext* context, const Ray* ray, CrossingRecord** cursor,
                                int32_t* remaining);
using TopCrossingsToBlockerFn = float (*)(const void* tree, TraversalContext* context, const Ray* ray,
                                          CrossingRecord** cursor, int32_t* remaining);

inline constexpr int32_t kQueryTableSlots = 5;
