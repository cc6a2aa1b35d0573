// The per-primitive parts of the hit set-up: triangles (interpolated
// attributes with motion blending, face orientation, shading-normal
// correction, ray differentials), sphere particles and hair strands. Each
// completes the context after the common steps have put both instance
// transforms in place.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/accel/BspCreator_FurMesh.h"
#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/TriGeometryBlock.h"
#include "VemoTracer/render/PrimitiveSetup.h"

using namespace hitvec;

namespace {

constexpr float kParallel = 3.7252902984619141e-9f;  // 2^-28
constexpr uint32_t kIndexMask = 0x7FFFFFFFu;
constexpr float kInvTwoPi = 0.15915494309189535f;
constexpr float kInvPi = 0.31830988618379067f;

inline int32_t LoadWord(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Three floats (x, y, z, 0) without reading past them; two narrow loads, so
// that no store has to be forwarded into a wide one.
inline __m128 Load3Bytes(const uint8_t* p) {
  const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  const __m128 z = _mm_castsi128_ps(_mm_cvtsi32_si128(LoadWord(p + 8)));
  return _mm_movelh_ps(xy, z);
}

template <class T>
inline T LoadPointer(const uint8_t* field) {
  T p;
  std::memcpy(&p, field, sizeof(p));
  return p;
}

inline __m256 Pair(__m128 lo, __m128 hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

// Weighted sum w0 a + b1 b + b2 c of four or eight lanes.
inline __m128 Blend3(__m128 w0, __m128 b1, __m128 b2, __m128 a, __m128 b, __m128 c) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(w0, a), _mm_mul_ps(b1, b)), _mm_mul_ps(b2, c));
}
inline __m256 Blend3(__m256 w0, __m256 b1, __m256 b2, __m256 a, __m256 b, __m256 c) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, a), _mm256_mul_ps(b1, b)), _mm256_mul_ps(b2, c));
}

inline bool AllZero(__m128 v) { return _mm_movemask_ps(_mm_cmpeq_ps(v, _mm_setzero_ps())) == 0xF; }

// -v on every lane.
inline __m128 Negate(__m128 v) { return _mm_sub_ps(_mm_setzero_ps(), v); }

// --- Triangle data ------------------------------------------------------------------

// The three corners of one slice: object-space positions and normals, and
// the UVW channels two to a vector (channel 2j low, 2j + 1 high).
struct alignas(32) Corners {
  __m128 position[3];
  __m128 normal[3];
  __m256 uvw[3][kUvwChannels / 2];
};

void GatherCorners(const uint8_t* block, const TriIntervalEntry* slice, const uint32_t vertex[3],
                   const uint32_t corner[3], uint32_t stride, uint32_t channels, Corners& out) {
  const uint8_t* positions = block + slice->vertexOffset;
  const uint8_t* records = block + slice->cornerOffset;
  const uint32_t pairs = (channels + 1) / 2;
  for (int k = 0; k < 3; ++k) {
    out.position[k] = Load3Bytes(positions + 12ull * vertex[k]);
    const uint8_t* rec = records + uint64_t(stride) * corner[k];
    out.normal[k] = Load3Bytes(rec);
    for (uint32_t j = 0; j < pairs; ++j) {
      const __m128 lo = Load3Bytes(rec + 12 + 24 * j);
      const __m128 hi = 2 * j + 1 < channels ? Load3Bytes(rec + 24 + 24 * j) : _mm_setzero_ps();
      out.uvw[k][j] = Pair(lo, hi);
    }
  }
}

// a = b + w (a - b) on every gathered value.
void BlendCorners(Corners& a, const Corners& b, float weight, uint32_t pairs) {
  const __m128 w = Splat(weight);
  const __m256 w8 = _mm256_set1_ps(weight);
  for (int k = 0; k < 3; ++k) {
    a.position[k] = _mm_add_ps(b.position[k], _mm_mul_ps(w, _mm_sub_ps(a.position[k], b.position[k])));
    a.normal[k] = _mm_add_ps(b.normal[k], _mm_mul_ps(w, _mm_sub_ps(a.normal[k], b.normal[k])));
    for (uint32_t j = 0; j < pairs; ++j)
      a.uvw[k][j] = _mm256_add_ps(b.uvw[k][j], _mm256_mul_ps(w8, _mm256_sub_ps(a.uvw[k][j], b.uvw[k][j])));
  }
}

// Barycentric weights (b1, b2) where the ray (o, d) meets the plane of
// V0 + s e1 + t e2; false when the ray runs parallel to it.
bool PlaneWeights(__m128 o, __m128 d, __m128 v0, __m128 e1, __m128 e2, float* b1, float* b2) {
  const __m128 p = Cross(d, e2);
  const float det = Dot3f(e1, p);
  if (!(std::fabs(det) >= kParallel)) return false;
  const __m128 s = _mm_div_ps(_mm_sub_ps(o, v0), Splat(det));
  *b1 = Dot3f(s, p);
  *b2 = Dot3f(d, Cross(s, e1));
  return true;
}

// --- Clearing shared by particles and hair --------------------------------------------

void ClearForCurvedPrimitive(ShadingContext& c, uint8_t channelCount) {
  const __m256 zero = _mm256_setzero_ps();
  for (int i = 0; i < kUvwChannels; i += 2) {
    _mm256_storeu_ps(&c.uvwDerivatives[i].x, zero);
    _mm256_storeu_ps(&c.uvw[i].x, zero);
  }
  c.callerRecord = nullptr;
  c.auxiliaryIndex = 0;
  c.auxiliaryWeight = 1.0f;
  c.filterOverride = kNoTextureOverride;
  c.tilingOverride = kNoTextureOverride;
  c.uvwChannelCount = channelCount;
  c.uvwChannelOverride = -1;
  c.vertexCount = 0;
}

// The points and normals at the differentials stay those of the hit.
void NoDifferentialPoints(ShadingContext& c, __m128 normal) {
  const __m128 position = Load(c.position);
  Store(c.positionDx, position);
  Store(c.positionDy, position);
  Store(c.shadingNormalDx, normal);
  Store(c.shadingNormalDy, normal);
}

}  // namespace

// --- Frame --------------------------------------------------------------------------------

void WriteShadingFrameFrom(ShadingContext& c, __m128 n, __m128 bitangent) {
  n = AsDirection(n);
  __m128 b = AsDirection(NormalizeOrKeep(bitangent));
  __m128 t = Cross(b, n);
  Store(c.normal, n);
  Store(c.bitangent, b);
  Store(c.tangent, t);
  __m128 extra = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(t, b, n, extra);
  _mm_storeu_ps(c.shadingFrame.m[0], t);
  _mm_storeu_ps(c.shadingFrame.m[1], b);
  _mm_storeu_ps(c.shadingFrame.m[2], n);
}

void WriteShadingFrame(ShadingContext& c, __m128 n) {
  n = AsDirection(n);
  const float nx = _mm_cvtss_f32(n);
  const __m128 h = std::fabs(nx) > 0.99f ? _mm_setr_ps(0, 1, 0, 0) : _mm_setr_ps(1, 0, 0, 0);
  WriteShadingFrameFrom(c, n, Cross(n, h));
}

void MarkUnusableHit(ShadingContext& c) {
  const __m128 zero = _mm_setzero_ps();
  for (Float4* v : {&c.tangent, &c.bitangent, &c.normal, &c.shadingNormal, &c.shadingNormalDx, &c.shadingNormalDy,
                    &c.geometricNormal, &c.localGeometricNormal, &c.localOutgoing, &c.side})
    Store(*v, zero);
  std::memset(&c.shadingFrame, 0, sizeof(c.shadingFrame));
  const __m128 position = Load(c.position);
  Store(c.positionDx, position);
  Store(c.positionDy, position);
  c.uvwChannelCount = 0;
  c.vertexCount = 0;
}

// --- Triangles ----------------------------------------------------------------------------

int32_t SetupShadingPoint_Triangle(ShadingPoint* point, const ShadingRay* ray) {
  ShadingContext& c = point->context;
  const HitRecord& h = point->hit;
  const int32_t objectKey = int32_t(uint32_t(h.hitKey));
  point->lightIndex = -1;
  c.objectId = objectKey;
  c.objectIndex = h.objectIdOverride > 0 ? h.objectIdOverride - 0x10000 : objectKey;
  c.filterOverride = kNoTextureOverride;
  c.tilingOverride = kNoTextureOverride;
  c.uvwChannelOverride = -1;
  c.materialNameId = MaterialNameIdOf(point->material);

  const auto* block = static_cast<const uint8_t*>(h.object);
  const auto* sliceA = LoadPointer<const TriIntervalEntry*>(h.primitiveA);
  const auto* sliceB = LoadPointer<const TriIntervalEntry*>(h.primitiveA + 8);
  const auto* vertexRecord = LoadPointer<const uint8_t*>(h.primitiveB);
  const auto* cornerRecord = LoadPointer<const uint8_t*>(h.primitiveB + 8);
  if (!block || !sliceA || !vertexRecord || !cornerRecord) {
    MarkUnusableHit(c);
    return 0;
  }
  if (!sliceB) sliceB = sliceA;

  uint32_t attributeCount, stride;
  std::memcpy(&attributeCount, block + offsetof(TriBlockHeader, attributeCount), 4);
  std::memcpy(&stride, block + offsetof(TriBlockHeader, cornerRecordBytes), 4);
  const uint32_t channels = attributeCount < uint32_t(kUvwChannels) ? attributeCount : uint32_t(kUvwChannels);
  const uint32_t pairs = (channels + 1) / 2;
  c.uvwChannelCount = uint8_t(channels);

  uint32_t rawVertex[3], vertex[3], corner[3];
  std::memcpy(rawVertex, vertexRecord, 12);
  std::memcpy(corner, cornerRecord, 12);
  for (int k = 0; k < 3; ++k) {
    vertex[k] = rawVertex[k] & kIndexMask;
    corner[k] &= kIndexMask;
  }

  Corners a;
  GatherCorners(block, sliceA, vertex, corner, stride, channels, a);
  // Exactly 1 reads slice A alone; anything else (NaN too) blends.
  if (!(h.sliceWeight == 1.0f)) {
    Corners b;
    GatherCorners(block, sliceB, vertex, corner, stride, channels, b);
    BlendCorners(a, b, h.sliceWeight, pairs);
  }

  const __m128 b1 = Splat(h.u), b2 = Splat(h.v);
  const __m128 w0 = _mm_sub_ps(_mm_sub_ps(Splat(1.0f), b1), b2);
  const __m256 b1w = _mm256_set1_ps(h.u), b2w = _mm256_set1_ps(h.v);
  const __m256 w0w = _mm256_set1_ps(_mm_cvtss_f32(w0));
  for (uint32_t j = 0; j < pairs; ++j)
    _mm256_storeu_ps(&c.uvw[2 * j].x, Blend3(w0w, b1w, b2w, a.uvw[0][j], a.uvw[1][j], a.uvw[2][j]));

  c.vertexCount = 3;
  const AffineColumns toWorld = ColumnsOf(c.objectToWorld);
  __m128 V[3], N[3];
  for (int k = 0; k < 3; ++k) {
    V[k] = ApplyPoint(toWorld, a.position[k]);
    N[k] = TransposeApply(c.worldToObject, a.normal[k]);
    Store(c.vertices[k], V[k]);
    c.vertexIndices[k] = int32_t(rawVertex[k]);
  }

  const __m128 d = AsDirection(Load(c.rayDirection));
  const __m128 e1 = AsDirection(_mm_sub_ps(V[1], V[0]));
  const __m128 e2 = AsDirection(_mm_sub_ps(V[2], V[0]));
  const __m128 ng = NormalizeOrKeep(Cross(e1, e2));
  const bool front = Dot3f(ng, d) <= 0.0f;
  const __m128 sideV = Splat(front ? 1.0f : -1.0f);
  Store(c.side, sideV);
  Store(c.geometricNormal, front ? ng : Negate(ng));

  // The geometric normal stands in only for a missing (zero) shading normal.
  __m128 n = Blend3(w0, b1, b2, N[0], N[1], N[2]);
  if (AllZero(n)) n = ng;
  __m128 nf = front ? n : Negate(n);
  if ((Dot3f(n, d) <= 0.0f) != front) {
    // The interpolated normal faces away from the ray while the face does
    // not (or the other way round): keep only its part across the ray.
    const __m128 unit = NormalizeOrKeep(d);
    nf = _mm_sub_ps(nf, _mm_mul_ps(Dot3(nf, unit), unit));
  }
  nf = AsDirection(NormalizeOrKeep(nf));

  Store(c.position, AsPoint(Blend3(w0, b1, b2, V[0], V[1], V[2])));
  Store(c.shadingNormal, nf);
  NoDifferentialPoints(c, nf);

  const bool needsDifferentials = MaterialNeedsSurfaceDifferentials(point->material);
  const bool wanted = needsDifferentials || MaterialIsTextured(point->material);
  if (!ray || AllZero(Load(ray->directionDx)) || !wanted) {
    const __m256 zero = _mm256_setzero_ps();
    for (uint32_t j = 0; j < pairs; ++j) _mm256_storeu_ps(&c.uvwDerivatives[2 * j].x, zero);
  } else {
    float bx1, bx2, by1, by2;
    const bool hitX = PlaneWeights(Load(ray->originDx), AsDirection(Load(ray->directionDx)), V[0], e1, e2, &bx1, &bx2);
    const bool hitY =
        hitX && PlaneWeights(Load(ray->originDy), AsDirection(Load(ray->directionDy)), V[0], e1, e2, &by1, &by2);
    if (!hitY) {
      const Float4 fixed = {1.0f, 0.0f, 0.0f, 1.0f};
      for (uint32_t i = 0; i < channels; ++i) c.uvwDerivatives[i] = fixed;
    } else {
      const float wx = 1.0f - bx1 - bx2, wy = 1.0f - by1 - by2;
      const __m256 wx8 = _mm256_set1_ps(wx), bx18 = _mm256_set1_ps(bx1), bx28 = _mm256_set1_ps(bx2);
      const __m256 wy8 = _mm256_set1_ps(wy), by18 = _mm256_set1_ps(by1), by28 = _mm256_set1_ps(by2);
      for (uint32_t j = 0; j < pairs; ++j) {
        const __m256 at = _mm256_loadu_ps(&c.uvw[2 * j].x);
        const __m256 dx = _mm256_sub_ps(Blend3(wx8, bx18, bx28, a.uvw[0][j], a.uvw[1][j], a.uvw[2][j]), at);
        const __m256 dy = _mm256_sub_ps(Blend3(wy8, by18, by28, a.uvw[0][j], a.uvw[1][j], a.uvw[2][j]), at);
        // (du/dx, dv/dx, du/dy, dv/dy) per channel.
        _mm256_storeu_ps(&c.uvwDerivatives[2 * j].x, _mm256_shuffle_ps(dx, dy, _MM_SHUFFLE(1, 0, 1, 0)));
      }
      if (needsDifferentials) {
        const __m128 wxV = Splat(wx), bx1V = Splat(bx1), bx2V = Splat(bx2);
        const __m128 wyV = Splat(wy), by1V = Splat(by1), by2V = Splat(by2);
        Store(c.positionDx, AsPoint(Blend3(wxV, bx1V, bx2V, V[0], V[1], V[2])));
        Store(c.positionDy, AsPoint(Blend3(wyV, by1V, by2V, V[0], V[1], V[2])));
        Store(c.shadingNormalDx,
              AsDirection(NormalizeOrKeep(_mm_mul_ps(Blend3(wxV, bx1V, bx2V, N[0], N[1], N[2]), sideV))));
        Store(c.shadingNormalDy,
              AsDirection(NormalizeOrKeep(_mm_mul_ps(Blend3(wyV, by1V, by2V, N[0], N[1], N[2]), sideV))));
      }
    }
  }

  WriteShadingFrame(c, nf);
  const __m128 t = Load(c.tangent), b = Load(c.bitangent);
  Store(c.localGeometricNormal, ToFrame(Load(c.geometricNormal), t, b, nf));
  // A direction below the shading horizon is mirrored above it.
  const __m128 out = ToFrame(Negate(d), t, b, nf);
  Store(c.localOutgoing, _mm_blend_ps(out, _mm_andnot_ps(Splat(-0.0f), out), 0x4));
  return 1;
}

// --- Sphere particles ----------------------------------------------------------------------

int32_t SetupShadingPoint_Particle(ShadingPoint* point, const ShadingRay*) {
  ShadingContext& c = point->context;
  const HitRecord& h = point->hit;
  ClearForCurvedPrimitive(c, 1);
  // A particle is known by its index in the set.
  c.objectId = int32_t(h.primitiveIndex);
  c.objectIndex = int32_t(h.primitiveIndex);
  c.materialNameId = MaterialNameIdOf(point->material);

  float sphere[4], values[3];
  std::memcpy(sphere, h.primitiveA, sizeof(sphere));
  std::memcpy(values, h.primitiveB, sizeof(values));
  const __m128 centre = _mm_setr_ps(sphere[0], sphere[1], sphere[2], 1.0f);
  const __m128 local = TransformPoint(c.worldToObject, Load(c.position));
  const __m128 n = AsDirection(NormalizeOrKeep(AsDirection(_mm_sub_ps(local, centre))));

  alignas(16) float nl[4];
  _mm_store_ps(nl, n);
  // Longitude around the particle's z axis, latitude from its -z pole.
  float u = std::atan2(nl[1], nl[0]) * kInvTwoPi;
  if (u < 0.0f) u += 1.0f;
  const float v = std::acos(std::fmax(-1.0f, std::fmin(1.0f, -nl[2]))) * kInvPi;
  c.uvw[0] = {u, v, 0.0f, 0.0f};
  c.uvw[1] = {values[0], values[1], values[2], 0.0f};

  const __m128 N = AsDirection(NormalizeOrKeep(TransposeApply(c.worldToObject, n)));
  Store(c.geometricNormal, N);
  Store(c.shadingNormal, N);
  // The direction of growing longitude; the x axis at the poles.
  __m128 tangent = _mm_setr_ps(-nl[1], nl[0], 0.0f, 0.0f);
  if (AllZero(tangent)) tangent = _mm_setr_ps(1.0f, 0.0f, 0.0f, 0.0f);
  WriteShadingFrameFrom(c, N, Cross(N, TransformDirection(c.objectToWorld, tangent)));
  Store(c.localOutgoing, ToFrame(Negate(Load(c.rayDirection)), Load(c.tangent), Load(c.bitangent), N));
  NoDifferentialPoints(c, N);
  c.localGeometricNormal = {0.0f, 0.0f, 1.0f, 0.0f};
  Store(c.side, Splat(1.0f));
  return 1;
}

// --- Hair strands ----------------------------------------------------------------------------

int32_t SetupShadingPoint_Hair(ShadingPoint* point, const ShadingRay* ray) {
  ShadingContext& c = point->context;
  const HitRecord& h = point->hit;
  ClearForCurvedPrimitive(c, 2);
  const int32_t strand = int32_t(uint32_t(h.hitKey >> 32));
  c.objectId = strand;
  c.objectIndex = strand;
  c.materialNameId = MaterialNameIdOf(point->material);

  const auto* block = static_cast<const uint8_t*>(h.object);
  const auto* sliceA = LoadPointer<const FurIntervalView*>(h.primitiveA);
  const auto* sliceB = LoadPointer<const FurIntervalView*>(h.primitiveA + 8);
  const auto* segment = LoadPointer<const FurSegment*>(h.primitiveB);
  if (!segment) {
    MarkUnusableHit(c);
    return 0;
  }

  // The segment at the ray's time, as the kernel blended it.
  alignas(16) float P[4][4];
  DecodeFurSegment(*segment, P[0], P[1], P[2], P[3]);
  if (block && sliceA && sliceB && sliceB != sliceA) {
    const uint8_t* baseA = block + sliceA->segmentOffset;
    const uint64_t index = uint64_t(reinterpret_cast<const uint8_t*>(segment) - baseA) / sizeof(FurSegment);
    const auto* other = reinterpret_cast<const FurSegment*>(block + sliceB->segmentOffset) + index;
    alignas(16) float Q[4][4];
    DecodeFurSegment(*other, Q[0], Q[1], Q[2], Q[3]);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) P[i][k] = std::fma(P[i][k] - Q[i][k], h.sliceWeight, Q[i][k]);
  }
  // The axis point nearest the hit: the kernel's curve parameter comes from
  // sampled points of the segment, so a few Newton steps on
  // (B(s) - p) . B'(s) = 0 put it where the radial direction is exact.
  const __m128 local = TransformPoint(c.worldToObject, Load(c.position));
  const __m128 p0 = _mm_load_ps(P[0]), p1 = _mm_load_ps(P[1]), p2 = _mm_load_ps(P[2]), p3 = _mm_load_ps(P[3]);
  const __m128 d01 = _mm_sub_ps(p1, p0), d12 = _mm_sub_ps(p2, p1), d23 = _mm_sub_ps(p3, p2);
  const __m128 dd0 = _mm_sub_ps(d12, d01), dd1 = _mm_sub_ps(d23, d12);
  float s = std::fmax(0.0f, std::fmin(1.0f, h.primitiveParameter));
  __m128 at = _mm_setzero_ps();
  for (int step = 0;; ++step) {
    const float r = 1.0f - s;
    at = _mm_add_ps(Blend3(Splat(r * r * r), Splat(3.0f * r * r * s), Splat(3.0f * r * s * s), p0, p1, p2),
                    _mm_mul_ps(Splat(s * s * s), p3));
    if (step == 3) break;
    const __m128 tangent = _mm_mul_ps(Splat(3.0f), Blend3(Splat(r * r), Splat(2.0f * r * s), Splat(s * s), d01, d12, d23));
    const __m128 bend = _mm_mul_ps(Splat(6.0f), _mm_add_ps(_mm_mul_ps(Splat(r), dd0), _mm_mul_ps(Splat(s), dd1)));
    const __m128 off = AsDirection(_mm_sub_ps(at, local));
    const float f = Dot3f(off, tangent), slope = Dot3f(tangent, tangent) + Dot3f(off, bend);
    if (!(slope > 0.0f)) break;
    s = std::fmax(0.0f, std::fmin(1.0f, s - f / slope));
  }
  const float radius = _mm_cvtss_f32(_mm_shuffle_ps(at, at, _MM_SHUFFLE(3, 3, 3, 3)));
  const __m128 axisPoint = AsPoint(at);

  // The strand coordinate runs from the segment's start value to its end
  // value along the curve.
  const float startValue = _cvtsh_ss(segment->shading[2]), endValue = _cvtsh_ss(segment->shading[3]);
  c.uvw[0] = {startValue + (endValue - startValue) * s, h.v, 0.0f, 0.0f};

  const float sideValue = h.side < 0.0f ? -1.0f : 1.0f;
  const __m128 C = TransformPoint(c.objectToWorld, axisPoint);
  const __m128 radial = _mm_mul_ps(AsDirection(_mm_sub_ps(local, axisPoint)), Splat(sideValue));
  const __m128 N = AsDirection(NormalizeOrKeep(TransposeApply(c.worldToObject, radial)));
  Store(c.geometricNormal, N);
  Store(c.shadingNormal, N);
  WriteShadingFrame(c, N);
  const __m128 d = AsDirection(Load(c.rayDirection));
  Store(c.localOutgoing, ToFrame(Negate(d), Load(c.tangent), Load(c.bitangent), N));

  // Cross-section coordinate: where the ray passes the axis, across it.
  __m128 O, D;
  if (ray) {
    O = AsPoint(Load(ray->origin));
    D = AsDirection(Load(ray->direction));
  } else {
    D = d;
    O = AsPoint(_mm_sub_ps(Load(c.position), _mm_mul_ps(Splat(c.hitDistance), d)));
  }
  const __m128 toAxis = AsDirection(_mm_sub_ps(C, O));
  const float along = Dot3f(D, toAxis);
  const float tq = along != 0.0f ? Dot3f(toAxis, toAxis) / along : 0.0f;
  const __m128 Q = _mm_add_ps(O, _mm_mul_ps(Splat(tq), D));
  alignas(16) float dv[4];
  _mm_store_ps(dv, D);
  // The axis along which D is shortest (by magnitude: a dominant negative
  // component must not pick the axis D runs along); ties go to z, then y.
  for (float& v : dv) v = std::fabs(v);
  int smallest = 2;
  if (dv[1] < dv[smallest]) smallest = 1;
  if (dv[0] < dv[smallest]) smallest = 0;
  alignas(16) float axis[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  axis[smallest] = 1.0f;
  const __m128 A1 = NormalizeOrKeep(Cross(toAxis, _mm_load_ps(axis)));
  const __m128 A2 = NormalizeOrKeep(Cross(toAxis, A1));
  const __m128 offset = AsDirection(_mm_sub_ps(Q, C));
  const float x = radius != 0.0f ? Dot3f(offset, A1) / radius : 0.0f;
  const float y = radius != 0.0f ? Dot3f(offset, A2) / radius : 0.0f;
  c.uvw[1] = {std::fmax(0.0f, std::fmin(1.0f, 0.5f * x + 0.5f)), std::fmax(0.0f, std::fmin(1.0f, 0.5f * y + 0.5f)),
              0.0f, 0.0f};

  NoDifferentialPoints(c, N);
  c.localGeometricNormal = {0.0f, 0.0f, 1.0f, 0.0f};
  Store(c.side, Splat(sideValue));
  return 1;
}
