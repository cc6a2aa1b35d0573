#pragma once
// Eight-lane elementary functions on __m256.
//
// Minimax polynomials after range reduction, evaluated with fused
// multiply-adds. Accuracy against the C library (round to nearest, normal
// results): Exp, Exp2, Log, Log2 within 2 ulp; Sin, Cos within 2 ulp for
// |x| <= 8192 (absolute error 2^-24 near the zeros); Pow within 4 ulp while
// |y log2 x| < 64; Atan, Atan2, Asin, Acos within 3 ulp; Tanh within 3 ulp.
// Rsqrt and Rcp are the hardware estimates refined by one Newton step
// (within 3 and 2 ulp). Denormal results may be flushed.
#include <immintrin.h>

#include <cstdint>

namespace Math8 {

inline __m256 Splat(float s) { return _mm256_set1_ps(s); }

inline __m256 Abs(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
inline __m256 Floor(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
inline __m256 Ceil(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
inline __m256 Round(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline __m256 Select(__m256 mask, __m256 ifTrue, __m256 ifFalse) { return _mm256_blendv_ps(ifFalse, ifTrue, mask); }
// x with the sign bit of s.
inline __m256 CopySign(__m256 x, __m256 s) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(sign, x), _mm256_and_ps(sign, s));
}

inline __m256 Sqrt(__m256 x) { return _mm256_sqrt_ps(x); }

// 1/sqrt(x): estimate plus one Newton step; 0 gives +inf, +inf gives 0.
inline __m256 Rsqrt(__m256 x) {
  __m256 r = _mm256_rsqrt_ps(x);
  // r * (1.5 - 0.5 x r^2)
  __m256 hx = _mm256_mul_ps(x, _mm256_set1_ps(0.5f));
  __m256 t = _mm256_fnmadd_ps(_mm256_mul_ps(hx, r), r, _mm256_set1_ps(1.5f));
  __m256 refined = _mm256_mul_ps(r, t);
  // The Newton step turns the estimate's inf (x = 0) and 0 (x = inf) into NaN.
  __m256 special = _mm256_or_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ),
                                _mm256_cmp_ps(x, _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ));
  return _mm256_blendv_ps(refined, r, special);
}

// 1/x: estimate plus one Newton step; 0 gives inf, inf gives 0.
inline __m256 Rcp(__m256 x) {
  __m256 r = _mm256_rcp_ps(x);
  // r * (2 - x r) written as r + r (1 - x r)
  __m256 e = _mm256_fnmadd_ps(x, r, _mm256_set1_ps(1.0f));
  __m256 refined = _mm256_fmadd_ps(r, e, r);
  __m256 special = _mm256_or_ps(_mm256_cmp_ps(Abs(x), _mm256_setzero_ps(), _CMP_EQ_OQ),
                                _mm256_cmp_ps(Abs(x), _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ));
  return _mm256_blendv_ps(refined, r, special);
}

namespace detail {

// 2^n for integer lanes n in [-150, 128], as the product of two normal powers.
inline __m256 ScaleByPow2(__m256 p, __m256i n) {
  __m256i n1 = _mm256_srai_epi32(n, 1);
  __m256i n2 = _mm256_sub_epi32(n, n1);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, _mm256_set1_epi32(127)), 23));
  __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

// e^r for |r| <= ln2/2.
inline __m256 ExpPoly(__m256 r) {
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  y = _mm256_fmadd_ps(y, r2, r);
  return _mm256_add_ps(y, _mm256_set1_ps(1.0f));
}

// Splits positive finite x into m in [sqrt(1/2), sqrt(2)) and exponent e with
// x = m 2^e; denormal inputs are scaled first. Returns m - 1.
inline __m256 LogReduce(__m256 x, __m256& e) {
  __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_LT_OQ);
  x = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), tiny);
  __m256i xi = _mm256_castps_si256(x);
  __m256i ei = _mm256_sub_epi32(_mm256_srli_epi32(xi, 23), _mm256_set1_epi32(126));
  // mantissa in [0.5, 1)
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(xi, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
  e = _mm256_cvtepi32_ps(ei);
  e = _mm256_sub_ps(e, _mm256_and_ps(tiny, _mm256_set1_ps(23.0f)));
  __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
  e = _mm256_sub_ps(e, _mm256_and_ps(small, _mm256_set1_ps(1.0f)));
  m = _mm256_add_ps(m, _mm256_and_ps(small, m));
  return _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
}

// ln(1 + f) - f for f in [sqrt(1/2) - 1, sqrt(2) - 1).
inline __m256 LogPolyTail(__m256 f) {
  __m256 y = _mm256_set1_ps(7.0376836292e-2f);
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(-1.1514610310e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(1.1676998740e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(-1.2420140846e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(1.4249322787e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(-1.6668057665e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(2.0000714765e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(-2.4999993993e-1f));
  y = _mm256_fmadd_ps(y, f, _mm256_set1_ps(3.3333331174e-1f));
  __m256 f2 = _mm256_mul_ps(f, f);
  y = _mm256_mul_ps(_mm256_mul_ps(y, f), f2);
  return _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), f2, y);
}

// Log results for x <= 0, inf and NaN lanes.
inline __m256 LogSpecials(__m256 x, __m256 r) {
  r = _mm256_blendv_ps(r, _mm256_set1_ps(-__builtin_inff()), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, _mm256_set1_ps(__builtin_nanf("")), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  r = _mm256_blendv_ps(r, x, _mm256_cmp_ps(x, _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ));
  return _mm256_blendv_ps(r, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// sin and cos of the reduced r in [-pi/4, pi/4].
inline __m256 SinPoly(__m256 r, __m256 r2) {
  __m256 y = _mm256_set1_ps(-1.9515295891e-4f);
  y = _mm256_fmadd_ps(y, r2, _mm256_set1_ps(8.3321608736e-3f));
  y = _mm256_fmadd_ps(y, r2, _mm256_set1_ps(-1.6666654611e-1f));
  return _mm256_fmadd_ps(_mm256_mul_ps(y, r2), r, r);
}
inline __m256 CosPoly(__m256 r2) {
  __m256 y = _mm256_set1_ps(2.443315711809948e-5f);
  y = _mm256_fmadd_ps(y, r2, _mm256_set1_ps(-1.388731625493765e-3f));
  y = _mm256_fmadd_ps(y, r2, _mm256_set1_ps(4.166664568298827e-2f));
  y = _mm256_mul_ps(_mm256_mul_ps(y, r2), r2);
  y = _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), r2, y);
  return _mm256_add_ps(y, _mm256_set1_ps(1.0f));
}

// r = |x| - q pi/2 with q the nearest octant pair; returns q as integers.
inline __m256 TrigReduce(__m256 ax, __m256i& q) {
  __m256 j = _mm256_mul_ps(ax, _mm256_set1_ps(1.27323954473516f));  // 4/pi
  __m256i ji = _mm256_cvttps_epi32(j);
  ji = _mm256_and_si256(_mm256_add_epi32(ji, _mm256_set1_epi32(1)), _mm256_set1_epi32(~1));
  __m256 y = _mm256_cvtepi32_ps(ji);
  __m256 r = _mm256_fnmadd_ps(y, _mm256_set1_ps(0.78515625f), ax);
  r = _mm256_fnmadd_ps(y, _mm256_set1_ps(2.4187564849853515625e-4f), r);
  r = _mm256_fnmadd_ps(y, _mm256_set1_ps(3.77489497744594108e-8f), r);
  q = ji;
  return r;
}

inline __m256 SignFromBit(__m256i q, int bit) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(q, _mm256_set1_epi32(bit)), 31 - __builtin_ctz(bit)));
}

// atan of r in [-(sqrt2 - 1), sqrt2 - 1].
inline __m256 AtanPoly(__m256 r) {
  __m256 z = _mm256_mul_ps(r, r);
  __m256 y = _mm256_set1_ps(8.05374449538e-2f);
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(-1.38776856032e-1f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(1.99777106478e-1f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(-3.33329491539e-1f));
  return _mm256_fmadd_ps(_mm256_mul_ps(y, z), r, r);
}

// asin of r in [0, 0.5] given z = r^2.
inline __m256 AsinPoly(__m256 r, __m256 z) {
  __m256 y = _mm256_set1_ps(4.2163199048e-2f);
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(2.4181311049e-2f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(4.5470025998e-2f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(7.4953002686e-2f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(1.6666752422e-1f));
  return _mm256_fmadd_ps(_mm256_mul_ps(y, z), r, r);
}

}  // namespace detail

// e^x. Overflow gives +inf, x below about -103.3 gives 0, NaN stays NaN.
inline __m256 Exp(__m256 x) {
  __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(89.0f));
  __m256 n = Round(_mm256_mul_ps(xc, _mm256_set1_ps(1.44269504088896341f)));
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), xc);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = detail::ExpPoly(r);
  __m256 result = detail::ScaleByPow2(p, _mm256_cvtps_epi32(n));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(__builtin_inff()),
                            _mm256_cmp_ps(x, _mm256_set1_ps(88.72283935546875f), _CMP_GT_OQ));
  result = _mm256_andnot_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-103.972084f), _CMP_LT_OQ), result);
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// 2^x.
inline __m256 Exp2(__m256 x) {
  __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-151.0f)), _mm256_set1_ps(129.0f));
  __m256 n = Round(xc);
  __m256 f = _mm256_sub_ps(xc, n);  // exact, |f| <= 0.5
  __m256 r = _mm256_mul_ps(f, _mm256_set1_ps(0.693147180559945309f));
  __m256 p = detail::ExpPoly(r);
  __m256 result = detail::ScaleByPow2(p, _mm256_cvtps_epi32(n));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(__builtin_inff()),
                            _mm256_cmp_ps(x, _mm256_set1_ps(128.0f), _CMP_GE_OQ));
  result = _mm256_andnot_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-150.0f), _CMP_LT_OQ), result);
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// Natural logarithm: 0 gives -inf, negative lanes NaN.
inline __m256 Log(__m256 x) {
  __m256 e;
  __m256 f = detail::LogReduce(x, e);
  __m256 y = detail::LogPolyTail(f);
  y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
  __m256 r = _mm256_add_ps(f, y);
  r = _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), r);
  return detail::LogSpecials(x, r);
}

// Base-2 logarithm.
inline __m256 Log2(__m256 x) {
  __m256 e;
  __m256 f = detail::LogReduce(x, e);
  __m256 y = detail::LogPolyTail(f);
  // log2 x = e + (f + y) log2(e); the fraction's product is fused last so its
  // bits are not lost to the integer part.
  const __m256 log2e = _mm256_set1_ps(1.4426950408889634f);
  __m256 r = _mm256_fmadd_ps(f, log2e, _mm256_fmadd_ps(y, log2e, e));
  return detail::LogSpecials(x, r);
}

// x^y for x >= 0 (negative x gives NaN). 0^y is 0 for y > 0, 1 for y = 0 and
// inf for y < 0; x^0 and 1^y are 1.
inline __m256 Pow(__m256 x, __m256 y) {
  __m256 e;
  __m256 f = detail::LogReduce(x, e);
  __m256 tail = detail::LogPolyTail(f);
  const __m256 log2e = _mm256_set1_ps(1.4426950408889634f);
  // log2 x = e + m with m = (f + tail) log2(e); keep y*e and y*m apart so the
  // integer part does not swallow the fraction's bits.
  __m256 m = _mm256_mul_ps(_mm256_add_ps(f, tail), log2e);
  __m256 a = _mm256_mul_ps(y, e);
  __m256 aerr = _mm256_fmsub_ps(y, e, a);
  __m256 b = _mm256_mul_ps(y, m);
  __m256 berr = _mm256_fmsub_ps(y, m, b);
  __m256 t = _mm256_add_ps(a, b);
  __m256 tc = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-151.0f)), _mm256_set1_ps(129.0f));
  __m256 n = Round(tc);
  __m256 r = _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(a, n), b), _mm256_add_ps(aerr, berr));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
  __m256 p = detail::ExpPoly(_mm256_mul_ps(r, _mm256_set1_ps(0.693147180559945309f)));
  __m256 result = detail::ScaleByPow2(p, _mm256_cvtps_epi32(n));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  result = _mm256_blendv_ps(result, inf, _mm256_cmp_ps(t, _mm256_set1_ps(128.0f), _CMP_GE_OQ));
  result = _mm256_andnot_ps(_mm256_cmp_ps(t, _mm256_set1_ps(-150.0f), _CMP_LT_OQ), result);
  // x = inf: inf for y > 0, 0 for y < 0.
  __m256 xinf = _mm256_cmp_ps(x, inf, _CMP_EQ_OQ);
  result = _mm256_blendv_ps(result, _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_GT_OQ), inf), xinf);
  // x = 0: 0 for y > 0, inf for y < 0.
  __m256 xzero = _mm256_cmp_ps(x, zero, _CMP_EQ_OQ);
  result = _mm256_blendv_ps(result, _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_LT_OQ), inf), xzero);
  result = _mm256_blendv_ps(result, _mm256_set1_ps(__builtin_nanf("")),
                            _mm256_or_ps(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_cmp_ps(x, y, _CMP_UNORD_Q)));
  __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_blendv_ps(result, one,
                          _mm256_or_ps(_mm256_cmp_ps(y, zero, _CMP_EQ_OQ), _mm256_cmp_ps(x, one, _CMP_EQ_OQ)));
}

// Sine and cosine together.
inline void SinCos(__m256 x, __m256& s, __m256& c) {
  __m256i q;
  __m256 ax = Abs(x);
  __m256 r = detail::TrigReduce(ax, q);
  __m256 r2 = _mm256_mul_ps(r, r);
  __m256 ps = detail::SinPoly(r, r2);
  __m256 pc = detail::CosPoly(r2);
  // Octant pairs 2 and 6 (q & 2) swap the polynomials.
  __m256 swap = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, _mm256_set1_epi32(2)), _mm256_set1_epi32(2)));
  __m256 sv = _mm256_blendv_ps(ps, pc, swap);
  __m256 cv = _mm256_blendv_ps(pc, ps, swap);
  // sin: negative for q & 4, and for negative x; cos: negative for (q + 2) & 4.
  __m256 ssign = _mm256_xor_ps(detail::SignFromBit(q, 4), _mm256_and_ps(x, _mm256_set1_ps(-0.0f)));
  __m256i qc = _mm256_add_epi32(q, _mm256_set1_epi32(2));
  __m256 csign = detail::SignFromBit(qc, 4);
  s = _mm256_xor_ps(sv, ssign);
  c = _mm256_xor_ps(cv, csign);
  // inf and NaN give NaN.
  __m256 bad = _mm256_cmp_ps(ax, _mm256_set1_ps(__builtin_inff()), _CMP_NLT_UQ);
  s = _mm256_blendv_ps(s, _mm256_set1_ps(__builtin_nanf("")), bad);
  c = _mm256_blendv_ps(c, _mm256_set1_ps(__builtin_nanf("")), bad);
}

inline __m256 Sin(__m256 x) {
  __m256 s, c;
  SinCos(x, s, c);
  return s;
}

inline __m256 Cos(__m256 x) {
  __m256 s, c;
  SinCos(x, s, c);
  return c;
}

// Arc tangent, result in [-pi/2, pi/2].
inline __m256 Atan(__m256 x) {
  __m256 ax = Abs(x);
  __m256 big = _mm256_cmp_ps(ax, _mm256_set1_ps(2.414213562373095f), _CMP_GT_OQ);
  __m256 mid = _mm256_andnot_ps(big, _mm256_cmp_ps(ax, _mm256_set1_ps(0.4142135623730950f), _CMP_GT_OQ));
  __m256 rbig = _mm256_div_ps(_mm256_set1_ps(-1.0f), ax);
  __m256 rmid = _mm256_div_ps(_mm256_sub_ps(ax, _mm256_set1_ps(1.0f)), _mm256_add_ps(ax, _mm256_set1_ps(1.0f)));
  __m256 r = _mm256_blendv_ps(_mm256_blendv_ps(ax, rmid, mid), rbig, big);
  __m256 base = _mm256_or_ps(_mm256_and_ps(big, _mm256_set1_ps(1.57079632679489662f)),
                             _mm256_and_ps(mid, _mm256_set1_ps(0.785398163397448310f)));
  __m256 y = _mm256_add_ps(base, detail::AtanPoly(r));
  return CopySign(y, x);
}

// atan2(y, x) in [-pi, pi], with the C library's quadrant rules for finite
// inputs (zeros keep their signs).
inline __m256 Atan2(__m256 y, __m256 x) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 ax = Abs(x), ay = Abs(y);
  // atan(min/max) on the first octant, then unfold.
  __m256 swap = _mm256_cmp_ps(ay, ax, _CMP_GT_OQ);
  __m256 num = _mm256_min_ps(ax, ay);
  __m256 den = _mm256_max_ps(ax, ay);
  __m256 q = _mm256_div_ps(num, den);
  q = _mm256_andnot_ps(_mm256_cmp_ps(den, zero, _CMP_EQ_OQ), q);  // 0/0 -> 0
  __m256 a = Atan(q);
  a = _mm256_blendv_ps(a, _mm256_sub_ps(_mm256_set1_ps(1.57079632679489662f), a), swap);
  // x negative (including -0): pi - a.
  __m256 xneg = _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x), 31));
  a = _mm256_blendv_ps(a, _mm256_sub_ps(_mm256_set1_ps(3.14159265358979324f), a), xneg);
  a = CopySign(a, y);
  __m256 nan = _mm256_cmp_ps(x, y, _CMP_UNORD_Q);
  return _mm256_blendv_ps(a, _mm256_add_ps(x, y), nan);
}

// Arc sine on [-1, 1]; outside it NaN.
inline __m256 Asin(__m256 x) {
  __m256 ax = Abs(x);
  __m256 big = _mm256_cmp_ps(ax, _mm256_set1_ps(0.5f), _CMP_GT_OQ);
  __m256 zb = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(_mm256_set1_ps(1.0f), ax));
  __m256 rb = _mm256_sqrt_ps(zb);
  __m256 r = _mm256_blendv_ps(ax, rb, big);
  __m256 z = _mm256_blendv_ps(_mm256_mul_ps(ax, ax), zb, big);
  __m256 p = detail::AsinPoly(r, z);
  __m256 pb = _mm256_fnmadd_ps(_mm256_set1_ps(2.0f), p, _mm256_set1_ps(1.57079632679489662f));
  __m256 y = CopySign(_mm256_blendv_ps(p, pb, big), x);
  return _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_nanf("")),
                          _mm256_cmp_ps(ax, _mm256_set1_ps(1.0f), _CMP_NLE_UQ));
}

// Arc cosine on [-1, 1]; outside it NaN.
inline __m256 Acos(__m256 x) {
  __m256 ax = Abs(x);
  __m256 big = _mm256_cmp_ps(ax, _mm256_set1_ps(0.5f), _CMP_GT_OQ);
  // |x| > 0.5: 2 asin(sqrt((1 - |x|) / 2)), reflected for negative x.
  __m256 zb = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(_mm256_set1_ps(1.0f), ax));
  __m256 rb = _mm256_sqrt_ps(zb);
  __m256 r = _mm256_blendv_ps(x, rb, big);
  __m256 z = _mm256_blendv_ps(_mm256_mul_ps(x, x), zb, big);
  __m256 p = detail::AsinPoly(r, z);
  __m256 twoP = _mm256_add_ps(p, p);
  __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  __m256 vb = _mm256_blendv_ps(twoP, _mm256_sub_ps(_mm256_set1_ps(3.14159265358979324f), twoP), neg);
  __m256 vs = _mm256_sub_ps(_mm256_set1_ps(1.57079632679489662f), p);
  __m256 y = _mm256_blendv_ps(vs, vb, big);
  return _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_nanf("")),
                          _mm256_cmp_ps(ax, _mm256_set1_ps(1.0f), _CMP_NLE_UQ));
}

// Hyperbolic tangent.
inline __m256 Tanh(__m256 x) {
  __m256 ax = Abs(x);
  // Small |x|: odd polynomial; else 1 - 2 / (e^{2|x|} + 1).
  __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(-5.70498872745e-3f);
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(2.06390887954e-2f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(-5.37397155531e-2f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(1.33314422036e-1f));
  y = _mm256_fmadd_ps(y, z, _mm256_set1_ps(-3.33332819422e-1f));
  __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(y, z), x, x);
  __m256 e = Exp(_mm256_add_ps(ax, ax));
  __m256 large = _mm256_sub_ps(_mm256_set1_ps(1.0f),
                               _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
  large = CopySign(large, x);
  return _mm256_blendv_ps(small, large, _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_GE_OQ));
}

}  // namespace Math8

namespace Math4 {

// Single-precision exp on four lanes for small kernels and tables: reduction
// by multiples of ln 2, a degree-5 polynomial, 2^n built in the exponent
// bits. Inputs are clamped to +-88.37626 first; a NaN input stays NaN.
inline __m128 Exp(__m128 x) {
  x = _mm_min_ps(_mm_set1_ps(88.37626f), x);
  x = _mm_max_ps(_mm_set1_ps(-88.37626f), x);
  const __m128 n = _mm_floor_ps(_mm_fmadd_ps(x, _mm_set1_ps(1.44269504088896341f), _mm_set1_ps(0.5f)));
  x = _mm_fnmadd_ps(n, _mm_set1_ps(0.693359375f), x);
  x = _mm_fnmadd_ps(n, _mm_set1_ps(-2.12194440e-4f), x);
  __m128 y = _mm_set1_ps(1.9875691500e-4f);
  y = _mm_fmadd_ps(y, x, _mm_set1_ps(1.3981999507e-3f));
  y = _mm_fmadd_ps(y, x, _mm_set1_ps(8.3334519073e-3f));
  y = _mm_fmadd_ps(y, x, _mm_set1_ps(4.1665795894e-2f));
  y = _mm_fmadd_ps(y, x, _mm_set1_ps(1.6666665459e-1f));
  y = _mm_fmadd_ps(y, x, _mm_set1_ps(5.0000001201e-1f));
  y = _mm_fmadd_ps(y, _mm_mul_ps(x, x), x);
  y = _mm_add_ps(y, _mm_set1_ps(1.0f));
  const __m128i e = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(y, _mm_castsi128_ps(e));
}

}  // namespace Math4
