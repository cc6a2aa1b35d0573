#include "VemoTracer/accel/SceneTraversal.h"

#include <immintrin.h>

#include <cstring>

#include "VemoTracer/accel/CrossingList.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "VemoTracer/util/TransformTrack.h"

namespace {

// --- Neutral entries for objects of kind 0 ------------------------------------

bool NoMeshClosestHit(const void*, const LocalRay*, HitRecord*) { return false; }
void NoMeshAllCrossings(const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {}
bool NoMeshAnyHit(const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) { return false; }
float NoMeshCrossingsToBlocker(const void*, const LocalRay* ray, HitRecord*, CrossingRecord**, int32_t*) {
  return ray->maxDistance[0];
}
bool NoAttrClosestHit(const void*, const void*, const LocalRay*, HitRecord*) { return false; }
void NoAttrAllCrossings(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {}
bool NoAttrAnyHit(const void*, const void*, const LocalRay*, HitRecord*, CrossingRecord**, int32_t*) {
  return false;
}
float NoAttrCrossingsToBlocker(const void*, const void*, const LocalRay* ray, HitRecord*, CrossingRecord**,
                               int32_t*) {
  return ray->maxDistance[0];
}

int32_t NoTopClosestHit(const void*, TraversalContext*, const Ray*, HitRecord*) { return 0; }
void NoTopAllCrossings(const void*, TraversalContext*, const Ray*, CrossingRecord**, int32_t*) {}
int32_t NoTopAnyHit(const void*, TraversalContext*, const Ray*, CrossingRecord**, int32_t*) { return 0; }
float NoTopCrossingsToBlocker(const void*, TraversalContext*, const Ray* ray, CrossingRecord**, int32_t*) {
  return ray->maxDistance;
}

}  // namespace

const SceneObjectTables kSceneObjectTables = {
    {NoMeshClosestHit, IntersectTriangles_ClosestHit, IntersectTriangleEdges_ClosestHit,
     IntersectTrianglePlanes_ClosestHit, IntersectTriangleEdges_ClosestHit},
    {NoAttrClosestHit, BspFurMesh::ClosestHit, BspFurMesh::ClosestHit, BspFurMesh::ClosestHit,
     BspFurMesh::ClosestHit},
    {NoAttrClosestHit, BspSprMesh::ClosestHit, BspSprMesh::ClosestHit, BspSprMesh::ClosestHit,
     BspSprMesh::ClosestHit},
    {NoMeshAllCrossings, IntersectTriangles_AllCrossings, IntersectTriangleEdges_AllCrossings,
     IntersectTrianglePlanes_AllCrossings, IntersectTriangleEdges_AllCrossings},
    {NoAttrAllCrossings, BspFurMesh::AllCrossings, BspFurMesh::AllCrossings, BspFurMesh::AllCrossings,
     BspFurMesh::AllCrossings},
    {NoAttrAllCrossings, BspSprMesh::AllCrossings, BspSprMesh::AllCrossings, BspSprMesh::AllCrossings,
     BspSprMesh::AllCrossings},
    {NoMeshAnyHit, IntersectTriangles_AnyHit, IntersectTriangleEdges_AnyHit, IntersectTrianglePlanes_AnyHit,
     IntersectTriangleEdges_AnyHit},
    {NoAttrAnyHit, BspFurMesh::AnyHit, BspFurMesh::AnyHit, BspFurMesh::AnyHit, BspFurMesh::AnyHit},
    {NoAttrAnyHit, BspSprMesh::AnyHit, BspSprMesh::AnyHit, BspSprMesh::AnyHit, BspSprMesh::AnyHit},
    {NoMeshCrossingsToBlocker, IntersectTriangles_CrossingsToBlocker, IntersectTriangleEdges_CrossingsToBlocker,
     IntersectTrianglePlanes_CrossingsToBlocker, IntersectTriangleEdges_CrossingsToBlocker},
    {NoAttrCrossingsToBlocker, BspFurMesh::CrossingsToBlocker, BspFurMesh::CrossingsToBlocker,
     BspFurMesh::CrossingsToBlocker, BspFurMesh::CrossingsToBlocker},
    {NoAttrCrossingsToBlocker, BspSprMesh::CrossingsToBlocker, BspSprMesh::CrossingsToBlocker,
     BspSprMesh::CrossingsToBlocker, BspSprMesh::CrossingsToBlocker},
};

const TopClosestHitFn kTopClosestHit[kQueryTableSlots] = {NoTopClosestHit, SceneTree_ClosestHit,
                                                          SceneTree_ClosestHit, SceneTree_ClosestHit,
                                                          SceneTree_ClosestHit};
const TopAllCrossingsFn kTopAllCrossings[kQueryTableSlots] = {NoTopAllCrossings, SceneTree_AllCrossings,
                                                              SceneTree_AllCrossings, SceneTree_AllCrossings,
                                                              SceneTree_AllCrossings};
const TopAnyHitFn kTopAnyHit[kQueryTableSlots] = {NoTopAnyHit, SceneTree_AnyHit, SceneTree_AnyHit, SceneTree_AnyHit,
                                                  SceneTree_AnyHit};
const TopCrossingsToBlockerFn kTopCrossingsToBlocker[kQueryTableSlots] = {
    NoTopCrossingsToBlocker, SceneTree_CrossingsToBlocker, SceneTree_CrossingsToBlocker,
    SceneTree_CrossingsToBlocker, SceneTree_CrossingsToBlocker};

namespace {

enum class Query { ClosestHit, AllCrossings, AnyHit, CrossingsToBlocker };

constexpr IgnoreKey kWholeInstanceHigh = IgnoreKey{0xFFFFFFFFu} << 32;

constexpr uint32_t kTriangleBit = HitKindBit(HitKind::Triangle);
constexpr uint32_t kLightPassingBit = HitKindBit(HitKind::LightPassing);
constexpr uint32_t kLightBlockingBit = HitKindBit(HitKind::LightBlocking);
constexpr uint32_t kHairBit = HitKindBit(HitKind::Hair);
constexpr uint32_t kSphereBit = HitKindBit(HitKind::Sphere);

// Which leaf kinds each query handles.
constexpr uint32_t HandledKinds(Query q) {
  return q == Query::ClosestHit || q == Query::CrossingsToBlocker
             ? (kTriangleBit | kLightPassingBit | kLightBlockingBit | kHairBit | kSphereBit)
         : q == Query::AnyHit ? (kTriangleBit | kLightBlockingBit | kHairBit | kSphereBit)
                              : (kTriangleBit | kHairBit | kSphereBit);
}

// The hit fields a query starts from.
void ResetHitFields(HitRecord* hit, float far) {
  std::memset(static_cast<void*>(hit), 0, kHitResultBytes);
  for (float& d : hit->distance) d = far;
  hit->hitKey = kNoKey;
  hit->secondKey = kNoKey;
  hit->modelIndex = 0x7FFFFFFF;
  for (float& p : hit->instanceP) p = 1.0f;
}

// The instance attribute fields of a hit, from the leaf's record or the
// defaults.
void SetInstanceAttributes(HitRecord* hit, const uint8_t* record) {
  if (!record) {
    hit->instanceWord = 0;
    hit->objectIdOverride = 0;
    hit->instanceC = hit->instanceD = 0;
    for (float& p : hit->instanceP) p = 1.0f;
    for (float& q : hit->instanceQ) q = 0.0f;
    return;
  }
  SceneOverrideBlock o;
  std::memcpy(&o, record, sizeof(o));
  hit->instanceWord = uint16_t(uint32_t(o.RenderId) & 0xFFFFu);
  hit->objectIdOverride = o.SecondValue;
  hit->instanceC = int32_t(o.GroupNameHash);
  hit->instanceD = int32_t(o.NameHash);
  std::memcpy(hit->instanceP, &o.Settings[0], 12);
  std::memcpy(hit->instanceQ, &o.Settings[3], 12);
  hit->instanceP[3] = 1.0f;
  hit->instanceQ[3] = 1.0f;
}

// The kind word of an object block; kinds outside the tables read as 0.
uint32_t ObjectSlot(const void* object, uint32_t offset) {
  int32_t kind;
  std::memcpy(&kind, static_cast<const uint8_t*>(object) + offset, 4);
  return uint32_t(kind) < uint32_t(kQueryTableSlots) ? uint32_t(kind) : 0u;
}

// A light crossing at `distance` under `key`.
void Append(const HitRecord& hit, float distance, IgnoreKey key, CrossingSink& sink) {
  CrossingRecord* c = sink.Take(distance);
  if (!c) return;
  std::memcpy(static_cast<void*>(c), &hit, kHitResultBytes);
  for (float& d : c->distance) d = distance;
  c->hitKey = key;
}

// The ray's set-up shared by every node and motion box test.
struct TopRay {
  float rcp[3];
  float orc[3];
  uint32_t nearIsHigh[3];
};

// Index of the motion box serving `time` among `n` >= 2 boxes whose end
// times, padded to a multiple of eight, start at `times`.
uint32_t MotionBoxIndex(const uint8_t* times, uint32_t n, float time) {
  const uint32_t groups = (n + 7u) / 8u;
  const __m256 t = _mm256_set1_ps(time);
  for (uint32_t g = 0; g < groups; ++g) {
    const __m256 ends = _mm256_loadu_ps(reinterpret_cast<const float*>(times + 32ull * g));
    const uint32_t below = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(ends, t, _CMP_LT_OQ)));
    const uint32_t atOrAbove = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(ends, t, _CMP_GE_OQ)));
    if (atOrAbove) {
      // A time past the last box's end but within the padding would name a
      // box that does not exist: the last box serves.
      const uint32_t j = 8 * g + uint32_t(__builtin_popcount(below));
      return j < n ? j : n - 1;
    }
  }
  return 0;
}

bool MotionBoxEntered(const uint8_t* box, const TopRay& r, float tmin, float far) {
  float lo[3], hi[3];
  std::memcpy(lo, box, 12);
  std::memcpy(hi, box + 16, 12);
  float entry = tmin, exit = far;
  for (int a = 0; a < 3; ++a) {
    const float nearPlane = r.nearIsHigh[a] ? hi[a] : lo[a];
    const float farPlane = r.nearIsHigh[a] ? lo[a] : hi[a];
    const float dn = _mm_cvtss_f32(_mm_fmsub_ss(_mm_set_ss(nearPlane), _mm_set_ss(r.rcp[a]), _mm_set_ss(r.orc[a])));
    const float df = _mm_cvtss_f32(_mm_fmsub_ss(_mm_set_ss(farPlane), _mm_set_ss(r.rcp[a]), _mm_set_ss(r.orc[a])));
    entry = entry > dn ? entry : dn;
    exit = exit < df ? exit : df;
  }
  return entry <= exit;
}

template <Query kQuery>
struct TopResult {
  int32_t flag = 0;
  float far = 0.0f;
};

template <Query kQuery>
TopResult<kQuery> WalkSceneTree(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                const Ray* ray, HitRecord* result, CrossingRecord** cursor, int32_t* remaining) {
  using namespace quantized_walk;
  constexpr bool kNearest = kQuery == Query::ClosestHit || kQuery == Query::CrossingsToBlocker;
  TopResult<kQuery> out;

  const auto* base = static_cast<const uint8_t*>(tree);
  SceneTreeHeader h;
  std::memcpy(&h, base, sizeof(h));
  const uint8_t* nodes = base + int64_t(h.NodeOffset);

  TopRay r;
  __m256 rcp[3], orc[3];
  uint32_t wideNear[3], wideFar[3], narrowNear[3], narrowFar[3];
  for (int a = 0; a < 3; ++a) {
    const float d = ray->direction[a] == 0.0f ? 1e-10f : ray->direction[a];
    r.rcp[a] = 1.0f / d;
    r.orc[a] = ray->origin[a] * r.rcp[a];
    r.nearIsHigh[a] = d >= 0.0f ? 0u : 1u;
    rcp[a] = _mm256_set1_ps(r.rcp[a]);
    orc[a] = _mm256_set1_ps(r.orc[a]);
    wideNear[a] = 64 * a + 32 * r.nearIsHigh[a];
    wideFar[a] = 64 * a + 32 * (1 - r.nearIsHigh[a]);
    narrowNear[a] = 32 * a + 16 * r.nearIsHigh[a];
    narrowFar[a] = 32 * a + 16 * (1 - r.nearIsHigh[a]);
  }
  const float tmin = ray->minDistance;
  const __m256 tminV = _mm256_set1_ps(tmin);
  float far = ray->maxDistance;

  alignas(32) HitRecord hit;
  ResetHitFields(&hit, far);
  hit.ignore[0] = context->ignore[0];
  hit.ignore[1] = context->ignore[1];
  hit.instanceIndex = 0;
  hit.instanceAttribute = 0;
  hit.leafKindMask = context->leafKindMask;
  std::memset(hit.pad, 0, sizeof(hit.pad));
  // The kernels keep the nearest crossings of the whole list.
  hit.listStart = cursor ? *cursor : nullptr;
  const uint32_t skipKinds = context->leafKindMask & kMaskKindBits;

  // The stack lives in the context; a walk never writes past its storage.
  TraversalStackEntry* stack = context->stack;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(context->storage);
  const uintptr_t at = reinterpret_cast<uintptr_t>(stack);
  if (at < lo || at >= lo + sizeof(context->storage) || (at - lo) % sizeof(TraversalStackEntry) != 0)
    stack = context->storage;
  const uint32_t capacity = uint32_t(context->storage + kTraversalStackEntries - stack);
  uint32_t sp = 0;
  uint32_t next = h.RootUnit;

  for (;;) {
    if (next >= h.LeafStart) {
      // --- Leaf ---
      const uint8_t* leaf = nodes + 64ull * next;
      SceneLeafHead head;
      std::memcpy(&head, leaf, sizeof(head));
      const IgnoreKey whole = kWholeInstanceHigh | next;
      // The kind byte comes from the stored tree: it names a kind only when
      // it is one bit that the query handles.
      const uint32_t kindBit = (head.Kind & kSceneEmitterBits)
                                   ? ((head.Kind & kLightBlockingBit) ? kLightBlockingBit : kLightPassingBit)
                                   : uint32_t(head.Kind);
      const bool handled = (kindBit & HandledKinds(kQuery)) != 0 && __builtin_popcount(kindBit) == 1;
      const bool light = (kindBit & kSceneEmitterBits) != 0;
      const void* object = nullptr;
      if (!light && head.Geometry) object = head.Geometry->data;
      bool visit = handled && (kindBit & skipKinds) == 0 && whole != context->ignore[0] &&
                   whole != context->ignore[1] && (light || object);
      const uint32_t n = head.SliceCount;
      const uint64_t timesBytes = SceneFullLeafTimesBytes(n);
      if (visit && n >= 2) {
        const uint32_t j = MotionBoxIndex(leaf + sizeof(SceneLeafHead), n, ray->time);
        visit = MotionBoxEntered(leaf + sizeof(SceneLeafHead) + timesBytes + 32ull * j, r, tmin, far);
      }
      if (visit) {
        const HitKind kind = static_cast<HitKind>(kindBit);  // handled: a single known bit
        Matrix3x4 m;
        if (n == 0) {
          std::memcpy(&m, leaf + sizeof(SceneLeafHead), sizeof(m));
        } else {
          const auto* track =
              reinterpret_cast<const TransformTrack*>(leaf + sizeof(SceneLeafHead) + timesBytes + 32ull * n);
          GetTransformAt(&m, track, ray->time);
        }
        alignas(32) LocalRay local;
        for (int i = 0; i < 3; ++i) {
          local.origin[i] = m.m[i][0] * ray->origin[0] + m.m[i][1] * ray->origin[1] + m.m[i][2] * ray->origin[2] +
                            m.m[i][3];
          local.direction[i] =
              m.m[i][0] * ray->direction[0] + m.m[i][1] * ray->direction[1] + m.m[i][2] * ray->direction[2];
        }
        local.origin[3] = 1.0f;
        local.direction[3] = 0.0f;
        for (int i = 0; i < 8; ++i) local.minDistance[i] = tmin, local.maxDistance[i] = far;
        local.time = ray->time;
        std::memset(local.pad, 0, sizeof(local.pad));

        const uint8_t* attributes = head.OverrideOffset ? leaf + head.OverrideOffset : nullptr;
        hit.instanceIndex = next;
        if constexpr (kQuery == Query::AllCrossings) {
          int32_t override = 0;
          if (kind == HitKind::Triangle && attributes) std::memcpy(&override, attributes + 8, 4);
          hit.instanceAttribute = override;
        }
        if constexpr (kQuery != Query::ClosestHit) std::memcpy(hit.instanceTransform, &m, sizeof(m));
        const uint32_t lightKey = uint32_t(head.Light.LightIndex) << 8;

        if constexpr (kQuery == Query::ClosestHit) {
          bool got;
          switch (kind) {
            case HitKind::Triangle:
              got = tables.meshClosestHit[ObjectSlot(object, kMeshKindWordOffset)](object, &local, &hit);
              break;
            case HitKind::Hair:
              got = tables.hairClosestHit[ObjectSlot(object, kHairKindWordOffset)](object, attributes, &local, &hit);
              break;
            case HitKind::Sphere:
              got = tables.particleClosestHit[ObjectSlot(object, kParticleKindWordOffset)](object, attributes,
                                                                                           &local, &hit);
              break;
            default:
              got = IntersectLight(lightKey, &local, &hit, context->leafKindMask);
              break;
          }
          if (got) {
            std::memcpy(hit.instanceTransform, &m, sizeof(m));
            far = hit.distance[0];
            if (!light) SetInstanceAttributes(&hit, attributes);
            hit.modelIndex = head.ObjectId;
          }
        } else if constexpr (kQuery == Query::AllCrossings) {
          switch (kind) {
            case HitKind::Triangle:
              tables.meshAllCrossings[ObjectSlot(object, kMeshKindWordOffset)](object, &local, &hit, cursor,
                                                                                remaining);
              break;
            case HitKind::Hair:
              tables.hairAllCrossings[ObjectSlot(object, kHairKindWordOffset)](object, attributes, &local, &hit,
                                                                                cursor, remaining);
              break;
            default:
              tables.particleAllCrossings[ObjectSlot(object, kParticleKindWordOffset)](object, attributes, &local,
                                                                                        &hit, cursor, remaining);
              break;
          }
          // A full list still takes nearer crossings: only what lies beyond
          // its farthest one is left unvisited.
          if (*remaining <= 0) far = std::min(far, CrossingSink(&hit, cursor, remaining).KeptLimit());
        } else if constexpr (kQuery == Query::AnyHit) {
          bool blocked;
          switch (kind) {
            case HitKind::Triangle:
              blocked = tables.meshAnyHit[ObjectSlot(object, kMeshKindWordOffset)](object, &local, &hit, cursor,
                                                                                   remaining);
              break;
            case HitKind::Hair:
              blocked = tables.hairAnyHit[ObjectSlot(object, kHairKindWordOffset)](object, attributes, &local, &hit,
                                                                                   cursor, remaining);
              break;
            case HitKind::Sphere:
              blocked = tables.particleAnyHit[ObjectSlot(object, kParticleKindWordOffset)](
                  object, attributes, &local, &hit, cursor, remaining);
              break;
            default:
              blocked = IntersectLight(lightKey, &local, &hit, context->leafKindMask);
              break;
          }
          if (blocked) {
            out.flag = 1;
            return out;
          }
        } else {
          switch (kind) {
            case HitKind::Triangle:
              far = tables.meshCrossingsToBlocker[ObjectSlot(object, kMeshKindWordOffset)](object, &local, &hit,
                                                                                           cursor, remaining);
              break;
            case HitKind::Hair:
              far = tables.hairCrossingsToBlocker[ObjectSlot(object, kHairKindWordOffset)](
                  object, attributes, &local, &hit, cursor, remaining);
              break;
            case HitKind::Sphere:
              far = tables.particleCrossingsToBlocker[ObjectSlot(object, kParticleKindWordOffset)](
                  object, attributes, &local, &hit, cursor, remaining);
              break;
            default:
              if (IntersectLight(lightKey, &local, &hit, context->leafKindMask)) {
                CrossingSink sink(&hit, cursor, remaining);
                Append(hit, hit.distance[0], hit.hitKey, sink);
                if (kind == HitKind::LightPassing) {
                  if (hit.secondKey != kNoKey) Append(hit, hit.secondDistance[0], hit.secondKey, sink);
                } else {
                  far = std::min(far, hit.distance[0]);
                }
              }
              break;
          }
          // The walk goes on with a full list: a nearer blocker must still
          // shorten the ray, and nearer crossings still replace farther ones.
        }
      }
    } else {
      // --- Inner node: float boxes, eight or four children ---
      const uint8_t* node = nodes + 64ull * next;
      const __m256 farV = _mm256_set1_ps(far);
      const bool wide = next < h.FourChildStart;
      __m256 entry;
      __m256i index;
      uint32_t mask;
      if (wide) {
        __m256 nearD[3], farD[3];
        for (int a = 0; a < 3; ++a) {
          nearD[a] = _mm256_fmsub_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(node + wideNear[a])), rcp[a],
                                     orc[a]);
          farD[a] = _mm256_fmsub_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(node + wideFar[a])), rcp[a],
                                    orc[a]);
        }
        entry = _mm256_max_ps(_mm256_max_ps(nearD[0], nearD[1]), _mm256_max_ps(nearD[2], tminV));
        const __m256 exitD = _mm256_min_ps(_mm256_min_ps(farD[0], farD[1]), _mm256_min_ps(farD[2], farV));
        index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(node + 192));
        const __m256i valid = kNearest ? _mm256_xor_si256(_mm256_cmpeq_epi32(index, _mm256_setzero_si256()),
                                                          _mm256_set1_epi32(-1))
                                       : _mm256_cmpgt_epi32(index, _mm256_setzero_si256());
        mask = uint32_t(_mm256_movemask_ps(
            _mm256_and_ps(_mm256_cmp_ps(entry, exitD, _CMP_LE_OQ), _mm256_castsi256_ps(valid))));
      } else {
        __m128 nearD[3], farD[3];
        for (int a = 0; a < 3; ++a) {
          nearD[a] = _mm_fmsub_ps(_mm_loadu_ps(reinterpret_cast<const float*>(node + narrowNear[a])),
                                  _mm256_castps256_ps128(rcp[a]), _mm256_castps256_ps128(orc[a]));
          farD[a] = _mm_fmsub_ps(_mm_loadu_ps(reinterpret_cast<const float*>(node + narrowFar[a])),
                                 _mm256_castps256_ps128(rcp[a]), _mm256_castps256_ps128(orc[a]));
        }
        const __m128 entry4 =
            _mm_max_ps(_mm_max_ps(nearD[0], nearD[1]), _mm_max_ps(nearD[2], _mm256_castps256_ps128(tminV)));
        const __m128 exit4 =
            _mm_min_ps(_mm_min_ps(farD[0], farD[1]), _mm_min_ps(farD[2], _mm256_castps256_ps128(farV)));
        const __m128i child = _mm_loadu_si128(reinterpret_cast<const __m128i*>(node + 96));
        const __m128i valid = kNearest ? _mm_xor_si128(_mm_cmpeq_epi32(child, _mm_setzero_si128()),
                                                       _mm_set1_epi32(-1))
                                       : _mm_cmpgt_epi32(child, _mm_setzero_si128());
        mask = uint32_t(_mm_movemask_ps(_mm_and_ps(_mm_cmp_ps(entry4, exit4, _CMP_LE_OQ), _mm_castsi128_ps(valid))));
        entry = _mm256_castps128_ps256(entry4);
        index = _mm256_castsi128_si256(child);
      }
      const uint32_t count = uint32_t(__builtin_popcount(mask));
      if (count == 1) {
        alignas(32) uint32_t idx[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), index);
        next = idx[__builtin_ctz(mask)];
        continue;
      }
      if (count > 1) {
        if constexpr (kNearest) {
          next = NearestOrder<true>(entry, index, mask, count, wide, stack, &sp, capacity);
        } else {
          alignas(32) uint32_t idx[8];
          _mm256_store_si256(reinterpret_cast<__m256i*>(idx), index);
          const uint32_t lowest = uint32_t(__builtin_ctz(mask));
          uint32_t rest = mask & (mask - 1);
          const uint32_t room = PushRoom(sp, count - 1, capacity);
          for (uint32_t skip = count - 1 - room; skip > 0; --skip) rest &= rest - 1;
          while (rest) {
            stack[sp++].node = idx[__builtin_ctz(rest)];
            rest &= rest - 1;
          }
          next = idx[lowest];
        }
        continue;
      }
    }
    // --- Pop ---
    if constexpr (kNearest) {
      for (;;) {
        if (sp == 0) goto done;
        const TraversalStackEntry& e = stack[--sp];
        if (e.distance < far) {
          next = e.node;
          break;
        }
      }
    } else {
      if (sp == 0) goto done;
      next = stack[--sp].node;
    }
  }
done:
  if constexpr (kQuery == Query::ClosestHit) {
    if (hit.hitKey != kNoKey) {
      std::memcpy(static_cast<void*>(result), &hit, kHitResultBytes);
      out.flag = 1;
    }
  }
  out.far = far;
  return out;
}

}  // namespace

int32_t SceneTree_ClosestHitWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                 const Ray* ray, HitRecord* result) {
  return WalkSceneTree<Query::ClosestHit>(tables, tree, context, ray, result, nullptr, nullptr).flag;
}

void SceneTree_AllCrossingsWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                const Ray* ray, CrossingRecord** cursor, int32_t* remaining) {
  WalkSceneTree<Query::AllCrossings>(tables, tree, context, ray, nullptr, cursor, remaining);
}

int32_t SceneTree_AnyHitWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                             const Ray* ray, CrossingRecord** cursor, int32_t* remaining) {
  return WalkSceneTree<Query::AnyHit>(tables, tree, context, ray, nullptr, cursor, remaining).flag;
}

float SceneTree_CrossingsToBlockerWith(const SceneObjectTables& tables, const void* tree, TraversalContext* context,
                                       const Ray* ray, CrossingRecord** cursor, int32_t* remaining) {
  return WalkSceneTree<Query::CrossingsToBlocker>(tables, tree, context, ray, nullptr, cursor, remaining).far;
}

int32_t SceneTree_ClosestHit(const void* tree, TraversalContext* context, const Ray* ray, HitRecord* result) {
  return SceneTree_ClosestHitWith(kSceneObjectTables, tree, context, ray, result);
}

void SceneTree_AllCrossings(const void* tree, TraversalContext* context, const Ray* ray, CrossingRecord** cursor,
                            int32_t* remaining) {
  SceneTree_AllCrossingsWith(kSceneObjectTables, tree, context, ray, cursor, remaining);
}

int32_t SceneTree_AnyHit(const void* tree, TraversalContext* context, const Ray* ray, CrossingRecord** cursor,
                         int32_t* remaining) {
  return SceneTree_AnyHitWith(kSceneObjectTables, tree, context, ray, cursor, remaining);
}

float SceneTree_CrossingsToBlocker(const void* tree, TraversalContext* context, const Ray* ray,
                                   CrossingRecord** cursor, int32_t* remaining) {
  return SceneTree_CrossingsToBlockerWith(kSceneObjectTables, tree, context, ray, cursor, remaining);
}
