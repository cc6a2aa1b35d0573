// Ray queries against sphere-particle sets: the slice holding the ray's time
// is walked, and each leaf's four or eight spheres are tested in one pass,
// moved to the ray's time when the slice has an end-time copy.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/accel/BspCreator_SprMesh.h"
#include "VemoTracer/accel/CrossingList.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/materials/MaterialLib.h"

namespace {

// Particle trees may be 64 levels deep, more than the default stack covers.
constexpr uint32_t kParticleStackEntries = 7 * 64 + 1;

// Lobes that let a ray pass through a surface.
constexpr uint32_t kPassingLobes = 0x49E0000u;
constexpr float kNoRoot = 1e30f;

bool MaterialBlocks(int32_t id) {
  const iBSDF* m = gMaterialLibrary ? gMaterialLibrary->GetMaterial(id) : nullptr;
  return !m || (m->GetStaticLobeFlags() & kPassingLobes) == 0;
}

struct SliceChoice {
  const SprIntervalView* slice = nullptr;
  float weight = 1.0f;
  bool moving = false;  // leaves carry end-time rows
  uint32_t root = 0;
};

// The first slice whose span holds `time`; the scan never leaves the slice
// array.
bool ChooseSlice(const uint8_t* set, float time, SliceChoice* out) {
  SprBlockHeader h;
  std::memcpy(&h, set, sizeof(h));
  // Only kinds 1 to 4 hold quantized trees; kind 0 has nothing to walk.
  if (h.treeType < 1 || h.treeType > 4) return false;
  const auto* slices = reinterpret_cast<const SprIntervalView*>(set + sizeof(SprBlockHeader));
  const uint32_t count = h.intervalCount;
  if (count == 0 || !(time >= slices[0].start)) return false;
  uint32_t i = 0;
  while (i < count && !(slices[i].start <= time && time <= slices[i].end)) ++i;
  if (i == count) return false;
  float weight = 1.0f;
  if (slices[i].fourLeafEnd == 0) {
    // A slice that an earlier slice's motion ends in gets no tree of its
    // own: its particles are that tree's end-time rows, held still over its
    // span.
    uint32_t j = 0;
    while (j < i && !(slices[j].end == slices[i].start && slices[j].fourLeafEnd > 0)) ++j;
    if (j == i) return false;
    i = j;
    weight = 0.0f;
  } else {
    const float span = slices[i].end - slices[i].start;
    weight = (count == 1 || span == 0.0f) ? 1.0f : (slices[i].end - time) / span;
  }
  const SprIntervalView& s = slices[i];
  out->slice = &s;
  out->moving = i + 1 < count;
  out->weight = weight;
  out->root = s.rootOffset >= s.treeOffset ? uint32_t((s.rootOffset - s.treeOffset) / 64) : 0u;
  return true;
}

// The ray as the sphere test uses it. Distances come out in the units of the
// given direction, whatever its length.
struct SphereRay {
  __m256 o[3], d[3];
  float origin[3], dir[3];
  float invA;    // 1 / |d|^2
  float invLen;  // 1 / |d|
  float tmin;
};

SphereRay MakeSphereRay(const SlabRay& s) {
  SphereRay r;
  for (int k = 0; k < 3; ++k) {
    r.origin[k] = s.origin[k];
    r.dir[k] = s.direction[k];
    r.o[k] = _mm256_set1_ps(s.origin[k]);
    r.d[k] = _mm256_set1_ps(s.direction[k]);
  }
  const float a = s.direction[0] * s.direction[0] + s.direction[1] * s.direction[1] + s.direction[2] * s.direction[2];
  r.invA = 1.0f / a;
  r.invLen = 1.0f / std::sqrt(a);
  r.tmin = s.minDistance;
  return r;
}

// Roots of one leaf: entering (0) and leaving (1), kNoRoot where not valid.
struct LeafRoots {
  alignas(32) float t[2][8];
  alignas(32) float c[3][8];
  alignas(32) float r[8];
  uint32_t valid[2];
  const uint8_t* records;  // 16 bytes per lane, or null
};

inline __m256 LoadRow(const uint8_t* p, bool eight) {
  if (eight) return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  return _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(reinterpret_cast<const float*>(p)), 0);
}

void TestSphereLeaf(const uint8_t* leaf, bool eight, const SliceChoice& sc, const SphereRay& ray, float limit,
                    LeafRoots* out) {
  const uint32_t row = eight ? 32 : 16;
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 zero = _mm256_setzero_ps();
  __m256 c[3], r;
  const __m256 storedR = LoadRow(leaf + 3 * row, eight);
  out->records = nullptr;
  if (_mm256_movemask_ps(_mm256_cmp_ps(storedR, zero, _CMP_LT_OQ)))
    out->records = leaf + (sc.moving ? 8 : 4) * row;
  const __m256 startR = _mm256_andnot_ps(signBit, storedR);
  if (sc.moving) {
    const __m256 w = _mm256_set1_ps(sc.weight);
    for (int k = 0; k < 3; ++k) {
      const __m256 e = LoadRow(leaf + (4 + k) * row, eight);
      c[k] = _mm256_fmadd_ps(_mm256_sub_ps(LoadRow(leaf + k * row, eight), e), w, e);
    }
    const __m256 e = LoadRow(leaf + 7 * row, eight);
    r = _mm256_fmadd_ps(_mm256_sub_ps(startR, e), w, e);
  } else {
    for (int k = 0; k < 3; ++k) c[k] = LoadRow(leaf + k * row, eight);
    r = startR;
  }
  const __m256 ocx = _mm256_sub_ps(c[0], ray.o[0]);
  const __m256 ocy = _mm256_sub_ps(c[1], ray.o[1]);
  const __m256 ocz = _mm256_sub_ps(c[2], ray.o[2]);
  const __m256 invA = _mm256_set1_ps(ray.invA);
  const __m256 tca =
      _mm256_mul_ps(_mm256_fmadd_ps(ocx, ray.d[0], _mm256_fmadd_ps(ocy, ray.d[1], _mm256_mul_ps(ocz, ray.d[2]))), invA);
  const __m256 kx = _mm256_fmsub_ps(ocy, ray.d[2], _mm256_mul_ps(ocz, ray.d[1]));
  const __m256 ky = _mm256_fmsub_ps(ocz, ray.d[0], _mm256_mul_ps(ocx, ray.d[2]));
  const __m256 kz = _mm256_fmsub_ps(ocx, ray.d[1], _mm256_mul_ps(ocy, ray.d[0]));
  __m256 q = _mm256_mul_ps(_mm256_fmadd_ps(kx, kx, _mm256_fmadd_ps(ky, ky, _mm256_mul_ps(kz, kz))), invA);
  q = _mm256_and_ps(q, _mm256_cmp_ps(q, zero, _CMP_GT_OQ));
  const __m256 r2 = _mm256_mul_ps(r, r);
  const __m256 rest = _mm256_sub_ps(r2, q);
  const __m256 ok = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(r, zero, _CMP_GT_OQ), _mm256_cmp_ps(q, r2, _CMP_LT_OQ)),
                                  _mm256_cmp_ps(rest, zero, _CMP_GE_OQ));
  const __m256 h = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_max_ps(rest, zero)), _mm256_set1_ps(ray.invLen));
  const __m256 lo = _mm256_set1_ps(ray.tmin), hi = _mm256_set1_ps(limit), none = _mm256_set1_ps(kNoRoot);
  const __m256 lanes = eight ? _mm256_castsi256_ps(_mm256_set1_epi32(-1))
                             : _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0));
  const __m256 roots[2] = {_mm256_sub_ps(tca, h), _mm256_add_ps(tca, h)};
  for (int k = 0; k < 2; ++k) {
    const __m256 v = _mm256_and_ps(_mm256_and_ps(ok, lanes), _mm256_and_ps(_mm256_cmp_ps(lo, roots[k], _CMP_LT_OQ),
                                                                           _mm256_cmp_ps(roots[k], hi, _CMP_LT_OQ)));
    out->valid[k] = uint32_t(_mm256_movemask_ps(v));
    _mm256_store_ps(out->t[k], _mm256_blendv_ps(none, roots[k], v));
  }
  if (out->valid[0] | out->valid[1]) {
    for (int k = 0; k < 3; ++k) _mm256_store_ps(out->c[k], c[k]);
    _mm256_store_ps(out->r, r);
  }
}

struct SphereHitFields {
  const LeafRoots* roots;
  uint32_t lane, root, slot;
  int32_t objectMaterial;
};

// The fields a sphere hit and a sphere crossing share.
void WriteSphereHit(HitRecord* out, const SphereHitFields& f, IgnoreKey key) {
  const LeafRoots& R = *f.roots;
  out->hitKey = key;
  const float a[4] = {R.c[0][f.lane], R.c[1][f.lane], R.c[2][f.lane], R.r[f.lane]};
  std::memcpy(out->primitiveA, a, sizeof(a));
  if (R.records) {
    std::memcpy(out->primitiveB, R.records + 16 * f.lane, 12);
    std::memcpy(&out->material, R.records + 16 * f.lane + 12, 4);
  } else {
    std::memset(out->primitiveB, 0, 12);
    out->material = f.objectMaterial;
  }
  out->primitiveIndex = 8 * f.slot + f.lane;
  out->side = f.root == 0 ? 1.0f : -1.0f;
}

int32_t LaneMaterial(const LeafRoots& R, uint32_t lane, int32_t objectMaterial) {
  if (!R.records) return objectMaterial;
  int32_t m;
  std::memcpy(&m, R.records + 16 * lane + 12, 4);
  return m;
}

inline IgnoreKey SphereKey(const HitRecord* hit, uint32_t slot, uint32_t lane, uint32_t root) {
  return PrimitiveKey(hit->instanceIndex, 2 * (8 * slot + lane) + root);
}

inline bool Ignored(const HitRecord* hit, IgnoreKey key) { return key == hit->ignore[0] || key == hit->ignore[1]; }

struct SetView {
  const uint8_t* base;
  const uint8_t* nodes;
  SliceChoice sc;
  int32_t objectMaterial;
};

bool OpenSet(const void* set, const LocalRay* ray, SetView* v) {
  if (!(ray->minDistance[0] < ray->maxDistance[0])) return false;
  v->base = static_cast<const uint8_t*>(set);
  if (!ChooseSlice(v->base, ray->time, &v->sc)) return false;
  v->nodes = v->base + v->sc.slice->treeOffset;
  std::memcpy(&v->objectMaterial, v->base + offsetof(SprBlockHeader, commonMaterial), 4);
  return true;
}

enum class ListQuery { All, Any, ToBlocker };

// The shared body of the three list queries; returns true when AnyHit is
// blocked (or its list overflowed).
template <ListQuery kQuery>
bool ListSpheres(const SetView& v, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor, int32_t* remaining,
                 float* limitOut) {
  CrossingSink sink(hit, cursor, remaining);
  SlabRay slab = SlabRay::FromLocal(*ray);
  const SphereRay sr = MakeSphereRay(slab);
  bool blocked = false;
  auto leaf = [&](uint32_t slot, SlabRay& s) -> bool {
    LeafRoots R;
    const bool eight = slot < v.sc.slice->eightLeafEnd;
    TestSphereLeaf(v.nodes + uint64_t(slot) * 64, eight, v.sc, sr, s.limit, &R);
    uint32_t lanes = R.valid[0] | R.valid[1];
    while (lanes) {
      const uint32_t lane = uint32_t(__builtin_ctz(lanes));
      lanes &= lanes - 1;
      for (uint32_t root = 0; root < 2; ++root) {
        if (!((R.valid[root] >> lane) & 1u)) continue;
        const float t = R.t[root][lane];
        if (!(t < s.limit)) continue;
        const IgnoreKey key = SphereKey(hit, slot, lane, root);
        if (Ignored(hit, key)) continue;
        const int32_t material = LaneMaterial(R, lane, v.objectMaterial);
        if constexpr (kQuery == ListQuery::Any) {
          if (MaterialBlocks(material) || sink.Full()) {
            blocked = true;
            return false;
          }
        }
        if (CrossingRecord* out = sink.Take(t)) {
          out->hitKey = kNoKey;
          out->secondKey = kNoKey;
          WriteSphereHit(out, SphereHitFields{&R, lane, root, slot, v.objectMaterial}, key);
          out->objectIdOverride = 0;
          std::memcpy(out->instanceTransform, hit->instanceTransform, sizeof(out->instanceTransform));
          for (float& d : out->distance) d = t;
          out->object = v.base;
          out->sliceWeight = v.sc.weight;
          out->hitKind = HitKind::Sphere;
        }
        if constexpr (kQuery == ListQuery::Any) {
          if (sink.Full()) {
            blocked = true;
            return false;
          }
        }
        if constexpr (kQuery == ListQuery::ToBlocker) {
          if (MaterialBlocks(material)) s.limit = t;
        }
        if constexpr (kQuery == ListQuery::All) {
          // Full: only nearer crossings can still be kept.
          if (sink.Full()) s.limit = sink.KeptLimit();
        }
      }
    }
    return true;
  };
  constexpr WalkOrder kOrder = kQuery == ListQuery::Any       ? WalkOrder::Lane
                               : kQuery == ListQuery::All     ? WalkOrder::Nearest
                                                              : WalkOrder::NearestCulled;
  WalkQuantizedTree<kOrder, true, kParticleStackEntries>(v.nodes, v.sc.slice->leafStart, v.sc.root, slab, leaf);
  if (limitOut) *limitOut = slab.limit;
  return blocked;
}

}  // namespace

bool BspSprMesh::ClosestHit(const void* set, const void*, const LocalRay* ray, HitRecord* hit) {
  SetView v;
  if (!OpenSet(set, ray, &v)) return false;
  SlabRay slab = SlabRay::FromLocal(*ray);
  const SphereRay sr = MakeSphereRay(slab);
  bool found = false;
  auto leaf = [&](uint32_t slot, SlabRay& s) -> bool {
    LeafRoots R;
    const bool eight = slot < v.sc.slice->eightLeafEnd;
    TestSphereLeaf(v.nodes + uint64_t(slot) * 64, eight, v.sc, sr, s.limit, &R);
    uint32_t open[2] = {R.valid[0], R.valid[1]};
    while (open[0] | open[1]) {
      // Nearest root; on equal distances entering before leaving, then the
      // lower lane.
      float best = kNoRoot;
      uint32_t bestLane = 8, bestRoot = 0;
      for (uint32_t root = 0; root < 2; ++root)
        for (uint32_t m = open[root]; m; m &= m - 1) {
          const uint32_t lane = uint32_t(__builtin_ctz(m));
          if (R.t[root][lane] < best || bestLane == 8) best = R.t[root][lane], bestLane = lane, bestRoot = root;
        }
      const uint32_t lane = bestLane, root = bestRoot;
      const IgnoreKey key = SphereKey(hit, slot, lane, root);
      if (Ignored(hit, key)) {
        // A ray leaving the ignored surface outwards skips the sphere; one
        // going inwards may still leave it on the far side.
        float along = 0.0f;
        for (int k = 0; k < 3; ++k) along += (sr.origin[k] - R.c[k][lane]) * sr.dir[k];
        if (along >= 0.0f) {
          open[0] &= ~(1u << lane), open[1] &= ~(1u << lane);
          continue;
        }
        if (root == 0) {
          open[0] &= ~(1u << lane);
          continue;
        }
      }
      WriteSphereHit(hit, SphereHitFields{&R, lane, root, slot, v.objectMaterial}, key);
      s.limit = best;
      found = true;
      break;
    }
    return true;
  };
  WalkQuantizedTree<WalkOrder::NearestCulled, true, kParticleStackEntries>(v.nodes, v.sc.slice->leafStart, v.sc.root, slab, leaf);
  if (!found) return false;
  for (float& d : hit->distance) d = slab.limit;
  hit->sliceWeight = v.sc.weight;
  hit->object = set;
  hit->hitKind = HitKind::Sphere;
  return true;
}

void BspSprMesh::AllCrossings(const void* set, const void*, const LocalRay* ray, HitRecord* hit,
                              CrossingRecord** cursor, int32_t* remaining) {
  if (*remaining <= 0) return;
  SetView v;
  if (!OpenSet(set, ray, &v)) return;
  ListSpheres<ListQuery::All>(v, ray, hit, cursor, remaining, nullptr);
}

bool BspSprMesh::AnyHit(const void* set, const void*, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                        int32_t* remaining) {
  SetView v;
  if (!OpenSet(set, ray, &v)) return false;
  return ListSpheres<ListQuery::Any>(v, ray, hit, cursor, remaining, nullptr);
}

float BspSprMesh::CrossingsToBlocker(const void* set, const void*, const LocalRay* ray, HitRecord* hit,
                                     CrossingRecord** cursor, int32_t* remaining) {
  SetView v;
  if (!OpenSet(set, ray, &v)) return ray->maxDistance[0];
  float limit = ray->maxDistance[0];
  ListSpheres<ListQuery::ToBlocker>(v, ray, hit, cursor, remaining, &limit);
  return limit;
}
