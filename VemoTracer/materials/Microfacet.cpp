#include "VemoTracer/materials/Microfacet.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979324f;
constexpr float kInvPi = 0.318309886183790672f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kInvSqrtPi = 0.5641896f;
constexpr float kMinD = 1e-20f;

// Beckmann's rational fit of the Smith term is 1 from here on.
constexpr float kBeckmannG1One = 1.6f;

float BeckmannG1Rational(float a) {
  return (3.535f * a + 2.181f * a * a) / (1.0f + 2.276f * a + 2.577f * a * a);
}

// 1 + a^2 under a square root without overflow for large a.
float HypotOne(float a) {
  const float hi = std::max(1.0f, a);
  const float lo = std::min(1.0f, a);
  const float r = lo / hi;
  return hi * std::sqrt(1.0f + r * r);
}

struct Vec3f {
  float x, y, z;
};

// A zero vector stays zero, so that degenerate inputs fall through to the
// rejection test instead of becoming NaN.
Vec3f Normalize(Vec3f v) {
  const float len2 = v.x * v.x + v.y * v.y + v.z * v.z;
  if (!(len2 > 0.0f)) return v;
  const float inv = 1.0f / std::sqrt(len2);
  return {v.x * inv, v.y * inv, v.z * inv};
}

// Abramowitz and Stegun 7.1.26; absolute error below 1.5e-7.
float Erf(float x) {
  const float ax = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * ax);
  float y = 1.061405429f;
  y = y * t - 1.453152027f;
  y = y * t + 1.421413741f;
  y = y * t - 0.284496736f;
  y = y * t + 0.254829592f;
  y = 1.0f - y * t * std::exp(-ax * ax);
  return std::copysign(y, x);
}

// Giles' single-precision inverse error function.
float ErfInv(float x) {
  float w = -std::log((1.0f - x) * (1.0f + x));
  float p;
  if (w < 5.0f) {
    w -= 2.5f;
    p = 2.81022636e-08f;
    p = 3.43273939e-07f + p * w;
    p = -3.5233877e-06f + p * w;
    p = -4.39150654e-06f + p * w;
    p = 0.00021858087f + p * w;
    p = -0.00125372503f + p * w;
    p = -0.00417768164f + p * w;
    p = 0.246640727f + p * w;
    p = 1.50140941f + p * w;
  } else {
    w = std::sqrt(w) - 3.0f;
    p = -0.000200214257f;
    p = 0.000100950558f + p * w;
    p = 0.00134934322f + p * w;
    p = -0.00367342844f + p * w;
    p = 0.00573950773f + p * w;
    p = -0.0076224613f + p * w;
    p = 0.00943887047f + p * w;
    p = 1.00167406f + p * w;
    p = 2.83297682f + p * w;
  }
  return p * x;
}

// Heitz's construction: the visible normals of a stretched GGX surface are
// the projection of a uniform disk sample onto the hemisphere around Vh.
Vec3f SampleGGXVisible(Vec3f v, float ax, float ay, Float2 u) {
  const Vec3f vh = Normalize({ax * v.x, ay * v.y, v.z});
  Vec3f t1{1.0f, 0.0f, 0.0f};
  if (vh.z < 0.9998779296875f) t1 = Normalize({-vh.y, vh.x, 0.0f});
  const Vec3f t2v{vh.y * t1.z - vh.z * t1.y, vh.z * t1.x - vh.x * t1.z, vh.x * t1.y - vh.y * t1.x};
  const float r = std::sqrt(u.x);
  const float phi = kTwoPi * u.y;
  const float d1 = r * std::cos(phi);
  float d2 = r * std::sin(phi);
  const float s = 0.5f * (1.0f + vh.z);
  const float h2 = 1.0f - d1 * d1;
  const float h = h2 > 0.0f ? std::sqrt(h2) : 0.0f;
  d2 = h + s * (d2 - h);
  const float nz = std::sqrt(std::max(0.0f, 1.0f - d1 * d1 - d2 * d2));
  const Vec3f nh{d1 * t1.x + d2 * t2v.x + nz * vh.x, d1 * t1.y + d2 * t2v.y + nz * vh.y,
                 d1 * t1.z + d2 * t2v.z + nz * vh.z};
  return Normalize({ax * nh.x, ay * nh.y, std::max(0.0f, nh.z)});
}

// Visible slopes of the unit Beckmann surface seen at angle theta, then
// turned by the view's azimuth and unstretched. The x slope inverts the
// visible CDF with a Newton search kept inside its bracket.
Vec3f SampleBeckmannVisible(Vec3f v, float ax, float ay, Float2 u) {
  const Vec3f vs = Normalize({ax * v.x, ay * v.y, v.z});
  float theta = 0.0f, phi = 0.0f;
  if (vs.z < 0.99999f) {
    theta = std::acos(std::clamp(vs.z, -1.0f, 1.0f));
    phi = std::atan2(vs.y, vs.x);
  }
  float sx, sy;
  if (theta < 0.0001220703125f) {
    const float q = 1.0f - u.x;
    const float lnq = q < 1e-30f ? -69.07755f : std::log(q);
    const float r = std::sqrt(-lnq);
    const float psi = kTwoPi * u.y;
    sx = r * std::cos(psi);
    sy = r * std::sin(psi);
  } else {
    const float sinT = std::sin(theta), cosT = std::cos(theta);
    const float tanT = cosT != 0.0f ? sinT / cosT : 0.0f;
    const float cotT = tanT != 0.0f ? 1.0f / tanT : 0.0f;
    float a = -1.0f;
    float c = Erf(cotT);
    const float x = std::max(u.x, 9.5367431640625e-7f);
    const float fit = 1.0f + theta * (-0.876f + theta * (0.4265f - 0.0594f * theta));
    const float omx = 1.0f - x;
    const float powTerm = omx > 0.0f ? std::exp(fit * std::log(omx)) : 0.0f;
    float b = c - (1.0f + c) * powTerm;
    const float n = 1.0f / (1.0f + c + tanT * std::exp(-cotT * cotT) * kInvSqrtPi);
    for (int pass = 1; pass <= 9; ++pass) {
      if (!(a <= b && b <= c)) b = 0.5f * (a + c);
      const float e = ErfInv(b);
      const float value = n * (1.0f + b + tanT * std::exp(-e * e) * kInvSqrtPi) - x;
      if (std::fabs(value) < 7.62939453125e-6f) break;
      const float derivative = n * (1.0f - e * tanT);
      if (value > 0.0f)
        c = b;
      else
        a = b;
      b -= value / derivative;
    }
    // The last Newton step of an unfinished search may leave the bracket,
    // where the inverse error function has no value.
    if (!(a <= b && b <= c)) b = 0.5f * (a + c);
    sx = ErfInv(b);
    sy = ErfInv(2.0f * std::clamp(u.y, 9.5367431640625e-7f, 0.99999905f) - 1.0f);
  }
  const float cp = std::cos(phi), sp = std::sin(phi);
  const float rx = cp * sx - sp * sy;
  const float ry = sp * sx + cp * sy;
  return Normalize({-ax * rx, -ay * ry, 1.0f});
}

// The normal in the shading frame, or the zero vector when it faces away
// from v; both models share the rotation and the rejection. cosVM is v.m as
// the rejection test saw it, so an accepted normal never gets a zero density.
Float4 SampleVisible(const MicrofacetParams& p, const Float4& v, Float2 u, float& cosVM) {
  const float c = p.scalarCosRotation, s = p.scalarSinRotation;
  const Vec3f vr{c * v.x - s * v.y, s * v.x + c * v.y, v.z};
  const Vec3f m = p.isGGX != 0 ? SampleGGXVisible(vr, p.scalarAlphaX, p.scalarAlphaY, u)
                               : SampleBeckmannVisible(vr, p.scalarAlphaX, p.scalarAlphaY, u);
  cosVM = vr.x * m.x + vr.y * m.y + vr.z * m.z;
  if (!(cosVM > 0.0f)) {
    cosVM = 0.0f;
    return Float4{0.0f, 0.0f, 0.0f, 0.0f};
  }
  return Float4{c * m.x + s * m.y, -s * m.x + c * m.y, m.z, 0.0f};
}

}  // namespace

float MicrofacetD_Scalar(const MicrofacetParams& p, const Float4& h) {
  if (!(h.z > 0.0f)) return 0.0f;
  const float ax = p.scalarAlphaX, ay = p.scalarAlphaY;
  const float c = p.scalarCosRotation, s = p.scalarSinRotation;
  const float px = (c * h.x - s * h.y) / ax;
  const float py = (s * h.x + c * h.y) / ay;
  const float z2 = h.z * h.z;
  float num, den;
  if (p.isGGX != 0) {
    const float t = px * px + py * py + z2;
    num = kInvPi;
    den = ax * ay * (t * t);
  } else {
    num = std::exp(-(px * px + py * py) / z2);
    den = kPi * ax * ay * (z2 * z2);
  }
  // A denominator that underflowed would give inf for a direction in the
  // tangent plane, where the distribution has no mass.
  if (den == 0.0f) return 0.0f;
  const float d = num / den;
  return d > kMinD ? d : 0.0f;
}

Spectrum8 MicrofacetD(const MicrofacetParams& p, const Spectrum8& hx, const Spectrum8& hy, const Spectrum8& hz) {
  const __m256 ax = p.alphaX.v, ay = p.alphaY.v;
  const __m256 c = p.cosRotation.v, s = p.sinRotation.v;
  const __m256 px = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(c, hx.v), _mm256_mul_ps(s, hy.v)), ax);
  const __m256 py = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(s, hx.v), _mm256_mul_ps(c, hy.v)), ay);
  const __m256 z2 = _mm256_mul_ps(hz.v, hz.v);
  const __m256 q = _mm256_add_ps(_mm256_mul_ps(px, px), _mm256_mul_ps(py, py));
  const __m256 axay = _mm256_mul_ps(ax, ay);
  __m256 num, den;
  if (p.isGGX != 0) {
    const __m256 t = _mm256_add_ps(q, z2);
    num = _mm256_set1_ps(kInvPi);
    den = _mm256_mul_ps(axay, _mm256_mul_ps(t, t));
  } else {
    const __m256 e = _mm256_div_ps(_mm256_xor_ps(q, _mm256_set1_ps(-0.0f)), z2);
    num = Math8::Exp(e);
    den = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(kPi), axay), _mm256_mul_ps(z2, z2));
  }
  const __m256 d = _mm256_div_ps(num, den);
  __m256 keep = _mm256_cmp_ps(hz.v, _mm256_setzero_ps(), _CMP_GT_OQ);
  keep = _mm256_and_ps(keep, _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_NEQ_OQ));
  keep = _mm256_and_ps(keep, _mm256_cmp_ps(d, _mm256_set1_ps(kMinD), _CMP_GT_OQ));
  return _mm256_and_ps(keep, d);
}

float MicrofacetG1_Scalar(const MicrofacetParams& p, const Float4& w, float cosWM) {
  if (!(w.z * cosWM > 0.0f)) return 0.0f;
  const float sin2 = 1.0f - w.z * w.z;
  const float tanT = std::fabs(std::sqrt(std::max(0.0f, sin2)) / w.z);
  if (tanT == 0.0f) return 1.0f;
  const float ax = p.scalarAlphaX, ay = p.scalarAlphaY;
  float alpha = ax;
  if (ax != ay && sin2 > 0.0f) {
    const float c = p.scalarCosRotation, s = p.scalarSinRotation;
    const float xr = c * w.x - s * w.y;
    const float yr = s * w.x + c * w.y;
    alpha = std::sqrt(((xr * xr) * (ax * ax) + (yr * yr) * (ay * ay)) / sin2);
  }
  if (p.isGGX != 0) return 2.0f / (1.0f + HypotOne(alpha * tanT));
  const float a = 1.0f / (alpha * tanT);
  return a >= kBeckmannG1One ? 1.0f : BeckmannG1Rational(a);
}

Spectrum8 MicrofacetG1(const MicrofacetParams& p, const Spectrum8& wx, const Spectrum8& wy, const Spectrum8& wz,
                       const Spectrum8& cosWM) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 valid = _mm256_cmp_ps(_mm256_mul_ps(wz.v, cosWM.v), zero, _CMP_GT_OQ);
  const __m256 sin2 = _mm256_sub_ps(one, _mm256_mul_ps(wz.v, wz.v));
  const __m256 tanT = Math8::Abs(_mm256_div_ps(_mm256_sqrt_ps(_mm256_max_ps(zero, sin2)), wz.v));
  const __m256 ax = p.alphaX.v, ay = p.alphaY.v;
  __m256 alpha = ax;
  // Equal widths in every lane skip the azimuth altogether.
  if (_mm256_movemask_ps(_mm256_cmp_ps(ax, ay, _CMP_EQ_OQ)) != 0xff) {
    const __m256 c = p.cosRotation.v, s = p.sinRotation.v;
    const __m256 xr = _mm256_sub_ps(_mm256_mul_ps(c, wx.v), _mm256_mul_ps(s, wy.v));
    const __m256 yr = _mm256_add_ps(_mm256_mul_ps(s, wx.v), _mm256_mul_ps(c, wy.v));
    const __m256 num = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(ax, ax)),
                                     _mm256_mul_ps(_mm256_mul_ps(yr, yr), _mm256_mul_ps(ay, ay)));
    const __m256 aniso = _mm256_sqrt_ps(_mm256_div_ps(num, sin2));
    alpha = _mm256_blendv_ps(aniso, ax, _mm256_cmp_ps(sin2, zero, _CMP_LE_OQ));
  }
  __m256 g;
  if (p.isGGX != 0) {
    const __m256 a = _mm256_mul_ps(alpha, tanT);
    const __m256 hi = _mm256_max_ps(one, a);
    const __m256 r = _mm256_div_ps(_mm256_min_ps(one, a), hi);
    const __m256 root = _mm256_mul_ps(hi, _mm256_sqrt_ps(_mm256_add_ps(one, _mm256_mul_ps(r, r))));
    g = _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(one, root));
  } else {
    const __m256 a = _mm256_div_ps(one, _mm256_mul_ps(alpha, tanT));
    const __m256 a2 = _mm256_mul_ps(a, a);
    const __m256 num = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(3.535f), a), _mm256_mul_ps(_mm256_set1_ps(2.181f), a2));
    const __m256 den = _mm256_add_ps(_mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(2.276f), a)),
                                     _mm256_mul_ps(_mm256_set1_ps(2.577f), a2));
    g = _mm256_blendv_ps(_mm256_div_ps(num, den), one,
                         _mm256_cmp_ps(a, _mm256_set1_ps(kBeckmannG1One), _CMP_GE_OQ));
  }
  g = _mm256_blendv_ps(g, one, _mm256_cmp_ps(tanT, zero, _CMP_EQ_OQ));
  return _mm256_and_ps(valid, g);
}

Float4 SampleMicrofacetNormal(const MicrofacetParams& p, const Float4& v, Float2 u, Float4* weight) {
  float cosVM;
  const Float4 m = SampleVisible(p, v, u, cosVM);
  const float w = cosVM > 0.0f ? 1.0f : 0.0f;
  *weight = Float4{w, w, w, w};
  return m;
}

Float4 SampleMicrofacetNormalWithPdf(const MicrofacetParams& p, const Float4& v, Float2 u, Float4* pdf) {
  float cosVM;
  const Float4 m = SampleVisible(p, v, u, cosVM);
  float d = 0.0f;
  // The terms rotate into the distribution's frame themselves; dot products
  // do not change under that rotation.
  if (cosVM > 0.0f) d = MicrofacetG1_Scalar(p, v, cosVM) * cosVM * MicrofacetD_Scalar(p, m) / v.z;
  *pdf = Float4{d, d, d, d};
  return m;
}
