#pragma once
// Spectrum8: one value per wavelength lane of a path, eight lanes in one AVX
// register. Every colour, weight and throughput of the tracing code has this
// type; in RGB mode lanes 0 to 2 are red, green and blue.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/util/Math8.h"

struct alignas(32) Spectrum8 {
  __m256 v;

  // Trivial on purpose: records that hold spectra stay trivially copyable and
  // hot loops pay for no zeroing. Use Zero() or Splat() for a defined value.
  Spectrum8() = default;
  Spectrum8(__m256 x) : v(x) {}  // NOLINT: implicit, intrinsics compose freely
  explicit Spectrum8(float s) : v(_mm256_set1_ps(s)) {}
  Spectrum8(float l0, float l1, float l2, float l3, float l4, float l5, float l6, float l7)
      : v(_mm256_setr_ps(l0, l1, l2, l3, l4, l5, l6, l7)) {}

  static Spectrum8 Zero() { return _mm256_setzero_ps(); }
  static Spectrum8 Splat(float s) { return _mm256_set1_ps(s); }
  static Spectrum8 Load(const float* p) { return _mm256_load_ps(p); }  // 32-byte aligned
  static Spectrum8 LoadU(const float* p) { return _mm256_loadu_ps(p); }
  void Store(float* p) const { _mm256_store_ps(p, v); }
  void StoreU(float* p) const { _mm256_storeu_ps(p, v); }

  float operator[](int lane) const {
    alignas(32) float f[8];
    _mm256_store_ps(f, v);
    return f[lane & 7];
  }
  void SetLane(int lane, float s) {
    alignas(32) float f[8];
    _mm256_store_ps(f, v);
    f[lane & 7] = s;
    v = _mm256_load_ps(f);
  }

  Spectrum8& operator+=(const Spectrum8& b) { v = _mm256_add_ps(v, b.v); return *this; }
  Spectrum8& operator-=(const Spectrum8& b) { v = _mm256_sub_ps(v, b.v); return *this; }
  Spectrum8& operator*=(const Spectrum8& b) { v = _mm256_mul_ps(v, b.v); return *this; }
  Spectrum8& operator/=(const Spectrum8& b) { v = _mm256_div_ps(v, b.v); return *this; }
  Spectrum8& operator*=(float s) { v = _mm256_mul_ps(v, _mm256_set1_ps(s)); return *this; }
  Spectrum8& operator/=(float s) { v = _mm256_div_ps(v, _mm256_set1_ps(s)); return *this; }

  // Horizontal reductions.
  float Sum() const {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  float Average() const { return Sum() * 0.125f; }
  float MaxLane() const {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  float MinLane() const {
    __m128 s = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_min_ps(s, _mm_movehl_ps(s, s));
    s = _mm_min_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // Bit i set when lane i is greater than 0 (NaN lanes are not).
  uint32_t PositiveMask() const {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ)));
  }
  bool IsZero() const {
    return _mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0;
  }
};
static_assert(sizeof(Spectrum8) == 32 && alignof(Spectrum8) == 32);

inline Spectrum8 operator+(const Spectrum8& a, const Spectrum8& b) { return _mm256_add_ps(a.v, b.v); }
inline Spectrum8 operator-(const Spectrum8& a, const Spectrum8& b) { return _mm256_sub_ps(a.v, b.v); }
inline Spectrum8 operator*(const Spectrum8& a, const Spectrum8& b) { return _mm256_mul_ps(a.v, b.v); }
inline Spectrum8 operator/(const Spectrum8& a, const Spectrum8& b) { return _mm256_div_ps(a.v, b.v); }
inline Spectrum8 operator+(const Spectrum8& a, float s) { return _mm256_add_ps(a.v, _mm256_set1_ps(s)); }
inline Spectrum8 operator-(const Spectrum8& a, float s) { return _mm256_sub_ps(a.v, _mm256_set1_ps(s)); }
inline Spectrum8 operator*(const Spectrum8& a, float s) { return _mm256_mul_ps(a.v, _mm256_set1_ps(s)); }
inline Spectrum8 operator/(const Spectrum8& a, float s) { return _mm256_div_ps(a.v, _mm256_set1_ps(s)); }
inline Spectrum8 operator+(float s, const Spectrum8& a) { return _mm256_add_ps(_mm256_set1_ps(s), a.v); }
inline Spectrum8 operator-(float s, const Spectrum8& a) { return _mm256_sub_ps(_mm256_set1_ps(s), a.v); }
inline Spectrum8 operator*(float s, const Spectrum8& a) { return _mm256_mul_ps(_mm256_set1_ps(s), a.v); }
inline Spectrum8 operator/(float s, const Spectrum8& a) { return _mm256_div_ps(_mm256_set1_ps(s), a.v); }
inline Spectrum8 operator-(const Spectrum8& a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }

// a * b + c with one rounding; a * b - c; c - a * b.
inline Spectrum8 MulAdd(const Spectrum8& a, const Spectrum8& b, const Spectrum8& c) {
  return _mm256_fmadd_ps(a.v, b.v, c.v);
}
inline Spectrum8 MulSub(const Spectrum8& a, const Spectrum8& b, const Spectrum8& c) {
  return _mm256_fmsub_ps(a.v, b.v, c.v);
}
inline Spectrum8 NegMulAdd(const Spectrum8& a, const Spectrum8& b, const Spectrum8& c) {
  return _mm256_fnmadd_ps(a.v, b.v, c.v);
}
// a + t * (b - a)
inline Spectrum8 Lerp(const Spectrum8& a, const Spectrum8& b, const Spectrum8& t) {
  return _mm256_fmadd_ps(t.v, _mm256_sub_ps(b.v, a.v), a.v);
}

// min/max return the second operand when a lane is NaN (the x86 rule): Max(x, 0)
// turns a NaN lane into 0, Max(0, x) keeps it.
inline Spectrum8 Min(const Spectrum8& a, const Spectrum8& b) { return _mm256_min_ps(a.v, b.v); }
inline Spectrum8 Max(const Spectrum8& a, const Spectrum8& b) { return _mm256_max_ps(a.v, b.v); }
inline Spectrum8 Clamp(const Spectrum8& x, const Spectrum8& lo, const Spectrum8& hi) {
  return _mm256_min_ps(_mm256_max_ps(x.v, lo.v), hi.v);
}
inline Spectrum8 Clamp01(const Spectrum8& x) {
  return _mm256_min_ps(_mm256_max_ps(x.v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}
inline Spectrum8 Abs(const Spectrum8& a) { return Math8::Abs(a.v); }
inline Spectrum8 Floor(const Spectrum8& a) { return Math8::Floor(a.v); }
inline Spectrum8 Sqrt(const Spectrum8& a) { return _mm256_sqrt_ps(a.v); }
inline Spectrum8 Rsqrt(const Spectrum8& a) { return Math8::Rsqrt(a.v); }
inline Spectrum8 Rcp(const Spectrum8& a) { return Math8::Rcp(a.v); }
inline Spectrum8 Exp(const Spectrum8& a) { return Math8::Exp(a.v); }
inline Spectrum8 Exp2(const Spectrum8& a) { return Math8::Exp2(a.v); }
inline Spectrum8 Log(const Spectrum8& a) { return Math8::Log(a.v); }
inline Spectrum8 Log2(const Spectrum8& a) { return Math8::Log2(a.v); }
inline Spectrum8 Pow(const Spectrum8& a, const Spectrum8& b) { return Math8::Pow(a.v, b.v); }
inline Spectrum8 Sin(const Spectrum8& a) { return Math8::Sin(a.v); }
inline Spectrum8 Cos(const Spectrum8& a) { return Math8::Cos(a.v); }
inline Spectrum8 Tanh(const Spectrum8& a) { return Math8::Tanh(a.v); }

// Comparisons give lane masks (all bits set where true); Select picks per lane.
inline __m256 CmpLt(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
inline __m256 CmpLe(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ); }
inline __m256 CmpGt(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ); }
inline __m256 CmpGe(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ); }
inline __m256 CmpEq(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ); }
inline __m256 CmpNe(const Spectrum8& a, const Spectrum8& b) { return _mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ); }
inline Spectrum8 Select(__m256 mask, const Spectrum8& ifTrue, const Spectrum8& ifFalse) {
  return _mm256_blendv_ps(ifFalse.v, ifTrue.v, mask);
}
// Zero where the mask is clear.
inline Spectrum8 KeepLanes(__m256 mask, const Spectrum8& a) { return _mm256_and_ps(mask, a.v); }

// Bit for bit equality of all lanes.
inline bool BitEqual(const Spectrum8& a, const Spectrum8& b) {
  __m256i d = _mm256_xor_si256(_mm256_castps_si256(a.v), _mm256_castps_si256(b.v));
  return _mm256_testz_si256(d, d) != 0;
}

// Lane i of the result is lane (i + k) mod 8 of a.
inline Spectrum8 RotateLanesLeft(const Spectrum8& a, int k) {
  __m256i idx = _mm256_and_si256(_mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(k)),
                                 _mm256_set1_epi32(7));
  return _mm256_permutevar8x32_ps(a.v, idx);
}
