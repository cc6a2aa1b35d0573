// Ray queries against hair meshes: the slice holding the ray's time is
// walked, each leaf's bounding cylinders are tested four or eight at a time,
// and every entered piece is rebuilt at the ray's time and intersected.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/HairSegmentIntersect.h"
#include "VemoTracer/accel/CrossingList.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/materials/MaterialLib.h"

namespace {

// Lobes that let a ray pass through a surface.
constexpr uint32_t kPassingLobes = 0x49E0000u;

bool MaterialBlocks(int32_t id) {
  const iBSDF* m = gMaterialLibrary ? gMaterialLibrary->GetMaterial(id) : nullptr;
  return !m || (m->GetStaticLobeFlags() & kPassingLobes) == 0;
}

struct MeshView {
  const uint8_t* base;
  const FurIntervalView* sliceA;
  const FurIntervalView* sliceB;
  const uint8_t* nodes;
  const FurSegment* segA;
  const FurSegment* segB;  // null when the geometry does not move
  uint32_t segmentCount;
  uint32_t root;
  float weight;
};

// Slice A holds the ray's time (the first that does); B is the slice its
// tree moves towards: the next one that starts where A ends, else A.
bool OpenMesh(const void* mesh, const LocalRay* ray, MeshView* v) {
  if (!(ray->minDistance[0] < ray->maxDistance[0])) return false;
  v->base = static_cast<const uint8_t*>(mesh);
  FurBlockHeader h;
  std::memcpy(&h, v->base, sizeof(h));
  // Only kinds 1 to 4 hold quantized trees; kind 0 has nothing to walk.
  if (h.treeType < 1 || h.treeType > 4) return false;
  const auto* slices = reinterpret_cast<const FurIntervalView*>(v->base + sizeof(FurBlockHeader));
  const uint32_t count = h.intervalCount;
  const float time = ray->time;
  if (count == 0 || !(time >= slices[0].start)) return false;
  uint32_t i = 0;
  while (i < count && !(slices[i].start <= time && time <= slices[i].end)) ++i;
  if (i == count) return false;
  auto hasTree = [](const FurIntervalView& s) { return s.segmentOffset > s.treeOffset; };
  float weight = -1.0f;
  if (!hasTree(slices[i])) {
    // A slice that an earlier slice's motion ends in gets no tree of its
    // own: its strands are that tree's end geometry, held still over its span.
    uint32_t j = 0;
    while (j < i && !(slices[j].end == slices[i].start && hasTree(slices[j]))) ++j;
    if (j == i) return false;
    v->sliceB = &slices[i];
    i = j;
    weight = 0.0f;
  }
  const FurIntervalView& a = slices[i];
  if (weight < 0.0f) {
    uint32_t j = i + 1;
    while (j < count && slices[j].start != a.end) ++j;
    v->sliceB = j < count ? &slices[j] : &a;
  }
  v->sliceA = &a;
  v->nodes = v->base + a.treeOffset;
  v->segA = reinterpret_cast<const FurSegment*>(v->base + a.segmentOffset);
  v->segB = v->sliceB != v->sliceA ? reinterpret_cast<const FurSegment*>(v->base + v->sliceB->segmentOffset) : nullptr;
  v->segmentCount = h.segmentCount;
  v->root = a.rootOffset >= a.treeOffset ? uint32_t((a.rootOffset - a.treeOffset) / 64) : 0u;
  const float span = a.end - a.start;
  v->weight = weight >= 0.0f ? weight : (count == 1 || span == 0.0f) ? 1.0f : (a.end - time) / span;
  return true;
}

// The ray as the cylinder and segment tests use it: a unit direction, with
// distances converted back to the LocalRay's units.
struct HairRay {
  float origin[3];
  float unit[3];
  float len, invLen;
  float tmin;
  FurRayFrame frame;
};

HairRay MakeHairRay(const SlabRay& s) {
  HairRay r;
  const float a = s.direction[0] * s.direction[0] + s.direction[1] * s.direction[1] + s.direction[2] * s.direction[2];
  r.len = std::sqrt(a);
  r.invLen = 1.0f / r.len;
  for (int k = 0; k < 3; ++k) r.origin[k] = s.origin[k], r.unit[k] = s.direction[k] * r.invLen;
  r.tmin = s.minDistance;
  r.frame = FurRayFrame::Make(s.origin, s.direction, s.minDistance);
  return r;
}

struct LeafCandidates {
  alignas(32) float entry[8];
  alignas(32) float exit[8];
  uint32_t mask;
  uint32_t count;
  uint32_t levels;
  const uint32_t* refs;
};

inline __m256 LoadHalf(const uint8_t* p, bool eight) {
  const __m128i bits = eight ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                             : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_cvtph_ps(bits);
}

// Cylinder test of one leaf's items; distances in the LocalRay's units.
void TestCylinders(const uint8_t* leaf, const HairRay& ray, float limit, LeafCandidates* out) {
  int32_t count;
  std::memcpy(&count, leaf + 28, 4);
  out->mask = 0;
  if (count <= 0) return;
  const bool eight = count > 4;
  out->count = uint32_t(count > 8 ? 8 : count);
  std::memcpy(&out->levels, leaf + 24, 4);
  float base[3], scale[3];
  std::memcpy(base, leaf, 12);
  std::memcpy(&scale[0], leaf + 12, 4);
  __m256 r, L, S[3], a[3];
  const __m256 ps = _mm256_set1_ps(scale[0]);
  if (eight) {
    std::memcpy(&scale[1], leaf + 16, 8);
    r = _mm256_mul_ps(LoadHalf(leaf + 32, true), _mm256_set1_ps(scale[1]));
    L = _mm256_mul_ps(LoadHalf(leaf + 48, true), _mm256_set1_ps(scale[2]));
    for (int k = 0; k < 3; ++k) {
      S[k] = _mm256_fmadd_ps(LoadHalf(leaf + 64 + 16 * k, true), ps, _mm256_set1_ps(base[k]));
      a[k] = LoadHalf(leaf + 112 + 16 * k, true);
    }
    out->refs = reinterpret_cast<const uint32_t*>(leaf + 160);
  } else {
    r = _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(reinterpret_cast<const float*>(leaf + 32)), 0);
    L = _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(reinterpret_cast<const float*>(leaf + 48)), 0);
    for (int k = 0; k < 3; ++k) {
      S[k] = _mm256_fmadd_ps(LoadHalf(leaf + 64 + 8 * k, false), ps, _mm256_set1_ps(base[k]));
      a[k] = LoadHalf(leaf + 88 + 8 * k, false);
    }
    out->refs = reinterpret_cast<const uint32_t*>(leaf + 112);
  }
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  // e1 = a x h, h = (0, 1, 0) where |a.x| > 0.99, else (1, 0, 0).
  const __m256 absX = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a[0]);
  const __m256 useY = _mm256_cmp_ps(absX, _mm256_set1_ps(0.99f), _CMP_GT_OQ);
  __m256 e1[3] = {_mm256_blendv_ps(zero, _mm256_sub_ps(zero, a[2]), useY), _mm256_blendv_ps(a[2], zero, useY),
                  _mm256_blendv_ps(_mm256_sub_ps(zero, a[1]), a[0], useY)};
  const __m256 l2 = _mm256_fmadd_ps(e1[0], e1[0], _mm256_fmadd_ps(e1[1], e1[1], _mm256_mul_ps(e1[2], e1[2])));
  const __m256 lenE = _mm256_sqrt_ps(l2);
  const __m256 inv = _mm256_and_ps(_mm256_div_ps(one, lenE), _mm256_cmp_ps(lenE, zero, _CMP_GT_OQ));
  for (__m256& c : e1) c = _mm256_mul_ps(c, inv);
  const __m256 e2[3] = {_mm256_fmsub_ps(e1[1], a[2], _mm256_mul_ps(e1[2], a[1])),
                        _mm256_fmsub_ps(e1[2], a[0], _mm256_mul_ps(e1[0], a[2])),
                        _mm256_fmsub_ps(e1[0], a[1], _mm256_mul_ps(e1[1], a[0]))};
  __m256 p[3], d[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = _mm256_sub_ps(_mm256_set1_ps(ray.origin[k]), S[k]);
    d[k] = _mm256_set1_ps(ray.unit[k]);
  }
  auto dot = [](const __m256* u, const __m256* w) {
    return _mm256_fmadd_ps(u[0], w[0], _mm256_fmadd_ps(u[1], w[1], _mm256_mul_ps(u[2], w[2])));
  };
  const __m256 x = dot(p, e2), y = dot(p, e1), z = dot(p, a);
  const __m256 dx = dot(d, e2), dy = dot(d, e1), dz = dot(d, a);
  __m256 ok = _mm256_and_ps(_mm256_cmp_ps(r, zero, _CMP_GT_OQ),
                            _mm256_cmp_ps(_mm256_fmsub_ps(y, dx, _mm256_mul_ps(x, dy)), r, _CMP_LE_OQ));
  const __m256 A = _mm256_fmadd_ps(dx, dx, _mm256_mul_ps(dy, dy));
  const __m256 B = _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_fmadd_ps(x, dx, _mm256_mul_ps(y, dy)));
  const __m256 C = _mm256_sub_ps(_mm256_fmadd_ps(x, x, _mm256_mul_ps(y, y)), _mm256_mul_ps(r, r));
  const __m256 disc = _mm256_fmsub_ps(B, B, _mm256_mul_ps(_mm256_set1_ps(4.0f), _mm256_mul_ps(A, C)));
  const __m256 aZero = _mm256_cmp_ps(A, zero, _CMP_EQ_OQ);
  const __m256 linear = _mm256_and_ps(aZero, _mm256_cmp_ps(B, zero, _CMP_NEQ_OQ));
  const __m256 root = _mm256_sqrt_ps(_mm256_max_ps(disc, zero));
  const __m256 q = _mm256_div_ps(_mm256_set1_ps(0.5f), _mm256_blendv_ps(A, one, aZero));
  const __m256 lin = _mm256_div_ps(_mm256_sub_ps(zero, C), B);
  const __m256 t1 = _mm256_blendv_ps(_mm256_mul_ps(_mm256_sub_ps(root, B), q), lin, linear);
  const __m256 t2 = _mm256_blendv_ps(_mm256_sub_ps(zero, _mm256_mul_ps(_mm256_add_ps(root, B), q)), lin, linear);
  ok = _mm256_and_ps(ok, _mm256_or_ps(linear, _mm256_cmp_ps(disc, zero, _CMP_GE_OQ)));
  const __m256 z1 = _mm256_fmadd_ps(t1, dz, z), z2 = _mm256_fmadd_ps(t2, dz, z);
  const __m256 beyond = _mm256_and_ps(_mm256_cmp_ps(z1, L, _CMP_GT_OQ), _mm256_cmp_ps(z2, L, _CMP_GT_OQ));
  const __m256 before = _mm256_and_ps(_mm256_cmp_ps(z1, zero, _CMP_LT_OQ), _mm256_cmp_ps(z2, zero, _CMP_LT_OQ));
  ok = _mm256_andnot_ps(_mm256_or_ps(beyond, before), ok);
  // Unit-direction distances back to the ray's units.
  const __m256 il = _mm256_set1_ps(ray.invLen);
  const __m256 entry = _mm256_max_ps(_mm256_mul_ps(_mm256_min_ps(t1, t2), il), _mm256_set1_ps(ray.tmin));
  const __m256 exit = _mm256_min_ps(_mm256_mul_ps(_mm256_max_ps(t1, t2), il), _mm256_set1_ps(limit));
  ok = _mm256_and_ps(ok, _mm256_cmp_ps(entry, exit, _CMP_LE_OQ));
  _mm256_store_ps(out->entry, entry);
  _mm256_store_ps(out->exit, exit);
  out->mask = uint32_t(_mm256_movemask_ps(ok)) & ((1u << out->count) - 1u);
}

struct PieceHit {
  float t;
  FurPieceHit piece;
  const FurSegment* segment;
  IgnoreKey key;
};

// The segment's control points at the ray's time.
void SegmentAt(const MeshView& v, uint32_t s, float P[4][4]) {
  DecodeFurSegment(v.segA[s], P[0], P[1], P[2], P[3]);
  if (!v.segB) return;
  float Q[4][4];
  DecodeFurSegment(v.segB[s], Q[0], Q[1], Q[2], Q[3]);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) P[i][k] = std::fma(P[i][k] - Q[i][k], v.weight, Q[i][k]);
}

// Runs the candidates of one leaf in lane order; `onHit` gets each hit and
// returns false to end the walk. `limit` is read afresh per candidate.
template <class OnHit>
bool LeafPieces(const MeshView& v, uint32_t slot, const HairRay& ray, float precision, const HitRecord* hit,
                SlabRay& s, OnHit&& onHit) {
  LeafCandidates c;
  TestCylinders(v.nodes + uint64_t(slot) * 64, ray, s.limit, &c);
  for (uint32_t m = c.mask; m; m &= m - 1) {
    const uint32_t lane = uint32_t(__builtin_ctz(m));
    if (!(c.entry[lane] < s.limit)) continue;
    const uint32_t ref = c.refs[lane];
    const uint32_t seg = ref & (kFurMaxSegments - 1);
    if (seg >= v.segmentCount) continue;
    const int32_t piece = int32_t(ref >> kFurSegmentNumberBits);
    const int32_t level = int32_t((c.levels >> (4 * lane)) & 15u);
    const FurSegment& rec = v.segA[seg];
    const IgnoreKey key = PrimitiveKey(hit->instanceIndex, uint32_t(rec.curveId));
    if (key == hit->ignore[0] || key == hit->ignore[1]) continue;
    const float D = (std::fmin(s.limit, c.exit[lane]) - ray.tmin) * ray.len;
    float P[4][4];
    SegmentAt(v, seg, P);
    PieceHit h;
    if (!IntersectFurPiece(P, level, piece, rec.shape, precision, D, ray.frame, &h.piece)) continue;
    h.t = ray.tmin + h.piece.z * ray.invLen;
    h.segment = &rec;
    h.key = key;
    if (!onHit(h)) return false;
  }
  return true;
}

// The fields every hair hit carries.
void WriteHairHit(HitRecord* out, const PieceHit& h) {
  out->hitKey = h.key;
  std::memset(out->primitiveB, 0, sizeof(out->primitiveB));
  std::memcpy(out->primitiveB, &h.segment, sizeof(h.segment));
  out->material = int32_t(h.segment->materialId);
  out->primitiveParameter = h.piece.curveParameter;
  for (int k = 0; k < 3; ++k) out->normal[k] = h.piece.normal[k], out->tangent[k] = h.piece.tangent[k];
  out->normal[3] = out->tangent[3] = 0.0f;
  out->u = h.piece.u;
  out->v = h.piece.v;
}

void WriteMotionFields(HitRecord* out, const MeshView& v, float t) {
  for (float& d : out->distance) d = t;
  out->object = v.base;
  std::memcpy(out->primitiveA, &v.sliceA, sizeof(void*));
  std::memcpy(out->primitiveA + sizeof(void*), &v.sliceB, sizeof(void*));
  out->sliceWeight = v.weight;
  out->hitKind = HitKind::Hair;
}

enum class ListQuery { All, Any, ToBlocker };

template <ListQuery kQuery>
bool ListHair(const MeshView& v, const void* attributes, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
              int32_t* remaining, float* limitOut) {
  CrossingSink sink(hit, cursor, remaining);
  SlabRay slab = SlabRay::FromLocal(*ray);
  const HairRay hr = MakeHairRay(slab);
  const float precision = FurPrecisionOf(attributes);
  bool blocked = false;
  auto leaf = [&](uint32_t slot, SlabRay& s) -> bool {
    return LeafPieces(v, slot, hr, precision, hit, s, [&](const PieceHit& h) -> bool {
      const int32_t material = int32_t(h.segment->materialId);
      if constexpr (kQuery == ListQuery::Any) {
        if (MaterialBlocks(material) || sink.Full()) {
          blocked = true;
          return false;
        }
      }
      if (CrossingRecord* out = sink.Take(h.t)) {
        WriteHairHit(out, h);
        WriteMotionFields(out, v, h.t);
        out->secondKey = kNoKey;
        out->objectIdOverride = 0;
        std::memcpy(out->instanceTransform, hit->instanceTransform, sizeof(out->instanceTransform));
      }
      if constexpr (kQuery == ListQuery::Any) {
        if (sink.Full()) {
          blocked = true;
          return false;
        }
      }
      if constexpr (kQuery == ListQuery::ToBlocker) {
        if (MaterialBlocks(material)) s.limit = h.t;
      }
      if constexpr (kQuery == ListQuery::All) {
        // Full: only nearer crossings can still be kept.
        if (sink.Full()) s.limit = sink.KeptLimit();
      }
      return true;
    });
  };
  constexpr WalkOrder kOrder = kQuery == ListQuery::Any       ? WalkOrder::Lane
                               : kQuery == ListQuery::All     ? WalkOrder::Nearest
                                                              : WalkOrder::NearestCulled;
  WalkQuantizedTree<kOrder, true>(v.nodes, v.sliceA->leafStart, v.root, slab, leaf);
  if (limitOut) *limitOut = slab.limit;
  return blocked;
}

}  // namespace

bool BspFurMesh::ClosestHit(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit) {
  MeshView v;
  if (!OpenMesh(mesh, ray, &v)) return false;
  SlabRay slab = SlabRay::FromLocal(*ray);
  const HairRay hr = MakeHairRay(slab);
  const float precision = FurPrecisionOf(attributes);
  bool found = false;
  auto leaf = [&](uint32_t slot, SlabRay& s) -> bool {
    return LeafPieces(v, slot, hr, precision, hit, s, [&](const PieceHit& h) -> bool {
      if (!(h.t < s.limit)) return true;
      WriteHairHit(hit, h);
      s.limit = h.t;
      found = true;
      return true;
    });
  };
  WalkQuantizedTree<WalkOrder::NearestCulled, true>(v.nodes, v.sliceA->leafStart, v.root, slab, leaf);
  if (found) WriteMotionFields(hit, v, slab.limit);
  return found;
}

void BspFurMesh::AllCrossings(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                              CrossingRecord** cursor, int32_t* remaining) {
  if (*remaining <= 0) return;
  MeshView v;
  if (!OpenMesh(mesh, ray, &v)) return;
  ListHair<ListQuery::All>(v, attributes, ray, hit, cursor, remaining, nullptr);
}

bool BspFurMesh::AnyHit(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                        CrossingRecord** cursor, int32_t* remaining) {
  MeshView v;
  if (!OpenMesh(mesh, ray, &v)) return false;
  return ListHair<ListQuery::Any>(v, attributes, ray, hit, cursor, remaining, nullptr);
}

float BspFurMesh::CrossingsToBlocker(const void* mesh, const void* attributes, const LocalRay* ray, HitRecord* hit,
                                     CrossingRecord** cursor, int32_t* remaining) {
  MeshView v;
  if (!OpenMesh(mesh, ray, &v)) return ray->maxDistance[0];
  float limit = ray->maxDistance[0];
  ListHair<ListQuery::ToBlocker>(v, attributes, ray, hit, cursor, remaining, &limit);
  return limit;
}
