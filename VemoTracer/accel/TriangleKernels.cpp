// Ray queries against triangle geometry blocks: index leaves (tree type 1),
// edge leaves (types 2 and 4) and plane leaves (type 3). Every leaf form ends
// in the same eight-lane test on the three corner positions, so all forms
// give the same answer for the same triangle, and the test is watertight:
// a ray through a shared edge or corner of a closed mesh always meets one
// of the triangles there.
//
// The test (per lane): the corners are moved to the ray origin and sheared
// so that the ray runs along the third axis; the three edge functions of the
// projected corners decide the hit. Their signs are exact (a product
// difference rounded in float keeps its sign or gives 0, and a 0 is redone
// in double, where the products are exact), and every triangle that shares
// a corner sees that corner with the same bits, so two triangles never
// disagree about which side of a shared edge the ray passes. A ray exactly
// on an edge is decided as if moved by (e, e^2) in the projected plane, with
// e tending to 0: the edge belongs to the triangle on the side of that move,
// so exactly one of two triangles sharing the edge (and one of a fan sharing
// a corner) takes the ray.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "VemoTracer/accel/CrossingList.h"
#include "VemoTracer/accel/ObjectKernels.h"
#include "VemoTracer/accel/QuantizedWalk.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "VemoTracer/materials/MaterialLib.h"

namespace {

constexpr uint32_t kBlockingBits = 0x49E0000u;  // none set: the surface blocks
constexpr uint32_t kFilterAnyBits = 0x3E0000u;
constexpr uint32_t kFilterNoBit = 0x2000000u;
constexpr uint32_t kFilterMaskBits = 0xC0000000u;
constexpr float kMiss = 1e30f;
constexpr uint32_t kIndexMask = 0x7FFFFFFFu;

enum class Form { Index, Edges, Planes };

uint32_t LobeFlags(int32_t material) {
  const TracerMaterialLibrary* lib = gMaterialLibrary;
  const iBSDF* f = lib ? lib->GetMaterial(material) : nullptr;
  return f ? f->GetStaticLobeFlags() : 0u;
}
bool Blocks(uint32_t flags) { return (flags & kBlockingBits) == 0; }
bool PassesFilter(uint32_t flags) { return (flags & kFilterAnyBits) != 0 && (flags & kFilterNoBit) == 0; }

// --- Mesh and slice -------------------------------------------------------------

struct MeshContext {
  const uint8_t* block = nullptr;
  const TriIntervalEntry* sliceA = nullptr;
  const TriIntervalEntry* sliceB = nullptr;
  float w = 1.0f;
  bool blend = false;
  const uint8_t* nodes = nullptr;
  const float* verticesA = nullptr;
  const float* verticesB = nullptr;
  uint32_t inner = 0, root = 0, eightEnd = 0;
};

bool HasTree(const TriIntervalEntry& e) { return e.vertexOffset > e.treeOffset; }

// The interval after `i` that starts where it ends (the one its leaves blend
// towards), or `i` itself; the builder links intervals the same way.
uint32_t EndInterval(const TriIntervalEntry* s, uint32_t count, uint32_t i) {
  for (uint32_t j = i + 1; j < count; ++j)
    if (s[j].t0 == s[i].t1) return j;
  return i;
}

// Slice A is the first interval whose span holds the time, slice B the one
// it blends towards, w the weight of A. An interval without its own tree is
// reached by an earlier moving tree that ends in it: that tree serves at
// weight 0.
bool OpenMesh(const void* mesh, float time, MeshContext& m) {
  m.block = static_cast<const uint8_t*>(mesh);
  uint32_t count;
  std::memcpy(&count, m.block + offsetof(TriBlockHeader, intervalCount), 4);
  if (count == 0) return false;
  const TriIntervalEntry* s = TriIntervals(mesh);
  if (!(time >= s[0].t0)) return false;
  uint32_t a = count;
  for (uint32_t i = 0; i < count; ++i)
    if (s[i].t0 <= time && time <= s[i].t1) {
      a = i;
      break;
    }
  if (a == count) return false;
  uint32_t b = count == 1 ? a : EndInterval(s, count, a);
  float w = 1.0f;
  if (b != a && s[a].t1 != s[a].t0) w = (s[a].t1 - time) / (s[a].t1 - s[a].t0);
  if (!HasTree(s[a])) {
    uint32_t from = count;
    for (uint32_t j = 0; j < a && from == count; ++j)
      if (HasTree(s[j]) && EndInterval(s, count, j) == a) from = j;
    if (from == count) return false;
    b = a, a = from, w = 0.0f;
  }
  m.sliceA = s + a;
  m.sliceB = s + b;
  m.w = w;
  m.blend = b != a;
  m.nodes = m.block + m.sliceA->treeOffset;
  m.verticesA = reinterpret_cast<const float*>(m.block + m.sliceA->vertexOffset);
  m.verticesB = reinterpret_cast<const float*>(m.block + m.sliceB->vertexOffset);
  m.inner = m.sliceA->leafStart;
  m.root = m.sliceA->rootUnit;
  m.eightEnd = m.sliceA->eightLeafEnd;
  return true;
}

// --- The eight-lane test -----------------------------------------------------------

// Row of corner k's component a in the stored rows (v0 z first).
constexpr uint32_t kRowOf[3][3] = {{1, 2, 0}, {3, 4, 5}, {6, 7, 8}};

struct alignas(32) TriRay {
  __m256 o[3];  // origin on the permuted axes
  __m256 sx, sy, sz;
  uint32_t axis[3];  // kx, ky, kz
  uint32_t row[9];   // stored row of corner k's permuted component ax, at 3 k + ax
};

TriRay MakeTriRay(const LocalRay& ray) {
  const float* d = ray.direction;
  uint32_t kz = 0;
  if (std::fabs(d[1]) > std::fabs(d[kz])) kz = 1;
  if (std::fabs(d[2]) > std::fabs(d[kz])) kz = 2;
  uint32_t kx = (kz + 1) % 3, ky = (kx + 1) % 3;
  // The swap keeps the projected winding: the sign of det tells the side
  // the same way whatever the direction.
  if (d[kz] < 0.0f) std::swap(kx, ky);
  TriRay r;
  r.axis[0] = kx, r.axis[1] = ky, r.axis[2] = kz;
  for (int k = 0; k < 3; ++k) r.o[k] = _mm256_set1_ps(ray.origin[r.axis[k]]);
  r.sx = _mm256_set1_ps(d[kx] / d[kz]);
  r.sy = _mm256_set1_ps(d[ky] / d[kz]);
  r.sz = _mm256_set1_ps(1.0f / d[kz]);
  for (int k = 0; k < 3; ++k)
    for (int ax = 0; ax < 3; ++ax) r.row[3 * k + ax] = kRowOf[k][r.axis[ax]];
  return r;
}

struct alignas(32) BatchHits {
  float t[8], u[8], v[8];
  uint32_t mask = 0;
};

// A float edge value of 0 redone from exact products; a nonzero result that
// float cannot hold keeps its sign as the smallest subnormal.
float ExactEdge(float px, float py, float qx, float qy) {
  const double e = double(qx) * double(py) - double(qy) * double(px);
  const float f = float(e);
  if (f == 0.0f && e != 0.0) return e > 0.0 ? FLT_TRUE_MIN : -FLT_TRUE_MIN;
  return f;
}

// Whether an edge P -> Q whose function is exactly 0 belongs to the side
// where its function becomes positive under the move (e, e^2).
__m256 EdgeOwned(__m256 px, __m256 py, __m256 qx, __m256 qy) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 dx = _mm256_sub_ps(qx, px), dy = _mm256_sub_ps(qy, py);
  return _mm256_or_ps(_mm256_cmp_ps(dy, zero, _CMP_GT_OQ),
                      _mm256_and_ps(_mm256_cmp_ps(dy, zero, _CMP_EQ_OQ), _mm256_cmp_ps(dx, zero, _CMP_LT_OQ)));
}

// p: corners 0, 1, 2 on the permuted axes (x, y, z each). Lanes outside
// `valid` never pass. Fills t, u, v (t = 1e30 for lanes that miss); returns
// the passing lanes.
__attribute__((always_inline)) inline uint32_t TestBatch(const TriRay& r, const __m256 (&p)[9], uint32_t valid,
                                                         float tmin, float tmax, BatchHits& out) {
  const __m256 az = _mm256_sub_ps(p[2], r.o[2]), bz = _mm256_sub_ps(p[5], r.o[2]), cz = _mm256_sub_ps(p[8], r.o[2]);
  const __m256 ax = _mm256_fnmadd_ps(r.sx, az, _mm256_sub_ps(p[0], r.o[0]));
  const __m256 ay = _mm256_fnmadd_ps(r.sy, az, _mm256_sub_ps(p[1], r.o[1]));
  const __m256 bx = _mm256_fnmadd_ps(r.sx, bz, _mm256_sub_ps(p[3], r.o[0]));
  const __m256 by = _mm256_fnmadd_ps(r.sy, bz, _mm256_sub_ps(p[4], r.o[1]));
  const __m256 cx = _mm256_fnmadd_ps(r.sx, cz, _mm256_sub_ps(p[6], r.o[0]));
  const __m256 cy = _mm256_fnmadd_ps(r.sy, cz, _mm256_sub_ps(p[7], r.o[1]));
  // Plain products and one subtraction: the sign is exact or the value 0.
  __m256 U = _mm256_sub_ps(_mm256_mul_ps(cx, by), _mm256_mul_ps(cy, bx));
  __m256 V = _mm256_sub_ps(_mm256_mul_ps(ax, cy), _mm256_mul_ps(ay, cx));
  __m256 W = _mm256_sub_ps(_mm256_mul_ps(bx, ay), _mm256_mul_ps(by, ax));
  const __m256 zero = _mm256_setzero_ps();
  const uint32_t zeroLanes =
      uint32_t(_mm256_movemask_ps(_mm256_or_ps(
          _mm256_or_ps(_mm256_cmp_ps(U, zero, _CMP_EQ_OQ), _mm256_cmp_ps(V, zero, _CMP_EQ_OQ)),
          _mm256_cmp_ps(W, zero, _CMP_EQ_OQ)))) &
      valid;
  __m256 posOk, negOk;
  if (__builtin_expect(zeroLanes != 0, 0)) {
    alignas(32) float fx[3][8], fy[3][8], fu[8], fv[8], fw[8];
    _mm256_store_ps(fx[0], ax), _mm256_store_ps(fy[0], ay);
    _mm256_store_ps(fx[1], bx), _mm256_store_ps(fy[1], by);
    _mm256_store_ps(fx[2], cx), _mm256_store_ps(fy[2], cy);
    _mm256_store_ps(fu, U), _mm256_store_ps(fv, V), _mm256_store_ps(fw, W);
    for (uint32_t m = zeroLanes; m; m &= m - 1) {
      const int i = __builtin_ctz(m);
      fu[i] = ExactEdge(fx[1][i], fy[1][i], fx[2][i], fy[2][i]);
      fv[i] = ExactEdge(fx[2][i], fy[2][i], fx[0][i], fy[0][i]);
      fw[i] = ExactEdge(fx[0][i], fy[0][i], fx[1][i], fy[1][i]);
    }
    U = _mm256_load_ps(fu), V = _mm256_load_ps(fv), W = _mm256_load_ps(fw);
    const __m256 ownU = EdgeOwned(bx, by, cx, cy), ownV = EdgeOwned(cx, cy, ax, ay),
                 ownW = EdgeOwned(ax, ay, bx, by);
    const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    auto side = [&](__m256 e, __m256 own, bool positive) {
      const __m256 strict = positive ? _mm256_cmp_ps(e, zero, _CMP_GT_OQ) : _mm256_cmp_ps(e, zero, _CMP_LT_OQ);
      const __m256 onEdge = _mm256_cmp_ps(e, zero, _CMP_EQ_OQ);
      return _mm256_or_ps(strict, _mm256_and_ps(onEdge, positive ? own : _mm256_xor_ps(own, all)));
    };
    posOk = _mm256_and_ps(_mm256_and_ps(side(U, ownU, true), side(V, ownV, true)), side(W, ownW, true));
    negOk = _mm256_and_ps(_mm256_and_ps(side(U, ownU, false), side(V, ownV, false)), side(W, ownW, false));
  } else {
    posOk = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(U, zero, _CMP_GT_OQ), _mm256_cmp_ps(V, zero, _CMP_GT_OQ)),
                          _mm256_cmp_ps(W, zero, _CMP_GT_OQ));
    negOk = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(U, zero, _CMP_LT_OQ), _mm256_cmp_ps(V, zero, _CMP_LT_OQ)),
                          _mm256_cmp_ps(W, zero, _CMP_LT_OQ));
  }
  const __m256 det = _mm256_add_ps(_mm256_add_ps(U, V), W);
  const __m256 inside =
      _mm256_or_ps(_mm256_and_ps(posOk, _mm256_cmp_ps(det, zero, _CMP_GT_OQ)),
                   _mm256_and_ps(negOk, _mm256_cmp_ps(det, zero, _CMP_LT_OQ)));
  uint32_t mask = uint32_t(_mm256_movemask_ps(inside)) & valid;
  out.mask = 0;
  if (mask == 0) return 0;
  const __m256 T = _mm256_fmadd_ps(W, _mm256_mul_ps(r.sz, cz),
                                   _mm256_fmadd_ps(V, _mm256_mul_ps(r.sz, bz), _mm256_mul_ps(U, _mm256_mul_ps(r.sz, az))));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 rcp = _mm256_div_ps(one, _mm256_blendv_ps(one, det, inside));
  const __m256 t = _mm256_mul_ps(T, rcp);
  const __m256 inRange = _mm256_and_ps(_mm256_cmp_ps(t, _mm256_set1_ps(tmin), _CMP_GT_OQ),
                                       _mm256_cmp_ps(t, _mm256_set1_ps(tmax), _CMP_LT_OQ));
  mask &= uint32_t(_mm256_movemask_ps(inRange));
  if (mask == 0) return 0;
  const __m256i bits = _mm256_and_si256(_mm256_set1_epi32(int32_t(mask)), _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128));
  const __m256 pass = _mm256_castsi256_ps(_mm256_cmpgt_epi32(bits, _mm256_setzero_si256()));
  _mm256_store_ps(out.t, _mm256_blendv_ps(_mm256_set1_ps(kMiss), t, pass));
  _mm256_store_ps(out.u, _mm256_mul_ps(V, rcp));
  _mm256_store_ps(out.v, _mm256_mul_ps(W, rcp));
  out.mask = mask;
  return mask;
}

// --- Leaves ------------------------------------------------------------------------

__m256 LoadRow(const uint8_t* p, uint32_t lanes) {
  if (lanes == 8) return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  return _mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(p)));
}

// The leaf at `slot` in the tree's form, tested batch by batch; `handler`
// sees each batch and returns false to end the walk.
struct LeafBatch {
  const uint8_t* records;  // LeafTriangle of position 0 of the batch
  int32_t material;
  uint32_t firstPrimitive;  // primitive index of position 0 of the batch
};

template <Form kForm, class Handler>
__attribute__((always_inline)) inline bool VisitLeaf(const MeshContext& m, const TriRay& r, uint32_t slot, SlabRay& ray,
                                                     Handler& handler) {
  const uint8_t* leaf = m.nodes + uint64_t(slot) * 64;
  BatchHits hits;
  __m256 p[9];
  if constexpr (kForm == Form::Index) {
    int32_t n, material;
    std::memcpy(&n, leaf, 4);
    std::memcpy(&material, leaf + 4, 4);
    if (!handler.LeafWanted(material)) return true;
    const uint8_t* records = leaf + 8;
    for (int32_t first = 0; first < n; first += 8) {
      const uint32_t lanes = uint32_t(n - first < 8 ? n - first : 8);
      alignas(32) float c[9][8] = {};
      for (uint32_t i = 0; i < lanes; ++i) {
        uint32_t idx[3];
        std::memcpy(idx, records + 24 * (uint64_t(first) + i), 12);
        for (int k = 0; k < 3; ++k) {
          const float* a = m.verticesA + 3 * uint64_t(idx[k] & kIndexMask);
          const float* b = m.verticesB + 3 * uint64_t(idx[k] & kIndexMask);
          for (int ax = 0; ax < 3; ++ax) {
            const uint32_t comp = r.axis[ax];
            c[3 * k + ax][i] = m.blend ? std::fma(a[comp] - b[comp], m.w, b[comp]) : a[comp];
          }
        }
      }
      for (int j = 0; j < 9; ++j) p[j] = _mm256_load_ps(c[j]);
      if (TestBatch(r, p, (1u << lanes) - 1, ray.minDistance, handler.Limit(ray), hits)) {
        const LeafBatch batch{records + 24 * uint64_t(first), material, 8 * slot + uint32_t(first)};
        if (!handler.Batch(hits, batch, ray)) return false;
      }
    }
    return true;
  } else {
    const uint32_t lanes = slot < m.eightEnd ? 8u : 4u;
    const uint32_t rowBytes = lanes * 4;
    const uint32_t rowCount = kForm == Form::Planes ? 12u : 9u;
    const bool blend = kForm == Form::Edges && m.blend;
    const uint8_t* head = leaf + uint64_t(rowBytes) * rowCount * (blend ? 2 : 1);
    int32_t n, material;
    std::memcpy(&n, head, 4);
    std::memcpy(&material, head + 4, 4);
    if (!handler.LeafWanted(material)) return true;
    const uint32_t count = n < 0 ? 0u : (uint32_t(n) > lanes ? lanes : uint32_t(n));
    const __m256 w = _mm256_set1_ps(m.w);
    for (int k = 0; k < 3; ++k)
      for (int ax = 0; ax < 3; ++ax) {
        const uint32_t row = r.row[3 * k + ax];
        __m256 v = LoadRow(leaf + row * rowBytes, lanes);
        if (blend) {
          const __m256 second = LoadRow(leaf + (rowCount + row) * rowBytes, lanes);
          v = _mm256_fmadd_ps(_mm256_sub_ps(v, second), w, second);
        }
        p[3 * k + ax] = v;
      }
    if (TestBatch(r, p, (1u << count) - 1, ray.minDistance, handler.Limit(ray), hits)) {
      const LeafBatch batch{head + 8, material, 8 * slot};
      return handler.Batch(hits, batch, ray);
    }
    return true;
  }
}

// --- Crossing list ----------------------------------------------------------------------

IgnoreKey KeyOf(const HitRecord* hit, uint32_t primitive) { return PrimitiveKey(hit->instanceIndex, primitive); }
bool Ignored(const HitRecord* hit, IgnoreKey key) { return key == hit->ignore[0] || key == hit->ignore[1]; }

void FillCrossing(CrossingRecord* c, const HitRecord* hit, const MeshContext& m, float t, IgnoreKey key,
                  const uint8_t* tri, int32_t material, float u, float v, int32_t objectOverride) {
  for (float& d : c->distance) d = t;
  c->hitKey = key;
  c->secondKey = kNoKey;
  c->hitKind = HitKind::Triangle;
  c->objectIdOverride = objectOverride;
  c->object = m.block;
  const void* a[2] = {m.sliceA, m.sliceB};
  std::memcpy(c->primitiveA, a, 16);
  const void* b[2] = {tri, tri + 12};
  std::memcpy(c->primitiveB, b, 16);
  c->material = material;
  c->sliceWeight = 1.0f;
  c->u = u;
  c->v = v;
  if (c != hit) std::memcpy(c->instanceTransform, hit->instanceTransform, sizeof(c->instanceTransform));
}

// --- Queries ------------------------------------------------------------------------------

struct ClosestHandler {
  HitRecord* hit;
  bool found = false;
  float t = 0.0f, u = 0.0f, v = 0.0f;
  IgnoreKey key = kNoKey;
  const uint8_t* tri = nullptr;
  int32_t material = 0;

  bool LeafWanted(int32_t) { return true; }
  float Limit(const SlabRay& ray) const { return ray.limit; }
  bool Batch(BatchHits& h, const LeafBatch& b, SlabRay& ray) {
    for (uint32_t mask = h.mask; mask;) {
      uint32_t best = uint32_t(__builtin_ctz(mask));
      for (uint32_t m = mask & (mask - 1); m; m &= m - 1) {
        const uint32_t i = uint32_t(__builtin_ctz(m));
        if (h.t[i] < h.t[best]) best = i;
      }
      const IgnoreKey k = KeyOf(hit, b.firstPrimitive + best);
      if (Ignored(hit, k)) {
        mask &= ~(1u << best);
        continue;
      }
      found = true;
      t = h.t[best], u = h.u[best], v = h.v[best];
      key = k;
      tri = b.records + 24 * best;
      material = b.material;
      ray.limit = t;
      break;
    }
    return true;
  }
};

struct AllHandler {
  const HitRecord* hit;
  CrossingSink list;
  bool filter;

  bool LeafWanted(int32_t material) { return !filter || PassesFilter(LobeFlags(material)); }
  float Limit(const SlabRay& ray) const { return ray.limit; }
  bool Batch(BatchHits& h, const LeafBatch& b, SlabRay& ray, const MeshContext& m) {
    for (uint32_t mask = h.mask; mask; mask &= mask - 1) {
      const uint32_t i = uint32_t(__builtin_ctz(mask));
      if (!(h.t[i] < ray.limit)) continue;
      const IgnoreKey k = KeyOf(hit, b.firstPrimitive + i);
      if (Ignored(hit, k)) continue;
      CrossingRecord* c = list.Take(h.t[i]);
      if (!c) continue;
      FillCrossing(c, hit, m, h.t[i], k, b.records + 24 * i, b.material, h.u[i], h.v[i], hit->instanceAttribute);
      // A full list takes nothing beyond its farthest crossing.
      if (list.Full()) ray.limit = list.KeptLimit();
    }
    return true;
  }
};

struct AnyHandler {
  const HitRecord* hit;
  CrossingSink list;
  bool blocked = false;

  bool LeafWanted(int32_t) { return true; }
  float Limit(const SlabRay& ray) const { return ray.limit; }
  bool Batch(BatchHits& h, const LeafBatch& b, SlabRay&, const MeshContext& m) {
    bool haveFlags = false, blocks = false;
    for (uint32_t mask = h.mask; mask; mask &= mask - 1) {
      const uint32_t i = uint32_t(__builtin_ctz(mask));
      if (!(h.t[i] < kMiss)) continue;
      const IgnoreKey k = KeyOf(hit, b.firstPrimitive + i);
      if (Ignored(hit, k)) continue;
      if (!haveFlags) blocks = Blocks(LobeFlags(b.material)), haveFlags = true;
      if (blocks) {
        blocked = true;
        return false;
      }
      if (CrossingRecord* c = list.Take(h.t[i]))
        FillCrossing(c, hit, m, h.t[i], k, b.records + 24 * i, b.material, h.u[i], h.v[i], 0);
      // A full list counts as blocked: the caller cannot see past it.
      if (list.Full()) {
        blocked = true;
        return false;
      }
    }
    return true;
  }
};

struct BlockerHandler {
  const HitRecord* hit;
  CrossingSink list;

  bool LeafWanted(int32_t) { return true; }
  float Limit(const SlabRay& ray) const { return ray.limit; }
  bool Batch(BatchHits& h, const LeafBatch& b, SlabRay& ray, const MeshContext& m) {
    bool haveFlags = false, blocks = false;
    for (uint32_t mask = h.mask; mask; mask &= mask - 1) {
      const uint32_t i = uint32_t(__builtin_ctz(mask));
      if (!(h.t[i] < ray.limit)) continue;
      const IgnoreKey k = KeyOf(hit, b.firstPrimitive + i);
      if (Ignored(hit, k)) continue;
      if (CrossingRecord* c = list.Take(h.t[i]))
        FillCrossing(c, hit, m, h.t[i], k, b.records + 24 * i, b.material, h.u[i], h.v[i], 0);
      if (!haveFlags) blocks = Blocks(LobeFlags(b.material)), haveFlags = true;
      if (blocks) ray.limit = h.t[i];
    }
    return true;
  }
};

// Binds the mesh to a handler whose Batch wants it.
template <class H>
struct WithMesh {
  H& h;
  const MeshContext& m;
  bool LeafWanted(int32_t material) { return h.LeafWanted(material); }
  float Limit(const SlabRay& ray) const { return h.Limit(ray); }
  bool Batch(BatchHits& hits, const LeafBatch& b, SlabRay& ray) { return h.Batch(hits, b, ray, m); }
};

template <Form kForm>
constexpr bool kPairRule = kForm != Form::Index;

template <Form kForm, WalkOrder kOrder, class Handler>
void Walk(const MeshContext& m, const TriRay& r, SlabRay& slab, Handler& handler) {
  if (m.nodes == nullptr) return;
  WalkQuantizedTree<kOrder, kPairRule<kForm>>(
      m.nodes, m.inner, m.root, slab,
      [&](uint32_t slot, SlabRay& ray) { return VisitLeaf<kForm>(m, r, slot, ray, handler); });
}

template <Form kForm>
bool ClosestHit(const void* mesh, const LocalRay* ray, HitRecord* hit) {
  if (!(ray->minDistance[0] < ray->maxDistance[0])) return false;
  MeshContext m;
  if (!OpenMesh(mesh, ray->time, m)) return false;
  const TriRay r = MakeTriRay(*ray);
  SlabRay slab = SlabRay::FromLocal(*ray);
  ClosestHandler h{hit};
  Walk<kForm, WalkOrder::NearestCulled>(m, r, slab, h);
  if (!h.found) return false;
  for (float& d : hit->distance) d = h.t;
  hit->hitKey = h.key;
  hit->hitKind = HitKind::Triangle;
  hit->object = m.block;
  const void* a[2] = {m.sliceA, m.sliceB};
  std::memcpy(hit->primitiveA, a, 16);
  const void* b[2] = {h.tri, h.tri + 12};
  std::memcpy(hit->primitiveB, b, 16);
  hit->material = h.material;
  hit->sliceWeight = m.w;
  hit->u = h.u;
  hit->v = h.v;
  return true;
}

template <Form kForm>
void AllCrossings(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                  int32_t* remaining) {
  if (*remaining <= 0) return;
  if (!(ray->minDistance[0] < ray->maxDistance[0])) return;
  MeshContext m;
  if (!OpenMesh(mesh, ray->time, m)) return;
  const TriRay r = MakeTriRay(*ray);
  SlabRay slab = SlabRay::FromLocal(*ray);
  AllHandler h{hit, CrossingSink(hit, cursor, remaining), (hit->leafKindMask & kFilterMaskBits) != 0};
  WithMesh<AllHandler> bound{h, m};
  Walk<kForm, WalkOrder::Nearest>(m, r, slab, bound);
}

template <Form kForm>
bool AnyHit(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor, int32_t* remaining) {
  if (*remaining <= 0) return true;  // a full list counts as blocked
  if (!(ray->minDistance[0] < ray->maxDistance[0])) return false;
  MeshContext m;
  if (!OpenMesh(mesh, ray->time, m)) return false;
  const TriRay r = MakeTriRay(*ray);
  SlabRay slab = SlabRay::FromLocal(*ray);
  AnyHandler h{hit, CrossingSink(hit, cursor, remaining)};
  WithMesh<AnyHandler> bound{h, m};
  Walk<kForm, WalkOrder::Lane>(m, r, slab, bound);
  return h.blocked;
}

template <Form kForm>
float CrossingsToBlocker(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,
                         int32_t* remaining) {
  const float far = ray->maxDistance[0];
  if (!(ray->minDistance[0] < far)) return far;
  MeshContext m;
  if (!OpenMesh(mesh, ray->time, m)) return far;
  const TriRay r = MakeTriRay(*ray);
  SlabRay slab = SlabRay::FromLocal(*ray);
  // With no room left the walk still looks for the blocker.
  BlockerHandler h{hit, CrossingSink(hit, cursor, remaining)};
  WithMesh<BlockerHandler> bound{h, m};
  Walk<kForm, WalkOrder::NearestCulled>(m, r, slab, bound);
  return slab.limit;
}

}  // namespace

#define VEMO_TRIANGLE_KERNELS(P, FORM)                                                                           \
  bool P##_ClosestHit(const void* mesh, const LocalRay* ray, HitRecord* hit) {                                  \
    return ClosestHit<FORM>(mesh, ray, hit);                                                                     \
  }                                                                                                              \
  void P##_AllCrossings(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,         \
                        int32_t* remaining) {                                                                    \
    AllCrossings<FORM>(mesh, ray, hit, cursor, remaining);                                                       \
  }                                                                                                              \
  bool P##_AnyHit(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,               \
                  int32_t* remaining) {                                                                          \
    return AnyHit<FORM>(mesh, ray, hit, cursor, remaining);                                                      \
  }                                                                                                              \
  float P##_CrossingsToBlocker(const void* mesh, const LocalRay* ray, HitRecord* hit, CrossingRecord** cursor,  \
                               int32_t* remaining) {                                                             \
    return CrossingsToBlocker<FORM>(mesh, ray, hit, cursor, remaining);                                          \
  }

VEMO_TRIANGLE_KERNELS(IntersectTriangles, Form::Index)
VEMO_TRIANGLE_KERNELS(IntersectTriangleEdges, Form::Edges)
VEMO_TRIANGLE_KERNELS(IntersectTrianglePlanes, Form::Planes)
