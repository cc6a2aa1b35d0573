#include "VemoTracer/accel/HairSegmentIntersect.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr int kStackDepth = 16;

inline float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline void Cross3(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Single-precision arc sine polynomial on [0, 0.5].
inline float AsinSmall(float x) {
  const float z = x * x;
  const float p = ((((4.2163199048e-2f * z + 2.4181311049e-2f) * z + 4.5470025998e-2f) * z + 7.4953002686e-2f) * z +
                   1.6666752422e-1f) *
                  z;
  return x + x * p;
}

inline float Acos(float c) {
  if (c > 0.5f) return 2.0f * AsinSmall(std::sqrt((1.0f - c) * 0.5f));
  if (c < -0.5f) return kPi - 2.0f * AsinSmall(std::sqrt((1.0f + c) * 0.5f));
  return kPi * 0.5f - (c < 0.0f ? -AsinSmall(-c) : AsinSmall(c));
}

// Control vertex: x, y, z, radius, then the curve parameter four times.
using Vertex = __m256;

inline Vertex Lerp(Vertex a, Vertex b, float t) { return _mm256_fmadd_ps(_mm256_sub_ps(b, a), _mm256_set1_ps(t), a); }

struct Curve {
  Vertex v[4];
};

// Vertex of the blossom B(a, b, c) of the cubic.
Vertex Blossom(const Curve& c, float a, float b, float t) {
  Vertex l1[3], l2[2];
  for (int i = 0; i < 3; ++i) l1[i] = Lerp(c.v[i], c.v[i + 1], a);
  for (int i = 0; i < 2; ++i) l2[i] = Lerp(l1[i], l1[i + 1], b);
  return Lerp(l2[0], l2[1], t);
}

void Split(const Curve& c, Curve* left, Curve* right) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const Vertex m01 = _mm256_mul_ps(_mm256_add_ps(c.v[0], c.v[1]), half);
  const Vertex m12 = _mm256_mul_ps(_mm256_add_ps(c.v[1], c.v[2]), half);
  const Vertex m23 = _mm256_mul_ps(_mm256_add_ps(c.v[2], c.v[3]), half);
  const Vertex m012 = _mm256_mul_ps(_mm256_add_ps(m01, m12), half);
  const Vertex m123 = _mm256_mul_ps(_mm256_add_ps(m12, m23), half);
  const Vertex m0123 = _mm256_mul_ps(_mm256_add_ps(m012, m123), half);
  *left = Curve{{c.v[0], m01, m012, m0123}};
  *right = Curve{{m0123, m123, m23, c.v[3]}};
}

// lo.z - R of a curve, and whether it is culled against zbest.
inline bool Culled(const Curve& c, float zbest, float* nearZ) {
  const __m256 lo = _mm256_min_ps(_mm256_min_ps(c.v[0], c.v[1]), _mm256_min_ps(c.v[2], c.v[3]));
  const __m256 hi = _mm256_max_ps(_mm256_max_ps(c.v[0], c.v[1]), _mm256_max_ps(c.v[2], c.v[3]));
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  const float R = h[3];
  *nearZ = l[2] - R;
  return h[0] + R < 0.0f || h[1] + R < 0.0f || h[2] + R < 0.0f || l[0] - R > 0.0f || l[1] - R > 0.0f ||
         l[2] - R > zbest;
}

struct Shape {
  enum Kind { Round, Oriented, Flat } kind;
  float f;
};

Shape DecodeShape(uint16_t field) {
  if (field == 0) return {Shape::Round, 1.0f};
  const float f = _cvtsh_ss(field);
  if (f == 1.0f) return {Shape::Oriented, 1.0f};
  return {Shape::Flat, f};
}

// The segment's polynomial form in the frame (x, y, z only) for tangents.
struct Poly {
  float c0[3], c1[3], c2[3];
  void Tangent(float u, float out[3]) const {
    for (int k = 0; k < 3; ++k) out[k] = c0[k] + (c1[k] + c2[k] * u) * u;
  }
  void Second(float u, float out[3]) const {
    for (int k = 0; k < 3; ++k) out[k] = c1[k] + 2.0f * c2[k] * u;
  }
};

struct Best {
  float z;
  float u;
  float N[3];
  float T[3], B[3], n[3], p[3], pn;
};

// Principal normal of the segment at u: T, the binormal and the unit normal.
void Frenet(const Poly& poly, float u, float T[3], float B[3], float n[3]) {
  poly.Tangent(u, T);
  float S[3], second[3];
  poly.Second(u, second);
  for (int k = 0; k < 3; ++k) S[k] = T[k] + 128.0f * second[k];
  Cross3(T, S, B);
  float m[3];
  Cross3(B, T, m);
  const float len = std::sqrt(Dot3(m, m));
  for (int k = 0; k < 3; ++k) n[k] = len > 0.0f ? m[k] / len : 0.0f;
}

// The eight sample test of one sub-curve; lowers zbest on an accepted hit.
bool SampleTest(const float C[4][4], const Poly& poly, float u0, float u3, const Shape& shape, float* zbest,
                Best* best) {
  static constexpr float kW[8] = {0.875f, 0.75f, 0.625f, 0.5f, 0.375f, 0.25f, 0.125f, 0.0f};
  const __m256 w = _mm256_loadu_ps(kW);
  const __m256 u = _mm256_fmadd_ps(_mm256_set1_ps(u0 - u3), w, _mm256_set1_ps(u3));
  const __m256 one = _mm256_set1_ps(1.0f), three = _mm256_set1_ps(3.0f);
  const __m256 s = _mm256_sub_ps(one, u);
  const __m256 b0 = _mm256_mul_ps(_mm256_mul_ps(s, s), s);
  const __m256 b1 = _mm256_mul_ps(three, _mm256_mul_ps(u, _mm256_mul_ps(s, s)));
  const __m256 b2 = _mm256_mul_ps(three, _mm256_mul_ps(_mm256_mul_ps(u, u), s));
  const __m256 b3 = _mm256_mul_ps(_mm256_mul_ps(u, u), u);
  alignas(32) float P[4][8], us[8];
  for (int k = 0; k < 4; ++k) {
    const __m256 v = _mm256_fmadd_ps(
        b0, _mm256_set1_ps(C[0][k]),
        _mm256_fmadd_ps(b1, _mm256_set1_ps(C[1][k]),
                        _mm256_fmadd_ps(b2, _mm256_set1_ps(C[2][k]), _mm256_mul_ps(b3, _mm256_set1_ps(C[3][k])))));
    _mm256_store_ps(P[k], v);
  }
  _mm256_store_ps(us, u);
  float dist[8];
  bool valid[8];
  if (shape.kind != Shape::Flat) {
    const __m256 x = _mm256_load_ps(P[0]), y = _mm256_load_ps(P[1]), z = _mm256_load_ps(P[2]);
    const __m256 r = _mm256_load_ps(P[3]);
    const __m256 xy = _mm256_fmadd_ps(x, x, _mm256_mul_ps(y, y));
    const __m256 r2 = _mm256_mul_ps(r, r);
    const __m256 h2 = _mm256_sub_ps(r2, xy);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 e = _mm256_sub_ps(z, _mm256_sqrt_ps(_mm256_max_ps(h2, zero)));
    const __m256 ok = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(xy, r2, _CMP_LE_OQ), _mm256_cmp_ps(e, zero, _CMP_GE_OQ)),
        _mm256_cmp_ps(e, _mm256_set1_ps(*zbest), _CMP_LT_OQ));
    alignas(32) float es[8];
    _mm256_store_ps(es, e);
    const uint32_t m = uint32_t(_mm256_movemask_ps(ok));
    for (int j = 0; j < 8; ++j) dist[j] = es[j], valid[j] = (m >> j) & 1u;
  } else {
    const float f = shape.f, k = f - 1.0f;
    for (int j = 0; j < 8; ++j) {
      valid[j] = false;
      float T[3], B[3], n[3];
      Frenet(poly, us[j], T, B, n);
      const float mc[3] = {-P[0][j], -P[1][j], -P[2][j]};
      const float a = k * Dot3(n, mc);
      const float o[3] = {mc[0] + a * n[0], mc[1] + a * n[1], mc[2] + a * n[2]};
      const float b = k * n[2];
      const float d[3] = {b * n[0], b * n[1], 1.0f + b * n[2]};
      const float A = Dot3(d, d), Bq = 2.0f * Dot3(o, d), Cq = Dot3(o, o) - P[3][j] * P[3][j];
      float t1, t2;
      if (A == 0.0f && Bq != 0.0f) {
        t1 = t2 = -Cq / Bq;
      } else {
        const float disc = Bq * Bq - 4.0f * A * Cq;
        if (!(disc >= 0.0f)) continue;
        const float q = 0.5f / (A == 0.0f ? 1.0f : A), root = std::sqrt(disc);
        t1 = (root - Bq) * q;
        t2 = -(root + Bq) * q;
      }
      const bool c1 = t1 >= 0.0f && t1 < *zbest, c2 = t2 >= 0.0f && t2 < *zbest;
      if (!c1 && !c2) continue;
      valid[j] = true;
      dist[j] = c1 && c2 ? std::min(t1, t2) : (c1 ? t1 : t2);
    }
  }
  // Nearest sample: lower index within each four, the later four on a tie.
  int pick[2] = {-1, -1};
  for (int g = 0; g < 2; ++g)
    for (int j = 4 * g; j < 4 * g + 4; ++j)
      if (valid[j] && (pick[g] < 0 || dist[j] < dist[pick[g]])) pick[g] = j;
  int j = pick[1];
  if (pick[0] >= 0 && (j < 0 || dist[pick[0]] < dist[j])) j = pick[0];
  if (j < 0) return false;
  const float Cx = P[0][j], Cy = P[1][j], Cz = P[2][j];
  Best b{};
  b.z = dist[j];
  b.u = us[j];
  if (shape.kind != Shape::Flat) {
    // (0, 0, entry) - C; its z is minus the half chord, which must be > 0.
    b.N[0] = -Cx, b.N[1] = -Cy, b.N[2] = b.z - Cz;
    if (!(b.N[2] < 0.0f)) return false;
  } else {
    const float f = shape.f, k = f - 1.0f;
    Frenet(poly, b.u, b.T, b.B, b.n);
    const float mc[3] = {-Cx, -Cy, -Cz};
    const float a = k * Dot3(b.n, mc);
    const float kb = k * b.n[2];
    for (int c = 0; c < 3; ++c) {
      const float o = mc[c] + a * b.n[c];
      const float d = (c == 2 ? 1.0f : 0.0f) + kb * b.n[c];
      b.p[c] = o + b.z * d;
    }
    b.pn = Dot3(b.p, b.n);
    for (int c = 0; c < 3; ++c) b.N[c] = b.p[c] + (f * f - 1.0f) * b.pn * b.n[c];
    if (!(b.N[2] < 0.0f)) return false;
  }
  *zbest = b.z;
  *best = b;
  return true;
}

}  // namespace

FurRayFrame FurRayFrame::Make(const float origin[3], const float direction[3], float minDistance) {
  FurRayFrame f;
  const float len = std::sqrt(Dot3(direction, direction));
  float d[3];
  for (int k = 0; k < 3; ++k) {
    f.origin[k] = origin[k] + direction[k] * minDistance;
    d[k] = len > 0.0f ? direction[k] / len : direction[k];
  }
  const float h[3] = {std::fabs(d[0]) > 0.99f ? 0.0f : 1.0f, std::fabs(d[0]) > 0.99f ? 1.0f : 0.0f, 0.0f};
  Cross3(h, d, f.axisY);
  const float y2 = Dot3(f.axisY, f.axisY);
  if (y2 > 0.0f) {
    const float inv = 1.0f / std::sqrt(y2);
    for (float& c : f.axisY) c *= inv;
  }
  Cross3(f.axisY, d, f.axisX);
  std::memcpy(f.axisZ, d, sizeof(d));
  return f;
}

void FurRayFrame::ToFrame(const float p[3], float out[3]) const {
  const float q[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
  out[0] = Dot3(axisX, q);
  out[1] = Dot3(axisY, q);
  out[2] = Dot3(axisZ, q);
}

void FurRayFrame::FromFrame(const float v[3], float out[3]) const {
  for (int k = 0; k < 3; ++k) out[k] = v[0] * axisX[k] + v[1] * axisY[k] + v[2] * axisZ[k];
}

float FurPrecisionOf(const void* attributes) {
  static constexpr float kTable[9] = {8.0f, 4.0f, 2.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
  if (!attributes) return 8.0f;
  int32_t index;
  std::memcpy(&index, static_cast<const uint8_t*>(attributes) + 4, 4);
  return kTable[std::clamp(index, 0, 8)];
}

bool IntersectFurPiece(const float P[4][4], int32_t level, int32_t piece, uint16_t shapeField, float precision,
                       float limit, const FurRayFrame& frame, FurPieceHit* hit) {
  const Shape shape = DecodeShape(shapeField);
  float C[4][4];
  Curve curve;
  for (int i = 0; i < 4; ++i) {
    frame.ToFrame(P[i], C[i]);
    C[i][3] = P[i][3];
    const float u = float(i) / 3.0f;
    curve.v[i] = _mm256_setr_ps(C[i][0], C[i][1], C[i][2], C[i][3], u, u, u, u);
  }
  Poly poly;
  for (int k = 0; k < 3; ++k) {
    poly.c0[k] = 3.0f * (C[1][k] - C[0][k]);
    poly.c1[k] = 6.0f * C[0][k] - 12.0f * C[1][k] + 6.0f * C[2][k];
    poly.c2[k] = -3.0f * C[0][k] + 9.0f * C[1][k] - 9.0f * C[2][k] + 3.0f * C[3][k];
  }
  if (level > 0) {
    // Levels above the piece table are read as its finest level.
    const int32_t n = std::min(level, 4);
    const float step = std::ldexp(1.0f, -n);
    const float ta = float(piece & ((1 << n) - 1)) * step, tb = ta + step;
    const Curve whole = curve;
    curve.v[0] = Blossom(whole, ta, ta, ta);
    curve.v[1] = Blossom(whole, ta, ta, tb);
    curve.v[2] = Blossom(whole, ta, tb, tb);
    curve.v[3] = Blossom(whole, tb, tb, tb);
  }
  const float K = shape.kind == Shape::Flat ? precision / shape.f : precision;
  float zbest = limit;
  bool found = false;
  Best best{};
  Curve stack[kStackDepth];
  int sp = 0;
  Curve cur = curve;
  for (;;) {
    alignas(32) float v0[8], v3[8];
    _mm256_store_ps(v0, cur.v[0]);
    _mm256_store_ps(v3, cur.v[3]);
    const float dx = v3[0] - v0[0], dy = v3[1] - v0[1], dz = v3[2] - v0[2];
    const float kr = K * v0[3];
    bool sample = dx * dx + dy * dy + dz * dz - kr * kr <= 0.0f || v3[4] - v0[4] <= 0.0009765625f || sp == kStackDepth;
    if (!sample) {
      Curve left, right;
      Split(cur, &left, &right);
      float nl, nr;
      const bool cl = Culled(left, zbest, &nl), cr = Culled(right, zbest, &nr);
      if (!cl && !cr) {
        if (nr > nl) {
          stack[sp++] = right;
          cur = left;
        } else {
          stack[sp++] = left;
          cur = right;
        }
        continue;
      }
      if (!cl || !cr) {
        cur = cl ? right : left;
        continue;
      }
    } else if (SampleTest(C, poly, v0[4], v3[4], shape, &zbest, &best)) {
      found = true;
    }
    // Pop the first stacked curve that still passes.
    bool next = false;
    while (sp > 0) {
      const Curve& c = stack[--sp];
      float nz;
      if (!Culled(c, zbest, &nz)) {
        cur = c;
        next = true;
        break;
      }
    }
    if (!next) break;
  }
  if (!found) return false;

  const float u = best.u;
  float T[3];
  poly.Tangent(u, T);
  float param = u, uu = u, v = u;
  if (shape.kind != Shape::Round) {
    const float tt = Dot3(T, T);
    const float* q = shape.kind == Shape::Flat ? best.p : best.N;
    float B[3], n[3];
    if (shape.kind == Shape::Flat) {
      std::memcpy(T, best.T, sizeof(T));
      std::memcpy(B, best.B, sizeof(B));
    } else {
      Frenet(poly, u, T, B, n);
    }
    uu = tt == 0.0f ? u : u + Dot3(T, q) / tt;
    const float root = std::sqrt(Dot3(q, q) * Dot3(B, B));
    const float c = root == 0.0f ? 0.0f : std::clamp(Dot3(q, B) / root, -1.0f, 1.0f);
    float phi = Acos(c);
    float side;
    if (shape.kind == Shape::Flat) {
      side = best.pn;
    } else {
      float Pn[3];
      Cross3(B, T, Pn);
      side = Dot3(best.N, Pn);
    }
    if (side > 0.0f) phi = -phi;
    v = 1.0f + phi / (2.0f * kPi);
    param = uu;
  }
  hit->z = best.z;
  hit->curveParameter = param;
  hit->u = uu;
  hit->v = v;
  frame.FromFrame(best.N, hit->normal);
  frame.FromFrame(T, hit->tangent);
  return true;
}
