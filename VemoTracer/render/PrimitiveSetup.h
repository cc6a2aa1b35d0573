#pragma once
// What the hit set-up dispatcher and its per-primitive parts share: the
// parts themselves, the material answers they need, and the four-lane
// vector helpers they are written with. Only the set-up includes this.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/render/HitSetup.h"

// The parts complete a point after the common steps; each returns 1 when
// the point is a usable surface and 0 when the hit carried no geometry to
// read (then the side and normals are zero, which ends a path's branch).
int32_t SetupShadingPoint_Triangle(ShadingPoint* point, const ShadingRay* ray);  // ray may be null
int32_t SetupShadingPoint_Particle(ShadingPoint* point, const ShadingRay* ray);
int32_t SetupShadingPoint_Hair(ShadingPoint* point, const ShadingRay* ray);

// The material answers through the installed queries (0 / false without a
// material).
int32_t MaterialNameIdOf(const iBSDF* material);
bool MaterialIsTextured(const iBSDF* material);
bool MaterialNeedsSurfaceDifferentials(const iBSDF* material);

namespace hitvec {

inline __m128 Load(const Float4& v) { return _mm_load_ps(&v.x); }
inline void Store(Float4& out, __m128 v) { _mm_store_ps(&out.x, v); }
inline __m128 Row(const Matrix3x4& m, int i) { return _mm_loadu_ps(m.m[i]); }
inline __m128 Load3(const float* p) { return _mm_setr_ps(p[0], p[1], p[2], 0.0f); }
inline __m128 Splat(float s) { return _mm_set1_ps(s); }

// The w lane cleared, or set to 1.
inline __m128 AsDirection(__m128 v) { return _mm_blend_ps(v, _mm_setzero_ps(), 0x8); }
inline __m128 AsPoint(__m128 v) { return _mm_blend_ps(v, _mm_set1_ps(1.0f), 0x8); }

// Dot product of the x, y, z lanes, in every lane.
inline __m128 Dot3(__m128 a, __m128 b) { return _mm_dp_ps(a, b, 0x7F); }
inline float Dot3f(__m128 a, __m128 b) { return _mm_cvtss_f32(Dot3(a, b)); }

// a x b on x, y, z; w lane 0 when both w lanes are finite.
inline __m128 Cross(__m128 a, __m128 b) {
  const __m128 aYzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
  const __m128 bYzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
  const __m128 c = _mm_sub_ps(_mm_mul_ps(a, bYzx), _mm_mul_ps(aYzx, b));
  return _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 0, 2, 1));
}

// v / |v| on x, y, z (w kept); v itself when its length is 0.
inline __m128 NormalizeOrKeep(__m128 v) {
  const __m128 len2 = Dot3(v, v);
  const __m128 scaled = _mm_div_ps(v, _mm_sqrt_ps(len2));
  const __m128 ok = _mm_cmpgt_ps(len2, _mm_setzero_ps());
  return _mm_blendv_ps(v, _mm_blend_ps(scaled, v, 0x8), ok);
}

// An affine transform as its four columns (the last the translation, w 1),
// so that it applies with three multiply-adds instead of dot products.
struct AffineColumns {
  __m128 x, y, z, t;
};
inline AffineColumns ColumnsOf(const Matrix3x4& m) {
  __m128 x = Row(m, 0), y = Row(m, 1), z = Row(m, 2), t = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
  _MM_TRANSPOSE4_PS(x, y, z, t);
  return {x, y, z, t};
}
inline __m128 ApplyPoint(const AffineColumns& m, __m128 p) {
  const __m128 px = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0));
  const __m128 py = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1));
  const __m128 pz = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2));
  return _mm_fmadd_ps(m.x, px, _mm_fmadd_ps(m.y, py, _mm_fmadd_ps(m.z, pz, m.t)));
}
inline __m128 ApplyDirection(const AffineColumns& m, __m128 d) {
  const __m128 dx = _mm_shuffle_ps(d, d, _MM_SHUFFLE(0, 0, 0, 0));
  const __m128 dy = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 1, 1));
  const __m128 dz = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 2, 2, 2));
  return _mm_fmadd_ps(m.x, dx, _mm_fmadd_ps(m.y, dy, _mm_mul_ps(m.z, dz)));
}

// m applied to a point (w of the result 1) or a direction (w 0).
inline __m128 TransformPoint(const Matrix3x4& m, __m128 p) { return ApplyPoint(ColumnsOf(m), p); }
inline __m128 TransformDirection(const Matrix3x4& m, __m128 d) { return ApplyDirection(ColumnsOf(m), d); }

// The transpose of m's 3 x 3 part applied to n: with m the world-to-object
// transform this is the object-to-world inverse transpose, which keeps
// normals perpendicular to surfaces under any scale or shear.
inline __m128 TransposeApply(const Matrix3x4& m, __m128 n) {
  const __m128 nx = _mm_shuffle_ps(n, n, _MM_SHUFFLE(0, 0, 0, 0));
  const __m128 ny = _mm_shuffle_ps(n, n, _MM_SHUFFLE(1, 1, 1, 1));
  const __m128 nz = _mm_shuffle_ps(n, n, _MM_SHUFFLE(2, 2, 2, 2));
  const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(AsDirection(Row(m, 0)), nx), _mm_mul_ps(AsDirection(Row(m, 1)), ny)),
                              _mm_mul_ps(AsDirection(Row(m, 2)), nz));
  return r;
}

// Frame coordinates (v . t, v . b, v . n, 0).
inline __m128 ToFrame(__m128 v, __m128 t, __m128 b, __m128 n) {
  return _mm_or_ps(_mm_or_ps(_mm_dp_ps(v, t, 0x71), _mm_dp_ps(v, b, 0x72)), _mm_dp_ps(v, n, 0x74));
}

}  // namespace hitvec

// The shading frame from the unit normal n (w lane ignored): bitangent =
// normalize(n x h) with h the y axis where |n.x| > 0.99 and the x axis
// elsewhere, tangent = bitangent x n; stored as tangent, bitangent, normal and
// the frame rows.
void WriteShadingFrame(ShadingContext& c, __m128 n);
// The frame of `c` from an already chosen normal and bitangent direction
// (bitangent normalised here, left as is at length 0).
void WriteShadingFrameFrom(ShadingContext& c, __m128 n, __m128 bitangent);

// Marks a point whose hit carried no geometry: side, normals and frame zero,
// no UVW channels, no vertices.
void MarkUnusableHit(ShadingContext& c);
